/*
 * Pins the random library to exact expected results: seeded states, the first draws of both
 * variants, and the bytes the buffer fills write. Expected values are literals or are worked out
 * here from the seed, so output that still looks random but follows another sequence fails. The
 * fill tests build on one another: the word layout is checked first, and the percentage test then
 * uses a plain fill as its reference.
 */
#include "lib/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The fill tests expect the second word of a stream to be the first times this, modulo 2^64.
constexpr uint64_t kMult = 0x61C8864680B583EBULL;

// Goes from p[7] down to p[0], so the first byte ends up lowest whatever the host's byte order: 34
// 12 followed by six zeros gives 0x1234. Eight bytes must be readable at p.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

std::string hex(const std::vector<unsigned char>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST(Rand, SeedingWithOneGivesTheKnownStates) {
  frand_state s32, s64;
  init_rand(&s32, false);
  EXPECT_EQ(s32.state32.s1, 0xb451732bU);
  EXPECT_EQ(s32.state32.s2, 0xb53b9653U);
  EXPECT_EQ(s32.state32.s3, 0x407eecc4U);
  init_rand(&s64, true);
  EXPECT_EQ(s64.state64.s1, 0x1fe9b62f06ULL);
  EXPECT_EQ(s64.state64.s2, 0x547f1b68bf4dd67ULL);
  EXPECT_EQ(s64.state64.s3, 0x6b7e10d9ce339308ULL);
  EXPECT_EQ(s64.state64.s4, 0x6ace7a18f13a660ULL);
  EXPECT_EQ(s64.state64.s5, 0x19db8eecf7eb83fcULL);
}

struct first_values {
  uint64_t seed;
  bool use64;
  // Consecutive draws from a freshly seeded state, so their order matters.
  std::vector<uint64_t> values;
};

class RandFirstValues : public ::testing::TestWithParam<first_values> {};

TEST_P(RandFirstValues, MatchTheAlgorithm) {
  const first_values& c = GetParam();
  frand_state s;
  init_rand_seed(&s, c.seed, c.use64);
  for (uint64_t want : c.values) EXPECT_EQ(__rand(&s), want);
}

INSTANTIATE_TEST_SUITE_P(
    Rand, RandFirstValues,
    ::testing::Values(
        first_values{1, false, {0x9d03a747, 0xf2c0825a, 0x8d19aac2, 0xe0c3cd46}},
        first_values{0x89, false, {0xfa0f3723, 0xde116dab, 0xc5589b06, 0x75170709}},
        first_values{0xdeadbeef, false, {0xd927f4be, 0x4163f991, 0x1a1d3f1c, 0x414c62aa}},
        // The seed cancels the seeding constant: s1 would be 0 and is lifted.
        first_values{3660657, false, {0x82900edd, 0x968ed8d1, 0x02e5f2e0, 0xd1b86773}},
        // The 32-bit variant takes the low 32 bits of the seed.
        first_values{0x100000089ULL, false, {0xfa0f3723, 0xde116dab}},
        first_values{
            1, true, {0x9a715e32609bf724ULL, 0x5ae93a817d983d1eULL, 0xf722261f981387c5ULL}},
        first_values{
            0x89, true, {0xfcd4d001c1e8e5faULL, 0xfe7d6171fee420cbULL, 0x846d1f48db7a1348ULL}},
        first_values{0x123456789abcdefULL,
                     true,
                     {0x2b579a156c53d40bULL, 0x2b59b7cf57490be3ULL, 0x18d44fec2b4d492aULL}}));

TEST(Rand, CancellingSeedStillGivesAValidState) {
  frand_state s;
  init_rand_seed(&s, 3660657, false);
  // The generator is linear, so an all-zero state would produce zeros for ever. The OR is nonzero
  // as soon as one word is.
  EXPECT_NE(s.state32.s1 | s.state32.s2 | s.state32.s3, 0U);
}

TEST(Rand, BetweenStaysInItsRangeAndUsesAllOfIt) {
  for (bool use64 : {false, true}) {
    frand_state s;
    init_rand_seed(&s, 0x89, use64);
    // Indexed by the drawn value itself. The assertions in the loop end the test before a value
    // outside 1..100 can be used as an index.
    std::vector<int> seen(102);
    for (int i = 0; i < 100000; i++) {
      uint64_t v = rand_between(&s, 1, 100);
      ASSERT_GE(v, 1U);
      ASSERT_LE(v, 100U);
      seen[v]++;
    }
    // 100000 draws over 100 values average 1000 each, so 700 leaves ample room for noise.
    for (int v = 1; v <= 100; v++) EXPECT_GT(seen[v], 700) << v;
  }
  frand_state s;
  // The first draw, 0xfa0f3723, is about 0.977 of 2^32; times 100 and truncated that is 97, and
  // adding the lower bound 1 gives 98.
  init_rand_seed(&s, 0x89, false);
  // First draws of seed 0x89 scaled to 1..100.
  for (uint64_t want : {98, 87, 78, 46, 73}) EXPECT_EQ(rand_between(&s, 1, 100), want);
}

TEST(RandFill, ShortBuffersTakeTheFirstStream) {
  const uint64_t seed = 0x0123456789abcdefULL;
  std::vector<unsigned char> b(13, 0xee);
  __fill_random_buf(b.data(), 13, seed);
  EXPECT_EQ(le64(b.data()), seed);
  // The last five bytes are the low end of the stream's second word, least significant first: i =
  // 0 takes bits 0-7 and i = 4 takes bits 32-39.
  uint64_t next = seed * kMult;
  for (int i = 0; i < 5; i++) EXPECT_EQ(b[8 + i], static_cast<unsigned char>(next >> (8 * i)));
}

TEST(RandFill, GroupsInterleaveFourStreams) {
  const uint64_t seed = 0x1234;
  // 40 bytes are one 32-byte group, whose four words start at 1, 2, 3 and 5 times the seed, plus
  // one word that continues the first stream.
  std::vector<unsigned char> b(40);
  __fill_random_buf(b.data(), 40, seed);
  EXPECT_EQ(le64(&b[0]), seed);
  EXPECT_EQ(le64(&b[8]), 2 * seed);
  EXPECT_EQ(le64(&b[16]), 3 * seed);
  EXPECT_EQ(le64(&b[24]), 5 * seed);
  EXPECT_EQ(le64(&b[32]), seed * kMult);

  // Three whole groups and a 4-byte tail. The tail is again the first stream, now the low half of
  // seed * kMult^3.
  std::vector<unsigned char> c(100);
  __fill_random_buf(c.data(), 100, seed);
  EXPECT_EQ(hex(c),
            "341200000000000068240000000000009c36000000000000045b000000000000bc5125e85e3b2cf678a3"
            "4ad0bd7658ec34f56fb81cb284e2ac98ba88da28ddce943b01fd929d0525287702fa253b0b4abcb203f7"
            "b8d8106fe42906f1de131cb9dc6c4201");
}

TEST(RandFill, StateFormSeedsFromTwoDraws) {
  frand_state s;
  init_rand_seed(&s, 0x89, false);
  std::vector<unsigned char> b(16);
  // The expected value is the product of the first two draws for seed 0x89, 0xfa0f3723 *
  // 0xde116dab. It is both returned and used as the fill seed, hence also the first word.
  EXPECT_EQ(fill_random_buf(&s, b.data(), b.size()), 0xd8ea37f285f6bb61ULL);
  EXPECT_EQ(le64(b.data()), 0xd8ea37f285f6bb61ULL);
}

TEST(RandFill, PercentageShapesTheBuffer) {
  // The 0xee prefill shows that the zeros are really written.
  std::vector<unsigned char> b(8192, 0xee);
  __fill_random_buf_percentage(99, b.data(), 100, 4096, b.size(), nullptr, 0);
  EXPECT_EQ(std::vector<unsigned char>(8192, 0), b);

  std::vector<unsigned char> r(8192), plain(8192);
  __fill_random_buf_percentage(99, r.data(), 0, 4096, r.size(), nullptr, 0);
  __fill_random_buf(plain.data(), 4096, 99);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4096, r.begin()));
  // The second segment repeats the first because each starts again from the same seed.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4096, r.begin() + 4096));

  std::vector<unsigned char> h(8192, 0xee);
  __fill_random_buf_percentage(99, h.data(), 50, 4096, h.size(), nullptr, 0);
  std::vector<unsigned char> zeros(2048, 0);
  // Half of each 4096-byte segment is random, so filler starts at 2048 and 6144. A prefix of plain
  // serves as reference since 2048 bytes are 64 whole groups.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 2048, h.begin()));
  EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), h.begin() + 2048));
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 2048, h.begin() + 4096));
  EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), h.begin() + 6144));
}

TEST(RandFill, PercentageFillerIsThePatternAndAbsorbsASmallTail) {
  // 25% of a 16-byte segment compresses: 12 random bytes, 4 of pattern; the
  // last segment would leave 2 bytes, so its filler runs to the end.
  const char pattern[] = {'a', 'b', 'c'};
  std::vector<unsigned char> b(34, 0);
  __fill_random_buf_percentage(5, b.data(), 25, 16, b.size(), pattern, 3);
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "abca");
  // The pattern starts over at 'a' in the second segment, and its filler is 4 + 2 = 6 bytes, from
  // 28 to 34.
  EXPECT_EQ(std::string(b.begin() + 28, b.end()), "abcabc");
}

}  // namespace
