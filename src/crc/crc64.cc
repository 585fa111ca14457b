/*
 * Computes a 64-bit reflected CRC bytewise from a table built at compile time.
 */
#include "crc/crc64.h"

#include <array>

namespace {

constexpr std::array<uint64_t, 256> make_table() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t r = i;
    for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (r >> 1) ^ 0x95AC9329AC4BC9B5ULL : r >> 1;
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint64_t, 256> crc64_table = make_table();

}  // namespace

uint64_t kiv_crc64(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  // An empty buffer returns this value unchanged, since the loop then never reads through p.
  uint64_t crc = 0;
  while (len--) crc = (crc >> 8) ^ crc64_table[(crc ^ *p++) & 0xff];
  return crc;
}
