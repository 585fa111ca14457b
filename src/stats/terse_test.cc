/*
 * Checks the terse line character by character against strings assembled from a read block, an
 * all-zero block and a common tail. The fixture fills one record with round numbers, and each test
 * changes a few of its fields before rendering it through the public entry point. Since the
 * expected strings are derived from those numbers, a change to the set-up values must be carried
 * into the constants too. The other tests pin down field counts, percentile choice and the
 * fallbacks for missing data.
 */
#include "stats/terse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/num2str.h"

namespace {

// Records from alloc_thread_stat go back through free_thread_stat, even when an assertion leaves a
// test early.
struct stat_deleter {
  void operator()(thread_stat* ts) const { free_thread_stat(ts); }
};
using ts_ptr = std::unique_ptr<thread_stat, stat_deleter>;

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// Stores the sum of squared deviations that yields dev again when divided by n - 1 and rooted. n
// must be at least 1, as n - 1 is unsigned.
void set_stat(io_stat* is, uint64_t n, uint64_t min, uint64_t max, double mean, double dev) {
  is->samples = n;
  is->min_val = min;
  is->max_val = max;
  is->mean.f = mean;
  is->S.f = dev * dev * static_cast<double>(n - 1);
}

// Fields are one more than separators, so an empty string would count as one field.
size_t count_fields(const std::string& line) {
  size_t n = 1;
  for (char c : line)
    if (c == ';') n++;
  return n;
}

// A read-only job: 16 MiB in 1000 ms, 4096 units, completions of 2000 ns.
class Terse : public ::testing::Test {
 protected:
  void SetUp() override {
    ts_.reset(alloc_thread_stat());
    ASSERT_NE(ts_, nullptr);
    thread_stat* ts = ts_.get();
    strcpy(ts->name, "job1");
    ts->groupid = 0;
    ts->disable_prio_stat = 1;
    ts->io_bytes[DDIR_READ] = 16 << 20;
    ts->runtime[DDIR_READ] = 1000;
    ts->total_io_u[DDIR_READ] = 4096;
    set_stat(&ts->slat_stat[DDIR_READ], 4096, 1000, 5000, 2000, 10);
    set_stat(&ts->clat_stat[DDIR_READ], 4096, 2000, 9000, 3000, 500);
    set_stat(&ts->lat_stat[DDIR_READ], 4096, 3000, 10000, 5000, 0);
    set_stat(&ts->bw_stat[DDIR_READ], 10, 15000, 17000, 16000, 100);
    set_stat(&ts->iops_stat[DDIR_READ], 10, 3900, 4200, 4000, 50);
    ts->clat_percentiles = 1;
    // Unsorted on purpose: the line lists them in ascending order.
    ts->percentile_list[0].f = 99;
    ts->percentile_list[1].f = 50;
    // All 4096 samples share one bucket, so both requested percentiles come out as 2 microseconds.
    ts->io_u_plat[KIV_CLAT][DDIR_READ][plat_val_to_idx(2000)] = 4096;
    ts->usr_time = 250;
    ts->sys_time = 125;
    ts->total_run_time = 1000;
    ts->ctx = 100;
    ts->majf = 2;
    ts->minf = 30;
    ts->io_u_map[0] = 4096;
    ts->io_u_lat_n[5] = 1024;
    ts->io_u_lat_u[0] = 2048;
    ts->io_u_lat_u[3] = 1024;
    // 16 MiB/s is 16384 KiB/s, against which the bandwidth mean of 16000 gives the expected
    // 97.656250%.
    rs_.agg[DDIR_READ] = 16 << 20;
  }

  // Renders the record afresh on each call, so a test can alter ts_ or rs_ between calls. The text
  // is copied out before the buffer is freed.
  std::string line(int ver) {
    buf_output out;
    buf_output_init(&out);
    show_thread_status_terse_all(ts_.get(), &rs_, ver, &out);
    std::string s(out.buf ? out.buf : "", out.buflen);
    buf_output_free(&out);
    return s;
  }

