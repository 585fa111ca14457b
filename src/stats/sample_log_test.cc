/*
 * Checks the sample logs from the storing of a sample to the text that ends up on disk. Most tests
 * feed a log at hand-picked elapsed times, so that windows and chunks end at known moments, and
 * compare the written file with exact lines; later ones start from parsed job options. Files go to
 * the current directory, which the fixture moves to a scratch directory, so two of these tests
 * cannot run at once in one process. A log belongs either to a log_ptr or, after release(), to the
 * job record, and finish_log frees the log it writes, so its owner must then let go of it.
 */
#include "stats/sample_log.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/captured_log_test_util.h"
#include "base/log.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "options/keywords.h"
#include "options/option_set.h"
#include "os/gettime.h"

namespace {

// A file that cannot be opened reads as the empty string, just like an empty file.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the text adds no empty last line, so the size of the result is the number
// of lines written.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Counts separators plus one: "100, 0, 4096" has two and gives 3. An empty line gives 1.
size_t count_fields(const std::string& line) {
  size_t n = 1;
  for (size_t p = line.find(", "); p != std::string::npos; p = line.find(", ", p + 2)) n++;
  return n;
}

io_sample_data val(uint64_t v) {
  io_sample_data d;
  d.val = v;
  return d;
}

struct log_deleter {
  void operator()(io_log* l) const { free_log(l); }
};
using log_ptr = std::unique_ptr<io_log, log_deleter>;

// The defaults give an unaveraged, uncompressed log without a job, so a test names only what it
// varies. The log type alone has no default. Logs made with the default name all write to x.log.
log_ptr make_log(unsigned int type, thread_data* td = nullptr, uint64_t avg_msec = 0,
                 unsigned int log_offset = 0, unsigned int log_prio = 0, unsigned int log_gz = 0,
                 unsigned int log_gz_store = 0, const std::string& name = "x.log") {
  log_params p{};
  p.td = td;
  p.log_type = type;
  p.avg_msec = avg_msec;
  p.log_offset = log_offset;
  p.log_prio = log_prio;
  p.log_gz = log_gz;
  p.log_gz_store = log_gz_store;
  io_log* log = nullptr;
  // EXPECT, as ASSERT cannot be used in a function that returns a value. After a failure log is
  // null, and the unique_ptr then never calls the deleter.
  EXPECT_EQ(setup_log(&log, &p, name.c_str()), 0);
  return log_ptr(log);
}

// A scratch directory, the current directory while the test runs.
class SampleLogTest : public ::testing::Test {
 protected:
  // Runs once for each suite, so again for the parameterized suites derived from this fixture,
  // before their first test parses options.
  static void SetUpTestSuite() { kiv_keywords_init(); }
  void SetUp() override {
    // A writable array, as mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kiv_sample_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    td_ = std::make_unique<thread_data>();
    kiv_fill_default_options(td_.get());
    td_->thread_number = 1;
  }
  // The order matters: the compression thread stops while the job record still exists, the options
  // are freed before the record that holds them, and the current directory is left before it is
  // removed.
  void TearDown() override {
    iolog_compress_exit(td_.get());
    kiv_options_free(td_.get());
    td_.reset();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  int parse(std::vector<const char*> texts) {
    return kiv_options_parse(td_.get(), texts.data(), static_cast<int>(texts.size()));
  }
  // What the log writes when the job ends.
  std::string written(io_log* log) {
    // The log stays with the caller: flush_log empties it but does not free it. Without append the
    // file starts anew, so cases that reuse a name do not see each other's lines.
    const std::string name = log->filename;
    flush_log(log, false);
    return read_text(name);
  }
  std::string dir_;
  std::filesystem::path old_cwd_;
  std::unique_ptr<thread_data> td_;
};

// --- line formats ---

struct line_case {
  // log_offset and log_prio choose the columns, ioprio is the priority passed with the sample, and
  // line is the whole text expected for it.
  unsigned int log_offset, log_prio;
  unsigned int ioprio;
  const char* line;
};

// Without log_prio the last column says whether the priority is of the
// real-time class (class 1 is 0x2000 and up, best-effort 0x4000).
TEST_F(SampleLogTest, SampleLinesCarryOffsetAndPriorityColumnsOnRequest) {
  // Columns are time, value, direction (1 is write), block size, the offset if asked for, and the
  // priority. 0x2004 is class 1, level 4: without log_prio it shows as 1, with it as the
  // hexadecimal value.
  const line_case cases[] = {
      {0, 0, 0x2004, "1000, 1200, 1, 4096, 1"},
      {1, 0, 0x2004, "1000, 1200, 1, 4096, 8192, 1"},
      {0, 0, 0x4004, "1000, 1200, 1, 4096, 0"},
      {1, 0, 0, "1000, 1200, 1, 4096, 8192, 0"},
      {0, 1, 0x2004, "1000, 1200, 1, 4096, 0x2004"},
      {1, 1, 0x2004, "1000, 1200, 1, 4096, 8192, 0x2004"},
  };
  for (const line_case& c : cases) {
    log_ptr log = make_log(IO_LOG_TYPE_LAT, nullptr, 0, c.log_offset, c.log_prio);
    __add_log_sample(log.get(), val(1200), DDIR_WRITE, 4096, 1000, 8192, c.ioprio);
    // Values are signed in the file.
    __add_log_sample(log.get(), val(UINT64_MAX), DDIR_TRIM, 0, 1001, 0, 0);
    std::vector<std::string> lines = split_lines(written(log.get()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line) << c.log_offset << c.log_prio << " " << c.ioprio;
    // Only the first 13 characters are compared, as the columns after the direction differ from
    // case to case.
    EXPECT_EQ(lines[1].substr(0, 13), "1001, -1, 2, ");
  }
}

TEST_F(SampleLogTest, OnlyDataDirectionsAreLogged) {
  log_ptr log = make_log(IO_LOG_TYPE_LAT);
  // Both ways in must drop a sync: the direct store here and the path through the averaging
  // windows below.
  __add_log_sample(log.get(), val(5), DDIR_SYNC, 0, 1, 0, 0);
  EXPECT_EQ(add_log_sample_at(log.get(), val(5), DDIR_DATASYNC, 0, 0, 0, 1, false), 0u);
  EXPECT_EQ(iolog_nr_samples(log.get()), 0u);
}

// --- averaging windows ---

TEST_F(SampleLogTest, AveragedWindowLogsItsMeanRoundedHalfUpWithoutBlockSize) {
  log_ptr log = make_log(IO_LOG_TYPE_LAT, nullptr, 1000);
  // One read per 100 ms: each second holds 1..10 (mean 5.5).
  uint64_t left = 0;
  for (uint64_t t = 100; t <= 3000; t += 100) {
    // The values run 1 to 10 in each second, and the sample at the boundary still counts in the
    // window it closes: t = 1000 brings the 10, so the mean is 55 / 10 = 5.5, logged as 6. Block
    // size 4096, offset 77 and priority 3 belong to single units and are logged as 0.
    left =
        add_log_sample_at(log.get(), val((t / 100 - 1) % 10 + 1), DDIR_READ, 4096, 77, 3, t, false);
    // At a boundary the return value is not zero but the length of the window just begun, which is
    // checked for t = 3000 after the loop.
    if (t % 1000) {
      EXPECT_EQ(left, 1000 - t % 1000) << t;
    }
  }
  EXPECT_EQ(left, 1000u);
  // Writes keep windows of their own: the first write comes after the end of
  // its first window and closes it; the second stays open until the end.
  add_log_sample_at(log.get(), val(1000), DDIR_WRITE, 4096, 0, 0, 1500, false);
  // 300 means that this window ends at 2000, not at 2500: a window closed late, at 1500, does not
  // shift the ones after it from the multiples of the period.
  EXPECT_EQ(add_log_sample_at(log.get(), val(10), DDIR_WRITE, 4096, 0, 0, 1700, false), 300u);
  __add_stat_to_log(log.get(), DDIR_WRITE, 3100, false);
  __add_stat_to_log(log.get(), DDIR_READ, 3100, false);  // empty: nothing

  // Lines come in the order the samples were stored, not sorted by time, so the write at 1500
  // follows the read at 3000.
  EXPECT_EQ(written(log.get()),
            "1000, 6, 0, 0, 0\n"
            "2000, 6, 0, 0, 0\n"
            "3000, 6, 0, 0, 0\n"
            "1500, 1000, 1, 0, 0\n"
            "3100, 10, 1, 0, 0\n");
}

TEST_F(SampleLogTest, MaxValueReplacesTheMean) {
  log_ptr log = make_log(IO_LOG_TYPE_CLAT, nullptr, 100);
  // The sample at 100 closes the window, which then holds 5, 50, 7 and 1. The maximum is 50, where
  // the mean would be 63 / 4, logged as 16.
  for (uint64_t v : {5, 50, 7}) add_log_sample_at(log.get(), val(v), DDIR_READ, 0, 0, 0, 10, true);
  add_log_sample_at(log.get(), val(1), DDIR_READ, 0, 0, 0, 100, true);
  EXPECT_EQ(written(log.get()), "100, 50, 0, 0, 0\n");
}

// A job's last window: units drained after its run complete within the
// slack of the window closed last and join its sample; a later tail is a
// window of its own, at its own time.
TEST_F(SampleLogTest, LastWindowIsWrittenOnceAtItsOwnTime) {
  struct {
    const char* what;
    uint64_t tail_at;  // the drained units' time and the job's end
    bool log_max;
    const char* lines;
  } cases[] = {
      {"same millisecond", 1000, false, "500, 23, 0, 0, 0\n1000, 40, 0, 0, 0\n1000, 50, 1, 0, 0\n"},
      {"within the slack", 1002, false, "500, 23, 0, 0, 0\n1000, 40, 0, 0, 0\n1000, 50, 1, 0, 0\n"},
      {"maximum", 1001, true, "500, 40, 0, 0, 0\n1000, 60, 0, 0, 0\n1000, 50, 1, 0, 0\n"},
      {"past the slack", 1003, false,
       "500, 23, 0, 0, 0\n1000, 30, 0, 0, 0\n1000, 50, 1, 0, 0\n1003, 50, 0, 0, 0\n"},
  };
  for (const auto& c : cases) {
    log_ptr log = make_log(IO_LOG_TYPE_CLAT, nullptr, 500);
    // The first window gets 10, 40 and 20, mean 23.3, logged as 23; the second gets 30 twice. A
    // tail of 60 and 40 that joins it makes (30 + 30 + 60 + 40) / 4 = 40, or 60 as a maximum. At
    // 1003 the tail is 3 ms late, past the slack of 2, and becomes a sample of 50 by itself.
    for (uint64_t t : {100, 400})
      add_log_sample_at(log.get(), val(t / 10), DDIR_READ, 0, 0, 0, t, c.log_max);
    add_log_sample_at(log.get(), val(20), DDIR_READ, 0, 0, 0, 500, c.log_max);  // closes at 500
    add_log_sample_at(log.get(), val(30), DDIR_READ, 0, 0, 0, 700, c.log_max);
    add_log_sample_at(log.get(), val(30), DDIR_READ, 0, 0, 0, 1000, c.log_max);  // closes at 1000
    // Another direction's sample comes after the one the tail joins.
    add_log_sample_at(log.get(), val(50), DDIR_WRITE, 0, 0, 0, 1000, c.log_max);
    // The drained tail: two units.
    add_log_sample_at(log.get(), val(60), DDIR_READ, 0, 0, 0, c.tail_at, c.log_max);
    add_log_sample_at(log.get(), val(40), DDIR_READ, 0, 0, 0, c.tail_at, c.log_max);
    // The write's sample at 1000 already closed its window, so finishing that direction, like the
    // unused trim, adds no line.
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) finish_stat_window(log.get(), d, c.tail_at, c.log_max);
    EXPECT_EQ(written(log.get()), c.lines) << c.what;
  }
}

// Nothing to join: a first window, or one whose sample went to compression,
// is written at the job's end.
TEST_F(SampleLogTest, LastWindowWithoutAnEarlierSampleIsItsOwn) {
  log_ptr log = make_log(IO_LOG_TYPE_LAT, nullptr, 500);
  add_log_sample_at(log.get(), val(7), DDIR_WRITE, 0, 0, 0, 10, false);
  // At 10 ms the 500 ms window is still open and no sample is stored yet. The line carries the
  // time of the close, 11, not that of the unit.
  finish_stat_window(log.get(), DDIR_WRITE, 11, false);
  finish_stat_window(log.get(), DDIR_READ, 11, false);  // empty: nothing
  EXPECT_EQ(written(log.get()), "11, 7, 1, 0, 0\n");
}

// The bandwidth and IOPS of what a job did after the helper's last periodic
// sample are sampled at the job's end: its last window, however short,
// unless it is within the slack of the one before.
TEST_F(SampleLogTest, LastBandwidthWindowIsSampledAtTheJobsEnd) {
  struct {
    uint64_t rest_ms;  // from the last periodic sample to the job's end
    uint64_t units;    // 4 KiB units done meanwhile
    const char* bw;    // the lines of the logs
    const char* iops;
  } cases[] = {
      {300, 75, "1300, 1000, 0, 0, 0\n", "1300, 250, 0, 0, 0\n"},
      {3, 1, "1003, 1333, 0, 0, 0\n", "1003, 333, 0, 0, 0\n"},
      {2, 1, "", ""},    // within the slack
      {300, 0, "", ""},  // nothing done
  };
  for (const auto& c : cases) {
    thread_data* td = td_.get();
    // Equals the period of the two logs below, so sampler and log windows have the same length.
    td->o.bw_avg_time = td->o.iops_avg_time = 500;
    td->epoch = timespec{1000, 0};
    td->epoch_published = true;
    // One second after the epoch, so a case's lines are stamped 1000 plus rest_ms.
    td->bw_sample_time = td->iops_sample_time = timespec{1001, 0};  // a second into the job
    // All cases share one job record, so the totals and statistics of the case before must go, or
    // the sample count checked at the end would add up.
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
      td->ts.bw_stat[d] = td->ts.iops_stat[d] = io_stat{};
      td->stat_io_bytes[d] = td->this_io_bytes[d] = 0;
      td->stat_io_blocks[d] = td->this_io_blocks[d] = 0;
    }
    // 75 units are 307200 bytes; in 300 ms that is 1024000 bytes per second, or 1000 KiB/s, and
    // 250 IOPS. One unit in 3 ms gives 1333.3 KiB/s and 333.3 IOPS, both cut to whole numbers.
    td->this_io_bytes[DDIR_READ] = c.units * 4096;
    td->this_io_blocks[DDIR_READ] = c.units;
    io_log* bw = nullptr;
    io_log* iops = nullptr;
    log_params p{};
    p.td = td;
    p.avg_msec = 500;
    p.log_type = IO_LOG_TYPE_BW;
    ASSERT_EQ(setup_log(&bw, &p, "bw.log"), 0);
    p.log_type = IO_LOG_TYPE_IOPS;
    ASSERT_EQ(setup_log(&iops, &p, "iops.log"), 0);
    // stat_last_samples reaches the logs through the job record, so it takes them over; the raw
    // pointers only serve to read the result.
    td->bw_log.reset(bw);
    td->iops_log.reset(iops);

    // rest_ms has to stay below 1000, as the nanoseconds of a timespec must be less than a second.
    const timespec end{1001, static_cast<long>(c.rest_ms * 1000000)};
    stat_last_samples(td, &end);
    EXPECT_EQ(written(bw), c.bw) << c.rest_ms << " ms";
    EXPECT_EQ(written(iops), c.iops) << c.rest_ms << " ms";
    // The job's own statistics get a sample exactly when the log gets a line.
    EXPECT_EQ(td->ts.bw_stat[DDIR_READ].samples, c.bw[0] ? 1u : 0u) << c.rest_ms << " ms";
    td->bw_log.reset(nullptr);
    td->iops_log.reset(nullptr);
  }
}

TEST_F(SampleLogTest, BandwidthWindowsCloseWithinTheSlackLatencyWindowsDoNot) {
  log_ptr bw = make_log(IO_LOG_TYPE_BW, nullptr, 500);
  log_ptr lat = make_log(IO_LOG_TYPE_LAT, nullptr, 500);
  for (io_log* l : {bw.get(), lat.get()}) {
    add_log_sample_at(l, val(10), DDIR_READ, 0, 0, 0, 100, false);
    add_log_sample_at(l, val(20), DDIR_READ, 0, 0, 0, 498, false);
  }
  // 498 is 2 ms before the end at 500, just within LOG_MSEC_SLACK, so the bandwidth window closes
  // with (10 + 20) / 2. The latency window stays open, and flush_log does not close it, so its
  // file is empty.
  EXPECT_EQ(written(bw.get()), "498, 15, 0, 0, 0\n");
  EXPECT_EQ(written(lat.get()), "");
}

// --- chunks ---

TEST_F(SampleLogTest, ChunksDoubleFromLogEntriesUpToTheCap) {
  log_ptr log = make_log(IO_LOG_TYPE_IOPS);
  // Fills the chunks of 1024 and 2048 samples; the one sample more forces a third chunk. Without a
  // job there is no worker to wait for, so the log grows at once.
  for (uint64_t i = 0; i < 1024 + 2048 + 1; i++)
    __add_log_sample(log.get(), val(i), DDIR_READ, 0, i, 0, 0);
  std::vector<uint64_t> sizes;
  for (flist_head* n = log->io_logs.next; n != &log->io_logs; n = n->next)
    sizes.push_back(flist_entry(n, io_logs, list)->max_samples);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1024, 2048, 4096}));
  EXPECT_EQ(iolog_nr_samples(log.get()), 3073u);
  std::vector<std::string> lines = split_lines(written(log.get()));
  ASSERT_EQ(lines.size(), 3073u);
  // Indexes 1024 and 3072 are the first samples of the second and third chunks, where a lost or
  // repeated sample would shift the lines.
  EXPECT_EQ(lines[1024], "1024, 1024, 0, 0, 0");
  EXPECT_EQ(lines[3072], "3072, 3072, 0, 0, 0");

  // Without samples the sizes go on doubling until they stay at the cap.
  uint64_t last = 0;
  // Eight doublings lead from 4096 to the cap of 1048576, and the last two calls stay there.
  for (int i = 0; i < 10; i++) last = get_new_log(log.get())->max_samples;
  EXPECT_EQ(last, MAX_LOG_ENTRIES);
  EXPECT_EQ(get_new_log(log.get())->max_samples, MAX_LOG_ENTRIES);
}

