/*
 * Checks the word-wise hash for whole words, tails and wraparound against products worked out in
 * the test itself.
 */
#include "crc/fnv.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t P = 0x100000001B3ULL;
constexpr uint64_t H = 0x8989;

TEST(Fnv, WordsAreLittleEndianAndTheTailIsBigEndian) {
  const uint8_t b[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  struct {
    size_t len;
    uint64_t expect;
  } cases[] = {
      {0, H},
      {1, (H * P) ^ 0x01},
      {3, (H * P) ^ 0x010203},
      {7, (H * P) ^ 0x01020304050607ULL},
      {8, (H * P) ^ 0x0807060504030201ULL},
      {11, (((H * P) ^ 0x0807060504030201ULL) * P) ^ 0x090a0b},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv(b, c.len, H), c.expect) << "len " << c.len;
}

TEST(Fnv, ProductWrapsModulo2To64) {
  // A zero word leaves the xor without effect, so the result is the bare product, cut to 64 bits.
  const uint8_t zero[8] = {};
  EXPECT_EQ(fnv(zero, 8, ~0ULL), ~0ULL * P);
}

}  // namespace
