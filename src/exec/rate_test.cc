// Rate pacing arithmetic, the minimum-rate decisions, the think-time
// triggers and the steps of the latency target search, on job records built
// directly (no units in flight, so draining is immediate).
#include "exec/rate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "lib/rand.h"
#include "options/option_set.h"
#include "os/gettime.h"

namespace {

using steady = std::chrono::steady_clock;

long long ms_since(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
}

struct td_deleter {
  void operator()(thread_data* td) const {
    free(td->o.name);
    td->o.name = nullptr;
    delete td;
  }
};
using td_ptr = std::unique_ptr<thread_data, td_deleter>;

td_ptr make_job(unsigned long long bs = 4096) {
  td_ptr td(new thread_data{});
  td->o.name = strdup("j");
  td->o.td_ddir = TD_DDIR_READ;
  td->o.iodepth = 1;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) td->o.min_bs[d] = td->o.max_bs[d] = bs;
  td->runstate = TD_RUNNING;
  return td;
}

// ----------------------------------------------------------------------------
// Set-up at job creation.

struct setup_case {
  const char* what;
  unsigned long long rate;
  unsigned int rate_iops;
  unsigned long long min_bs;
  int ret;
  uint64_t bps;
};

class RateSetup : public ::testing::TestWithParam<setup_case> {};

TEST_P(RateSetup, ByteRatePerDirection) {
  const setup_case& c = GetParam();
  td_ptr td = make_job(c.min_bs);
  td->o.rate[DDIR_WRITE] = c.rate;
  td->o.rate_iops[DDIR_WRITE] = c.rate_iops;
  // Left from an earlier set-up: a limited direction starts its pacing anew.
  td->rate_next_io_time[DDIR_WRITE] = 77;
  td->rate_io_issue_bytes[DDIR_WRITE] = 77;
  td->last_usec[DDIR_WRITE] = 77;
  log_capture log;
  EXPECT_EQ(setup_rate(td.get()), c.ret);
  if (c.ret) {
    EXPECT_EQ(log.str(), "rate lower than supported\n");
    return;
  }
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(td->rate_bps[DDIR_READ], 0u);
  EXPECT_EQ(td->rate_bps[DDIR_WRITE], c.bps);
  EXPECT_EQ(td->rate_bps[DDIR_TRIM], 0u);
  const uint64_t left = c.bps ? 0 : 77;
  EXPECT_EQ(td->rate_next_io_time[DDIR_WRITE], left);
  EXPECT_EQ(td->rate_io_issue_bytes[DDIR_WRITE], left);
  EXPECT_EQ(td->last_usec[DDIR_WRITE], left);
}