TEST_F(SampleLogTest, FullPerUnitChunkWaitsInThePendingChunkForTheWorker) {
  td_->o.iodepth = 4;
  // The job record must own the log, as regrow_logs finds a job's logs there. A per-unit log with
  // a job has its spare chunk from the start.
  td_->lat_log.reset(make_log(IO_LOG_TYPE_LAT, td_.get()).release());
  io_log* log = td_->lat_log;
  ASSERT_NE(log->pending, nullptr);
  EXPECT_EQ(log->pending->max_samples, 1024u);

  // 1024 samples fill the first chunk and the other three go to the spare one, which raises the
  // flag. iolog_nr_samples counts only the chunks in the list, hence 1024 and not 1027.
  for (uint64_t i = 0; i < 1024 + 3; i++) __add_log_sample(log, val(i), DDIR_READ, 0, i, 0, 0);
  EXPECT_TRUE(td_->regrow_logs_wanted);
  EXPECT_EQ(log->pending->nr_samples, 3u);
  EXPECT_EQ(iolog_nr_samples(log), 1024u);

  regrow_logs(td_.get());
  EXPECT_FALSE(td_->regrow_logs_wanted);
  EXPECT_EQ(log->pending->nr_samples, 0u);
  EXPECT_EQ(iolog_nr_samples(log), 1027u);
  // Goes into the new chunk behind the three samples moved there; the lines from 1020 on show that
  // the order holds across the join.
  __add_log_sample(log, val(1027), DDIR_READ, 0, 1027, 0, 0);
  std::vector<std::string> lines = split_lines(written(log));
  ASSERT_EQ(lines.size(), 1028u);
  for (uint64_t i = 1020; i < 1028; i++)
    EXPECT_EQ(lines[i], std::to_string(i) + ", " + std::to_string(i) + ", 0, 0, 0");
}

