/*
 * Checks the one-shot hash against known values, then uses it as the reference for the streaming
 * interface. Streaming is tried with many cuts of the same data and with a reset in mid-stream.
 */
#include "crc/xxhash.h"

#include <gtest/gtest.h>

#include "crc/crc_test_util.h"

namespace {

constexpr uint32_t kPrime = 2654435761U;

// The sample buffer of the published test suite: the top byte of successive
// powers of the 64-bit golden prime, starting from 2654435761.
std::vector<uint8_t> sanity_buffer(size_t len) {
  std::vector<uint8_t> v(len);
  uint64_t gen = kPrime;
  for (size_t i = 0; i < len; i++) {
    // The byte is taken before the multiply, so the first one is 0: the start value fits in 32
    // bits.
    v[i] = static_cast<uint8_t>(gen >> 56);
    gen *= 11400714785074694797ULL;
  }
  return v;
}

struct xxh_case {
  size_t len;
  uint32_t seed;
  uint32_t hash;
};

// Length 14 runs only the tail code, as three words and two bytes; 222 gives 13 stripes and a
// 14-byte tail.
const xxh_case kSanity[] = {
    {0, 0, 0x02CC5D05},  {0, kPrime, 0x36B78AE7},  {1, 0, 0xCF65B03E},   {1, kPrime, 0xB4545AA4},
    {14, 0, 0x1208E7E2}, {14, kPrime, 0x6AF1D1FE}, {222, 0, 0x5BD11DBD}, {222, kPrime, 0x58803C5F},
};

TEST(Xxh32, PublishedVectors) {
  std::vector<uint8_t> buf = sanity_buffer(222);
  for (const xxh_case& c : kSanity)
    EXPECT_EQ(XXH32(buf.data(), c.len, c.seed), c.hash) << "len " << c.len << " seed " << c.seed;
  EXPECT_EQ(XXH32("abc", 3, 0), 0x32D153FFU);
}

TEST(Xxh32, StreamingMatchesOneShotForAnySplit) {
  std::vector<uint8_t> data = crc_random_bytes(300, 31);
  // The lengths sit on and beside stripe boundaries; length 0 digests a state that was never
  // updated.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 300})
    for (size_t piece : {1, 3, 16, 17, 1000}) {
      XXH_state32_t* s = XXH32_init(1);
      ASSERT_NE(s, nullptr);
      for (size_t off = 0; off < len; off += piece)
        ASSERT_EQ(XXH32_update(s, data.data() + off, std::min(piece, len - off)), XXH_OK);
      EXPECT_EQ(XXH32_intermediateDigest(s), XXH32(data.data(), len, 1)) << len << "/" << piece;
      // Repeating the check after the intermediate digest shows that it left the state intact.
      EXPECT_EQ(XXH32_digest(s), XXH32(data.data(), len, 1)) << len << "/" << piece;
    }
}

TEST(Xxh32, ResetStartsOverWithTheNewSeed) {
  std::vector<uint8_t> data = crc_random_bytes(40, 32);
  XXH_state32_t* s = XXH32_init(7);
  ASSERT_NE(s, nullptr);
  // 20 bytes leave one stripe in the lanes and 4 bytes waiting, so the reset has both to discard.
  XXH32_update(s, data.data(), 20);
  EXPECT_EQ(XXH32_resetState(s, 9), XXH_OK);
  XXH32_update(s, data.data(), data.size());
  EXPECT_EQ(XXH32_digest(s), XXH32(data.data(), data.size(), 9));
  EXPECT_EQ(XXH32_sizeofState(), static_cast<int>(sizeof(XXH_state32_t)));
}

}  // namespace
