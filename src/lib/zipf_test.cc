#include "lib/zipf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

namespace {

constexpr int kDraws = 100000;

enum kind { ZIPF, PARETO };

void init(zipf_state* zs, kind k, uint64_t n, double param, double center, uint64_t seed) {
  if (k == ZIPF)
    zipf_init(zs, n, param, center, seed);
  else
    pareto_init(zs, n, param, center, seed);
}

uint64_t next(zipf_state* zs, kind k) { return k == ZIPF ? zipf_next(zs) : pareto_next(zs); }

// How often each value came up in kDraws draws.
std::vector<int> histogram(zipf_state* zs, kind k) {
  std::vector<int> c(zs->nranges);
  for (int i = 0; i < kDraws; i++) c[next(zs, k)]++;
  return c;
}

// The share of the draws that went to the `top` most frequent values.
double hottest_share(std::vector<int> c, size_t top) {
  std::sort(c.begin(), c.end(), std::greater<int>());
  double sum = 0;
  for (size_t i = 0; i < top; i++) sum += c[i];
  return sum / kDraws;
}

// Value v of a generator without hashing, as a rank (0 = most frequent).
uint64_t rank_of(const zipf_state* zs, uint64_t v) {
  return (v + zs->nranges - zs->rand_off % zs->nranges) % zs->nranges;
}

struct range_case {
  kind k;
  uint64_t nranges;
  double param;
  double center;
  bool hashed;
};

class ZipfRange : public ::testing::TestWithParam<range_case> {};

// Tiny ranges take the paths where the formulas meet their limits (two
// values make the zipf correction 0/0).
TEST_P(ZipfRange, EveryValueIsBelowNranges) {
  const range_case& c = GetParam();
  zipf_state zs;
  init(&zs, c.k, c.nranges, c.param, c.center, 42);
  if (!c.hashed) zipf_disable_hash(&zs);
  for (int i = 0; i < 20000; i++) ASSERT_LT(next(&zs, c.k), c.nranges) << "draw " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Zipf, ZipfRange,
    ::testing::Values(range_case{ZIPF, 1, 1.2, -1, true}, range_case{ZIPF, 2, 1.2, -1, true},
                      range_case{ZIPF, 2, 0.5, -1, false}, range_case{ZIPF, 3, 1.1, 1.0, true},
                      range_case{ZIPF, 1000, 0.01, -1, true},
                      range_case{ZIPF, 1000, 3.0, 0.999, false},
                      range_case{ZIPF, (1ULL << 20) + 3, 1.2, -1, true},
                      range_case{PARETO, 1, 0.2, -1, true}, range_case{PARETO, 2, 0.9, -1, false},
                      range_case{PARETO, 1000, 0.01, 1.0, true},
                      range_case{PARETO, 4097, 0.5, -1, true}));

TEST(Zipf, SameSeedSameSequenceOtherSeedOther) {
  for (kind k : {ZIPF, PARETO}) {
    zipf_state a, b, c;
    init(&a, k, 1000, k == ZIPF ? 1.2 : 0.2, -1, 7);
    init(&b, k, 1000, k == ZIPF ? 1.2 : 0.2, -1, 7);
    init(&c, k, 1000, k == ZIPF ? 1.2 : 0.2, -1, 8);
    std::vector<uint64_t> va, vb, vc;
    for (int i = 0; i < 100; i++) {
      va.push_back(next(&a, k));
      vb.push_back(next(&b, k));
      vc.push_back(next(&c, k));
    }
    EXPECT_EQ(va, vb);
    EXPECT_NE(va, vc);
  }
}

// Without a center the rotation is the first 32-bit value of the state the
// seed makes; with one it is that fraction of the range.
TEST(Zipf, RotationIsTheFirstDrawOrTheCenter) {
  frand_state r;
  init_rand_seed(&r, 0x123456789ULL, false);
  const uint64_t first = __rand(&r);
  zipf_state zs;
  for (kind k : {ZIPF, PARETO}) {
    init(&zs, k, 1000, k == ZIPF ? 1.1 : 0.2, -1, 0x123456789ULL);
    EXPECT_EQ(zs.rand_off, first);
    init(&zs, k, 1000, k == ZIPF ? 1.1 : 0.2, 0.25, 1);
    EXPECT_EQ(zs.rand_off, 250U);
    init(&zs, k, 1000, k == ZIPF ? 1.1 : 0.2, 0.0, 1);
    EXPECT_EQ(zs.rand_off, 0U);
  }
}

TEST(Zipf, ZetaSumsTheRange) {
  zipf_state zs;
  zipf_init(&zs, 3, 2.0, -1, 1);
  EXPECT_DOUBLE_EQ(zs.zeta2, 1.25);
  EXPECT_DOUBLE_EQ(zs.zetan, 1.0 + 0.25 + 1.0 / 9.0);
  pareto_init(&zs, 3, 0.2, -1, 1);
  EXPECT_DOUBLE_EQ(zs.pareto_pow, log(0.2) / log(0.8));
}

// Unhashed, the ranks come in order from the rotation on: rank 0 takes
// 1/zetan of the draws and rank 1 0.5^theta/zetan, exactly as the two
// first branches of the generator say; later ranks fall off.
TEST(Zipf, UnhashedRanksStartAtTheRotation) {
  for (double theta : {0.8, 1.2}) {
    zipf_state zs;
    zipf_init(&zs, 1000, theta, 0.3, 99);
    zipf_disable_hash(&zs);
    std::vector<int> c = histogram(&zs, ZIPF);
    std::vector<int> by_rank(1000);
    for (uint64_t v = 0; v < 1000; v++) by_rank[rank_of(&zs, v)] = c[v];
    EXPECT_EQ(std::max_element(c.begin(), c.end()) - c.begin(), 300);
    EXPECT_NEAR(by_rank[0] / double(kDraws), 1.0 / zs.zetan, 0.005) << theta;
    EXPECT_NEAR(by_rank[1] / double(kDraws), pow(0.5, theta) / zs.zetan, 0.004) << theta;
    EXPECT_GT(by_rank[1], by_rank[2]);
    EXPECT_GT(by_rank[2], by_rank[10]);
    EXPECT_GT(by_rank[10], by_rank[500]);
  }
  zipf_state zs;
  pareto_init(&zs, 1000, 0.2, 0.5, 3);
  zipf_disable_hash(&zs);
  std::vector<int> c = histogram(&zs, PARETO);
  EXPECT_EQ(std::max_element(c.begin(), c.end()) - c.begin(), 500);
}

// Hashing only moves the ranks: a hashed draw is the unhashed draw of the
// same seed with its rank scattered.
TEST(Zipf, HashingScattersTheRanksOfTheSameDraws) {
  for (uint64_t n : {1000ULL, 1024ULL}) {
    for (kind k : {ZIPF, PARETO}) {
      zipf_state hashed, plain;
      init(&hashed, k, n, k == ZIPF ? 1.2 : 0.3, -1, 5);
      init(&plain, k, n, k == ZIPF ? 1.2 : 0.3, -1, 5);
      zipf_disable_hash(&plain);
      for (int i = 0; i < 1000; i++) {
        uint64_t rank = rank_of(&plain, next(&plain, k));
        ASSERT_EQ(next(&hashed, k), (dist_scatter(rank, n) + hashed.rand_off) % n) << i;
      }
    }
  }
}

TEST(Zipf, ScatterIsAPermutationAndTheProductForPowersOfTwo) {
  for (uint64_t n : {1ULL, 2ULL, 3ULL, 1000ULL, 1024ULL, 4097ULL}) {
    std::set<uint64_t> seen;
    for (uint64_t v = 0; v < n; v++) {
      uint64_t s = dist_scatter(v, n);
      ASSERT_LT(s, n);
      seen.insert(s);
      if (!(n & (n - 1))) {
        EXPECT_EQ(s, (v * KIV_DIST_HASH_MULT) % n);
      }
    }
    EXPECT_EQ(seen.size(), n) << n;
  }
}

struct share_case {
  kind k;
  uint64_t nranges;
  double param;
  size_t top;       // hottest values counted
  double expected;  // their share of the draws
  double tolerance;
};

double zipf_top_share(uint64_t n, double theta, uint64_t top) {
  double all = 0, part = 0;
  for (uint64_t i = 1; i <= n; i++) {
    double t = pow(static_cast<double>(i), -theta);
    all += t;
    if (i <= top) part += t;
  }
  return part / all;
}

class ZipfShape : public ::testing::TestWithParam<share_case> {};

// Hashed as per-file offsets use them: the hottest values (wherever they
// landed) get the share the distribution gives its first ranks. Zipf's
// approximation of ranks beyond 2 runs about one point above the exact sum;
// pareto h sends 1 - h of the draws to h of the values.
TEST_P(ZipfShape, HottestValuesGetTheirShare) {
  const share_case& c = GetParam();
  zipf_state zs;
  init(&zs, c.k, c.nranges, c.param, -1, 1234);
  EXPECT_NEAR(hottest_share(histogram(&zs, c.k), c.top), c.expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Zipf, ZipfShape,
    ::testing::Values(share_case{ZIPF, 1000, 1.2, 100, zipf_top_share(1000, 1.2, 100), 0.025},
                      share_case{ZIPF, 1024, 0.8, 102, zipf_top_share(1024, 0.8, 102), 0.025},
                      share_case{PARETO, 1000, 0.2, 200, 0.8, 0.01},
                      share_case{PARETO, 1024, 0.3, 307, 0.7, 0.01},
                      // Near uniform: the "hottest" tenth is a tenth
                      // plus the noise of the counts.
                      share_case{ZIPF, 1000, 0.01, 100, 0.115, 0.01}));

// A theta near 0 spreads the draws over the whole range, hashed or not,
// also when the range is not a power of two.
TEST(Zipf, SmallThetaReachesEveryValue) {
  for (bool hashed : {true, false}) {
    zipf_state zs;
    zipf_init(&zs, 1000, 0.01, -1, 77);
    if (!hashed) zipf_disable_hash(&zs);
    std::vector<int> c = histogram(&zs, ZIPF);
    EXPECT_EQ(std::count(c.begin(), c.end(), 0), 0) << hashed;
    EXPECT_LT(*std::max_element(c.begin(), c.end()), 3 * kDraws / 1000) << hashed;
  }
}

}  // namespace
