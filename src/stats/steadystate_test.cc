#include "stats/steadystate.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "base/log.h"
#include "job/thread_data.h"
#include "jobfile/init.h"
#include "os/gettime.h"
#include "stats/stat.h"

namespace {

// --- the criterion on synthetic series ---

steadystate_data make_ss(uint64_t dur, uint32_t state, double limit) {
  steadystate_data ss;
  steadystate_data_init(&ss, dur, limit, 0, state);
  ss.state |= KIV_SS_DATA;
  EXPECT_EQ(ss.iops_data.alloc(dur), 0);
  EXPECT_EQ(ss.bw_data.alloc(dur), 0);
  return ss;
}

// The window as the reports print it: oldest first, starting at the head,
// or one before it when a full ring was advanced past a window that failed.
std::vector<uint64_t> window(const steadystate_data& ss, const ss_ring& ring) {
  uint64_t start = ss.head;
  if ((ss.state & KIV_SS_BUFFER_FULL) && !(ss.state & KIV_SS_ATTAINED))
    start = ss.head ? ss.head - 1 : ss.dur - 1;
  std::vector<uint64_t> w;
  for (uint64_t i = 0; i < ss.dur; i++) w.push_back(ring[(start + i) % ss.dur]);
  return w;
}

struct criterion_case {
  const char* what;
  uint32_t state;
  double limit;
  std::vector<uint64_t> iops;
  std::vector<uint64_t> bw;  // empty: the same as iops
  int met_at;                // index of the sample that meets it, -1 for none
};

class Criterion : public ::testing::TestWithParam<criterion_case> {};

TEST_P(Criterion, IsMetAtTheFirstWindowThatSettled) {
  const criterion_case& c = GetParam();
  steadystate_data ss = make_ss(3, c.state, c.limit);
  int met_at = -1;
  for (size_t i = 0; i < c.iops.size(); i++) {
    const uint64_t bw = c.bw.empty() ? c.iops[i] : c.bw[i];
    if (steadystate_add_sample(&ss, c.iops[i], bw)) {
      met_at = static_cast<int>(i);
      break;
    }
  }
  EXPECT_EQ(met_at, c.met_at);
  EXPECT_FALSE(std::isnan(ss.criterion));
  if (met_at < 0) return;
  // The met window stays in the ring, newest last.
  ss.state |= KIV_SS_ATTAINED;
  const std::vector<uint64_t>& src = (c.state & KIV_SS_IOPS) || c.bw.empty() ? c.iops : c.bw;
  std::vector<uint64_t> expect(src.begin() + met_at - 2, src.begin() + met_at + 1);
  EXPECT_EQ(window(ss, (c.state & KIV_SS_IOPS) ? ss.iops_data : ss.bw_data), expect);
}

const std::vector<uint64_t> kFlat = {1000, 1000, 1000, 1000, 1000};
const std::vector<uint64_t> kRamp = {1000, 1100, 1200, 1300, 1400, 1500};
const std::vector<uint64_t> kRampThenFlat = {200, 400, 600, 800, 1000, 1000, 1000, 1000};
const std::vector<uint64_t> kSlope10 = {1000, 1010, 1020, 1030};

INSTANTIATE_TEST_SUITE_P(
    Steadystate, Criterion,
    ::testing::Values(
        criterion_case{"flat_deviation_pct", KIV_SS_IOPS | KIV_SS_PCT, 5, kFlat, {}, 2},
        criterion_case{"flat_slope_pct", KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 0.01, kFlat, {}, 2},
        criterion_case{"ramp_slope_pct", KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 1, kRamp, {}, -1},
        criterion_case{"ramp_deviation_pct", KIV_SS_IOPS | KIV_SS_PCT, 5, kRamp, {}, -1},
        // Only a window wholly past the ramp settles.
        criterion_case{
            "ramp_then_flat_slope", KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 0.5, kRampThenFlat, {}, 6},
        criterion_case{
            "ramp_then_flat_deviation", KIV_SS_IOPS | KIV_SS_PCT, 5, kRampThenFlat, {}, 6},
        // A slope of 10 per second: absolute limits compare it as it is...
        criterion_case{"slope_abs_above", KIV_SS_IOPS_SLOPE, 11, kSlope10, {}, 2},
        criterion_case{"slope_abs_below", KIV_SS_IOPS_SLOPE, 9, kSlope10, {}, -1},
        criterion_case{"slope_abs_falling", KIV_SS_IOPS_SLOPE, 11, {1030, 1020, 1010, 1000}, {}, 2},
        // ...percentages against the window's mean: 10/1010 = 0.990 %, then
        // 10/1020 = 0.980 %.
        criterion_case{"slope_pct_first", KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 1, kSlope10, {}, 2},
        criterion_case{"slope_pct_second", KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 0.985, kSlope10, {}, 3},
        // Largest distance from the mean 1000 is 10, and the limit is strict.
        criterion_case{"deviation_abs_above", KIV_SS_IOPS, 11, {1000, 1010, 990}, {}, 2},
        criterion_case{"deviation_abs_equal", KIV_SS_IOPS, 10, {1000, 1010, 990}, {}, -1},
        criterion_case{"deviation_pct", KIV_SS_IOPS | KIV_SS_PCT, 1.01, {1000, 1010, 990}, {}, 2},
        // Each criterion looks at its own ring.
        criterion_case{"bw_ring_ramps", KIV_SS_BW | KIV_SS_PCT, 5, kFlat, kRamp, -1},
        criterion_case{"iops_ring_flat", KIV_SS_IOPS | KIV_SS_PCT, 5, kFlat, kRamp, 2},
        criterion_case{"bw_slope_flat", KIV_SS_BW_SLOPE | KIV_SS_PCT, 1, kRamp, kFlat, 2},
        // No I/O at all has no percentage to settle on.
        criterion_case{"zero_slope_pct", KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 1, {0, 0, 0, 0}, {}, -1},
        criterion_case{"zero_deviation_pct", KIV_SS_IOPS | KIV_SS_PCT, 1, {0, 0, 0, 0}, {}, -1}),
    [](const auto& info) { return std::string(info.param.what); });

// A least-squares slope and largest deviation computed afresh.
void fit(const std::vector<uint64_t>& y, double* slope, double* max_dev) {
  const double n = static_cast<double>(y.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < y.size(); i++) {
    const double x = static_cast<double>(i), v = static_cast<double>(y[i]);
    sx += x;
    sy += v;
    sxx += x * x;
    sxy += x * v;
  }
  *slope = (sxy - sx * sy / n) / (sxx - sx * sx / n);
  *max_dev = 0;
  for (uint64_t v : y) *max_dev = std::fmax(*max_dev, std::fabs(static_cast<double>(v) - sy / n));
}

// The running sums slide with the window: after every sample they give what
// a fit over the last dur samples gives.
TEST(SteadystateWindow, RunningSumsMatchAFreshFitOfTheLastSamples) {
  for (uint32_t kind : {KIV_SS_IOPS_SLOPE, KIV_SS_IOPS}) {
    SCOPED_TRACE(kind);
    const uint64_t dur = 7;
    steadystate_data ss = make_ss(dur, kind | KIV_SS_PCT, 0);  // a zero limit is never met
    std::vector<uint64_t> all;
    uint64_t x = 12345;
    for (int i = 0; i < 40; i++) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      const uint64_t v = 5000 + (x >> 33) % 1000 + static_cast<uint64_t>(i) * 37;
      all.push_back(v);
      ASSERT_FALSE(steadystate_add_sample(&ss, v, v * 4096));
      if (all.size() < dur) {
        EXPECT_FALSE(ss.state & KIV_SS_BUFFER_FULL);
        continue;
      }
      const std::vector<uint64_t> last(all.end() - dur, all.end());
      ASSERT_EQ(window(ss, ss.iops_data), last) << "after sample " << i;
      uint64_t sum = 0;
      for (uint64_t v2 : last) sum += v2;
      EXPECT_EQ(ss.sum_y, sum);
      double slope, dev;
      fit(last, &slope, &dev);
      if (kind & KIV_SS_SLOPE) {
        EXPECT_NEAR(ss.slope, slope, 1e-6) << "after sample " << i;
        EXPECT_NEAR(ss.criterion, 100 * slope / static_cast<double>(sum / dur), 1e-9);
      } else {
        EXPECT_NEAR(ss.deviation, dev, 1e-6) << "after sample " << i;
      }
    }
  }
}