TEST_F(SampleLogTest, AveragedLogGrowsAtOnceAndTimesAddTheAlternateEpoch) {
  td_->alternate_epoch = 1700000000000ULL;
  log_ptr log = make_log(IO_LOG_TYPE_BW, td_.get(), 100);
  // __add_log_sample bypasses the window, so each call stores a sample even in an averaged log.
  // The log has a job but is not per-unit, so sample 1025 makes it grow without the worker.
  for (uint64_t i = 0; i < 1025; i++) __add_log_sample(log.get(), val(1), DDIR_READ, 0, i, 0, 0);
  EXPECT_FALSE(td_->regrow_logs_wanted);
  EXPECT_EQ(iolog_nr_samples(log.get()), 1025u);
  EXPECT_EQ(split_lines(written(log.get()))[1024], "1700000001024, 1, 0, 0, 0");
}

// --- histogram lines ---

TEST_F(SampleLogTest, HistogramLinesHoldTheCompletionsOfTheirWindow) {
  // Coarseness is a power of two: 6 merges 64 neighbouring buckets into one column, 0 keeps every
  // bucket.
  for (unsigned int coarseness : {0U, 6U}) {
    log_params p{};
    p.td = td_.get();
    p.log_type = IO_LOG_TYPE_HIST;
    p.hist_msec = 100;
    p.hist_coarseness = coarseness;
    io_log* raw = nullptr;
    ASSERT_EQ(setup_log(&raw, &p, "h.log"), 0);
    log_ptr log(raw);
    // The test plays the completion path by editing the job's cumulative histogram directly. The
    // array is shared by both rounds, so it is cleared first.
    uint64_t* plat = td_->ts.io_u_plat[KIV_CLAT][DDIR_READ];
    memset(plat, 0, sizeof(td_->ts.io_u_plat[KIV_CLAT][DDIR_READ]));

    plat[0] = 2;
    // The last bucket, as the check on the end of the line relies on; it must follow any change of
    // KIV_IO_U_PLAT_NR.
    plat[1855] = 1;
    // The first call only starts the window; the second, 100 ms later, logs the snapshot. The
    // counts in the line come from the histogram, not from the number of calls.
    add_clat_hist_sample_at(td_.get(), log.get(), DDIR_READ, 4096, 0, 0, 0);
    add_clat_hist_sample_at(td_.get(), log.get(), DDIR_READ, 4096, 0, 0, 100);
    // The histogram is cumulative, so the next line shows 5 - 2 = 3 here and 0 for the last
    // bucket, which did not change. The call at 150 is too early, and the one at 205 logs with its
    // own time.
    plat[0] = 5;  // three more in the next window
    plat[64] = 4;
    add_clat_hist_sample_at(td_.get(), log.get(), DDIR_READ, 4096, 0, 0, 150);
    add_clat_hist_sample_at(td_.get(), log.get(), DDIR_READ, 4096, 0, 0, 205);

    std::vector<std::string> lines = split_lines(written(log.get()));
    ASSERT_EQ(lines.size(), 2u);
    const size_t groups = KIV_IO_U_PLAT_NR >> coarseness;
    // Time, direction and block size come before the buckets.
    for (const std::string& l : lines) EXPECT_EQ(count_fields(l), 3 + groups);
    if (coarseness == 0) {
      EXPECT_EQ(lines[0].substr(0, 16), "100, 0, 4096, 2,");
      EXPECT_EQ(lines[0].substr(lines[0].size() - 3), ", 1");
      EXPECT_EQ(lines[1].substr(0, 16), "205, 0, 4096, 3,");
      EXPECT_EQ(lines[1].substr(lines[1].size() - 3), ", 0");
    } else {
      // Groups of 64 buckets: 0..63 and 64..127 are the first two.
      EXPECT_EQ(lines[0].substr(0, 19), "100, 0, 4096, 2, 0,");
      EXPECT_EQ(lines[1].substr(0, 19), "205, 0, 4096, 3, 4,");
    }
  }
}

