// Offloaded submission (io_submit_mode=offload) and flow control on real
// jobs: offloaded jobs issue and complete what the same job does inline, a
// rate limit still paces them, and jobs of one flow group keep the ratio of
// their weights.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// Every "key" : N of a JSON report, in order (all jobs, all directions).
std::vector<long long> json_all(const std::string& out, const std::string& key) {
  std::vector<long long> v;
  const std::regex re("\"" + key + "\" : (-?[0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    v.push_back(std::atoll((*it)[1].str().c_str()));
  return v;
}

struct offload_case {
  std::string engine;
  std::string depth;
};

class OffloadMatchesInline : public ::testing::TestWithParam<offload_case> {};

TEST_P(OffloadMatchesInline, SameUnitsAndBytes) {
  temp_dir dir;
  std::vector<std::string> counts[2];
  std::vector<long long> ios[2], bytes[2];
  const char* modes[] = {"inline", "offload"};
  for (int m = 0; m < 2; m++) {
    run_result r = run_kiv(
        {"--name=o", "--filename=data", "--size=2m", "--bs=4k", "--rw=randrw", "--randrepeat=1",
         "--ioengine=" + GetParam().engine, "--iodepth=" + GetParam().depth, "--end_fsync=1",
         std::string("--io_submit_mode=") + modes[m], "--output-format=json"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ios[m] = json_all(r.out, "total_ios");
    bytes[m] = json_all(r.out, "io_bytes");
    EXPECT_EQ(json_all(r.out, "error"), std::vector<long long>{0}) << r.out;
  }
  ASSERT_FALSE(ios[0].empty());
  EXPECT_EQ(ios[0], ios[1]);
  EXPECT_EQ(bytes[0], bytes[1]);
  // Reads and writes together cover the whole size.
  EXPECT_EQ(bytes[1][0] + bytes[1][1], 2 << 20);
}

INSTANTIATE_TEST_SUITE_P(Engines, OffloadMatchesInline,
                         ::testing::Values(offload_case{"psync", "4"},
                                           offload_case{"io_uring", "8"}));

// Engines that seek and then transfer share one file position among the
// submission threads: every block must still land at its own offset.
TEST(Offload, EveryEngineWritesEachBlockWhereItBelongs) {
  for (const char* engine : {"sync", "psync", "vsync"}) {
    temp_dir dir;
    run_result r = run_kiv({"--name=o", "--filename=data", "--size=4m", "--bs=4k", "--rw=randwrite",
                            std::string("--ioengine=") + engine, "--iodepth=8",
                            "--io_submit_mode=offload", "--verify=crc32c"},
                           dir.path());
    EXPECT_EQ(r.status, 0) << engine << "\n" << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "verify: bad")) << engine << "\n" << r.out << r.err;
  }
}

// Submission threads complete syncs at once: every one is a latency sample.
// A sync after each of the 256 writes, however long the machine takes.
TEST(Offload, EverySyncIsASample) {
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=o", "--filename=data", "--size=1m", "--bs=4k", "--rw=randwrite", "--ioengine=psync",
       "--iodepth=16", "--io_submit_mode=offload", "--fsync=1", "--output-format=json"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t sync = r.out.find("\"sync\" : {");
  ASSERT_NE(sync, std::string::npos) << r.out;
  const std::string rest = r.out.substr(sync);
  const std::vector<long long> total = json_all(rest, "total_ios");
  const std::vector<long long> n = json_all(rest, "N");
  ASSERT_FALSE(total.empty());
  ASSERT_FALSE(n.empty());
  EXPECT_GT(total[0], 100);
  EXPECT_EQ(total[0], n[0]) << rest.substr(0, 400);
}

// The units at the submission threads count toward number_ios: each of four
// jobs at depth 16 does exactly its 100 units, on every loop.
TEST(Offload, NumberIosIsExact) {
  temp_dir dir;
  for (const char* engine : {"null", "psync"}) {
    run_result r =
        run_kiv({"--name=o", "--size=16m", "--bs=4k", "--rw=randwrite",
                 std::string("--ioengine=") + engine, "--iodepth=16", "--io_submit_mode=offload",
                 "--number_ios=100", "--loops=2", "--numjobs=4", "--output-format=json"},
                dir.path());
    ASSERT_EQ(r.status, 0) << engine << "\n" << r.err;
    // Reads, writes, trims and syncs of each job.
    std::vector<long long> want;
    for (int job = 0; job < 4; job++) want.insert(want.end(), {0, 200, 0, 0});
    EXPECT_EQ(json_all(r.out, "total_ios"), want) << engine << "\n" << r.out;
  }
}

// With several files and fewer open at a time, files still close and reopen
// while their units are offloaded.
TEST(Offload, OpenFilesLimitDoesNotStall) {
  temp_dir dir;
  run_result r = run_kiv({"--name=o", "--size=2m", "--bs=4k", "--rw=randwrite", "--nrfiles=4",
                          "--openfiles=1", "--file_service_type=sequential", "--ioengine=psync",
                          "--iodepth=4", "--io_submit_mode=offload", "--output-format=json"},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_all(r.out, "io_bytes")[1], 2 << 20) << r.out;
}

TEST(Offload, RateLimitStillHolds) {
  temp_dir dir;
  const auto t0 = std::chrono::steady_clock::now();
  run_result r = run_kiv(
      {"--name=o", "--filename=data", "--size=512k", "--bs=4k", "--rw=write", "--ioengine=psync",
       "--iodepth=4", "--rate=1m", "--io_submit_mode=offload", "--output-format=json"},
      dir.path());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  ASSERT_EQ(r.status, 0) << r.err;
  // 512 KiB at 1 MiB/s: about half a second, never much faster.
  EXPECT_GE(ms, 400);
  std::vector<long long> bw = json_all(r.out, "bw_bytes");
  ASSERT_GE(bw.size(), 2u);
  EXPECT_LE(bw[1], 1.25 * (1 << 20)) << r.out;
  // A loaded machine may run it slower, never faster.
  EXPECT_GT(bw[1], 0) << r.out;
}

// Two members of one flow group, one slowed by think time, the other free to
// run at the null engine's speed. The slow one does a fixed number of units
// and ends the run (exitall); the fast one, time-based, is held to its share
// the whole time. Both members join the group when the jobs are created, so
// whoever starts first is held until the other runs, and the fast one is
// stopped before the slow one leaves the group: the verdict counts events,
// not time. Each share test lets a job run at most a unit or two past its
// share (it reads the counters others are changing), so the fast job's units
// are within a few of weight ratio x the slow job's. Without flow control the
// fast job would do thousands of units per unit of the slow one.
struct flow_case {
  const char* what;
  unsigned slow_weight, fast_weight;
  unsigned slow_units;
};

class FlowRatio : public ::testing::TestWithParam<flow_case> {};

TEST_P(FlowRatio, FastMemberIsHeldToItsShare) {
  const flow_case& c = GetParam();
  temp_dir dir;
  write_file(dir.path() + "/flow.kiv",
             "[global]\n"
             "ioengine=null\n"
             "bs=4k\n"
             "rw=read\n"
             "flow_id=3\n"
             "[slow]\n"
             "flow=" +
                 std::to_string(c.slow_weight) +
                 "\n"
                 "thinktime=100us\n"
                 "size=" +
                 std::to_string(c.slow_units * 4) +
                 "k\n"
                 "exitall\n"
                 "[fast]\n"
                 "flow=" +
                 std::to_string(c.fast_weight) +
                 "\n"
                 "size=1g\n"
                 "time_based\n"
                 "runtime=60\n");
  run_result r = run_kiv({"flow.kiv", "--output-format=json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Per job: read, write, trim.
  std::vector<long long> bytes = json_all(r.out, "io_bytes");
  ASSERT_GE(bytes.size(), 6u) << r.out;
  ASSERT_EQ(bytes[0], c.slow_units * 4096ll) << r.out;
  const double expected = static_cast<double>(c.slow_units) * c.fast_weight / c.slow_weight;
  EXPECT_NEAR(bytes[3] / 4096.0, expected, 8.0) << c.what << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Weights, FlowRatio,
    ::testing::Values(flow_case{"light slow, heavy held at 3 per unit", 1, 3, 256},
                      flow_case{"heavy slow, light held at 1 per 3 units", 3, 1, 768}),
    [](const ::testing::TestParamInfo<flow_case>& i) {
      return i.param.slow_weight < i.param.fast_weight ? std::string("HeavyHeld")
                                                       : std::string("LightHeld");
    });

// A member that ends leaves the group, so the other is not held back for
// good once it has the group to itself.
TEST(Flow, JobOutlivingItsGroupFinishes) {
  temp_dir dir;
  write_file(dir.path() + "/flow.kiv",
             "[global]\n"
             "ioengine=null\n"
             "bs=4k\n"
             "rw=read\n"
             "flow_id=1\n"
             "flow=1\n"
             "[short]\n"
             "size=256k\n"
             "[long]\n"
             "size=4m\n");
  run_result r = run_kiv({"flow.kiv", "--output-format=json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<long long> bytes = json_all(r.out, "io_bytes");
  ASSERT_GE(bytes.size(), 6u) << r.out;
  EXPECT_EQ(bytes[0], 256 << 10);
  EXPECT_EQ(bytes[3], 4 << 20);
}

}  // namespace
