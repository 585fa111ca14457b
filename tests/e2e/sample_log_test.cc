// Sample logs written by real jobs, and "--inflate-log".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

size_t fields(const std::string& line) {
  size_t n = 1;
  for (size_t p = line.find(", "); p != std::string::npos; p = line.find(", ", p + 2)) n++;
  return n;
}

// time, value, direction, block size, priority flag
const std::regex kPlainLine(R"(\d+, -?\d+, [012], \d+, 0)");

// A short job on a file of the temporary directory; extra options follow.
std::vector<std::string> job(const temp_dir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--name=j",
                                   "--ioengine=psync",
                                   "--rw=randrw",
                                   "--bs=4k",
                                   "--size=1m",
                                   "--filename=" + dir.path() + "/data",
                                   "--output-format=terse"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The job ran, unless this build refuses what it asked for.
bool ran(const run_result& r) {
  if (contains(r.err, "is not available in this build yet")) return false;
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// The times (ms) of a log's lines of direction ddir, in file order.
std::vector<unsigned long long> times_of(const std::vector<std::string>& lines, int ddir) {
  std::vector<unsigned long long> t;
  for (const std::string& l : lines) {
    const size_t second = l.find(", ");
    if (second == std::string::npos) continue;
    size_t third = l.find(", ", second + 2);
    if (third == std::string::npos) continue;
    // Histogram lines carry the direction in their second field.
    const bool hist = fields(l) > 5;
    const std::string dir = hist ? l.substr(second + 2, third - second - 2)
                                 : l.substr(third + 2, l.find(", ", third + 2) - third - 2);
    if (dir == std::to_string(ddir)) t.push_back(std::stoull(l));
  }
  return t;
}

// The line counts of a log taken every 100 ms depend on how the machine
// scheduled the job, so the verdict is on the lines' times: each direction
// has several lines, no more than one per 100 ms since the start (averaged,
// not one per unit; a sample may come up to 2 ms early) and one for the
// window still open when the job ended, and some two before that follow
// about one window apart (the period is 100 ms, not longer).
void expect_one_line_per_window(const std::vector<std::string>& lines, const std::string& name) {
  for (int d = 0; d < 2; d++) {
    const std::vector<unsigned long long> t = times_of(lines, d);
    ASSERT_GE(t.size(), 3u) << name << " direction " << d;
    EXPECT_LE(t.size(), t.back() / 98 + 1) << name << " direction " << d;
    unsigned long long closest = ~0ULL;
    for (size_t i = 1; i < t.size(); i++) {
      ASSERT_GE(t[i], t[i - 1]) << name;
      if (i + 1 < t.size()) closest = std::min(closest, t[i] - t[i - 1]);
    }
    EXPECT_LT(closest, 150u) << name << " direction " << d;
  }
}

TEST(SampleLog, AveragedLogsOfEachKindHaveTheirNamesAndLineShape) {
  temp_dir dir;
  run_result r =
      run_kiv(job(dir, {"--write_bw_log=p", "--write_lat_log=p", "--write_iops_log=p",
                        "--write_hist_log=h", "--log_avg_msec=100", "--log_hist_msec=100",
                        "--log_hist_coarseness=4", "--runtime=1", "--time_based"}),
              dir.path());
  ASSERT_TRUE(ran(r));
  for (const char* name : {"p_bw.1.log", "p_iops.1.log", "p_lat.1.log", "p_clat.1.log"}) {
    const std::vector<std::string> lines = lines_of(read_file(dir.path() + "/" + name));
    expect_one_line_per_window(lines, name);
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, kPlainLine)) << name << l;
  }
  // Sync engines have no submission latency: the log exists and is empty.
  EXPECT_TRUE(exists(dir.path() + "/p_slat.1.log"));
  const std::vector<std::string> hist = lines_of(read_file(dir.path() + "/h_clat_hist.1.log"));
  expect_one_line_per_window(hist, "h_clat_hist.1.log");
  for (const std::string& l : hist) EXPECT_EQ(fields(l), 3 + 1856 / 16) << l.substr(0, 40);
}

// The lines of a log a job of the temporary directory wrote.
std::vector<std::string> log_lines(const temp_dir& dir, const char* name) {
  return lines_of(read_file(dir.path() + "/" + name));
}

// Units still in flight when the run ends complete after the last window
// closed, in the same millisecond: they join its line instead of ending the
// latency logs with a second line at the same time.
TEST(SampleLog, AveragedLatencyLogsEndWithoutARepeatedTime) {
  temp_dir dir;
  run_result r =
      run_kiv(job(dir, {"--rw=read", "--ioengine=libaio", "--iodepth=8", "--write_lat_log=d",
                        "--log_avg_msec=500", "--runtime=2", "--time_based"}),
              dir.path());
  if (!ran(r)) GTEST_SKIP() << r.err;
  for (const char* name : {"d_lat.1.log", "d_clat.1.log"}) {
    const std::vector<std::string> lines = log_lines(dir, name);
    ASSERT_GE(lines.size(), 2u) << name;
    // One direction: every line is later than the one before.
    for (size_t i = 1; i < lines.size(); i++)
      EXPECT_LT(std::stoull(lines[i - 1]), std::stoull(lines[i])) << name << ": " << lines[i];
  }
}

