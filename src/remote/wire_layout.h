// The layout of a record on the wire: the offset and size of each field, in
// order, checked at compile time against the record's size.
#pragma once

#include <cstddef>

struct wire_field {
  size_t off;
  size_t size;
};

// Whether the fields are in order without overlap and end within total;
// with dense, also without gaps and ending exactly at total.
template <size_t N>
constexpr bool layout_fits(const wire_field (&f)[N], size_t total, bool dense) {
  size_t at = 0;
  for (size_t i = 0; i < N; i++) {
    if (f[i].off < at || (dense && f[i].off != at)) return false;
    at = f[i].off + f[i].size;
  }
  return dense ? at == total : at <= total;
}