  ts_ptr ts_;
  group_run_stats rs_;
};

// 41 fields: 4 totals, two latency groups of 4, 20 percentile fillers, a third latency group and 5
// for bandwidth.
const std::string kZeroBlock = ";0;0;0;0" + repeat(";0;0;0.000000;0.000000", 2) +
                               repeat(";0%=0", 20) + ";0;0;0.000000;0.000000" +
                               ";0;0;0.000000%;0.000000;0.000000";

// Latencies are set in nanoseconds and expected in microseconds: 1000, 5000, 2000 and 10 become 1,
// 5, 2.000000 and 0.010000. Two percentiles leave 18 fillers.
const std::string kReadBlock =
    ";16384;16384;4096;1000;1;5;2.000000;0.010000;2;9;3.000000;0.500000"
    ";50.000000%=2;99.000000%=2" +
    repeat(";0%=0", 18) +
    ";3;10;5.000000;0.000000"
    ";15000;17000;97.656250%;16000.000000;100.000000";

// 34 fields: 5 for CPU, context switches and faults, then 7, 10 and 12 percentages. The 75% is
// 2048 microsecond-bucket units plus 1024 nanosecond-bucket units out of 4096.
const std::string kTail = ";25.000000%;12.500000%;100;2;30;100.0%" + repeat(";0.0%", 6) +
                          ";75.00%;0.00%;0.00%;25.00%" + repeat(";0.00%", 6) + repeat(";0.00%", 12);

TEST_F(Terse, Version3LineExactly) {
  ts_->continue_on_error = 1;
  ts_->total_err_count = 3;
  ts_->first_error = 5;
  strcpy(ts_->description, "desc text");
  EXPECT_EQ(line(3), "3;kiv-3.33;job1;0;0" + kReadBlock + kZeroBlock + kTail + ";3;5;desc text\n");
}

// The six extra fields follow each block, so the empty write and trim blocks carry them as zeros.
TEST_F(Terse, Version5AddsSampleCountsAndIopsPerBlock) {
  EXPECT_EQ(line(5), "5;kiv-3.33;job1;0;0" + kReadBlock + ";10;3900;4200;4000.000000;50.000000;10" +
                         repeat(kZeroBlock + ";0;0;0;0.000000;0.000000;0", 2) + kTail + "\n");
}

TEST_F(Terse, Version2PutsTheDescriptionOnASecondLine) {
  strcpy(ts_->description, "about");
  EXPECT_EQ(line(2), "2;job1;0;0" + kReadBlock + repeat(kZeroBlock, 2) + kTail + "\n;about\n");
}

struct count_case {
  int ver;
  uint32_t unified;
  size_t fields;
};

// Each count is header + blocks + tail. Split version 3 gives 5 + 2 * 41 + 34 = 121, version 2 has
// a header one field shorter but adds trim for 161, and version 5 gives 5 + 3 * 47 + 34 = 180.
TEST_F(Terse, FieldCountsPerVersionAndReportingMode) {
  const count_case cases[] = {
      {2, UNIFIED_SPLIT, 161}, {3, UNIFIED_SPLIT, 121}, {4, UNIFIED_SPLIT, 162},
      {5, UNIFIED_SPLIT, 180}, {2, UNIFIED_MIXED, 79},  {3, UNIFIED_MIXED, 80},
      {4, UNIFIED_MIXED, 80},  {5, UNIFIED_MIXED, 86},  {2, UNIFIED_BOTH, 202},
      {3, UNIFIED_BOTH, 162},  {4, UNIFIED_BOTH, 203},  {5, UNIFIED_BOTH, 227},
  };
  for (const count_case& c : cases) {
    ts_->unified_rw_rep = c.unified;
    const std::string l = line(c.ver);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), '\n');
    // Holds because the fixture sets no description; with one, version 2 would contain a second
    // newline.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_EQ(count_fields(l.substr(0, l.size() - 1)), c.fields)
        << "version " << c.ver << " mode " << c.unified;
  }
}

