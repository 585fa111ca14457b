// The asynchronous engines from the command line: io_uring, libaio and
// windowsaio (io_uring on Linux) moving real data at depth, the depth,
// submit and complete lines of the report under the batching options, the
// engine help, and the jobs that are refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

constexpr size_t kBs = 4096;
constexpr size_t kBlocks = 64;

// The report line that starts with label (e.g. "IO depths    :").
std::string line_of(const std::string& out, const std::string& label) {
  size_t pos = out.find(label);
  if (pos == std::string::npos) return "";
  return out.substr(pos, out.find('\n', pos) - pos);
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    n++;
  return n;
}

std::vector<std::string> job_args(const std::string& engine, const std::string& rw,
                                  const std::string& file) {
  return {"--name=aio",  "--ioengine=" + engine, "--rw=" + rw,  "--bs=4k",
          "--size=256k", "--filename=" + file,   "--iodepth=16"};
}

struct engine_case {
  const char* engine;
  std::vector<std::string> extra;
};

class AioEngineRun : public ::testing::TestWithParam<engine_case> {};

// A write job changes every block of the file, a read job completes every
// block; both exit 0.
TEST_P(AioEngineRun, WritesAndReadsARealFile) {
  const engine_case& c = GetParam();
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  const std::string before(kBs * kBlocks, '\xaa');
  write_file(data, before);

  std::vector<std::string> w = job_args(c.engine, "randwrite", data);
  w.insert(w.end(), c.extra.begin(), c.extra.end());
  run_result wr = run_kiv(w, dir.path());
  ASSERT_EQ(wr.status, 0) << wr.out << wr.err;
  std::string after = read_file(data);
  ASSERT_EQ(after.size(), before.size());
  for (size_t b = 0; b < kBlocks; b++)
    EXPECT_NE(after.compare(b * kBs, kBs, before, b * kBs, kBs), 0) << "block " << b;
  EXPECT_TRUE(contains(wr.out, "issued rwts: total=0,64,0,0 ")) << wr.out;

  std::vector<std::string> r = job_args(c.engine, "read", data);
  r.insert(r.end(), c.extra.begin(), c.extra.end());
  r.push_back("--debug=io");
  run_result rr = run_kiv(r, dir.path());
  ASSERT_EQ(rr.status, 0) << rr.err;
  EXPECT_EQ(count(rr.out, "complete: io_u"), kBlocks) << rr.out;
}

INSTANTIATE_TEST_SUITE_P(
    AioEngines, AioEngineRun,
    ::testing::Values(engine_case{"io_uring", {}},
                      engine_case{"io_uring", {"--direct=1", "--registerfiles", "--fixedbufs"}},
                      engine_case{"io_uring", {"--sqthread_poll", "--entries=4"}},
                      engine_case{"aio", {"--direct=1"}}));

struct depth_case {
  const char* engine;
};

class AioEngineDepth : public ::testing::TestWithParam<depth_case> {};

// 64 units at depth 16, submitted and reaped in batches of exactly 8: the
// queue fills to 16 in two submits, then each reap of 8 (down to the low
// mark) is followed by a refill of 8 in one submit. Every submit moves 8
// units; the first 8 are counted at depth 8, the rest at depth 16.
TEST_P(AioEngineDepth, ReportShowsTheBatches) {
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(kBs * kBlocks, 'x'));
  std::vector<std::string> args = job_args(GetParam().engine, "randread", data);
  for (const char* a : {"--iodepth_batch=8", "--iodepth_batch_complete_min=8",
                        "--iodepth_batch_complete_max=8", "--iodepth_low=8"})
    args.push_back(a);
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(line_of(r.out, "IO depths    :"),
            "IO depths    : 1=0.0%, 2=0.0%, 4=0.0%, 8=12.5%, 16=87.5%, 32=0.0%, >=64=0.0%")
      << r.out;
  EXPECT_EQ(line_of(r.out, "submit    :"),
            "submit    : 0=0.0%, 4=0.0%, 8=100.0%, 16=0.0%, 32=0.0%, 64=0.0%, >=64=0.0%")
      << r.out;
  // The last units are reaped as they come once nothing more is issued.
  EXPECT_TRUE(contains(line_of(r.out, "complete  :"), "complete  : 0=0.0%, ")) << r.out;
  EXPECT_TRUE(contains(r.out, "issued rwts: total=64,0,0,0 ")) << r.out;
}

