// The reaping rules of the worker loop on the deep-queue engines, read from
// the "--debug=io" trace and the report's depth lines of real runs: when the
// worker commits and how many units each reap takes, that a failed unit
// leaves none of the others behind, and that a job ending under "exitall"
// ends the rest of its group.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    n++;
  return n;
}

// The values of every "getevents: %d" trace line, in order.
std::vector<int> reaped(const std::string& out) {
  std::vector<int> v;
  const std::string key = "getevents: ";
  for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + 1))
    v.push_back(std::stoi(out.substr(pos + key.size())));
  return v;
}

struct depth_case {
  const char* what;
  std::vector<std::string> opts;
  int units;
  std::vector<int> reaps;  // what each reap returned, in order
  const char* depths;      // the report's "IO depths" line
  const char* complete;    // its "complete" line
};

class DepthRule : public ::testing::TestWithParam<std::tuple<const char*, depth_case>> {};

// Reaps are asked for exactly min = max units, so what each one returns and
// the depth every unit was committed at follow from the options alone.
TEST_P(DepthRule, ReapsAndDepthsFollowTheOptions) {
  const char* engine = std::get<0>(GetParam());
  const depth_case& c = std::get<1>(GetParam());
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(1 << 20, 'x'));
  std::vector<std::string> args = {
      "--name=d",   std::string("--ioengine=") + engine,       "--rw=randread",     "--bs=4k",
      "--debug=io", "--number_ios=" + std::to_string(c.units), "--filename=" + data};
  args.insert(args.end(), c.opts.begin(), c.opts.end());
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(reaped(r.out), c.reaps) << engine << ", " << c.what << ":\n" << r.out;
  EXPECT_TRUE(contains(r.out, c.depths)) << engine << ", " << c.what << ":\n" << r.out;
  EXPECT_TRUE(contains(r.out, c.complete)) << engine << ", " << c.what << ":\n" << r.out;
  EXPECT_TRUE(contains(r.out, "issued rwts: total=" + std::to_string(c.units) + ",0,0,0")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Depth, DepthRule,
    ::testing::Combine(
        ::testing::Values("io_uring", "libaio"),
        ::testing::Values(
            // Full at 8: one unit per reap until the depth is down to 2, then
            // refilled to 8; the last units are reaped one by one at the end.
            depth_case{"iodepth_low",
                       {"--iodepth=8", "--iodepth_low=2"},
                       20,
                       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                       "IO depths    : 1=5.0%, 2=20.0%, 4=60.0%, 8=15.0%, 16=0.0%, 32=0.0%, "
                       ">=64=0.0%\n",
                       "complete  : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, "
                       ">=64=0.0%\n"},
            // Committed two at a time (at depths 2 and 4); full at 4, two
            // reaps of two bring the depth to 0, below iodepth_low.
            depth_case{"batches of two",
                       {"--iodepth=4", "--iodepth_batch_submit=2", "--iodepth_batch_complete_min=2",
                        "--iodepth_batch_complete_max=2", "--iodepth_low=1"},
                       12,
                       {2, 2, 2, 2, 2, 2},
                       "IO depths    : 1=0.0%, 2=50.0%, 4=50.0%, 8=0.0%, 16=0.0%, 32=0.0%, "
                       ">=64=0.0%\n",
                       "complete  : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, "
                       ">=64=0.0%\n"},
            // Sixteen committed at once at depth 16, all sixteen reaped in one
            // call: the complete line shows the batch.
            depth_case{"one full batch",
                       {"--iodepth=16", "--iodepth_batch_submit=16",
                        "--iodepth_batch_complete_min=16", "--iodepth_batch_complete_max=16"},
                       32,
                       {16, 16},
                       "IO depths    : 1=0.0%, 2=0.0%, 4=0.0%, 8=0.0%, 16=100.0%, 32=0.0%, "
                       ">=64=0.0%\n",
                       "complete  : 0=0.0%, 4=0.0%, 8=0.0%, 16=100.0%, 32=0.0%, 64=0.0%, "
                       ">=64=0.0%\n"})));

class DepthFailure : public ::testing::TestWithParam<const char*> {};

// Every unit of a direct job with a block size the device cannot take fails;
// the first failure stops the job, and the clean-up still reaps each of the
// others (none is left in flight, each failure is reported).
TEST_P(DepthFailure, EveryUnitInFlightIsReapedAfterAnError) {
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(1 << 20, 'x'));
  run_result r =
      run_kiv({"--name=f", std::string("--ioengine=") + GetParam(), "--rw=randread", "--bs=1000",
               "--direct=1", "--iodepth=8", "--size=512k", "--debug=io", "--filename=" + data},
              dir.path());
  if (contains(r.err, "does not support O_DIRECT")) GTEST_SKIP() << "no O_DIRECT in " << dir.path();
  EXPECT_NE(r.status, 0);
  const size_t queued = count(r.out, " queue: io_u");
  ASSERT_EQ(queued, 8u) << r.out;
  EXPECT_EQ(count(r.out, " complete: io_u"), queued) << r.out;
  EXPECT_EQ(count(r.err, "kiv: io_u error on file "), queued) << r.err;
  EXPECT_TRUE(contains(r.out, "issued rwts: total=8,0,0,0")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Depth, DepthFailure, ::testing::Values("io_uring", "libaio"));

// With "exitall", the first job to end ends the others of its group: a
// time-based job of 60 s stops when the 200 ms job beside it is done.
TEST(Depth, ExitallEndsTheGroupWhenOneJobEnds) {
  temp_dir dir;
  write_file(dir.path() + "/a", std::string(1 << 20, 'x'));
  write_file(dir.path() + "/b", std::string(1 << 20, 'x'));
  write_file(dir.path() + "/job",
             "[global]\nexitall\nrw=randread\nbs=4k\ntime_based\n"
             "[long]\nfilename=a\nioengine=psync\nruntime=60\n"
             "[short]\nfilename=b\nioengine=psync\nruntime=200ms\n");
  const auto t0 = std::chrono::steady_clock::now();
  run_result r = run_kiv({"job"}, dir.path());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(ms, 30000) << r.out;
  EXPECT_TRUE(contains(r.out, "long: (groupid=0")) << r.out;
}

}  // namespace
