#include "stats/eta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/globals.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "jobfile/init.h"

namespace {

std::string eta_text(uint32_t s) {
  char buf[32];
  eta_to_str(buf, s);
  return buf;
}

TEST(EtaToStr, FormsByMagnitude) {
  struct {
    uint32_t sec;
    const char* text;
  } cases[] = {
      {0, "00m:00s"},
      {59, "00m:59s"},
      {61, "01m:01s"},
      {3599, "59m:59s"},
      {3600, "01h:00m:00s"},
      {86399, "23h:59m:59s"},
      {86400, "01d:00h:00m:00s"},
      {90061, "01d:01h:01m:01s"},
      {UINT32_MAX, "--"},
  };
  for (const auto& c : cases) EXPECT_EQ(eta_text(c.sec), c.text) << c.sec;
}

TEST(EtaCondense, RunsBecomeCounts) {
  struct {
    const char* raw;
    const char* condensed;
  } cases[] = {
      {"RRRR_", "R(4),_(1)"},
      {"R", "R(1)"},
      {"", ""},
      {"PPrPP", "P(2),r(1),P(2)"},
  };
  for (const auto& c : cases) {
    char out[64];
    eta_condense_run_str(c.raw, out, sizeof(out));
    EXPECT_STREQ(out, c.condensed) << c.raw;
  }
}

TEST(EtaCondense, AlternatingStatesFitTheRecordRoom) {
  // The record leaves 5 bytes per job plus 8: enough for the worst case.
  std::string raw;
  for (int i = 0; i < 100; i++) raw += (i % 2) ? 'R' : 'W';
  std::string out(5 * raw.size() + 8, 'x');
  eta_condense_run_str(raw.c_str(), out.data(), out.size());
  EXPECT_EQ(strlen(out.c_str()), 5 * raw.size() - 1);
}

class EtaJob : public ::testing::Test {
 protected:
  std::unique_ptr<thread_data> td = std::make_unique<thread_data>();
  void SetUp() override { done_secs = 0; }
  void TearDown() override { done_secs = 0; }
};

TEST_F(EtaJob, RunStateCharacters) {
  struct {
    int state;
    unsigned int ddir;
    unsigned int rwmix_read;
    int error;
    char expect;
  } cases[] = {
      {TD_NOT_CREATED, TD_DDIR_READ, 50, 0, 'P'},
      {TD_CREATED, TD_DDIR_READ, 50, 0, 'C'},
      {TD_INITIALIZED, TD_DDIR_READ, 50, 0, 'I'},
      {TD_SETTING_UP, TD_DDIR_READ, 50, 0, 'I'},
      {TD_RAMP, TD_DDIR_READ, 50, 0, '/'},
      {TD_RUNNING, TD_DDIR_READ, 50, 0, 'R'},
      {TD_RUNNING, TD_DDIR_READ | TD_DDIR_RAND, 50, 0, 'r'},
      {TD_RUNNING, TD_DDIR_WRITE, 50, 0, 'W'},
      {TD_RUNNING, TD_DDIR_WRITE | TD_DDIR_RAND, 50, 0, 'w'},
      {TD_RUNNING, TD_DDIR_TRIM, 50, 0, 'D'},
      {TD_RUNNING, TD_DDIR_TRIM | TD_DDIR_RAND, 50, 0, 'd'},
      {TD_RUNNING, TD_DDIR_RW, 50, 0, 'M'},
      {TD_RUNNING, TD_DDIR_RW | TD_DDIR_RAND, 50, 0, 'm'},
      {TD_RUNNING, TD_DDIR_RW, 100, 0, 'R'},
      {TD_RUNNING, TD_DDIR_RW | TD_DDIR_RAND, 0, 0, 'w'},
      {TD_PRE_READING, TD_DDIR_READ, 50, 0, 'p'},
      {TD_VERIFYING, TD_DDIR_WRITE, 50, 0, 'V'},
      {TD_FSYNCING, TD_DDIR_WRITE, 50, 0, 'F'},
      {TD_FINISHING, TD_DDIR_WRITE, 50, 0, 'f'},
      {TD_EXITED, TD_DDIR_WRITE, 50, 0, 'E'},
      {TD_REAPED, TD_DDIR_WRITE, 50, 0, '_'},
      {TD_REAPED, TD_DDIR_WRITE, 50, EIO, 'X'},
      {TD_LAST, TD_DDIR_WRITE, 50, 0, '?'},  // unknown: previous kept
  };
  for (const auto& c : cases) {
    td->runstate = c.state;
    td->o.td_ddir = c.ddir;
    td->o.rwmix[DDIR_READ] = c.rwmix_read;
    td->o.rwmix[DDIR_WRITE] = 100 - c.rwmix_read;
    td->error = c.error;
    EXPECT_EQ(eta_runstate_char(td.get(), '?'), c.expect) << c.state << " " << c.ddir;
  }
}

TEST_F(EtaJob, RunningJobFromBytesDone) {
  td->runstate = TD_RUNNING;
  td->total_io_size = 1000;
  td->io_bytes[DDIR_READ] = 200;
  td->io_bytes[DDIR_WRITE] = 50;
  // A quarter done after 10 s: 30 s to go.
  EXPECT_EQ(eta_job_sec(td.get(), 10000), 30u);
  // Elapsed seconds round up: 9001 ms counts as 10 s.
  EXPECT_EQ(eta_job_sec(td.get(), 9001), 30u);
  td->io_bytes[DDIR_READ] = 5000;  // more than planned: done
  EXPECT_EQ(eta_job_sec(td.get(), 10000), 0u);
}

TEST_F(EtaJob, TimeBasedJobIsCappedByRunTimeLeft) {
  td->runstate = TD_RUNNING;
  td->o.time_based = 1;
  td->o.timeout = 60 * 1000000ULL;
  td->total_io_size = 1000;
  for (uint64_t done : {0ULL, 10ULL, 900ULL, 1000000ULL}) {
    td->io_bytes[DDIR_READ] = done;
    EXPECT_EQ(eta_job_sec(td.get(), 15000), 45u) << done;
  }
  // Earlier jobs' seconds extend the cap.
  done_secs = 5;
  td->io_bytes[DDIR_READ] = 10;
  EXPECT_EQ(eta_job_sec(td.get(), 15000), 50u);
  // Past its run time the job has nothing left (not a wrapped huge value).
  done_secs = 0;
  EXPECT_EQ(eta_job_sec(td.get(), 75000), 0u);
}

TEST_F(EtaJob, TimeBasedWithoutRunTimeShowsNoShare) {
  td->runstate = TD_RUNNING;
  td->o.time_based = 1;
  td->total_io_size = 1000;
  td->io_bytes[DDIR_READ] = 500;
  EXPECT_EQ(eta_job_sec(td.get(), 5000), 0u);
}

TEST_F(EtaJob, VerifyAndZoneSkipChangeTheTotal) {
  td->runstate = TD_RUNNING;
  td->o.td_ddir = TD_DDIR_WRITE;
  td->total_io_size = 1000;
  td->io_bytes[DDIR_WRITE] = 500;
  td->o.verify = VERIFY_NONE + 1;
  // Written bytes are read back: 500 of 2000 after 10 s leaves 30 s.
  EXPECT_EQ(eta_job_sec(td.get(), 10000), 30u);
  td->o.do_verify = 0;
  EXPECT_EQ(eta_job_sec(td.get(), 10000), 10u);

  // 1000 bytes in zones of 100 + 150 skipped: 4 zones, 400 bytes of I/O.
  td->o.zone_size = 100;
  td->o.zone_skip = 150;
  td->io_bytes[DDIR_WRITE] = 200;
  EXPECT_EQ(eta_job_sec(td.get(), 10000), 10u);
}

TEST_F(EtaJob, FillDeviceUsesTheDeviceSize) {
  td->runstate = TD_RUNNING;
  td->o.fill_device = 1;
  td->total_io_size = 1;
  td->fill_device_size = 0;  // not known yet
  EXPECT_EQ(eta_job_sec(td.get(), 10000), 0u);
  td->fill_device_size = 400;
  td->io_bytes[DDIR_READ] = 100;
  EXPECT_EQ(eta_job_sec(td.get(), 10000), 30u);
}

TEST_F(EtaJob, PendingJobFromRunTimeOrRate) {
  td->runstate = TD_CREATED;
  EXPECT_EQ(eta_job_sec(td.get(), 0), KIV_ETA_UNKNOWN);

  td->o.timeout = 20 * 1000000ULL;
  td->o.start_delay = 2 * 1000000ULL;
  td->o.ramp_time = 3 * 1000000ULL;
  EXPECT_EQ(eta_job_sec(td.get(), 0), 25u);

  // In ramp: the ramp seconds spent come off.
  td->runstate = TD_RAMP;
  EXPECT_EQ(eta_job_sec(td.get(), 1500), 23u);
  td->ramp_time_over = true;
  td->runstate = TD_CREATED;
  EXPECT_EQ(eta_job_sec(td.get(), 0), 22u);

  // A rate limit gives a second estimate; the smaller one wins.
  td->total_io_size = 1000;
  td->o.rate[DDIR_READ] = 100;
  td->o.rate[DDIR_WRITE] = 1;  // not a direction of this job
  EXPECT_EQ(eta_job_sec(td.get(), 0), 12u);
  td->o.timeout = 0;
  EXPECT_EQ(eta_job_sec(td.get(), 0), 12u);
}

TEST_F(EtaJob, NoProgressAndEndedJobs) {
  td->runstate = TD_EXITED;
  EXPECT_EQ(eta_job_sec(td.get(), 1000), 0u);
  td->flags |= TD_F_NO_PROGRESS;
  EXPECT_EQ(eta_job_sec(td.get(), 1000), KIV_ETA_NO_PROGRESS);
}

// A record with room for a run string, filled by hand.
struct eta_record {
  std::unique_ptr<jobs_eta, void (*)(jobs_eta*)> je{alloc_jobs_eta(64, nullptr), free_jobs_eta};
  explicit eta_record(const char* run) {
    strcpy(reinterpret_cast<char*>(je->run_str), run);
    je->sig_figs = 4;
    je->unit_base = 4;
    je->is_pow2 = 1;
    je->eta_sec = KIV_ETA_UNKNOWN;
  }
};

class EtaLine : public ::testing::Test {
 protected:
  eta_display_state st;
  char buf[eta_line_bufsize()];
  int saved_new_line = eta_new_line;
  void TearDown() override { eta_new_line = saved_new_line; }
  std::string line(const jobs_eta* je, uint64_t now_ms = 0) {
    size_t n = eta_format_line(je, &st, now_ms, buf, sizeof(buf));
    EXPECT_EQ(n, strlen(buf));
    return buf;
  }
};

TEST_F(EtaLine, FullLineWithRatesAndEta) {
  eta_record r("R(1)");
  r.je->nr_running = 1;
  r.je->files_open = 1;
  r.je->elapsed_sec = 5;
  r.je->eta_sec = 6;
  r.je->rate[DDIR_READ] = 100352;  // KiB/s: 98.0 MiB/s
  r.je->iops[DDIR_READ] = 25088;
  EXPECT_EQ(line(r.je.get()),
            "Jobs: 1 (f=1): [R(1)][45.5%][r=98.0MiB/s][r=25.1k IOPS][eta 00m:06s]\r");
}

TEST_F(EtaLine, UnknownEtaShowsOnlyTheJobCount) {
  eta_record r("R(2)");
  r.je->nr_running = 2;
  r.je->files_open = 2;
  r.je->elapsed_sec = 2;
  r.je->rate[DDIR_READ] = 1000;
  EXPECT_EQ(line(r.je.get()), "Jobs: 2 (f=2)\r");
}

TEST_F(EtaLine, RateAndIopsRangesOfLimits) {
  eta_record r("w(1)");
  r.je->nr_running = 1;
  r.je->m_rate[DDIR_WRITE] = 1048576;
  r.je->t_rate[DDIR_READ] = 1048576;
  r.je->t_rate[DDIR_WRITE] = 1048576;
  EXPECT_EQ(line(r.je.get()), "Jobs: 1 (f=0), 1024KiB/s-2048KiB/s\r");

  st = {};
  eta_record q("w(1)");
  q.je->nr_running = 1;
  q.je->m_iops[DDIR_READ] = 10;
  q.je->t_iops[DDIR_WRITE] = 200;
  EXPECT_EQ(line(q.je.get()), "Jobs: 1 (f=0), 10-200 IOPS\r");
}

TEST_F(EtaLine, SeveralDirectionsAndPercentageMarkers) {
  eta_record r("m(3),_(1)");
  r.je->nr_running = 3;
  r.je->files_open = 3;
  r.je->elapsed_sec = 30;
  r.je->eta_sec = 90;
  r.je->rate[DDIR_READ] = 2048;
  r.je->iops[DDIR_READ] = 512;
  r.je->rate[DDIR_TRIM] = 1;
  r.je->iops[DDIR_TRIM] = 1;
  EXPECT_EQ(
      line(r.je.get()),
      "Jobs: 3 (f=3): [m(3),_(1)][25.0%][r=2048KiB/s,t=1KiB/s][r=512,t=1 IOPS][eta 01m:30s]\r");

  // One of three still setting up scales the share shown.
  r.je->nr_setting_up = 1;
  r.je->rate[DDIR_TRIM] = r.je->iops[DDIR_TRIM] = 0;
  EXPECT_TRUE(line(r.je.get()).starts_with("Jobs: 3 (f=3): [m(3),_(1)][16.7%][r=")) << buf;

  // All ramping: no percentage.
  r.je->nr_ramp = 3;
  EXPECT_TRUE(line(r.je.get()).starts_with("Jobs: 3 (f=3): [m(3),_(1)][-.-%][r=")) << buf;
}

TEST_F(EtaLine, ZeroEtaBeforeAnyPercentageAndNoProgress) {
  eta_record r("R(1)");
  r.je->nr_running = 1;
  r.je->elapsed_sec = 10;
  r.je->eta_sec = 0;
  EXPECT_EQ(line(r.je.get()), "Jobs: 1 (f=0): [R(1)][-.-%][eta 00m:00s]\r");
  r.je->eta_sec = KIV_ETA_NO_PROGRESS;
  EXPECT_EQ(line(r.je.get()), "Jobs: 1 (f=0): [R(1)][-.-%][eta --]     \r");
  // Once a percentage was shown, a zero ETA is a real 100 %.
  r.je->eta_sec = 10;
  line(r.je.get());
  r.je->eta_sec = 0;
  EXPECT_EQ(line(r.je.get()), "Jobs: 1 (f=0): [R(1)][100.0%][eta 00m:00s]\r");
}

TEST_F(EtaLine, ShorterLinePadsToThePreviousLength) {
  eta_record r("R(1)");
  r.je->nr_running = 1;
  r.je->elapsed_sec = 10;
  r.je->eta_sec = 3700;
  const std::string first = line(r.je.get());
  ASSERT_EQ(first, "Jobs: 1 (f=0): [R(1)][0.3%][eta 01h:01m:40s]\r");
  r.je->eta_sec = 50;
  const std::string second = line(r.je.get());
  EXPECT_EQ(second, "Jobs: 1 (f=0): [R(1)][16.7%][eta 00m:50s]   \r");
  EXPECT_EQ(second.size(), first.size());
}

TEST_F(EtaLine, NewLineAfterThePeriod) {
  eta_new_line = 1000;
  eta_record r("R(1)");
  r.je->nr_running = 1;
  EXPECT_EQ(line(r.je.get(), 0), "Jobs: 1 (f=0)\r");
  // The first period starts with the program; the next line starts anew.
  EXPECT_EQ(line(r.je.get(), 1000), "Jobs: 1 (f=0)\r");
  EXPECT_EQ(line(r.je.get(), 1200), "\nJobs: 1 (f=0)\r");
  EXPECT_EQ(line(r.je.get(), 1300), "Jobs: 1 (f=0)\r");
  EXPECT_EQ(line(r.je.get(), 1950), "Jobs: 1 (f=0)\r");  // a tenth early counts
  EXPECT_EQ(line(r.je.get(), 1960), "\nJobs: 1 (f=0)\r");
}

// Over four seconds at the default interval the display prints four lines,
// each at least 95 % of the interval after the one before (the helper's
// rule). With a period of one interval every line after the first starts a
// new one; with two intervals every other line does. Lines on the exact grid
// and the earliest lines the display allows give the same count.
TEST_F(EtaLine, NewLinesAtTheDisplaysCadence) {
  struct {
    int period;
    uint64_t times[4];
    unsigned int new_lines;
  } cases[] = {
      {1000, {1000, 2000, 3000, 4000}, 3}, {1000, {951, 1902, 2853, 3804}, 3},
      {1000, {1001, 1952, 3000, 3951}, 3}, {2000, {1000, 2000, 3000, 4000}, 1},
      {2000, {951, 1902, 2853, 3804}, 1},
  };
  eta_record r("R(1)");
  r.je->nr_running = 1;
  for (const auto& c : cases) {
    st = {};
    eta_new_line = c.period;
    unsigned int n = 0;
    for (uint64_t t : c.times)
      for (char ch : line(r.je.get(), t)) n += ch == '\n';
    EXPECT_EQ(n, c.new_lines) << c.period << " from " << c.times[0];
    // The last line's new line is pending for the line that would follow.
    EXPECT_TRUE(st.newline_pending) << c.period << " from " << c.times[0];
  }
}

// The record computed from the job table: what the progress line shows and
// what a server sends to its clients.
class EtaTable : public ::testing::Test {
 protected:
  void SetUp() override {
    free_threads_shm();
    reset_kiv_state();
    prepare_def_thread();
  }
  void TearDown() override {
    free_threads_shm();
    reset_kiv_state();
  }
  thread_data* job(int state, unsigned int ddir) {
    thread_data* td = get_new_job(false, &def_thread, false, "j");
    EXPECT_NE(td, nullptr);
    td->runstate = state;
    td->o.td_ddir = ddir;
    return td;
  }
};

TEST_F(EtaTable, IopsLimitsOfRunningJobsAreSummedPerDirection) {
  thread_data* reader = job(TD_RUNNING, TD_DDIR_READ);
  reader->o.rate_iops[DDIR_READ] = 100;
  reader->o.rate_iops[DDIR_WRITE] = 7;  // not a direction of this job
  thread_data* mixed = job(TD_RUNNING, TD_DDIR_RW);
  mixed->o.rate_iops[DDIR_READ] = 20;
  mixed->o.rate_iops[DDIR_WRITE] = 50;
  mixed->o.rate_iops_min[DDIR_WRITE] = 10;
  thread_data* waiting = job(TD_CREATED, TD_DDIR_READ);
  waiting->o.rate_iops[DDIR_READ] = 1000;  // not running yet

  size_t size = 0;
  std::unique_ptr<jobs_eta, void (*)(jobs_eta*)> je(get_jobs_eta(true, &size), free_jobs_eta);
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->t_iops[DDIR_READ], 120u);
  EXPECT_EQ(je->t_iops[DDIR_WRITE], 50u);
  EXPECT_EQ(je->t_iops[DDIR_TRIM], 0u);
  EXPECT_EQ(je->m_iops[DDIR_READ], 0u);
  EXPECT_EQ(je->m_iops[DDIR_WRITE], 10u);

  eta_display_state st;
  char buf[eta_line_bufsize()];
  eta_format_line(je.get(), &st, 0, buf, sizeof(buf));
  EXPECT_TRUE(std::string(buf).starts_with("Jobs: 2 (f=0), 10-170 IOPS")) << buf;
}

}  // namespace
