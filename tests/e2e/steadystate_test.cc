// Steady-state detection on real runs: jobs that settle end before their
// run time and say so in both reports; jobs that cannot settle run to the
// end; option sets that cannot be evaluated are refused at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "e2e_util.h"

namespace {

// The number after "key" : in the first job object named job, looking from
// its "steadystate" object when ss is set; -1 when it is not there.
double job_number(const std::string& out, const std::string& job, const std::string& key,
                  bool ss = false) {
  size_t at = out.find("\"jobname\" : \"" + job + "\"");
  if (at == std::string::npos) return -1;
  if (ss && (at = out.find("\"steadystate\" : {", at)) == std::string::npos) return -1;
  at = out.find("\"" + key + "\" : ", at);
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + key.size() + 5, nullptr);
}

// The normal report's steady-state line of the job (or group) named job.
std::string ss_line(const std::string& out, const std::string& job) {
  size_t at = out.find("\n" + job + ": (groupid=");
  if (at == std::string::npos) return "";
  at = out.find("  steadystate  : ", at);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// Rate-limited null I/O: one-second samples that hardly move.
const char* kJobs =
    "[global]\n"
    "ioengine=null\n"
    "rw=read\n"
    "bs=4k\n"
    "size=1g\n"
    "time_based\n"
    "rate_iops=2000\n"
    "[settles]\n"
    "runtime=60s\n"
    "steadystate=iops:5%\n"
    "ss_dur=2s\n"
    "ss_ramp=100ms\n"
    // No deviation is below zero.
    "[never]\n"
    "runtime=2s\n"
    "ss=iops:0\n"
    "ss_dur=2s\n"
    // Judged on the sum of both members, and ended together.
    "[pair]\n"
    "new_group\n"
    "group_reporting\n"
    "numjobs=2\n"
    "runtime=60s\n"
    "rate_iops=1000\n"
    "ss=iops_slope:2%\n"
    "ss_dur=2s\n";

TEST(Steadystate, SettledJobsEndEarlyAndOthersRunTheirTime) {
  temp_dir dir;
  write_file(dir.path() + "/ss.kiv", kJobs);
  const auto start = std::chrono::steady_clock::now();
  run_result r = run_kiv({"--output-format=normal,json", "ss.kiv"}, dir.path());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Settled jobs end long before their 60 s: about 3 s on an idle machine,
  // later when samples are disturbed by a loaded one.
  EXPECT_LT(took, 40000) << r.out;

  // The ramp holds the first sample back to the second check.
  EXPECT_LT(job_number(r.out, "settles", "job_runtime"), 40000) << r.out;
  EXPECT_EQ(job_number(r.out, "settles", "attained", true), 1) << r.out;
  EXPECT_EQ(job_number(r.out, "settles", "duration", true), 2) << r.out;
  EXPECT_NEAR(job_number(r.out, "settles", "iops_mean", true), 2000, 100) << r.out;
  EXPECT_NE(r.out.find("\"ss\" : \"iops:5.000000%\""), std::string::npos) << r.out;
  const std::string settles = ss_line(r.out, "settles");
  EXPECT_EQ(settles.rfind("  steadystate  : attained=yes, bw=", 0), 0u) << r.out;
  EXPECT_NE(settles.find("iops mean dev="), std::string::npos) << settles;
  EXPECT_EQ(settles.back(), '%') << settles;

  EXPECT_GE(job_number(r.out, "never", "job_runtime"), 1900) << r.out;
  EXPECT_EQ(job_number(r.out, "never", "attained", true), 0) << r.out;
  EXPECT_NE(r.out.find("\"ss\" : \"iops:0.000000\""), std::string::npos) << r.out;
  EXPECT_EQ(ss_line(r.out, "never").rfind("  steadystate  : attained=no, bw=", 0), 0u) << r.out;

  EXPECT_LT(job_number(r.out, "pair", "job_runtime"), 40000) << r.out;
  EXPECT_EQ(job_number(r.out, "pair", "attained", true), 1) << r.out;
  EXPECT_NEAR(job_number(r.out, "pair", "iops_mean", true), 2000, 100) << r.out;
  EXPECT_NE(ss_line(r.out, "pair").find("attained=yes"), std::string::npos) << r.out;
  EXPECT_NE(ss_line(r.out, "pair").find("iops slope="), std::string::npos) << r.out;
}

TEST(Steadystate, UnusableOptionsAreRefusedAtStartUp) {
  const struct {
    const char* what;
    const char* job;
    const char* message;
  } cases[] = {
      {"group disagrees",
       "[global]\nioengine=null\nsize=1m\ngroup_reporting\nss_dur=2s\n"
       "[a]\nss=iops:5%\n[b]\nss=iops:6%\n",
       "job rejected: steadystate options must be consistent within reporting groups"},
      {"slope of one point", "[a]\nioengine=null\nsize=1m\nss=bw_slope:1%\nss_dur=1s\n",
       "kiv: a: steadystate_duration must be at least 2 s for this criterion\n"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    write_file(dir.path() + "/bad.kiv", c.job);
    run_result r = run_kiv({"bad.kiv"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.what << "\n"
                                                                  << r.out << r.err;
    EXPECT_EQ(r.out.find("Run status"), std::string::npos) << c.what << "\n" << r.out;
  }
}

}  // namespace