// A job that ends between two periodic samples still has a bandwidth and an
// IOPS line for its last window, like its latency logs: here the job ends
// before the first sample would have been due.
TEST(SampleLog, EveryAveragedLogHasTheLastWindow) {
  temp_dir dir;
  ASSERT_TRUE(
      ran(run_kiv(job(dir, {"--rw=read", "--size=240k", "--rate_iops=200", "--write_lat_log=w",
                            "--write_bw_log=w", "--write_iops_log=w", "--log_avg_msec=1000"}),
                  dir.path())));
  const size_t lat = log_lines(dir, "w_lat.1.log").size();
  ASSERT_GE(lat, 1u);
  for (const char* name : {"w_clat.1.log", "w_bw.1.log", "w_iops.1.log"})
    EXPECT_EQ(log_lines(dir, name).size(), lat) << name;
}

TEST(SampleLog, PerUnitLogsHaveALinePerUnit) {
  temp_dir dir;
  run_result r =
      run_kiv(job(dir, {"--rw=read", "--write_lat_log=u", "--write_iops_log=u", "--log_offset=1"}),
              dir.path());
  if (!ran(r)) GTEST_SKIP() << r.err;
  for (const char* name : {"u_lat.1.log", "u_clat.1.log", "u_iops.1.log"}) {
    const std::vector<std::string> lines = lines_of(read_file(dir.path() + "/" + name));
    ASSERT_EQ(lines.size(), 256u) << name;  // 1 MiB in 4 KiB reads
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\d+, \d+, 0, 4096, 12288, 0)")))
        << lines[3];
  }
}

TEST(SampleLog, StoredCompressedLogInflatesToPlainLines) {
  temp_dir dir;
  // More units than the first chunk holds: full chunks are compressed while
  // the job runs, the rest when it ends.
  run_result r =
      run_kiv(job(dir, {"--rw=write", "--size=8m", "--write_lat_log=z", "--log_compression=8k",
                        "--log_store_compressed=1", "--log_prio=1"}),
              dir.path());
  ASSERT_TRUE(ran(r));
  ASSERT_TRUE(exists(dir.path() + "/z_lat.1.log.fz"));
  EXPECT_FALSE(exists(dir.path() + "/z_lat.1.log"));
  run_result inf = run_kiv({"--inflate-log=" + dir.path() + "/z_lat.1.log.fz"});
  EXPECT_EQ(inf.status, 0) << inf.err;
  const std::vector<std::string> lines = lines_of(inf.out);
  ASSERT_EQ(lines.size(), 2048u);
  const std::regex shape(R"(\d+, \d+, 1, 4096, 0x0000)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

TEST(SampleLog, InflateOfABadFileFails) {
  temp_dir dir;
  write_file(dir.path() + "/bad", "not compressed at all");
  run_result r = run_kiv({"--inflate-log=" + dir.path() + "/bad"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "kiv: failed inflating log: -3\n")) << r.err;
  EXPECT_EQ(r.out, "");

  r = run_kiv({"--inflate-log=" + dir.path() + "/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "fopen: No such file or directory\n")) << r.err;
}

TEST(SampleLog, JobsWithoutPerJobLogsAppendToOneFile) {
  temp_dir dir;
  run_result r = run_kiv(job(dir, {"--rw=read", "--numjobs=2", "--per_job_logs=0",
                                   "--write_lat_log=s", "--disable_clat=1", "--log_unix_epoch=1"}),
                         dir.path());
  ASSERT_TRUE(ran(r));
  EXPECT_FALSE(exists(dir.path() + "/s_lat.1.log"));
  const std::vector<std::string> lines = lines_of(read_file(dir.path() + "/s_lat.log"));
  EXPECT_EQ(lines.size(), 512u);
  // Unix time stamps in milliseconds.
  ASSERT_FALSE(lines.empty());
  EXPECT_GT(std::stoull(lines[0]), 1600000000000ULL) << lines[0];
  EXPECT_FALSE(exists(dir.path() + "/s_clat.log"));
}

TEST(SampleLog, BandwidthLogOptionWritesAggregateLogs) {
  temp_dir dir;
  run_result r =
      // Samples every 100 ms: a loaded machine may delay some, not all.
      run_kiv(job(dir, {"--bandwidth-log", "--bwavgtime=100", "--runtime=1200ms", "--time_based"}),
              dir.path());
  ASSERT_TRUE(ran(r));
  const char* names[] = {"agg-read_bw.log", "agg-write_bw.log", "agg-trim_bw.log"};
  for (int d = 0; d < 3; d++) {
    const std::vector<std::string> lines = lines_of(read_file(dir.path() + "/" + names[d]));
    ASSERT_GE(lines.size(), 1u) << names[d];
    const std::regex shape(R"(\d+, \d+, )" + std::to_string(d) + ", 0, 0");
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  }
  // The job read: some read sample has a bandwidth.
  bool moved = false;
  for (const std::string& l : lines_of(read_file(dir.path() + "/agg-read_bw.log")))
    moved |= std::stoull(l.substr(l.find(", ") + 2)) > 0;
  EXPECT_TRUE(moved);
}

}  // namespace