// --- compression ---

class SampleLogCompress : public SampleLogTest, public ::testing::WithParamInterface<bool> {};

// The same samples through a plain log and a compressed one.
TEST_P(SampleLogCompress, InflatedLinesEqualThePlainLog) {
  // With the thread, full chunks are deflated in the background; without it, in the call that
  // hands them over. The output must be the same.
  const bool with_thread = GetParam();
  td_->o.iodepth = 1;
  log_ptr plain = make_log(IO_LOG_TYPE_LAT, nullptr, 0, 1, 0);
  // This log is compressed only in memory and ends as text, while the next one is also stored
  // compressed and needs inflating to be read.
  td_->lat_log.reset(make_log(IO_LOG_TYPE_LAT, td_.get(), 0, 1, 0, 4096, 0, "gz.log").release());
  td_->clat_log.reset(
      make_log(IO_LOG_TYPE_CLAT, td_.get(), 0, 1, 0, 4096, 1, "st.log.fz").release());
  // Creating a compressed log marks the job, even before its compression thread is started.
  ASSERT_TRUE(td_->flags & TD_F_COMPRESS_LOG);
  if (with_thread) {
    ASSERT_EQ(iolog_compress_init(td_.get(), nullptr), 0);
  }

  for (uint64_t i = 0; i < 5000; i++) {
    // Scatters the values in a repeatable way, so that samples swapped or lost between pieces show
    // up in the comparison.
    const uint64_t v = (i * 7919) % 100003;
    __add_log_sample(plain.get(), val(v), static_cast<int>(i % 3), 4096, i / 3, i * 4096, 0);
    for (io_log* l : {static_cast<io_log*>(td_->lat_log), static_cast<io_log*>(td_->clat_log)})
      __add_log_sample(l, val(v), static_cast<int>(i % 3), 4096, i / 3, i * 4096, 0);
    // Stands in for the worker, which grows its logs between completions. The samples taken
    // meanwhile sit in the spare chunk, which has limited room.
    if (td_->regrow_logs_wanted) regrow_logs(td_.get());
  }
  // Full chunks were handed to compression, more than one deflate run.
  EXPECT_LT(iolog_nr_samples(td_->lat_log), 5000u);
  const std::string expect = written(plain.get());
  ASSERT_EQ(split_lines(expect).size(), 5000u);

  ASSERT_EQ(finish_log(td_.get(), td_->lat_log, false), 0);
  // finish_log returned 0 and so has freed the log; the job record must drop its pointer without
  // freeing it again.
  td_->lat_log.release();
  EXPECT_EQ(read_text("gz.log"), expect);

  ASSERT_EQ(finish_log(td_.get(), td_->clat_log, false), 0);
  td_->clat_log.release();
  const std::string stored = read_text("st.log.fz");
  ASSERT_GT(stored.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x78);  // a zlib stream
  testing::internal::CaptureStdout();
  const int ret = iolog_file_inflate("st.log.fz");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expect);
  EXPECT_EQ(ret, 0);
}