// --- job set-up and the helper's check over the job table ---

class SteadystateJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    free_threads_shm();
    reset_kiv_state();
    prepare_def_thread();
    steadystate_enabled = false;
  }

  void TearDown() override {
    free_threads_shm();
    reset_kiv_state();
    steadystate_enabled = false;
  }

  // A job in group gid with criterion bits state, limit, and window and ramp
  // in microseconds, as the option parser stores them.
  thread_data* job(const char* name, int gid, bool group_reporting, uint32_t state, double limit,
                   uint64_t dur_usec, uint64_t ramp_usec = 0) {
    thread_data* td = get_new_job(false, &def_thread, false, name);
    EXPECT_NE(td, nullptr);
    td->groupid = gid;
    td->o.group_reporting = group_reporting;
    td->o.ss_state = state;
    td->o.ss_limit = limit;
    td->o.ss_dur = dur_usec;
    td->o.ss_ramp_time = ramp_usec;
    return td;
  }

  // Makes a set-up job look like a worker running since `ago_ms`.
  static void run(thread_data* td, uint64_t ago_ms) {
    timespec now;
    kiv_gettime(&now);
    td->epoch = now;
    td->epoch.tv_sec -= static_cast<time_t>(ago_ms / 1000);
    td->epoch_published = true;
    td->runstate = TD_RUNNING;
  }

  // As if an earlier check had already measured the job.
  static void seen(thread_data* td) {
    td->ss.started = true;
    td->ss.start = td->epoch;
  }

  // One check, each job having done blocks[i] 4 KiB units a second since
  // the check before, kTickSec seconds ago: the check reads the clock again,
  // and a thread held between the two readings (by a loaded machine) moves
  // the rates by a part in kTickSec * 1000 per millisecond only.
  static constexpr uint64_t kTickSec = 100;
  static void tick(const std::vector<thread_data*>& jobs, const std::vector<uint64_t>& blocks) {
    timespec now;
    kiv_gettime(&now);
    now.tv_sec -= kTickSec;
    for (size_t i = 0; i < jobs.size(); i++) {
      thread_data* td = jobs[i];
      td->io_blocks[DDIR_READ] = td->io_blocks[DDIR_READ] + blocks[i] * kTickSec;
      td->io_bytes[DDIR_READ] = td->io_bytes[DDIR_READ] + blocks[i] * kTickSec * 4096;
      if (td->ss.started) td->ss.prev_time = now;
    }
    steadystate_check();
  }
};