INSTANTIATE_TEST_SUITE_P(Rate, RateSetup,
                         ::testing::Values(setup_case{"bytes", 1048576, 0, 4096, 0, 1048576},
                                           setup_case{"iops x min_bs", 0, 200, 8192, 0,
                                                      200ULL * 8192},
                                           setup_case{"none", 0, 0, 4096, 0, 0},
                                           setup_case{"iops with min_bs 0", 0, 200, 0, -1, 0}),
                         [](const auto& info) {
                           std::string s = info.param.what;
                           for (char& ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

TEST(RateSetup, LatencyLimitsTurnOnCompletionChecks) {
  td_ptr td = make_job();
  ASSERT_EQ(setup_rate(td.get()), 0);
  EXPECT_FALSE(td->check_latency);
  td->o.max_latency[DDIR_TRIM] = 1000;
  ASSERT_EQ(setup_rate(td.get()), 0);
  EXPECT_TRUE(td->check_latency);
  td->o.max_latency[DDIR_TRIM] = 0;
  td->o.latency_target = 1000;
  ASSERT_EQ(setup_rate(td.get()), 0);
  EXPECT_TRUE(td->check_latency);
}

// ----------------------------------------------------------------------------
// Pacing.

struct linear_case {
  uint64_t bps;
  uint64_t issued;
  uint64_t due;
};

class LinearPacing : public ::testing::TestWithParam<linear_case> {};

TEST_P(LinearPacing, DueWhenTheIssuedBytesAre) {
  td_ptr td = make_job();
  td->rate_bps[DDIR_READ] = GetParam().bps;
  td->rate_io_issue_bytes[DDIR_READ] = GetParam().issued;
  EXPECT_EQ(usec_for_io(td.get(), DDIR_READ), GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(
    Rate, LinearPacing,
    ::testing::Values(linear_case{1048576, 0, 0},  // the first unit goes at once
                      linear_case{1048576, 4096, 3906}, linear_case{1048576, 1048576, 1000000},
                      linear_case{1048576, 3 * 1048576 + 4096, 3003906}, linear_case{3, 1, 333333},
                      linear_case{0, 4096, 0},
                      // Whole seconds first, so that large counts do not overflow.
                      linear_case{1000000000, 1000000000000000ULL, 1000000000000ULL}));

// Draws n Poisson gaps for ddir; returns them.
std::vector<uint64_t> poisson_gaps(thread_data* td, int ddir, int n) {
  std::vector<uint64_t> gaps;
  uint64_t prev = td->last_usec[ddir];
  for (int i = 0; i < n; i++) {
    uint64_t due = usec_for_io(td, ddir);
    EXPECT_GE(due, prev);
    gaps.push_back(due - prev);
    prev = due;
  }
  return gaps;
}

td_ptr poisson_job(uint64_t bps, uint64_t seed) {
  td_ptr td = make_job();
  td->o.rate_process = RATE_PROCESS_POISSON;
  td->rate_bps[DDIR_WRITE] = bps;
  init_rand_seed(&td->poisson_state[DDIR_WRITE], seed, false);
  return td;
}

TEST(PoissonPacing, SameSeedSameDueTimes) {
  td_ptr a = poisson_job(100 * 4096, 1234);
  td_ptr b = poisson_job(100 * 4096, 1234);
  td_ptr c = poisson_job(100 * 4096, 4321);
  std::vector<uint64_t> ga = poisson_gaps(a.get(), DDIR_WRITE, 50);
  EXPECT_EQ(ga, poisson_gaps(b.get(), DDIR_WRITE, 50));
  EXPECT_NE(ga, poisson_gaps(c.get(), DDIR_WRITE, 50));
  // The rate bytes do not matter; the due time is the sum of the gaps.
  EXPECT_EQ(a->rate_io_issue_bytes[DDIR_WRITE], 0u);
  uint64_t sum = 0;
  for (uint64_t g : ga) sum += g;
  EXPECT_EQ(a->last_usec[DDIR_WRITE], sum);
}

struct poisson_case {
  const char* what;
  uint64_t bps;
  double mean_usec;
  int n;
};

class PoissonGaps : public ::testing::TestWithParam<poisson_case> {};

// Exponential gaps: the mean is 1/rate and about 1/e of them are longer
// than the mean (half would be for evenly spread gaps, none for fixed ones).
TEST_P(PoissonGaps, ExponentialWithTheRatesMean) {
  const poisson_case& c = GetParam();
  td_ptr td = poisson_job(c.bps, 99);
  std::vector<uint64_t> gaps = poisson_gaps(td.get(), DDIR_WRITE, c.n);
  double total = 0;
  for (uint64_t g : gaps) total += static_cast<double>(g);
  EXPECT_NEAR(total / c.n, c.mean_usec, c.mean_usec * 0.04) << c.what;
  if (c.mean_usec < 10) return;  // whole microseconds: the tail shape is lost
  int longer = 0;
  for (uint64_t g : gaps)
    if (static_cast<double>(g) > c.mean_usec) longer++;
  EXPECT_NEAR(static_cast<double>(longer) / c.n, std::exp(-1.0), 0.03) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Rate, PoissonGaps,
                         ::testing::Values(poisson_case{"100 IOPS", 100 * 4096, 10000, 20000},
                                           // Below one unit per second: a gap of about 4 s.
                                           poisson_case{"0.25 IOPS", 1024, 4000000, 20000},
                                           // Above a million per second: half a microsecond, kept
                                           // as a fraction so that the rate is still limited.
                                           poisson_case{"2M IOPS", 2000000ULL * 4096, 0.5,
                                                        100000}));

// ----------------------------------------------------------------------------
// Minimum rate.

timespec at_ms(uint64_t ms) {
  return timespec{static_cast<time_t>(1000 + ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

class MinRate : public ::testing::Test {
 protected:
  void SetUp() override {
    td = make_job();
    td->o.ratecycle = 1000;
    td->start = at_ms(0);
  }
  // Completed bytes (and units of 4 KiB) of the pass so far, in ddir.
  void completed(int ddir, uint64_t bytes) {
    td->bytes_done[ddir] = bytes;
    td->this_io_bytes[ddir] = bytes;
    td->this_io_blocks[ddir] = bytes / 4096;
  }
  bool check(uint64_t ms) {
    timespec now = at_ms(ms);
    return check_min_rate(td.get(), &now);
  }
  td_ptr td;
  log_capture log;
};

TEST_F(MinRate, JudgesEachRateCycleAfterTheFirstTwoSeconds) {
  td->o.ratemin[DDIR_READ] = 1000000;
  completed(DDIR_READ, 4096);
  EXPECT_FALSE(check(1999));  // no verdict, no sample
  EXPECT_EQ(td->last_rate_check_bytes[DDIR_READ], 0u);
  completed(DDIR_READ, 2000000);
  EXPECT_FALSE(check(2000));  // the first sample
  EXPECT_EQ(td->last_rate_check_bytes[DDIR_READ], 2000000u);
  completed(DDIR_READ, 2000100);
  EXPECT_FALSE(check(2999));  // within the cycle: the sample stays
  EXPECT_EQ(td->last_rate_check_bytes[DDIR_READ], 2000000u);
  completed(DDIR_READ, 3500000);
  EXPECT_FALSE(check(3000));  // 1.5 MB in 1 s
  EXPECT_EQ(td->last_rate_check_bytes[DDIR_READ], 3500000u);
  EXPECT_EQ(log.str(), "");
  completed(DDIR_READ, 4000000);
  EXPECT_TRUE(check(4000));  // 0.5 MB in 1 s
  EXPECT_EQ(log.str(), "j: rate_min=1000000B/s not met, got 500000B/s\n");
}

TEST_F(MinRate, IopsLimitAndOtherDirections) {
  td->o.td_ddir = TD_DDIR_RW;
  td->o.rate_iops_min[DDIR_WRITE] = 100;
  completed(DDIR_READ, 4096);  // no minimum for reads
  completed(DDIR_WRITE, 4096 * 10);
  EXPECT_FALSE(check(2000));
  completed(DDIR_WRITE, 4096 * 60);
  EXPECT_TRUE(check(2500 + 1000));  // 50 units in 1.5 s
  EXPECT_EQ(log.str(), "j: rate_iops_min=100 not met, got 33 IOPS\n");
}

TEST_F(MinRate, NothingCompletedNoVerdict) {
  td->o.ratemin[DDIR_READ] = 1000000;
  td->this_io_bytes[DDIR_READ] = 4096;
  td->last_rate_check_bytes[DDIR_READ] = 4096;
  td->last_rate_check_time[DDIR_READ] = at_ms(2000);
  // bytes_done of the direction is 0: it is not examined.
  EXPECT_FALSE(check(9000));
  EXPECT_EQ(log.str(), "");
}

// ----------------------------------------------------------------------------
// Think time.

class ThinkTime : public ::testing::Test {
 protected:
  void SetUp() override {
    td = make_job();
    td->o.thinktime = 2000;
    td->thinktime_blocks_counter = td->io_blocks;
    kiv_gettime(&td->last_thinktime);
  }
  void set_blocks(unsigned int n) {
    td->o.thinktime_blocks = n;
    kiv_option_mark_set(&td->o, kiv_option_find("thinktime_blocks"));
  }
  // Whether a think period happened (it lasts at least thinktime).
  bool think(uint64_t completed) {
    td->io_blocks[DDIR_READ] = completed;
    const uint64_t before = td->last_thinktime_blocks;
    auto t = steady::now();
    timespec time{};
    handle_thinktime(td.get(), DDIR_READ, &time);
    const bool thought = td->last_thinktime_blocks != before;
    if (thought) {
      EXPECT_GE(ms_since(t), 2);
    }
    return thought;
  }
  td_ptr td;
};

TEST_F(ThinkTime, AfterEveryThinktimeBlocksUnits) {
  set_blocks(3);
  EXPECT_FALSE(think(1));
  EXPECT_FALSE(think(2));
  EXPECT_TRUE(think(3));
  EXPECT_EQ(td->last_thinktime_blocks, 3u);
  EXPECT_FALSE(think(5));
  EXPECT_TRUE(think(7));  // counted from the last think period, not in steps
  EXPECT_EQ(td->last_thinktime_blocks, 7u);
}

TEST_F(ThinkTime, CountsTheIssueSideWhenAsked) {
  set_blocks(2);
  td->thinktime_blocks_counter = td->io_issues;
  td->io_issues[DDIR_WRITE] = 2;
  EXPECT_TRUE(think(0));
}

// Ten seconds of I/O, then think; the I/O time is moved on by moving the
// last think period back, so that a loaded machine cannot pass it early.
TEST_F(ThinkTime, IoTimeAloneThinksByTimeOnly) {
  td->o.thinktime_iotime = 10000000;
  EXPECT_FALSE(think(100));  // thinktime_blocks (default 1) was not set
  td->last_thinktime.tv_sec -= 11;
  EXPECT_TRUE(think(101));
  EXPECT_FALSE(think(500));
}

TEST_F(ThinkTime, IoTimeOrBlocksWhicheverComesFirst) {
  td->o.thinktime_iotime = 60000000;
  set_blocks(4);
  EXPECT_FALSE(think(3));
  EXPECT_TRUE(think(4));
}

TEST_F(ThinkTime, AllSpinNeverSleepsPastTheThinkTime) {
  td->o.thinktime_spin = td->o.thinktime = 300;
  set_blocks(1);
  auto t = steady::now();
  timespec time{};
  td->io_blocks[DDIR_READ] = 1;
  handle_thinktime(td.get(), DDIR_READ, &time);
  EXPECT_LT(ms_since(t), 500);
}

TEST_F(ThinkTime, IgnoredByTheRateAndNotesTheTime) {
  set_blocks(1);
  td->o.thinktime = 10000;
  td->o.rate_ign_think = 1;
  td->flags |= TD_F_CHECK_RATE;
  td->rate_bps[DDIR_READ] = 1048576;
  td->rate_io_issue_bytes[DDIR_READ] = 8192;
  td->last_usec[DDIR_READ] = 5;
  timespec time{};
  td->io_blocks[DDIR_READ] = 1;
  handle_thinktime(td.get(), DDIR_READ, &time);
  // 10 ms at 1 MiB/s is 10485 bytes missed, less the unit that fit; more
  // when the sleep overran, which a loaded machine may stretch to a second.
  const uint64_t gained = td->rate_io_issue_bytes[DDIR_READ] - 8192;
  EXPECT_GE(gained, 10485u - 4096);
  EXPECT_LT(gained, 10485u - 4096 + 1048576);
  EXPECT_GE(td->last_usec[DDIR_READ], 5u + 10000);
  EXPECT_NE(time.tv_sec, 0);
}

// ----------------------------------------------------------------------------
// Latency target.

class LatTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    td = make_job();
    td->o.iodepth = 16;
    td->o.latency_target = 1000;  // ns
    td->o.latency_percentile = 100;
    ASSERT_EQ(setup_rate(td.get()), 0);
    lat_target_init(td.get());
  }
  // A window with n completions, failed of them over the target.
  void window(unsigned int n, unsigned int failed = 0) {
    for (unsigned int i = 0; i < n; i++) complete(i < failed ? 5000 : 500);
    lat_target_check(td.get());
  }
  void complete(uint64_t nsec, int ddir = DDIR_READ) {
    td->io_blocks[ddir].add(1);
    lat_check_completion(td.get(), &u, &icd, ddir, nsec);
  }
  // low, depth, high
  std::vector<unsigned int> state() const {
    return {td->latency_qd_low, td->latency_qd, td->latency_qd_high};
  }
  td_ptr td;
  io_u u{};
  io_completion_data icd{};
  log_capture log;
};

TEST_F(LatTarget, DoublesToTheDepthThenRunsOnceMoreAndEnds) {
  EXPECT_EQ(state(), (std::vector<unsigned int>{1, 1, 16}));
  for (unsigned int qd : {2, 4, 8, 16}) {
    window(10);
    EXPECT_EQ(td->latency_qd, qd);
  }
  td->io_bytes[DDIR_READ] = 12345;
  window(10);  // the depth stays: the final run, from clean statistics
  EXPECT_TRUE(td->latency_end_run);
  EXPECT_FALSE(static_cast<bool>(td->done));
  EXPECT_EQ(static_cast<uint64_t>(td->io_bytes[DDIR_READ]), 0u);
  lat_target_reset(td.get());  // the end of a ramp time does not restart it
  EXPECT_EQ(td->latency_qd, 16u);
  window(10);
  EXPECT_TRUE(static_cast<bool>(td->done));
}

TEST_F(LatTarget, OverTheTargetHalvesTowardsTheLastGoodDepth) {
  window(10);
  window(10);
  window(10);  // depth 8, low 4
  EXPECT_EQ(state(), (std::vector<unsigned int>{4, 8, 16}));
  complete(5000);
  EXPECT_EQ(state(), (std::vector<unsigned int>{4, 6, 8}));
  complete(5000);  // issued at the old depth: not judged
  EXPECT_EQ(td->latency_qd, 6u);
  lat_target_check(td.get());  // drains, opens a window at depth 6
  EXPECT_FALSE(td->latency_quiesce);
  window(10);
  EXPECT_EQ(state(), (std::vector<unsigned int>{6, 7, 8}));
  window(10);  // 7 is just below the bound that failed: done searching
  EXPECT_TRUE(td->latency_end_run);
  EXPECT_EQ(td->latency_qd, 7u);
  EXPECT_EQ(icd.error, 0);
}

TEST_F(LatTarget, KeepsSearchingWithLatencyRunAndProbesAboveAfterThreeSuccesses) {
  td->o.latency_run = 1;
  td->latency_qd = 7;
  td->latency_qd_low = 6;
  td->latency_qd_high = 8;
  window(10);
  window(10);
  EXPECT_EQ(state(), (std::vector<unsigned int>{7, 7, 8}));
  window(10);  // third success below 8: the bound moves up
  EXPECT_EQ(state(), (std::vector<unsigned int>{7, 8, 9}));
  EXPECT_FALSE(td->latency_end_run);
}

TEST_F(LatTarget, PercentileCountsFailuresPerWindow) {
  td->o.latency_percentile = 90;
  window(10, 1);  // 90 %: met
  EXPECT_EQ(td->latency_qd, 2u);
  EXPECT_EQ(td->latency_failed, 0u);
  window(10, 2);  // 80 %: down
  EXPECT_EQ(state(), (std::vector<unsigned int>{1, 1, 2}));
  window(10, 5);  // at depth 1 a failed window changes nothing
  EXPECT_EQ(state(), (std::vector<unsigned int>{1, 1, 2}));
  EXPECT_EQ(icd.error, 0);
  EXPECT_EQ(td->error, 0);
}

TEST_F(LatTarget, NoVerdictWithoutCompletions) {
  lat_target_check(td.get());
  EXPECT_EQ(state(), (std::vector<unsigned int>{1, 1, 16}));
}

TEST_F(LatTarget, WindowLastsLatencyWindow) {
  td->o.latency_window = 60000000;  // a minute
  window(10);
  EXPECT_EQ(td->latency_qd, 1u);
}

TEST_F(LatTarget, DepthOneOverTheTargetFailsTheJob) {
  u.ddir = DDIR_READ;
  u.offset = 8192;
  u.buflen = 4096;
  complete(5000);
  EXPECT_EQ(icd.error, ETIME);
  EXPECT_EQ(td->error, ETIME);
  EXPECT_EQ(log.str(),
            "kiv: latency of 5000 nsec exceeds specified max (1000 nsec):  read 8192 4096\n");
  EXPECT_NE(std::string(td->verror).find("func=max latency exceeded"), std::string::npos);
}

TEST_F(LatTarget, MaxLatencyOfTheDirection) {
  td->o.latency_target = 0;
  td->o.max_latency[DDIR_WRITE] = 3000;
  u.ddir = DDIR_WRITE;
  complete(5000, DDIR_READ);
  EXPECT_EQ(icd.error, 0);
  complete(3000, DDIR_WRITE);
  EXPECT_EQ(icd.error, 0);
  complete(3001, DDIR_WRITE);
  EXPECT_EQ(icd.error, ETIME);
  EXPECT_EQ(log.str(), "kiv: latency of 3001 nsec exceeds specified max (3000 nsec):  write 0 0\n");
  complete(9000, DDIR_WRITE);  // logged and recorded once
  EXPECT_EQ(log.str().find("kiv: latency"), log.str().rfind("kiv: latency"));
}

TEST(LatTargetInit, WithoutATargetTheDepthIsIodepth) {
  td_ptr td = make_job();
  td->o.iodepth = 8;
  lat_target_init(td.get());
  EXPECT_EQ(td->latency_qd, 8u);
}

}  // namespace
