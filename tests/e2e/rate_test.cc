// Rate limits, minimum rates, think time and latency targets on real jobs:
// what a limit lets through, and how a job that cannot keep a minimum or a
// latency ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

std::vector<std::string> read_job(const temp_dir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--name=j",
                                   "--ioengine=psync",
                                   "--rw=read",
                                   "--size=1m",
                                   "--time_based",
                                   "--runtime=1",
                                   "--output-format=json",
                                   "--directory=" + dir.path()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct limit_case {
  const char* what;
  std::vector<std::string> options;
  const char* key;
  double low, high;
};

class RateLimit : public ::testing::TestWithParam<limit_case> {};

TEST_P(RateLimit, HoldsTheJobNearItsLimit) {
  const limit_case& c = GetParam();
  temp_dir dir;
  run_result r = run_kiv(read_job(dir, c.options), dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const double v = json_number(r.out, "read", c.key);
  EXPECT_GE(v, c.low) << r.out;
  EXPECT_LE(v, c.high) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rate, RateLimit,
    ::testing::Values(
        // KiB/s; the first unit goes at once.
        limit_case{"bytes", {"--rate=1m"}, "bw", 1024 * 0.9, 1024 * 1.1},
        limit_case{"iops", {"--rate_iops=200"}, "iops", 180, 220},
        limit_case{"poisson", {"--rate_iops=100", "--rate_process=poisson"}, "iops", 60, 140}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Rate, MixedJobLimitsEachDirection) {
  temp_dir dir;
  // 1 KiB/s each in 128-byte units: 8 units of each direction in 1 s.
  run_result r = run_kiv(read_job(dir, {"--rw=rw", "--bs=128", "--rate=1k,1k"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* d : {"read", "write"}) {
    const double bytes = json_number(r.out, d, "io_bytes");
    EXPECT_GE(bytes, 7 * 128) << d << "\n" << r.out;
    EXPECT_LE(bytes, 10 * 128) << d << "\n" << r.out;
  }
}

TEST(Rate, UnmetMinimumStopsTheJob) {
  temp_dir dir;
  // 4 KiB every 100 ms cannot make 10 MiB/s; judged after 2 s, every 100 ms.
  auto start = clock_type::now();
  run_result r = run_kiv(
      {"--name=j", "--ioengine=psync", "--rw=read", "--size=1m", "--time_based", "--runtime=10",
       "--thinktime=100ms", "--rate_min=10m", "--rate_cycle=100", "--directory=" + dir.path()},
      dir.path());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "j: rate_min=10485760B/s not met, got ")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "func=check_min_rate, error=")) << r.out;
  EXPECT_LT(ms_since(start), 9500);  // before the 10 s run time
}

TEST(Rate, ThinkTimeEveryTwoUnits) {
  temp_dir dir;
  // Eight units, a 100 ms pause after every second one.
  run_result r =
      run_kiv({"--name=j", "--ioengine=psync", "--rw=read", "--size=32k", "--thinktime=100ms",
               "--thinktime_blocks=2", "--output-format=json", "--directory=" + dir.path()},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const double runtime = json_number(r.out, "read", "runtime");
  EXPECT_GE(runtime, 400) << r.out;
  EXPECT_LT(runtime, 750) << r.out;  // not after every unit
}

TEST(Rate, LatencyTargetSearchesTheDepthAndEnds) {
  temp_dir dir;
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--rw=read", "--size=1g", "--iodepth=4",
                          "--latency_target=500ms", "--latency_window=50ms", "--runtime=10",
                          "--time_based", "--debug=rate"},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  for (const char* msg :
       {"Latency target=500000000\n", "Success rate: 100.00% (target 100.00%)\n",
        "Ramped up: 1 2 4\n", "Ramped up: 2 4 4\n", "Quiesce and final run\n", "We are done\n"})
    EXPECT_TRUE(contains(all, msg)) << msg << "\n" << all;
}

struct latency_fail_case {
  const char* what;
  const char* option;
};

class LatencyFail : public ::testing::TestWithParam<latency_fail_case> {};

TEST_P(LatencyFail, OverTheLimitAtDepthOneFailsTheJob) {
  temp_dir dir;
  // A 1 MiB read takes far more than a microsecond.
  run_result r = run_kiv({"--name=j", "--ioengine=psync", "--rw=read", "--size=4m", "--bs=1m",
                          GetParam().option, "--directory=" + dir.path()},
                         dir.path());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_TRUE(contains(all, " nsec exceeds specified max (1000 nsec): ")) << all;
  EXPECT_TRUE(contains(all, "func=max latency exceeded")) << all;
}

INSTANTIATE_TEST_SUITE_P(Rate, LatencyFail,
                         ::testing::Values(latency_fail_case{"max_latency", "--max_latency=1"},
                                           latency_fail_case{"latency_target",
                                                             "--latency_target=1"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