INSTANTIATE_TEST_SUITE_P(SampleLog, SampleLogCompress, ::testing::Bool());

// Raw samples deflated as one zlib (window bits 15) or gzip (31) stream.
std::string deflate_samples(const std::vector<io_sample>& s, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // compressBound allows for a zlib wrapper; the 64 bytes more cover the longer gzip header and
  // trailer. The single deflate call below needs room for the whole stream to return Z_STREAM_END.
  std::string out(compressBound(s.size() * sizeof(io_sample)) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<io_sample*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size() * sizeof(io_sample));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // caller reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

struct inflate_run {
  int ret;
  std::string out, err;
};

inflate_run inflate_file(const char* path) {
  // Has to live until the error text is copied into the result.
  captured_log cap;
  testing::internal::CaptureStdout();
  inflate_run r;
  r.ret = iolog_file_inflate(path);
  r.out = testing::internal::GetCapturedStdout();
  r.err = captured_log::err;
  return r;
}

TEST_F(SampleLogTest, InflateReadsConcatenatedZlibAndGzipStreams) {
  std::vector<io_sample> a(3), b(2);
  // The direction is stored without flag bits, so the lines have neither an offset column nor a
  // hexadecimal priority.
  for (size_t i = 0; i < a.size(); i++) a[i] = io_sample{i, val(10 + i), DDIR_READ, 0, 4096};
  for (size_t i = 0; i < b.size(); i++) b[i] = io_sample{50 + i, val(7), DDIR_WRITE, 0, 512};
  write_bytes("two.fz", deflate_samples(a, 15) + deflate_samples(b, 31));
  inflate_run r = inflate_file("two.fz");
  EXPECT_EQ(r.ret, 0) << r.err;
  EXPECT_EQ(r.out,
            "0, 10, 0, 4096, 0\n1, 11, 0, 4096, 0\n2, 12, 0, 4096, 0\n"
            "50, 7, 1, 512, 0\n51, 7, 1, 512, 0\n");
}

TEST_F(SampleLogTest, InflateReportsUnreadableDamagedAndCutFiles) {
  std::vector<io_sample> a(100, io_sample{1, val(2), DDIR_READ, 0, 3});
  const std::string good = deflate_samples(a, 15);
  write_bytes("garbage", "this is not a compressed log");
  // The input ends in the middle of a stream, which gives Z_BUF_ERROR (-5). The garbage fails on
  // its header with Z_DATA_ERROR (-3) and prints nothing, and the empty file holds no stream at
  // all and counts as success.
  write_bytes("cut.fz", good.substr(0, good.size() / 2));
  write_bytes("empty", "");

  inflate_run r = inflate_file("no_such_file");
  // 1 cannot be mistaken for a zlib error, as those are negative.
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(r.err, "fopen: No such file or directory\n");

  r = inflate_file("garbage");
  EXPECT_EQ(r.ret, Z_DATA_ERROR);
  EXPECT_EQ(r.err, "kiv: failed inflating log: -3\n");
  EXPECT_EQ(r.out, "");

  r = inflate_file("cut.fz");
  EXPECT_EQ(r.ret, Z_BUF_ERROR);
  EXPECT_EQ(r.err, "kiv: failed inflating log: -5\n");

  r = inflate_file("empty");
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "");
}