TEST_F(SteadystateJobs, InitConvertsTheWindowToSecondsAndKeepsTheOption) {
  thread_data* td = job("a", 0, false, KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 0.5, 3500000);
  ASSERT_EQ(td_steadystate_init(td), 0);
  EXPECT_TRUE(steadystate_enabled);
  EXPECT_EQ(td->ss.dur, 3u);
  EXPECT_EQ(td->ss.sum_x, 3u);     // 0 + 1 + 2
  EXPECT_EQ(td->ss.sum_x_sq, 5u);  // 0 + 1 + 4
  EXPECT_EQ(td->ss.limit, 0.5);
  EXPECT_EQ(td->ss.state, KIV_SS_IOPS_SLOPE | KIV_SS_PCT | KIV_SS_RAMP_OVER);
  EXPECT_EQ(td->o.ss_dur, 3500000u);

  thread_data* ramped = job("b", 1, false, KIV_SS_BW, 1e6, 2000000, 1500000);
  ASSERT_EQ(td_steadystate_init(ramped), 0);
  EXPECT_EQ(ramped->ss.ramp_time, 1500000u);
  EXPECT_FALSE(ramped->ss.state & KIV_SS_RAMP_OVER);

  thread_data* off = job("c", 2, false, KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 0.01, 0);
  ASSERT_EQ(td_steadystate_init(off), 0);
  EXPECT_EQ(off->ss.dur, 0u);
  EXPECT_EQ(off->ss.state, 0u);
}

TEST_F(SteadystateJobs, InitRefusesWindowsTooShortForTheCriterion) {
  const struct {
    uint32_t state;
    uint64_t dur_usec;
    int expect;
  } cases[] = {
      {KIV_SS_IOPS_SLOPE, 1000000, 1},  // one point has no slope
      {KIV_SS_IOPS_SLOPE, 2000000, 0},
      {KIV_SS_IOPS, 1000000, 0},
      {KIV_SS_BW, 500000, 1},  // rounds down to no measurement
  };
  int gid = 0;
  for (const auto& c : cases) {
    thread_data* td = job("a", gid++, false, c.state, 1, c.dur_usec);
    EXPECT_EQ(td_steadystate_init(td), c.expect) << c.state << " " << c.dur_usec;
  }
}

