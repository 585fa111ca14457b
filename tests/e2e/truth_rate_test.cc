// Rate limits and think time against a truth kiv did not compute: the units
// the timed test engine served over its own span, the issue times of the
// trace log, and the exponential law a Poisson process must follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "truth_util.h"

namespace {

// The issue times (us) of the units of a trace log, in order.
std::vector<double> issue_times(const std::string& path) {
  std::vector<double> t;
  for (const traced_read& r : trace_reads(path)) t.push_back(static_cast<double>(r.usec));
  return t;
}

struct rate_case {
  const char* what;
  std::vector<std::string> options;
  double iops;  // the limit in units of 4 KiB per second
};

void PrintTo(const rate_case& c, std::ostream* os) { *os << c.what; }

class RateTruth : public ::testing::TestWithParam<rate_case> {};

// Ten seconds at the limit: what kiv reports and what the engine served
// both hold it within 1 %. The units take no time, so that a late job can
// catch up with its schedule on a busy machine.
TEST_P(RateTruth, HoldsTheLimitForTenSeconds) {
  const rate_case& c = GetParam();
  check_with_retry([&]() -> std::vector<bound_check> {
    temp_dir dir;
    std::vector<std::string> args = timed_job(
        dir, {"--timed_service=fixed:0", "--runtime=10", "--time_based", "--output-format=json"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    run_result r = run_kiv(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string read = json_object(r.out, "read");
    auto summary = timed_summary(dir.path() + "/summary");
    if (read.empty() || !summary["span_ns"]) {
      ADD_FAILURE() << "no report or no engine record: " << r.out << r.err;
      return {};
    }
    const double served =
        static_cast<double>(summary["units"]) * 1e9 / static_cast<double>(summary["span_ns"]);
    return {
        {"reported IOPS", json_value(read, "iops"), c.iops, c.iops * 0.01, c.iops * 0.05},
        {"reported bandwidth (B/s)", json_value(read, "bw_bytes"), c.iops * 4096,
         c.iops * 4096 * 0.01, c.iops * 4096 * 0.05},
        {"units the engine served per second", served, c.iops, c.iops * 0.01, c.iops * 0.05},
    };
  });
}

INSTANTIATE_TEST_SUITE_P(
    Truth, RateTruth,
    ::testing::Values(rate_case{"iops_linear", {"--rate_iops=5000"}, 5000},
                      rate_case{
                          "iops_poisson", {"--rate_iops=10000", "--rate_process=poisson"}, 10000},
                      rate_case{"bytes_linear", {"--rate=20m"}, 5120},
                      rate_case{"bytes_poisson", {"--rate=40m", "--rate_process=poisson"}, 10240}),
    [](const ::testing::TestParamInfo<rate_case>& i) { return std::string(i.param.what); });

// A Poisson process of 20 IOPS for ten seconds: the gaps between issues
// pass a Kolmogorov-Smirnov test against the exponential law of mean 50 ms
// at the 1 % level.
TEST(RateTruth, PoissonGapsAreExponential) {
  check_with_retry([&]() -> std::vector<bound_check> {
    temp_dir dir;
    run_result r =
        run_kiv(timed_job(dir, {"--timed_service=fixed:10", "--timed_wait=sleep", "--rate_iops=20",
                                "--rate_process=poisson", "--runtime=10", "--time_based",
                                "--write_iolog=" + dir.path() + "/trace"}),
                dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<double> t = issue_times(dir.path() + "/trace");
    if (t.size() < 120) {
      ADD_FAILURE() << t.size() << " units in the trace: " << r.err;
      return {};
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); i++) gaps.push_back(t[i] - t[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    const double n = static_cast<double>(gaps.size());
    double d = 0;
    for (size_t i = 0; i < gaps.size(); i++) {
      const double f = 1 - std::exp(-gaps[i] / 50000.0);
      d = std::max({d, std::fabs(f - static_cast<double>(i) / n),
                    std::fabs(f - static_cast<double>(i + 1) / n)});
    }
    // The critical value of the statistic at 1 %, and at 0.01 % for a
    // machine whose sleeps run long.
    return {{"Kolmogorov-Smirnov distance", d, 0, 1.628 / std::sqrt(n), 2.3 / std::sqrt(n)}};
  });
}

// Think time of 10 ms after every unit of 1 ms: the gap between one unit's
// completion (issue plus what the engine measured) and the next issue.
// A busy machine only lengthens a pause, by however long the worker waits
// for a processor after its sleep or in its spin, so the verdicts are the
// ones that load cannot move: no pause ends early, and the shortest pause is
// the think time. The median only has to stay near it.
TEST(RateTruth, ThinkTimeWithinFivePercent) {
  for (const char* spin : {"0", "4000"}) {
    SCOPED_TRACE(std::string("thinktime_spin=") + spin);
    check_with_retry([&]() -> std::vector<bound_check> {
      temp_dir dir;
      run_result r = run_kiv(
          timed_job(dir, {"--timed_service=fixed:1000", "--timed_wait=sleep", "--number_ios=60",
                          "--thinktime=10000", std::string("--thinktime_spin=") + spin,
                          "--thinktime_blocks=1", "--write_iolog=" + dir.path() + "/trace"}),
          dir.path());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      std::vector<double> t = issue_times(dir.path() + "/trace");
      // At depth 1 the engine's record is in issue order.
      std::istringstream in(read_file(dir.path() + "/units"));
      std::vector<double> held;
      double v;
      while (in >> v) held.push_back(v / 1000);
      if (t.size() != 60 || held.size() != 60) {
        ADD_FAILURE() << t.size() << " issues, " << held.size() << " units: " << r.err;
        return {};
      }
      std::vector<double> think;
      for (size_t i = 0; i + 1 < t.size(); i++) think.push_back(t[i + 1] - t[i] - held[i]);
      std::sort(think.begin(), think.end());
      // The trace stamps issues to the microsecond on kiv's clock, the engine
      // measures on its own: a few microseconds either way.
      EXPECT_GE(think.front(), 10000 - 50) << "a pause ended before the think time";
      return {{"shortest pause (us)", think.front(), 10000, 500, 2500},
              {"median pause (us)", think[think.size() / 2], 10000, 500, 10000}};
    });
  }
}

}  // namespace
