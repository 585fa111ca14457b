#include "crc/jhash.h"

#include <gtest/gtest.h>

namespace {

// lookup3's hashlittle starts its words at 0xdeadbeef + length + initval, this
// form at 0x61C88647 + length + initval: the initval below makes them equal.
constexpr uint32_t kAsLookup3 = 0xdeadbeefU - JHASH_GOLDEN_RATIO;

TEST(Jhash, MatchesPublishedLookup3Vectors) {
  const char* text = "Four score and seven years ago";  // 30 bytes: two blocks, tail of 6
  EXPECT_EQ(jhash(text, 30, kAsLookup3), 0x17770551U);
  EXPECT_EQ(jhash(text, 30, kAsLookup3 + 1), 0xcd628161U);
}

TEST(Jhash, EmptyKeyReturnsTheStartValue) {
  EXPECT_EQ(jhash("", 0, 0), JHASH_GOLDEN_RATIO);
  EXPECT_EQ(jhash("", 0, 5), JHASH_GOLDEN_RATIO + 5);
}

TEST(Jhash, TwelveByteTailIsMixed) {
  // A key of exactly 12 bytes skips the block loop and goes through the final
  // mix, so changing any byte changes the result.
  char key[13] = "abcdefghijkl";
  const uint32_t base = jhash(key, 12, 0);
  for (int i = 0; i < 12; i++) {
    key[i] ^= 1;
    EXPECT_NE(jhash(key, 12, 0), base) << "byte " << i;
    key[i] ^= 1;
  }
}

}  // namespace
