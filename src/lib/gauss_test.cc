#include "lib/gauss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lib/zipf.h"

namespace {

constexpr int kDraws = 50000;

struct range_case {
  unsigned int nranges;
  double dev;
  double center;
  bool hashed;
};

class GaussRange : public ::testing::TestWithParam<range_case> {};

// Two or three values: the rounded-up mean is often the top value itself,
// where a zero deviation could never be halved below the range.
TEST_P(GaussRange, EveryValueIsBelowNranges) {
  const range_case& c = GetParam();
  gauss_state gs;
  gauss_init(&gs, c.nranges, c.dev, c.center, 1);
  if (!c.hashed) gauss_disable_hash(&gs);
  for (int i = 0; i < 20000; i++) ASSERT_LT(gauss_next(&gs), c.nranges) << "draw " << i;
}

INSTANTIATE_TEST_SUITE_P(Gauss, GaussRange,
                         ::testing::Values(range_case{1, 0, -1, true}, range_case{2, 50, -1, false},
                                           range_case{2, 50, -1, true}, range_case{3, 99, 0, false},
                                           range_case{1000, 0, 1.0, true},
                                           range_case{1000, 99.9, 0.0, false},
                                           range_case{4096, 30, 0.1, true}));

TEST(Gauss, DeviationIsAShareOfTheRangeRoundedUpAtMostHalf) {
  struct {
    unsigned int nranges;
    double dev;
    unsigned int stddev;
  } cases[] = {{1000, 0, 0}, {1000, 10, 100}, {1000, 0.05, 1}, {1000, 60, 500}, {7, 99, 3}};
  for (const auto& c : cases) {
    gauss_state gs;
    gauss_init(&gs, c.nranges, c.dev, -1, 1);
    EXPECT_EQ(gs.stddev, c.stddev) << c.nranges << " " << c.dev;
  }
}

// The value is the mean of 12 draws modulo nranges + 1, rounded up, and
// with a deviation one more draw scaled to it, centred on 0.
TEST(Gauss, MeanOfTwelveDrawsPlusTheDeviationDraw) {
  const unsigned int n = 1000;
  for (double dev : {0.0, 20.0}) {
    gauss_state gs;
    gauss_init(&gs, n, dev, -1, 0xabcdef);
    gauss_disable_hash(&gs);
    frand_state r;
    init_rand_seed(&r, 0xabcdef, false);
    for (int i = 0; i < 1000; i++) {
      uint64_t sum = 0;
      for (int k = 0; k < 12; k++) sum += __rand(&r) % (n + 1);
      int64_t v = static_cast<int64_t>((sum + 11) / 12);
      if (dev != 0) {
        int64_t d = static_cast<int64_t>((200 * __rand(&r)) >> 32) - 100;
        while (d && static_cast<uint64_t>(v + d) >= n) d /= 2;
        v += d;
      }
      ASSERT_EQ(gauss_next(&gs), static_cast<uint64_t>(v) % n) << "draw " << i;
    }
  }
}

// Unhashed and without a center the values gather at the middle: twelve
// uniform draws give a deviation of n / 12, the deviation draw adds its
// uniform spread (stddev^2 / 12).
TEST(Gauss, CentredWithTheGivenDeviation) {
  const unsigned int n = 1000;
  for (double dev : {0.0, 10.0, 30.0}) {
    gauss_state gs;
    gauss_init(&gs, n, dev, -1, 7);
    gauss_disable_hash(&gs);
    double s = 0, s2 = 0;
    for (int i = 0; i < kDraws; i++) {
      double v = static_cast<double>(gauss_next(&gs));
      s += v;
      s2 += v * v;
    }
    double mean = s / kDraws, sd = sqrt(s2 / kDraws - mean * mean);
    double want = sqrt(n * n / 144.0 + double(gs.stddev) * gs.stddev / 12.0);
    EXPECT_NEAR(mean, n / 2.0, 2.0) << dev;
    EXPECT_NEAR(sd, want, want * 0.02) << dev;
  }
}

// A center moves the peak there: the rotation is (center - 0.5) of the
// range, taken modulo the range (for a power of two that is the same as
// modulo 2^32).
TEST(Gauss, CenterMovesThePeak) {
  struct {
    unsigned int nranges;
    double center;
    unsigned int rand_off;
  } cases[] = {{1000, 0.5, 0},   {1000, 0.75, 250}, {1000, 0.25, 750},
               {1000, 0.0, 500}, {1024, 0.0, 512},  {1024, 1.0, 512}};
  for (const auto& c : cases) {
    gauss_state gs;
    gauss_init(&gs, c.nranges, 0, c.center, 3);
    EXPECT_EQ(gs.rand_off, c.rand_off) << c.nranges << " " << c.center;
    if (!(c.nranges & (c.nranges - 1))) {
      EXPECT_EQ(
          gs.rand_off,
          static_cast<uint32_t>(static_cast<int64_t>(c.nranges * (c.center - 0.5))) % c.nranges);
    }
  }
  // The mode lands within a few values of 250.
  gauss_state gs;
  gauss_init(&gs, 1000, 0, 0.25, 3);
  gauss_disable_hash(&gs);
  std::vector<int> c(1000);
  for (int i = 0; i < kDraws; i++) c[gauss_next(&gs)]++;
  int near = 0, far = 0;
  for (int v = 200; v < 300; v++) near += c[v];
  for (int v = 700; v < 800; v++) far += c[v];
  EXPECT_GT(near, kDraws / 3);
  EXPECT_LT(far, kDraws / 1000);
}

// Hashing scatters the same draws over the range.
TEST(Gauss, HashingScattersTheSameDraws) {
  gauss_state hashed, plain;
  gauss_init(&hashed, 1000, 10, -1, 11);
  gauss_init(&plain, 1000, 10, -1, 11);
  gauss_disable_hash(&plain);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(gauss_next(&hashed), dist_scatter(gauss_next(&plain), 1000));
}

}  // namespace