// With the queue kept full (low mark = depth) and one reap at a time, the
// steady state submits single units at depth 16 after a fill in fours.
TEST_P(AioEngineDepth, FullQueueSubmitsAtFullDepth) {
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(kBs * kBlocks, 'x'));
  std::vector<std::string> args = job_args(GetParam().engine, "randread", data);
  args.push_back("--iodepth_batch=4");
  args.push_back("--iodepth_low=16");
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Fill: 4 units at depth 4, 8 at 8 and 12, 4 at 16; then 48 at 16.
  EXPECT_EQ(line_of(r.out, "IO depths    :"),
            "IO depths    : 1=0.0%, 2=0.0%, 4=6.2%, 8=12.5%, 16=81.2%, 32=0.0%, >=64=0.0%")
      << r.out;
  EXPECT_EQ(line_of(r.out, "submit    :"),
            "submit    : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, >=64=0.0%")
      << r.out;
  EXPECT_EQ(line_of(r.out, "complete  :"),
            "complete  : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, >=64=0.0%")
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(AioEngines, AioEngineDepth,
                         ::testing::Values(depth_case{"io_uring"}, depth_case{"libaio"}));

class AioEngineLatency : public ::testing::TestWithParam<depth_case> {};

// A buffered read of cached data is done inside the submitting system call:
// its time is submission latency, and the completion is already there when
// the call returns. Minimums, since a loaded machine can only add time to a
// unit (a mean can take a preemption on either side).
TEST_P(AioEngineLatency, SubmitCostIsSubmissionLatency) {
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(8 << 20, 'x'));
  run_result r =
      run_kiv({"--name=l", "--ioengine=" + std::string(GetParam().engine), "--rw=read", "--bs=1m",
               "--iodepth=1", "--invalidate=0", "--filename=" + data, "--output-format=json"},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const double slat_min = json_number(r.out, "slat_ns", "min");
  const double clat_min = json_number(r.out, "clat_ns", "min");
  EXPECT_GT(slat_min, clat_min) << r.out;
  EXPECT_NEAR(json_number(r.out, "slat_ns", "mean") + json_number(r.out, "clat_ns", "mean"),
              json_number(r.out, "lat_ns", "mean"), 1.0)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(AioEngines, AioEngineLatency,
                         ::testing::Values(depth_case{"io_uring"}, depth_case{"libaio"}));

TEST(AioEngines, EnghelpListsTheIoUringOptions) {
  run_result r = run_kiv({"--enghelp=io_uring"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* opt : {"sqthread_poll ", "sqthread_poll_cpu ", "registerfiles ", "fixedbufs ",
                          "hipri ", "entries "})
    EXPECT_TRUE(contains(r.out, opt)) << opt << " in:\n" << r.out;
  EXPECT_TRUE(contains(r.out, "Use polled I/O completions (needs direct=1)")) << r.out;

  run_result one = run_kiv({"--enghelp=io_uring,entries"});
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(contains(one.out, "Size of the submission ring")) << one.out;

  run_result list = run_kiv({"--enghelp"});
  EXPECT_TRUE(contains(list.out, "\tio_uring\n\tlibaio\n")) << list.out;
}

TEST(AioEngines, WindowsaioSaysOnceThatItIsIoUring) {
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(kBs * kBlocks, 'x'));
  std::vector<std::string> args = job_args("windowsaio", "read", data);
  args.push_back("--numjobs=2");
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out + r.err, "kiv: ioengine windowsaio is io_uring on this platform\n"), 1u)
      << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "ioengine=io_uring, iodepth=16")) << r.out;
}

struct refused_case {
  const char* what;
  const char* env;  // KIV_TEST_IO_URING_UNAVAILABLE, or null
  std::vector<std::string> args;
  const char* message;
};

class AioEngineRefused : public ::testing::TestWithParam<refused_case> {};

// The job fails with its reason and does no I/O through another engine.
TEST_P(AioEngineRefused, JobFailsWithTheReason) {
  const refused_case& c = GetParam();
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(kBs * kBlocks, 'x'));
  std::vector<std::string> args = {"--name=r", "--rw=read", "--size=256k", "--filename=" + data};
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (c.env) setenv("KIV_TEST_IO_URING_UNAVAILABLE", c.env, 1);
  run_result r = run_kiv(args, dir.path());
  unsetenv("KIV_TEST_IO_URING_UNAVAILABLE");
  EXPECT_EQ(r.status, 1) << c.what;
  EXPECT_EQ(count(r.err, c.message), 1u) << c.what << ":\n" << r.err;
  EXPECT_FALSE(contains(r.out, "READ:")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    AioEngines, AioEngineRefused,
    ::testing::Values(
        refused_case{"io_uring not permitted",
                     "EPERM",
                     {"--ioengine=io_uring", "--iodepth=8"},
                     "kiv: io_uring is not available: Operation not permitted (io_uring_setup); "
                     "use ioengine=libaio or ioengine=psync\n"},
        refused_case{"windowsaio without io_uring",
                     "ENOSYS",
                     {"--ioengine=windowsaio"},
                     "kiv: io_uring is not available: Function not implemented (io_uring_setup); "
                     "use ioengine=libaio or ioengine=psync\n"},
        refused_case{"hipri without direct",
                     nullptr,
                     {"--ioengine=io_uring", "--hipri"},
                     "kiv: io_uring: hipri (polled completions) needs direct=1\n"}));

}  // namespace
