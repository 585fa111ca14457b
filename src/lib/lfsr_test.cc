#include "lib/lfsr.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct lfsr_case {
  uint64_t nums;
  uint64_t seed;
};

class LfsrEachValueOnce : public ::testing::TestWithParam<lfsr_case> {};

TEST_P(LfsrEachValueOnce, ThenFails) {
  const lfsr_case& c = GetParam();
  kiv_lfsr fl;
  ASSERT_EQ(lfsr_init(&fl, c.nums, c.seed, 0), 0);
  std::vector<char> seen(c.nums, 0);
  uint64_t off;
  for (uint64_t i = 0; i < c.nums; i++) {
    ASSERT_EQ(lfsr_next(&fl, &off), 0) << "value " << i;
    ASSERT_LT(off, c.nums);
    ASSERT_FALSE(seen[off]) << "repeated " << off;
    seen[off] = 1;
  }
  EXPECT_EQ(lfsr_next(&fl, &off), 1);

  // A reset starts the same walk again.
  ASSERT_EQ(lfsr_reset(&fl, c.seed), 0);
  std::vector<char> again(c.nums, 0);
  for (uint64_t i = 0; i < c.nums; i++) {
    ASSERT_EQ(lfsr_next(&fl, &off), 0);
    again[off] = 1;
  }
  EXPECT_EQ(again, seen);
}

// Every register width from 3 to 16 bits, counts just below and at powers
// of two, and a few seeds.
std::vector<lfsr_case> lfsr_cases() {
  std::vector<lfsr_case> v = {{1, 0}, {7, 3}, {10, 0}, {10, 6}, {1000, 12345}, {100000, 0x89}};
  for (unsigned int n = 3; n <= 16; n++) {
    v.push_back({(1ULL << n) - 1, n});
    v.push_back({1ULL << (n - 1), 0});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Lfsr, LfsrEachValueOnce, ::testing::ValuesIn(lfsr_cases()));

TEST(Lfsr, AllOnesSeedIsRefused) {
  kiv_lfsr fl;
  // Ten values need a 4-bit register; seeds whose low 4 bits are all ones
  // would be its forbidden state.
  EXPECT_EQ(lfsr_init(&fl, 10, 0xf, 0), 1);
  EXPECT_EQ(lfsr_init(&fl, 10, 0x1f, 0), 1);
  ASSERT_EQ(lfsr_init(&fl, 10, 0x1e, 0), 0);
  EXPECT_EQ(lfsr_reset(&fl, 0xff), 1);
}

TEST(Lfsr, LimitsOfInit) {
  kiv_lfsr fl;
  EXPECT_EQ(lfsr_init(&fl, 1ULL << 63, 0, 0), 1);
  EXPECT_EQ(lfsr_init(&fl, ~0ULL, 0, 0), 1);
  EXPECT_EQ(lfsr_init(&fl, (1ULL << 63) - 1, 0, 0), 0);
  EXPECT_EQ(lfsr_init(&fl, 100, 0, 16), 1);
  EXPECT_EQ(lfsr_init(&fl, 100, 0, 15), 0);
}

TEST(Lfsr, OrderIsScrambled) {
  kiv_lfsr fl;
  ASSERT_EQ(lfsr_init(&fl, 4096, 1, 0), 0);
  uint64_t off, prev = 0;
  int ascending = 0;
  for (int i = 0; i < 4096; i++) {
    ASSERT_EQ(lfsr_next(&fl, &off), 0);
    if (off == prev + 1) ascending++;
    prev = off;
  }
  EXPECT_LT(ascending, 100);
}

}  // namespace