TEST_F(Terse, BothModeAddsTheSummedBlockAfterTheDirections) {
  ts_->unified_rw_rep = UNIFIED_BOTH;
  ts_->io_bytes[DDIR_WRITE] = 16 << 20;
  ts_->runtime[DDIR_WRITE] = 1000;
  ts_->total_io_u[DDIR_WRITE] = 4096;
  const std::string l = line(3);
  // Version 3 has no trim block: the summed block follows header, read
  // and write.
  size_t pos = 0;
  // Skipping 5 header fields and two blocks of 41 leaves pos on the first field of the third
  // block.
  for (int i = 0; i < 5 + 2 * 41; i++) pos = l.find(';', pos) + 1;
  EXPECT_EQ(l.substr(pos, 22), "32768;32768;8192;1000;") << l;
}

TEST_F(Terse, ZeroAggregateGivesFullShare) {
  rs_.agg[DDIR_READ] = 0;
  EXPECT_NE(line(3).find(";15000;17000;100.000000%;16000.000000;100.000000;"), std::string::npos);
  // 1023 / 1024 truncates to zero, so this takes the same path as an aggregate of 0.
  rs_.agg[DDIR_READ] = 1023;
  EXPECT_NE(line(3).find(";15000;17000;100.000000%;"), std::string::npos);
}

TEST_F(Terse, SeventeenPercentilesLeaveThreeFillers) {
  const double list[] = {1,  5,  10, 20, 30,   40,   50,    60,   70,
                         80, 90, 95, 99, 99.5, 99.9, 99.95, 99.99};
  // Overwrites the two percentiles from the set-up. The fillers are matched together with the
  // start of the next latency group, which proves there are exactly three after the last value.
  for (size_t i = 0; i < 17; i++) ts_->percentile_list[i].f = list[i];
  const std::string l = line(3);
  EXPECT_NE(l.find(";99.990000%=2" + repeat(";0%=0", 3) + ";3;10;"), std::string::npos) << l;
  EXPECT_NE(l.find(";1.000000%=2;5.000000%=2;"), std::string::npos);
}

TEST_F(Terse, LatencyPercentilesComeFromTheTotalHistogramWhenSet) {
  // clat_percentiles stays set, so this also shows which flag takes precedence.
  ts_->lat_percentiles = 1;
  ts_->io_u_plat[KIV_LAT][DDIR_READ][plat_val_to_idx(7000)] = 4096;
  EXPECT_NE(line(3).find(";50.000000%=7;99.000000%=7;"), std::string::npos);
  ts_->lat_percentiles = 0;
  ts_->clat_percentiles = 0;
  EXPECT_NE(line(3).find(";0.500000" + repeat(";0%=0", 20) + ";3;10;"), std::string::npos);
}

TEST(TerseEmpty, RecordWithoutIoStillGivesAFullLine) {
  ts_ptr ts(alloc_thread_stat());
  strcpy(ts->name, "idle");
  ts->groupid = 2;
  // A percentile is requested although nothing was sampled: the block must show fillers, not a 50%
  // entry with value zero.
  ts->clat_percentiles = 1;
  ts->percentile_list[0].f = 50;
  group_run_stats rs;
  buf_output out;
  buf_output_init(&out);
  show_thread_status_terse_all(ts.get(), &rs, 4, &out);
  const std::string l(out.buf, out.buflen);
  buf_output_free(&out);
  EXPECT_EQ(l, "4;kiv-3.33;idle;2;0" + repeat(kZeroBlock, 3) + ";0.000000%;0.000000%;0;0;0" +
                   repeat(";0.0%", 7) + repeat(";0.00%", 22) + "\n");
}

}  // namespace
