/*
 * Runs the mask arithmetic on masks built from plain CPU lists. The table test compares the return
 * value and the logged text for each case, and the group and rebased bits where the call succeeds.
 * The other test checks the two scan functions on an empty mask and on a sparse one.
 */
#include "os/windows/cpu_groups.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/captured_log_test_util.h"

namespace {

struct mask {
  uint64_t rows[KIV_CPU_ROWS] = {};
  // CPU 70 sets bit 6 of row 1. The numbers must be from 0 to 511, since they index rows
  // unchecked.
  explicit mask(const std::vector<int>& cpus) {
    for (int c : cpus) rows[c / 64] |= 1ULL << (c % 64);
  }
};

struct group_case {
  const char* what;
  std::vector<int> cpus;
  std::vector<unsigned int> sizes;
  int ret, group;
  uint64_t bits;
  const char* said;  // information or error text
};

TEST(CpuGroups, AMaskBindsWithinOneGroupOnly) {
  const group_case cases[] = {
      {"second of two 64-CPU groups", {64, 70}, {64, 64}, 0, 1, 1ULL | 1ULL << 6, ""},
      {"first group", {0, 3}, {64, 64}, 0, 0, 0x9, ""},
      {"across groups",
       {3, 70},
       {64, 64},
       -1,
       -1,
       0,
       "CPU mask cannot bind CPUs (e.g. 3, 70) that are in different processor groups\n"},
      {"empty", {}, {64, 64}, -1, -1, 0, "CPU mask doesn't set any CPUs\n"},
      {"beyond the last group",
       {200},
       {64, 64},
       -1,
       -1,
       0,
       "CPU mask contains processor beyond last active processor index (127)\n"},
      // Groups of 48: the second starts at CPU 48 and straddles rows 0 and 1.
      {"straddling two rows", {50, 70}, {48, 48}, 0, 1, 1ULL << 2 | 1ULL << 22, ""},
      {"only the group's bits", {48, 95}, {48, 48}, 0, 1, 1ULL | 1ULL << 47, ""},
  };
  for (const group_case& c : cases) {
    // A fresh capture for each case keeps an earlier message out of the comparison.
    captured_log log;
    mask m(c.cpus);
    int group = -1;
    uint64_t bits = 0;
    EXPECT_EQ(
        kiv_mask_group(m.rows, c.sizes.data(), static_cast<int>(c.sizes.size()), &group, &bits),
        c.ret)
        << c.what;
    EXPECT_EQ(log.text, c.said) << c.what;
    // A failed call leaves group and bits unwritten, so there is nothing more to compare.
    if (c.ret) continue;
    EXPECT_EQ(group, c.group) << c.what;
    EXPECT_EQ(bits, c.bits) << c.what;
  }
}

TEST(CpuGroups, FirstAndLastSetCpu) {
  // CPU 511 is the top bit of the last row, and 130 in a middle row must affect neither result.
  mask none({}), some({5, 130, 511});
  EXPECT_EQ(kiv_mask_first_cpu(none.rows), -1);
  EXPECT_EQ(kiv_mask_last_cpu(none.rows), -1);
  EXPECT_EQ(kiv_mask_first_cpu(some.rows), 5);
  EXPECT_EQ(kiv_mask_last_cpu(some.rows), 511);
}

}  // namespace