TEST_F(SteadystateJobs, ReportingGroupsMustAgree) {
  const uint32_t iops5 = KIV_SS_IOPS | KIV_SS_PCT;
  ASSERT_EQ(td_steadystate_init(job("a", 0, true, iops5, 5, 3000000)), 0);
  ASSERT_EQ(td_steadystate_init(job("a", 0, true, iops5, 5, 3000000)), 0);
  // Jobs that report alone, or in another group, may differ.
  ASSERT_EQ(td_steadystate_init(job("solo", 0, false, iops5, 9, 3000000)), 0);
  ASSERT_EQ(td_steadystate_init(job("other", 1, true, iops5, 9, 4000000)), 0);

  for (auto set : {+[](thread_options* o) { o->ss_limit = 6; },
                   +[](thread_options* o) { o->ss_dur = 4000000; },
                   +[](thread_options* o) { o->ss_ramp_time = 1000000; },
                   +[](thread_options* o) { o->ss_state = KIV_SS_IOPS; },
                   +[](thread_options* o) { o->ss_dur = 0; }}) {
    thread_data* td = job("b", 0, true, iops5, 5, 3000000);
    set(&td->o);
    EXPECT_EQ(td_steadystate_init(td), 1);
    EXPECT_EQ(td->error, EINVAL);
    EXPECT_NE(
        strstr(td->verror,
               "job rejected: steadystate options must be consistent within reporting groups"),
        nullptr)
        << td->verror;
    put_job(td);
  }
}

TEST_F(SteadystateJobs, GroupIsJudgedOnceOnItsSummedRatesAndEndsAsOne) {
  const uint32_t iops5 = KIV_SS_IOPS | KIV_SS_PCT;
  thread_data* a = job("a", 0, true, iops5, 5, 3000000);
  ASSERT_EQ(td_steadystate_init(a), 0);
  thread_data* b = job("a", 0, true, iops5, 5, 3000000);
  ASSERT_EQ(td_steadystate_init(b), 0);
  thread_data* solo = job("solo", 0, false, iops5, 5, 3000000);
  ASSERT_EQ(td_steadystate_init(solo), 0);
  steadystate_setup();
  // The last member holds the group's rings; a job reporting alone its own.
  EXPECT_FALSE(a->ss.state & KIV_SS_DATA);
  EXPECT_TRUE(b->ss.state & KIV_SS_DATA);
  EXPECT_TRUE(solo->ss.state & KIV_SS_DATA);
  for (thread_data* td : {a, b, solo}) run(td, 5000);

  const std::vector<thread_data*> jobs = {a, b, solo};
  for (thread_data* td : jobs) seen(td);

  // The solo job keeps ramping; the group settles at 300 + 700.
  tick(jobs, {300, 700, 100});
  tick(jobs, {300, 700, 200});
  EXPECT_FALSE(b->ss.state & KIV_SS_ATTAINED);
  tick(jobs, {300, 700, 400});
  for (thread_data* td : {a, b}) {
    EXPECT_TRUE(td->ss.state & KIV_SS_ATTAINED) << td->thread_number;
    EXPECT_TRUE(td->terminate);
  }
  EXPECT_FALSE(solo->ss.state & KIV_SS_ATTAINED);
  EXPECT_FALSE(solo->terminate);
  for (uint64_t v : window(b->ss, b->ss.iops_data)) EXPECT_NEAR(v, 1000.0, 10.0);
  for (uint64_t v : window(b->ss, b->ss.bw_data)) EXPECT_NEAR(v, 1000.0 * 4096, 4096 * 10.0);

  // An attained group is left alone from then on.
  const uint32_t head = b->ss.head, tail = b->ss.tail;
  tick(jobs, {1, 1, 400});
  EXPECT_EQ(b->ss.head, head);
  EXPECT_EQ(b->ss.tail, tail);
}

