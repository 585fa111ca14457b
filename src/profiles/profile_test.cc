/*
 * Tests the profiles through their public tables: options are parsed as if given by a user, the
 * generator is run, and the resulting texts or log output are compared. The latency accounting is
 * tested directly with made-up completions, and once through the job hooks. The profiles keep
 * their options in global structs, so values set by one test remain for the next, and tests set
 * what they depend on.
 */
#include "profiles/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "engines/ioengines.h"
#include "jobfile/options.h"
#include "profiles/act.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { register_builtin_profiles(); }
  void TearDown() override { exec_profile.clear(); }

  // Sets profile options as "--name=value" on the command line would.
  void set(const char* profile, const std::vector<std::pair<const char*, const char*>>& opts) {
    // Must come before parsing, because an option name is looked up in the selected profile first.
    exec_profile = profile;
    for (const auto& [name, value] : opts)
      ASSERT_EQ(kiv_cmd_option_parse(&td_, name, value), 0) << name;
  }

  std::vector<std::string> cmdline(const profile_ops* ops) {
    // Copies the texts, since the next run of the generator may overwrite or free them.
    std::vector<std::string> v;
    for (const char** p = ops->cmdline; *p; p++) v.push_back(*p);
    return v;
  }

  thread_data td_;
};

TEST_F(ProfileTest, SelectedProfileOptionsComeBeforeJobOptionsOfTheSameName) {
  // Remembered to show that "size" went to the profile's option and left the job option of the
  // same name untouched.
  const unsigned long long job_size = td_.o.size;
  set("tiobench", {{"size", "64"}, {"dir", "/d"}, {"block", "8192"}});
  EXPECT_EQ(td_.o.size, job_size);
  ASSERT_EQ(tiobench_profile.prep_cmd(), 0);
  std::vector<std::string> c = cmdline(&tiobench_profile);
  ASSERT_GE(c.size(), 6u);
  // 64 MiB in bytes: 64 << 20 = 67108864.
  EXPECT_EQ(c[1], "size=67108864");
  EXPECT_EQ(c[2], "bs=8192");
  EXPECT_EQ(c[3], "loops=1");
  EXPECT_EQ(c[4], "directory=/d");
  EXPECT_EQ(c[5], "numjobs=1");
}

TEST_F(ProfileTest, UnknownProfileIsNotFound) {
  captured_log cap;
  EXPECT_EQ(load_profile("nope"), 1);
  EXPECT_EQ(cap.err, "kiv: profile 'nope' not found\n");
}

// The options that spoil an otherwise valid set, and the complete log text expected for them.
struct act_refusal {
  std::vector<std::pair<const char*, const char*>> opts;
  const char* message;
};

class ActRefusal : public ProfileTest, public ::testing::WithParamInterface<act_refusal> {};

// Figures the generator would divide by, and runs too short for one slice.
TEST_P(ActRefusal, PrepFailsWithAnActMessage) {
  set("act", {{"device-names", "/dev/x"},
              {"threads-per-queue", "8"},
              {"read-req-num-512-blocks", "3"},
              {"large-block-op-kbytes", "131072"},
              {"test-duration", "1h"}});
  set("act", GetParam().opts);
  // Starts after both rounds of options, the second of which overrides just the figure under test.
  captured_log cap;
  EXPECT_NE(act_profile.prep_cmd(), 0);
  EXPECT_EQ(cap.err, GetParam().message);
}

// Each case breaks one rule. For example, 1000 is below the 3 * 512 = 1536 of a read request, and
// 500 ms is below one second.
INSTANTIATE_TEST_SUITE_P(
    Act, ActRefusal,
    ::testing::Values(
        act_refusal{{{"threads-per-queue", "0"}}, "act: threads-per-queue must be at least 1\n"},
        act_refusal{{{"read-req-num-512-blocks", "0"}},
                    "act: read-req-num-512-blocks must be at least 1\n"},
        act_refusal{{{"large-block-op-kbytes", "1000"}},
                    "act: large-block-op-kbytes (1000) must be at least the read request size "
                    "(1536)\n"},
        act_refusal{{{"test-duration", "500ms"}},
                    "act: test-duration must be at least one second\n"}));

TEST_F(ProfileTest, ActJobsFromTheOptions) {
  set("act", {{"device-names", "/dev/a"},
              {"threads-per-queue", "4"},
              {"read-req-num-512-blocks", "3"},
              {"large-block-op-kbytes", "131072"},
              {"test-duration", "2h"},
              {"load", "2"}});
  ASSERT_EQ(act_profile.prep_cmd(), 0);
  // The read rate is 2 * 2000 / 4 = 1000 per job. The write rate is 2 * 1000 / 85 rounded up,
  // which is 24.
  const std::vector<std::string> want = {
      "direct=1",        "ioengine=sync", "random_generator=lfsr",
      "runtime=7200s",   "time_based=1",  "name=act-read-/dev/a",
      "filename=/dev/a", "rw=randread",   "numjobs=4",
      "rate_iops=1000",  "bs=1536",       "name=act-write-/dev/a",
      "filename=/dev/a", "rw=randwrite",  "rate_iops=24",
      "bs=131072"};
  EXPECT_EQ(cmdline(&act_profile), want);
}

