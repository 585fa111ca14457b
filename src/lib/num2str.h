// Numbers as short text with unit prefixes: "123k", "14.6MiB", "2.0KiB".
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>

// Unit suffixes; the values travel in the statistics records (unit_base).
enum n2s_unit {
  N2S_NONE = 0,        // ""
  N2S_PERSEC = 1,      // "/s"
  N2S_BYTE = 2,        // "B"
  N2S_BIT = 3,         // "bit"
  N2S_BYTEPERSEC = 4,  // "B/s"
  N2S_BITPERSEC = 5,   // "bit/s"
};

// num as at most maxlen digits (the prefix and suffix come on top), scaled by
// 1000 (decimal prefixes k, M, ...) or by 1024 when pow2 (Ki, Mi, ...); the
// fraction is shown with the digits that the budget leaves, the last one
// rounded. base names the unit num is already counted in (1 for plain units,
// 1024 for "num is in KiB"). Bit units multiply num by 8 first.
// Returns a malloc'd string the caller frees, or null when out of memory or
// units is not an n2s_unit.
char* num2str(uint64_t num, unsigned int maxlen, unsigned int base, bool pow2, n2s_unit units);
