// The progress line and the live status dumps of a running job.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

std::vector<std::string> short_job(std::vector<std::string> extra, int seconds = 2) {
  std::vector<std::string> args = {"--ioengine=null", "--size=16m",
                                   "--runtime=" + std::to_string(seconds), "--time_based",
                                   "--name=j"};
  args.insert(args.begin(), extra.begin(), extra.end());
  return args;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    n++;
  return n;
}

TEST(Eta, AlwaysPrintsProgressLinesWhenNotATerminal) {
  run_result r = run_kiv(short_job({"--eta=always", "--eta-interval=250ms"}, 4));
  ASSERT_EQ(r.status, 0) << r.err;
  // About sixteen lines over four seconds at 250 ms; a quarter of them even
  // when a loaded machine keeps the printing thread waiting.
  EXPECT_GE(count(r.out, "Jobs: 1 (f="), 4u) << r.out;
  // The first seconds of a run have no estimate yet: the job count and open
  // files only, with a carriage return and no new line.
  std::regex early(R"(Jobs: 1 \(f=1\)\r)");
  EXPECT_TRUE(std::regex_search(r.out, early)) << r.out;
  EXPECT_EQ(r.out.find("Jobs: 1 (f=1)\n"), std::string::npos) << r.out;
  // The final report still follows.
  EXPECT_NE(r.out.find("Run status group 0 (all jobs):"), std::string::npos) << r.out;
}

TEST(Eta, NeverAndAutoPrintNothingWhenNotATerminal) {
  for (const char* mode : {"--eta=never", "--eta=auto"}) {
    run_result r = run_kiv({"--ioengine=null", "--size=16m", "--runtime=1", "--time_based", mode,
                            "--eta-interval=250ms", "--name=j"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Jobs: "), std::string::npos) << mode << "\n" << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << mode;
  }
}

TEST(Eta, StatusIntervalDumpsWhileRunning) {
  run_result r = run_kiv(short_job({"--eta=never", "--status-interval=250ms"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // About seven dumps over the two seconds come before the final report; at
  // least two of them even when a loaded machine keeps the helper waiting.
  EXPECT_GE(count(r.out, "Run status group 0 (all jobs):"), 3u) << r.out;
}

// The IOPS limits of the running jobs, on the progress line of a local run
// and on the one a client prints from its server's records.
TEST(Eta, ProgressLineShowsTheIopsLimits) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv",
             "[j]\nioengine=null\nsize=16m\nruntime=3\ntime_based\nrate_iops=100\n");
  run_result local = run_kiv({"--eta=always", dir.path() + "/job.kiv"}, dir.path());
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_TRUE(contains(local.out, "Jobs: 1 (f=1), 0-100 IOPS")) << local.out;

  remote_server srv(dir.path());
  run_result remote = run_kiv({srv.client_arg(), dir.path() + "/job.kiv"}, dir.path());
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_TRUE(contains(remote.out, "Jobs: 1 (f=1), 0-100 IOPS")) << remote.out;
}

// With a new-line period of one display interval every progress line stays
// on its own line. Lines are at least 95 % of the interval apart, so this
// holds however late the helper runs on a loaded machine; only the number of
// lines depends on it, and two are enough.
TEST(Eta, NewLinePeriodOfOneIntervalKeepsEveryLine) {
  run_result r = run_kiv({"--eta=always", "--eta-newline=1", "--ioengine=null", "--size=16m",
                          "--runtime=4", "--time_based", "--name=j"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string progress = r.out.substr(0, r.out.find("j: (groupid="));
  ASSERT_GE(count(progress, "Jobs: "), 2u) << progress;
  EXPECT_EQ(count(progress, "\rJobs: "), 0u) << progress;
  EXPECT_EQ(count(progress, "\nJobs: "), count(progress, "Jobs: ")) << progress;
}

}  // namespace