TEST_F(ProfileTest, ActPrepWritesWithAnAsynchronousEngineThisBuildHas) {
  set("act", {{"device-names", "/dev/a"}, {"prep", nullptr}});
  ioengine_ops* libaio = find_ioengine("libaio");
  ASSERT_NE(libaio, nullptr);
  // With libaio taken out, the next engine in the order of preference must be chosen.
  unregister_ioengine(libaio);
  const int ret = act_profile.prep_cmd();
  std::vector<std::string> c = cmdline(&act_profile);
  // Put back before any assertion, because a failed ASSERT leaves the test and would keep the
  // engine out for later tests.
  register_ioengine(libaio);
  ASSERT_EQ(ret, 0);
  std::string engine;
  // Keeps the last match: the common texts begin with "ioengine=sync", and the engine of the
  // random-write pass comes after it.
  for (const std::string& s : c)
    if (s.rfind("ioengine=", 0) == 0) engine = s;
  EXPECT_EQ(engine, "ioengine=io_uring");
  set("act", {{"prep", "0"}});
}

// How many completions of each speed to count, then the expected verdict and log text.
struct slice_case {
  uint64_t fast, above1, above8, above64;
  int verdict;
  const char* message;
};

class ActSlice : public ::testing::TestWithParam<slice_case> {};

TEST_P(ActSlice, HourlyCheckAndTable) {
  const slice_case& c = GetParam();
  act_slice s{};
  // The four latencies are 0.5, 2, 9 and 70 ms, one for each side of the three limits.
  for (uint64_t i = 0; i < c.fast; i++) act_count(&s, 500000);
  for (uint64_t i = 0; i < c.above1; i++) act_count(&s, 2000000);
  for (uint64_t i = 0; i < c.above8; i++) act_count(&s, 9000000);
  for (uint64_t i = 0; i < c.above64; i++) act_count(&s, 70000000);
  captured_log cap;
  EXPECT_EQ(act_check_slice(&s), c.verdict);
  EXPECT_EQ(cap.err, c.message);
  EXPECT_EQ(act_print_table(&s, 1), c.verdict == 0);
  EXPECT_TRUE(cap.out.find(c.verdict ? "device(s): FAILED\n" : "device(s): PASSED\n") !=
              std::string::npos)
      << cap.out;
}

// Cases at or around the limits: 6 of 100 is 60 per mille and fails against 50, 4 of 100 passes,
// and 10 of 1000 passes the 1 ms limit but just reaches the 10 allowed above 8 ms.
INSTANTIATE_TEST_SUITE_P(
    Act, ActSlice,
    ::testing::Values(
        slice_case{94, 6, 0, 0, 1, "act: 6.000000% exceeds pass criteria of 5.000000%\n"},
        slice_case{96, 4, 0, 0, 0, ""},
        // Slower completions count above the lower limits too.
        slice_case{95, 0, 5, 0, 1, "act: 5.000000% exceeds pass criteria of 5.000000%\n"},
        slice_case{990, 0, 10, 0, 1, "act: 1.000000% exceeds pass criteria of 1.000000%\n"},
        slice_case{999, 0, 0, 1, 1, "act: 0.100000% exceeds pass criteria of 0.100000%\n"}));

TEST_F(ProfileTest, ActIgnoresCompletionsPastTheLastSlice) {
  set("act", {{"test-duration", "1s"}, {"prep", "0"}});
  const prof_io_ops* ops = act_profile.io_ops;
  ASSERT_EQ(ops->td_init(&td_), 0);
  auto* apd = static_cast<act_prof_data*>(td_.prof_data);
  // One second rounds up to one slice.
  ASSERT_EQ(apd->slices.size(), 1u);
  // The hour of the only slice is over: the next completion judges it.
  apd->slice_start.tv_sec -= 3601;
  EXPECT_EQ(ops->io_u_lat(&td_, 500000), 0);
  EXPECT_EQ(apd->cur_slice, 1u);
  // At 90 ms these would fail the slice if they were counted, so the total of 1 and the PASSED
  // below show that they were dropped.
  for (int i = 0; i < 10; i++) EXPECT_EQ(ops->io_u_lat(&td_, 90000000), 0);
  EXPECT_EQ(apd->slices[0].total_ios, 1u);
  captured_log cap;
  // This is the only job pending, so its exit prints the table.
  ops->td_exit(&td_);
  EXPECT_EQ(td_.prof_data, nullptr);
  EXPECT_TRUE(cap.out.find("act: test complete, device(s): PASSED\n") != std::string::npos)
      << cap.out;
}

}  // namespace
