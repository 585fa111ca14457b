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
  std::vector<std::string> args = {"--name=j", "--ioengine=psync", "--rw=read",
                                   "--output-format=json", "--directory=" + dir.path()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Each job moves a fixed amount, about a second's worth at its limit. The
// limiter may never let it go faster, whatever the machine does; a loaded
// machine may only make it slower, so the rate's lower bound is a quarter of
// the limit (the run taking up to four times as long).
struct limit_case {
  const char* what;
  std::vector<std::string> options;
  const char* key;
  double limit;
  double high;
};

class RateLimit : public ::testing::TestWithParam<limit_case> {};

TEST_P(RateLimit, HoldsTheJobNearItsLimit) {
  const limit_case& c = GetParam();
  temp_dir dir;
  run_result r = run_kiv(read_job(dir, c.options), dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const double v = json_number(r.out, "read", c.key);
  EXPECT_LE(v, c.high) << r.out;
  EXPECT_GE(v, c.limit / 4) << r.out;
  // A second's worth at the limit takes about a second.
  EXPECT_GE(json_number(r.out, "read", "runtime"), 900) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rate, RateLimit,
    ::testing::Values(
        // KiB/s; the first unit goes at once.
        limit_case{"bytes", {"--rate=1m", "--size=1m"}, "bw", 1024, 1024 * 1.1},
        limit_case{"iops", {"--rate_iops=200", "--size=800k"}, "iops", 200, 220},
        // The gaps are drawn from the job's seed: the same hundred every run.
        limit_case{"poisson",
                   {"--rate_iops=100", "--rate_process=poisson", "--size=400k"},
                   "iops",
                   100,
                   140}),
    [](const auto& info) { return std::string(info.param.what); });

// A mixed job of 32 units of 128 bytes, reads limited to 1 KiB/s and writes
// to 2 KiB/s. Whatever the machine does, neither direction may go past its
// own limit over the run (the first unit of each goes at once); and writes,
// with twice the limit, do about twice as many units as reads. Units a loaded
// machine held back are caught up in both directions, so the two counts keep
// their ratio unless the job was held for most of its run.
TEST(Rate, MixedJobLimitsEachDirection) {
  temp_dir dir;
  run_result r =
      run_kiv(read_job(dir, {"--rw=rw", "--bs=128", "--size=4k", "--rate=1k,2k"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const double ms = json_number(r.out, "read", "runtime");
  const double reads = json_number(r.out, "read", "io_bytes");
  const double writes = json_number(r.out, "write", "io_bytes");
  ASSERT_GT(ms, 0) << r.out;
  EXPECT_EQ(reads + writes, 4096) << r.out;
  EXPECT_LE(reads, 1024 * ms / 1000 + 2 * 128) << r.out;
  EXPECT_LE(writes, 2048 * ms / 1000 + 2 * 128) << r.out;
  EXPECT_GE(writes, 1.25 * reads) << r.out;
}

TEST(Rate, UnmetMinimumStopsTheJob) {
  temp_dir dir;
  // 4 KiB every 100 ms cannot make 10 MiB/s; judged after 2 s, every 100 ms,
  // so the job fails within seconds of its 60 s run time.
  auto start = clock_type::now();
  run_result r = run_kiv(
      {"--name=j", "--ioengine=psync", "--rw=read", "--size=1m", "--time_based", "--runtime=60",
       "--thinktime=100ms", "--rate_min=10m", "--rate_cycle=100", "--directory=" + dir.path()},
      dir.path());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "j: rate_min=10485760B/s not met, got ")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "func=check_min_rate, error=")) << r.out;
  EXPECT_LT(ms_since(start), 40000);  // long before the run time, however loaded the machine
}

TEST(Rate, ThinkTimeEveryEightUnits) {
  temp_dir dir;
  // 32 units, a 100 ms pause after every eighth: four pauses. A pause after
  // every unit would take 3.2 s, far past what a loaded machine adds.
  run_result r =
      run_kiv({"--name=j", "--ioengine=psync", "--rw=read", "--size=128k", "--thinktime=100ms",
               "--thinktime_blocks=8", "--output-format=json", "--directory=" + dir.path()},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const double runtime = json_number(r.out, "read", "runtime");
  EXPECT_GE(runtime, 400) << r.out;
  EXPECT_LT(runtime, 2000) << r.out;  // not after every unit
}

// The null engine completes at once: every window meets the 10 s target
// (set far above any delay a loaded machine causes), so the depth doubles
// up to the queue depth, runs once more there and the search ends.
TEST(Rate, LatencyTargetSearchesTheDepthAndEnds) {
  temp_dir dir;
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--rw=read", "--size=1g", "--iodepth=4",
                          "--latency_target=10s", "--latency_window=50ms", "--runtime=60",
                          "--time_based", "--debug=rate"},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  for (const char* msg :
       {"Latency target=10000000000\n", "Success rate: 100.00% (target 100.00%)\n",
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