// --- names and the logs a job gets ---

struct names_case {
  std::vector<const char*> options;
  std::vector<std::string> names;  // lat, slat, clat, clat_hist, bw, iops; "" = none
};

class SampleLogNames : public SampleLogTest, public ::testing::WithParamInterface<names_case> {};

TEST_P(SampleLogNames, FollowTheOptions) {
  std::vector<const char*> opts = {"name=job"};
  opts.insert(opts.end(), GetParam().options.begin(), GetParam().options.end());
  ASSERT_EQ(parse(opts), 0);
  td_->thread_number = 3;
  // "section" appears in none of the expected names: the job's name option wins over this argument
  // where a log option has no prefix of its own.
  ASSERT_EQ(setup_job_logs(td_.get(), "section"), 0);
  // Must keep the order of names_case::names, as the two are compared by index.
  const io_log* logs[] = {td_->lat_log,       td_->slat_log, td_->clat_log,
                          td_->clat_hist_log, td_->bw_log,   td_->iops_log};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(logs[i] ? std::string(logs[i]->filename) : "",
              GetParam().names[static_cast<size_t>(i)])
        << i;
}

INSTANTIATE_TEST_SUITE_P(
    SampleLog, SampleLogNames,
    ::testing::Values(
        names_case{{"write_lat_log=p", "write_hist_log", "write_bw_log=b", "write_iops_log"},
                   {"p_lat.3.log", "p_slat.3.log", "p_clat.3.log", "job_clat_hist.3.log",
                    "b_bw.3.log", "job_iops.3.log"}},
        names_case{{"write_lat_log", "per_job_logs=0", "disable_slat=1"},
                   {"job_lat.log", "", "job_clat.log", "", "", ""}},
        names_case{{"write_lat_log=z", "disable_lat=1", "disable_clat=1"},
                   {"", "z_slat.3.log", "", "", "", ""}},
        // Histogram samples are kept as text: no compressed name for them.
        names_case{{"write_lat_log=z", "write_hist_log=h", "write_iops_log=i",
                    "log_compression=64k", "log_store_compressed=1", "per_job_logs=0"},
                   {"z_lat.log.fz", "z_slat.log.fz", "z_clat.log.fz", "h_clat_hist.log", "",
                    "i_iops.log.fz"}}));