TEST_F(SteadystateJobs, MeasuresOnlyRunningJobsPastTheirRampTime) {
  const uint32_t iops5 = KIV_SS_IOPS | KIV_SS_PCT;
  thread_data* ramped = job("ramped", 0, false, iops5, 5, 2000000, 10000000);
  thread_data* setting_up = job("setting_up", 1, false, iops5, 5, 2000000);
  thread_data* exited = job("exited", 2, false, iops5, 5, 2000000);
  const std::vector<thread_data*> jobs = {ramped, setting_up, exited};
  for (thread_data* td : jobs) ASSERT_EQ(td_steadystate_init(td), 0);
  steadystate_setup();
  for (thread_data* td : jobs) run(td, 3000);
  setting_up->runstate = TD_SETTING_UP;
  exited->runstate = TD_EXITED;

  for (int i = 0; i < 3; i++) tick(jobs, {1000, 1000, 1000});
  EXPECT_FALSE(ramped->ss.state & KIV_SS_RAMP_OVER);
  EXPECT_EQ(ramped->ss.iops_data[0], 0u);
  EXPECT_EQ(ramped->ss.tail, 0u);
  EXPECT_FALSE(setting_up->ss.started);
  EXPECT_FALSE(exited->ss.started);

  // Ten seconds of ramp plus one: measurements start.
  ramped->ss.start.tv_sec -= 9;
  tick(jobs, {1000, 1000, 1000});
  EXPECT_TRUE(ramped->ss.state & KIV_SS_RAMP_OVER);
  EXPECT_NEAR(static_cast<double>(ramped->ss.iops_data[0]), 1000.0, 10.0);
  tick(jobs, {1000, 1000, 1000});
  EXPECT_TRUE(ramped->ss.state & KIV_SS_ATTAINED);
  EXPECT_TRUE(ramped->terminate);
}

TEST_F(SteadystateJobs, CountersResetByTheJobDoNotWrapTheRate) {
  thread_data* td = job("a", 0, false, KIV_SS_IOPS | KIV_SS_PCT, 5, 3000000);
  ASSERT_EQ(td_steadystate_init(td), 0);
  steadystate_setup();
  run(td, 3000);
  tick({td}, {5000});
  // The job's statistics restart (its own ramp time ended): 800 units since.
  td->io_blocks[DDIR_READ] = 800 * kTickSec;
  td->io_bytes[DDIR_READ] = 800 * kTickSec * 4096;
  tick({td}, {0});
  EXPECT_NEAR(static_cast<double>(td->ss.iops_data[1]), 800.0, 10.0);
  EXPECT_NEAR(static_cast<double>(td->ss.bw_data[1]), 800.0 * 4096, 4096 * 10.0);
}

TEST_F(SteadystateJobs, ReportShowsTheGroupResultFromItsLastMember) {
  thread_data* a = job("a", 0, true, KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 1, 2000000);
  ASSERT_EQ(td_steadystate_init(a), 0);
  thread_data* b = job("a", 0, true, KIV_SS_IOPS_SLOPE | KIV_SS_PCT, 1, 2000000);
  ASSERT_EQ(td_steadystate_init(b), 0);
  steadystate_setup();
  b->ss.iops_data[0] = 1000;
  b->ss.iops_data[1] = 1002;
  b->ss.bw_data[0] = b->ss.bw_data[1] = 4 * 1048576;
  b->ss.criterion = 0.2;
  for (thread_data* td : {a, b}) {
    td->ss.state |= KIV_SS_ATTAINED | KIV_SS_BUFFER_FULL;
    // The normal report leaves out jobs that did nothing.
    td->ts.io_bytes[DDIR_READ] = 2 * 1048576;
    td->ts.runtime[DDIR_READ] = td->ts.total_run_time = 1000;
    td->ts.total_io_u[DDIR_READ] = 512;
  }

  const unsigned int saved_format = output_format;
  FILE* saved_out = f_out;
  f_out = tmpfile();
  ASSERT_NE(f_out, nullptr);
  output_format = KIV_OUTPUT_NORMAL | KIV_OUTPUT_JSON;
  __show_run_stats();
  const std::string text = written_text(f_out);
  fclose(f_out);
  f_out = saved_out;
  output_format = saved_format;

  // The mean of the last member's rings (the other member has none).
  const size_t at = text.find("  steadystate  : attained=yes, bw=4096KiB/s (");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(", iops=1001, iops slope=0.200%\n", at), std::string::npos) << text;
  EXPECT_NE(text.find("\"ss\" : \"iops_slope:1.000000%\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"attained\" : 1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"iops_mean\" : 1001"), std::string::npos) << text;
}

}  // namespace
