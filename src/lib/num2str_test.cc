#include "lib/num2str.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string n2s(uint64_t num, unsigned int maxlen, unsigned int base, bool pow2, n2s_unit units) {
  char* s = num2str(num, maxlen, base, pow2, units);
  EXPECT_NE(s, nullptr);
  std::string r = s ? s : "";
  free(s);
  return r;
}

struct Case {
  uint64_t num;
  unsigned int maxlen;
  unsigned int base;
  bool pow2;
  n2s_unit units;
  const char* want;
};

TEST(Num2str, TableOfValuesBudgetsAndUnits) {
  const Case cases[] = {
      // Fits the budget: no prefix, no fraction.
      {0, 4, 1, false, N2S_NONE, "0"},
      {1536, 4, 1, true, N2S_BYTE, "1536B"},
      {9999, 4, 1, false, N2S_PERSEC, "9999/s"},
      // One division leaves no room for decimals; the remainder rounds.
      {123456, 4, 1, false, N2S_NONE, "123k"},
      {123556, 3, 1, false, N2S_NONE, "124k"},
      {123456789, 6, 1, false, N2S_NONE, "123457k"},
      // Two digits of budget force a second division and leave no decimals.
      {123456, 2, 1, false, N2S_NONE, "0M"},
      // Room for a fraction: one decimal per spare digit beyond the point.
      {15360000, 4, 1, true, N2S_BYTE, "14.6MiB"},
      {16777216, 4, 1, true, N2S_BYTE, "16.0MiB"},
      {16777216, 4, 1, false, N2S_BYTE, "16.8MB"},
      {1500, 4, 1, false, N2S_NONE, "1500"},
      {15000, 4, 1, false, N2S_NONE, "15.0k"},
      {1234567, 6, 1, false, N2S_NONE, "1234.6k"},
      {1000000000, 6, 1, false, N2S_NONE, "1000.0M"},
      // The fraction rounds up to a whole one, which moves into the integer.
      {2047, 3, 1, true, N2S_BYTE, "2.0KiB"},
      {UINT64_MAX, 4, 1, true, N2S_BYTE, "16.0EiB"},
      // kb_base 1000 against 1024 for the same rate.
      {1000000, 4, 1, false, N2S_BYTEPERSEC, "1000kB/s"},
      {1000000, 4, 1, true, N2S_BYTEPERSEC, "977KiB/s"},
      // Bits are eight times the bytes.
      {1000, 4, 1, false, N2S_BIT, "8000bit"},
      {1000000, 4, 1, false, N2S_BITPERSEC, "8000kbit/s"},
      {1000000, 4, 1, true, N2S_BITPERSEC, "7813Kibit/s"},
      // A base above 1 starts one prefix up.
      {2048, 4, 1024, true, N2S_BYTE, "2048KiB"},
      {12345, 4, 1024, true, N2S_BYTE, "12.1MiB"},
      {500, 4, 1000, false, N2S_BYTEPERSEC, "500kB/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(n2s(c.num, c.maxlen, c.base, c.pow2, c.units), c.want)
        << c.num << " maxlen=" << c.maxlen << " base=" << c.base << " pow2=" << c.pow2;
}

TEST(Num2str, UnknownUnitGivesNull) {
  EXPECT_EQ(num2str(1, 4, 1, false, static_cast<n2s_unit>(6)), nullptr);
}

}  // namespace