TEST_F(SampleLogTest, BandwidthAndIopsPeriodsFollowTheirSamplers) {
  ASSERT_EQ(
      parse({"name=j", "write_bw_log", "write_iops_log", "log_avg_msec=200", "iopsavgtime=50"}), 0);
  EXPECT_FALSE(job_has_per_unit_bw_iops_log(&td_->o));
  ASSERT_EQ(setup_job_logs(td_.get(), nullptr), 0);
  EXPECT_EQ(td_->bw_log->avg_msec, 200u);
  // bwavgtime was not given, so the period is log_avg_msec and is written back to the option. For
  // IOPS the shorter of 200 and 50 wins.
  EXPECT_EQ(td_->o.bw_avg_time, 200u);  // the sampler takes the log's period
  EXPECT_EQ(td_->iops_log->avg_msec, 50u);
  EXPECT_EQ(td_->o.iops_avg_time, 50u);
  EXPECT_FALSE(td_->bw_log_unit);
}

TEST_F(SampleLogTest, UnaveragedOrCompressedBandwidthAndIopsLogsTakeEveryUnit) {
  ASSERT_EQ(
      parse({"name=j", "write_bw_log", "write_iops_log=i", "bwavgtime=300", "log_compression=4k"}),
      0);
  // Answered from the options alone, before any log exists, and has to agree with the flags that
  // setup_job_logs sets.
  EXPECT_TRUE(job_has_per_unit_bw_iops_log(&td_->o));
  ASSERT_EQ(setup_job_logs(td_.get(), nullptr), 0);
  EXPECT_TRUE(td_->bw_log_unit);  // min(log_avg_msec 0, bwavgtime)
  EXPECT_EQ(td_->bw_log->avg_msec, 0u);
  EXPECT_TRUE(td_->iops_log_unit);  // compressed
}

