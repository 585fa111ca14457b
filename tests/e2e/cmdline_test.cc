// Job options given on the command line, and option help.
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace {

TEST(CmdLine, MisspeltJobOptionGetsASuggestion) {
  run_result r = run_kiv({"--nmae=x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "unrecognized option '--nmae=x'\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Did you mean name?\n")) << r.err;
}

TEST(CmdLine, JobOptionsParseWithoutRunning) {
  run_result r = run_kiv({"--parse-only", "--bs=8k", "--name=a", "--rw=randread", "--name=b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

struct bad_job_option_case {
  std::vector<std::string> args;
  std::string message;
};

class CmdLineBadJobOption : public ::testing::TestWithParam<bad_job_option_case> {};

TEST_P(CmdLineBadJobOption, FailsWithStatus1) {
  run_result r = run_kiv(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, GetParam().message)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    CmdLine, CmdLineBadJobOption,
    ::testing::Values(bad_job_option_case{{"--name=a", "--bs"},
                                          "kiv: option bs requires an argument\n"},
                      bad_job_option_case{{"--name=a", "--rw=sideways"}, "sideways"},
                      bad_job_option_case{{"--name=a", "--iodepth=abc"}, "iodepth"}));

TEST(CmdLine, CmdhelpShowsOneOptionOrTheClosest) {
  run_result r = run_kiv({"--cmdhelp=bs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "                  bs: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "                type: ")) << r.out;

  r = run_kiv({"--cmdhelp=bss"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.err, "No such command: bss - showing closest match\n")) << r.err;
}

TEST(CmdLine, GlobalPrefixSelectsTheDefaults) {
  // Options after a "globalx" name set the defaults, so no job is defined.
  run_result r = run_kiv({"--name=globalx", "--bs=8k"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

struct refused_job_case {
  std::vector<std::string> args;
  std::vector<std::string> messages;
};

class CmdLineRefusedJob : public ::testing::TestWithParam<refused_job_case> {};

// Combinations that job creation refuses, with their messages and status 1.
TEST_P(CmdLineRefusedJob, IsRefused) {
  temp_dir dir;
  std::vector<std::string> args = {"--name=r", "--ioengine=null", "--size=1m"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  run_result r = run_kiv(args, dir.path());
  EXPECT_EQ(r.status, 1);
  for (const std::string& m : GetParam().messages)
    EXPECT_TRUE(contains(r.out + r.err, m)) << m << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    CmdLine, CmdLineRefusedJob,
    ::testing::Values(
        refused_job_case{{"--rate=1m", "--rate_iops=100"},
                         {"kiv: rate and rate_iops are mutually exclusive\n"}},
        refused_job_case{{"--rate=1m", "--rate_min=2m"},
                         {"kiv: minimum rate exceeds rate, ddir 0\n"}},
        refused_job_case{{"--nrfiles=2", "--block_error_percentiles=1"},
                         {"kiv: block error histogram only available with a single file per "
                          "job, but 2 files provided\n"}},
        refused_job_case{{"--io_submit_mode=offload", "--serialize_overlap=1", "--rw=randwrite",
                          "--iodepth=4"},
                         {"kiv: r: serialize_overlap with io_submit_mode=offload is not available "
                          "in this build yet\n"}},
        refused_job_case{
            {"--readonly", "--rw=write"},
            {"kiv: job <r> has write or trim bit set, but kiv is in read-only mode\n"}}));

}  // namespace
