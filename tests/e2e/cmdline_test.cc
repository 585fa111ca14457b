// Job options given on the command line, and option help.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "e2e_util.h"

namespace {

TEST(CmdLine, MisspeltJobOptionGetsASuggestion) {
  run_result r = run_kiv({"--nmae=x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "unrecognized option '--nmae=x'\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Did you mean name?\n")) << r.err;
}

// A misspelt job option gets the same proposal from a job file as from the
// command line: names and aliases are compared alike.
TEST(CmdLine, MisspeltOptionGetsTheSameSuggestionInAJobFile) {
  temp_dir dir;
  const struct {
    const char* typo;
    const char* proposal;
  } cases[] = {{"nmae", "name"}, {"blocksiz", "blocksize"}, {"iodpeth", "iodepth"}};
  for (const auto& c : cases) {
    const std::string want = std::string("Did you mean ") + c.proposal + "?\n";
    run_result cmd = run_kiv({"--parse-only", std::string("--") + c.typo + "=4k"});
    EXPECT_TRUE(contains(cmd.err, want)) << c.typo << ":\n" << cmd.err;
    const std::string job = dir.path() + "/typo.kiv";
    write_file(job, std::string("[j]\n") + c.typo + "=4k\n");
    run_result file = run_kiv({"--parse-only", job});
    EXPECT_TRUE(contains(file.err, want)) << c.typo << ":\n" << file.err;
  }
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
        refused_job_case{
            {"--readonly", "--rw=write"},
            {"kiv: job <r> has write or trim bit set, but kiv is in read-only mode\n"}}));

}  // namespace

namespace {

TEST(CmdLine, SkippedSectionKeepsItsOptions) {
  // Job a is left out by "--section": its block size must not become the
  // default of job b.
  run_result r =
      run_kiv({"--section=b", "--name=a", "--bs=8k", "--name=b", "--ioengine=null", "--size=64k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "b: (g=0): rw=read, bs=(R) 4096B-4096B, (W) 4096B-4096B,")) << r.out;
  EXPECT_FALSE(contains(r.out, "a: (g=0)")) << r.out;
}

TEST(CmdLine, RefusedJobBeforeTheLastEndsTheRun) {
  // Job b is refused when "--name=c" ends it; job a must not run anyway.
  run_result r = run_kiv({"--name=a", "--ioengine=null", "--size=64k", "--name=b", "--rate=1m",
                          "--rate_iops=100", "--name=c", "--ioengine=null", "--size=64k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "kiv: rate and rate_iops are mutually exclusive\n")) << r.err;
  EXPECT_FALSE(contains(r.out, "Run status")) << r.out;
}

TEST(CmdLine, GlobalNameMakesTheDefaultEnginesOptionsKnown) {
  // The defaults use io_uring while the job before them used null: after
  // "--name=global" the io_uring options must be accepted again.
  run_result r = run_kiv({"--parse-only", "--ioengine=io_uring", "--name=a", "--ioengine=null",
                          "--name=global", "--entries=8", "--name=b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

struct bad_value_case {
  std::string arg;
  std::string message;
};

void PrintTo(const bad_value_case& c, std::ostream* os) { *os << c.arg; }

class CmdLineBadValue : public ::testing::TestWithParam<bad_value_case> {};

// Negative times fall below every minimum; text that is no time is named; an
// empty output format selects no report and is refused.
TEST_P(CmdLineBadValue, IsRefused) {
  run_result r = run_kiv({GetParam().arg, "--parse-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    CmdLine, CmdLineBadValue,
    ::testing::Values(
        bad_value_case{"--eta-interval=-1", "kiv: eta interval time too short (250msec min)\n"},
        bad_value_case{"--eta-interval=soon", "kiv: failed parsing time soon\n"},
        bad_value_case{"--eta-newline=-2s", "kiv: eta new line time too short\n"},
        bad_value_case{"--status-interval=-1ms", "kiv: status interval too small\n"},
        bad_value_case{"--status-interval=x", "kiv: failed parsing time x\n"},
        bad_value_case{"--trigger-timeout=-5", "kiv: failed parsing time -5\n"},
        bad_value_case{"--output-format=",
                       "kiv: invalid output format \nkiv: failed parsing output-format\n"}));

TEST(CmdLine, ShortLetterOfAForwardedOptionReachesTheServer) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", "[j]\nioengine=null\nsize=64k\n");
  remote_server srv(dir.path());
  // "-F" carries the forwarding flag only in its table entry; "-m" (terse)
  // is a lone letter that also abbreviates long options, and the server
  // must read it as the short option, as the option scanner does.
  for (const char* letter : {"-Fterse", "-m"}) {
    run_result r = run_kiv({srv.client_arg(), dir.path() + "/job.kiv", letter}, dir.path());
    EXPECT_EQ(r.status, 0) << letter << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("3;kiv-3.33;j;", 0), 0u) << letter << "\n" << r.out;
  }
}

}  // namespace