TEST_F(SampleLogTest, ACopiedJobRecordDoesNotShareTheLogs) {
  ASSERT_EQ(parse({"name=j", "write_lat_log"}), 0);
  ASSERT_EQ(setup_job_logs(td_.get(), nullptr), 0);
  // The copy starts with empty log references, so destroying it leaves the logs of the first
  // record alone.
  auto copy = std::make_unique<thread_data>(*td_);
  EXPECT_EQ(static_cast<io_log*>(copy->lat_log), nullptr);
  EXPECT_NE(static_cast<io_log*>(td_->lat_log), nullptr);
  // Gives the copy option strings of its own; without this the next call would free those that
  // TearDown frees again.
  kiv_options_mem_dupe(copy.get());
  kiv_options_free(copy.get());
}

// --- writing out ---

TEST_F(SampleLogTest, WriteoutSplitsTheLogsBetweenWorkerAndHelper) {
  ASSERT_EQ(parse({"name=j", "write_lat_log=l", "write_bw_log=b", "log_avg_msec=100"}), 0);
  ASSERT_EQ(setup_job_logs(td_.get(), nullptr), 0);
  // Elapsed times count from here, so both samples come early in their 100 ms windows and no line
  // is due until the logs are written out.
  kiv_gettime(&td_->epoch);
  io_sample_data d = val(40);
  add_log_sample(td_.get(), td_->lat_log, d, DDIR_READ, 4096, 0, 0);
  add_log_sample(td_.get(), td_->bw_log, d, DDIR_READ, 0, 0, 0);

  // The worker's call writes the latency logs and closes their windows.
  td_writeout_logs(td_.get(), true);
  EXPECT_EQ(static_cast<io_log*>(td_->lat_log), nullptr);
  EXPECT_NE(static_cast<io_log*>(td_->bw_log), nullptr);
  std::vector<std::string> lat = split_lines(read_text("l_lat.1.log"));
  ASSERT_EQ(lat.size(), 1u);
  // The time depends on how fast the test runs, so the line is compared from the first comma on.
  EXPECT_EQ(lat[0].substr(lat[0].find(", ")), ", 40, 0, 0, 0");
  EXPECT_EQ(read_text("l_slat.1.log"), "");

  // The helper's call closes the bandwidth window in its turn, which is where the one line comes
  // from.
  td_writeout_logs(td_.get(), false);
  EXPECT_EQ(static_cast<io_log*>(td_->bw_log), nullptr);
  EXPECT_EQ(split_lines(read_text("b_bw.1.log")).size(), 1u);
}

}  // namespace
