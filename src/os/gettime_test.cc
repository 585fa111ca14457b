/*
 * Checks the time code against fixed tables, made-up calibration samples and readings of the
 * system clocks. Tests that switch the clock source, replace the calibration or move cycles_start
 * share a fixture that puts the process-wide clock variables back afterwards. Made-up samples
 * enter through kiv_cycle_sampler, and setting kiv_clock_source_inited to CS_INVAL makes
 * kiv_clock_init() do its work again within one process. Many timed checks bracket a reading
 * between two others instead of expecting a fixed duration, so a loaded machine widens the bounds.
 * The time thread's tests also need the shared pools, and stop the thread before the clock state
 * is restored.
 */
#include "os/gettime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/log.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "os/smalloc.h"

namespace {

// Redirects normal and error output into temporary files for one test.
class LogCapture {
 public:
  // The old streams are saved by the first two initialisers, before the body replaces the globals;
  // members are initialised in declaration order, so saved_out_ and saved_err_ must stay usable
  // for the destructor.
  LogCapture() : saved_out_(f_out), saved_err_(f_err), out_(tmpfile()), err_(tmpfile()) {
    f_out = out_;
    f_err = err_;
  }
  // The globals go back to the old streams before the temporary files are closed, so no later log
  // line can be written to a closed FILE.
  ~LogCapture() {
    f_out = saved_out_;
    f_err = saved_err_;
    fclose(out_);
    fclose(err_);
  }
  std::string out() { return slurp(out_); }
  std::string err() { return slurp(err_); }

 private:
  // Returns everything written so far, not just what is new: the stream is flushed, rewound and
  // read to its end. Reading up to end of file also leaves the position there, which lets later
  // log output append, so out() and err() may be called repeatedly in one test.
  static std::string slurp(FILE* f) {
    fflush(f);
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
  }
  FILE* saved_out_;
  FILE* saved_err_;
  FILE* out_;
  FILE* err_;
};

// Counts occurrences that do not overlap, because each search resumes after the last match. The
// needle must not be empty: the position would then stand still and the loop would not end.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size()))
    n++;
  return n;
}

timespec ts(time_t sec, long nsec) { return timespec{sec, nsec}; }

// Voluntary context switches of the calling thread: a sleep makes one, a
// spin does not, however loaded the machine is.
long voluntary_switches(void) {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// CPU time of the calling thread, which stands still while the thread sleeps. Compared with
// elapsed time it tells a sleep from a busy wait.
uint64_t thread_cpu_usec(void) {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// Elapsed time for the sleep and spin tests, taken from kiv_get_mono_time() rather than from
// kiv_gettime(), so that the code under test is measured by a separate call.
uint64_t mono_usec(void) {
  timespec t;
  kiv_get_mono_time(&t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

void fill(uint64_t* cycles, uint64_t v) {
  for (int i = 0; i < KIV_CALIB_SAMPLES; i++) cycles[i] = v;
}

// Builds a clock from 50 equal samples without touching the global cpu_clock. cycles_start keeps
// its default of 0, so a test that assigns the result to cpu_clock and needs another zero point
// must set it afterwards. EXPECT is used because a gtest ASSERT cannot return from a function that
// has a result.
kiv_cpu_clock calibrated(uint64_t rate) {
  uint64_t cycles[KIV_CALIB_SAMPLES];
  fill(cycles, rate);
  kiv_cpu_clock c;
  EXPECT_EQ(calibrate_cycles(cycles, &c), 0) << rate;
  return c;
}

// Counts how often kiv_clock_init() reached the calibration; SetUp() sets it back to 0.
int sampler_calls = 0;
void zero_sampler(uint64_t cycles[KIV_CALIB_SAMPLES]) {
  sampler_calls++;
  fill(cycles, 0);
}
// 3000000 ticks per millisecond is a 3 GHz counter, which calibrate_cycles() accepts with no
// deviation at all.
void constant_sampler(uint64_t cycles[KIV_CALIB_SAMPLES]) {
  sampler_calls++;
  fill(cycles, 3000000);
}

// Saves and restores every piece of process-wide clock state a test changes.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = kiv_clock_source;
    inited_ = kiv_clock_source_inited;
    set_ = kiv_clock_source_set;
    tsc_ = tsc_reliable;
    random_ = arch_random;
    calib_ = cpu_clock;
    sampler_ = kiv_cycle_sampler;
    granularity_ = ns_granularity;
    debug_ = kiv_debug;
    genesis_ = genesis;
    calibration_ = cpu_clock_calibration;
    clocktest_ = cpu_clock_clocktest;
    // From here on each test starts from the same state, whatever the process did before: the
    // system clock as source, and -1 for both verdicts so that neither counts as known.
    kiv_clock_source = CS_CGETTIME;
    cpu_clock_calibration = -1;
    cpu_clock_clocktest = -1;
    sampler_calls = 0;
  }
  void TearDown() override {
    kiv_clock_source = source_;
    kiv_clock_source_inited = inited_;
    kiv_clock_source_set = set_;
    tsc_reliable = tsc_;
    arch_random = random_;
    cpu_clock = calib_;
    kiv_cycle_sampler = sampler_;
    ns_granularity = granularity_;
    kiv_debug = debug_;
    genesis = genesis_;
    cpu_clock_calibration = calibration_;
    cpu_clock_clocktest = clocktest_;
    // cycles_wrap is not saved but cleared, since a wrap noted by one test would make later CPU
    // clock reads take the wrap check.
    cycles_wrap.store(0);
  }

 private:
  kiv_cs source_, inited_;
  int set_;
  bool tsc_, random_;
  kiv_cpu_clock calib_;
  void (*sampler_)(uint64_t*);
  unsigned long granularity_;
  unsigned long debug_;
  timespec genesis_;
  int calibration_, clocktest_;
};

// The row from 1.000000500 to 2.0 shows why the units are checked separately. The nanosecond
// difference is -500, so ntime_since() borrows a second and gives 999999500. utime_since() first
// divides -500 by 1000, which truncates to 0, sees nothing to borrow and gives 1000000.
TEST(TimeDiff, BorrowsTruncatesAndNeverGoesNegative) {
  struct {
    timespec s, e;
    uint64_t ns, us, ms;
    // Signed milliseconds, rounded down when negative: 1.5 ms backwards is -2 and a single
    // nanosecond backwards is -1, where the unsigned forms give 0.
    int64_t rel;
  } cases[] = {
      {ts(5, 900000000), ts(6, 100000000), 200000000, 200000, 200, 200},
      {ts(1, 1500000), ts(1, 0), 0, 0, 0, -2},  // 1.5 ms backwards
      {ts(6, 100000000), ts(5, 900000000), 0, 0, 0, -200},
      {ts(3, 0), ts(3, 0), 0, 0, 0, 0},
      {ts(3, 999999999), ts(4, 0), 1, 1, 0, 0},
      {ts(1, 500), ts(2, 0), 999999500, 1000000, 999, 999},  // µs truncate before the borrow
      {ts(1, 0), ts(3, 999999999), 2999999999, 2999999, 2999, 2999},
      {ts(0, 999999999), ts(2, 1), 1000000002, 1000001, 1000, 1000},
      {ts(10, 5), ts(10, 4), 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.s.tv_sec << "." << c.s.tv_nsec << " -> " << c.e.tv_sec << "." << c.e.tv_nsec);
    EXPECT_EQ(ntime_since(&c.s, &c.e), c.ns);
    EXPECT_EQ(utime_since(&c.s, &c.e), c.us);
    EXPECT_EQ(mtime_since(&c.s, &c.e), c.ms);
    EXPECT_EQ(rel_time_since(&c.s, &c.e), c.rel);
  }
}

// The threshold is exact: utime_since reaches the microseconds at it and not
// a nanosecond before, whichever side of a microsecond or second the start
// lies on.
TEST(TimeDiff, UtimeReachedIsTheFirstNanosecondOfTheVerdict) {
  const timespec starts[] = {ts(0, 0),
                             ts(5, 0),
                             ts(5, 999),
                             ts(5, 1000),
                             ts(5, 500000001),
                             ts(5, 999999999),
                             ts(1700000000, 123456789)};
  const uint64_t usecs[] = {0, 1, 999, 999999, 1000000, 1000001, 60000000, 3600000000ULL};
  for (const timespec& s : starts) {
    for (uint64_t us : usecs) {
      SCOPED_TRACE(testing::Message() << s.tv_sec << "." << s.tv_nsec << " + " << us << " us");
      // The truncation can bring the threshold forward. From 5.000000999 with 1000000 µs it is
      // 6000000000, not 6000000999: at 6.0 the nanosecond difference -999 truncates to 0 µs and
      // the whole second counts, while one nanosecond earlier only 999999 µs are reached.
      const uint64_t at = utime_reached_ns(&s, us);
      const timespec t = kiv_ns_timespec(at);
      EXPECT_GE(utime_since(&s, &t), us);
      // Zero microseconds are reached at any time, even before the start, so the threshold is 0
      // there. It has no predecessor, and at - 1 would wrap to the largest value.
      if (at) {
        const timespec before = kiv_ns_timespec(at - 1);
        EXPECT_LT(utime_since(&s, &before), us);
      }
    }
  }
  const timespec s = ts(5, 0);
  // ~0ULL / 1000 µs is 18446744073709551000 ns, just 615 below the 64-bit limit. Adding the start
  // of 5 s goes past it, so the answer must saturate at all ones instead of wrapping to a small
  // time that would count as reached at once.
  EXPECT_EQ(utime_reached_ns(&s, ~0ULL / 1000), ~0ULL);
}

// Partial milliseconds are dropped: from 400 to 1399 µs is 999 µs and gives 0, one more
// microsecond gives 1.
TEST(TimeDiff, TimevalMilliseconds) {
  struct {
    timeval s, e;
    uint64_t ms;
  } cases[] = {
      {{5, 900000}, {6, 100000}, 200}, {{6, 100000}, {5, 900000}, 0},
      {{7, 500}, {7, 400}, 0},         {{7, 400}, {7, 1399}, 0},
      {{7, 400}, {7, 1400}, 1},        {{0, 0}, {3600, 999999}, 3600999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(mtime_since_tv(&c.s, &c.e), c.ms);
  }
}

// The carry must happen at exactly one second: 0.6 s plus 400 ms is 1 s and 0 ns, not 0 s and
// 1000000000 ns. The largest msec, 4294967295, would overflow 32 bits if it were multiplied into
// nanoseconds without widening.
TEST(TimeDiff, AddMsecKeepsNanosecondsNormalised) {
  struct {
    timespec in;
    unsigned int msec;
    timespec out;
  } cases[] = {
      {ts(0, 600000000), 2500, ts(3, 100000000)}, {ts(0, 600000000), 400, ts(1, 0)},
      {ts(0, 600000000), 399, ts(0, 999000000)},  {ts(9, 999999999), 1000, ts(10, 999999999)},
      {ts(9, 999999999), 1, ts(10, 999999)},      {ts(0, 0), 4294967295U, ts(4294967, 295000000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msec);
    timespec t = c.in;
    timespec_add_msec(&t, c.msec);
    EXPECT_EQ(t.tv_sec, c.out.tv_sec);
    EXPECT_EQ(t.tv_nsec, c.out.tv_nsec);
  }
}

TEST_F(ClockTest, NowFormsMeasureFromThePast) {
  timespec now, past, after;
  kiv_gettime(&now);
  past = now;
  past.tv_sec -= 2;
  timespec_add_msec(&past, 500);  // 1.5 s ago
  // Each reading lies between the time since past at the start and at the
  // end (within its unit's rounding), however long the thread was held
  // between them.
  const uint64_t ns = ntime_since_now(&past), us = utime_since_now(&past),
                 ms = mtime_since_now(&past), s = time_since_now(&past);
  // Taken after the four readings, so the time from past to here is an upper bound for each of
  // them.
  kiv_gettime(&after);
  const uint64_t upto = ntime_since(&past, &after);
  EXPECT_GE(ns, 1500000000u);
  EXPECT_LE(ns, upto);
  EXPECT_GE(us, 1500000u);
  // The extra microsecond is needed because utime_since() truncates before it borrows and can come
  // out up to one unit above the exact time.
  EXPECT_LE(us, upto / 1000 + 1);
  EXPECT_GE(ms, 1500u);
  EXPECT_LE(ms, upto / 1000000 + 1);
  EXPECT_GE(s, 1u);
  // Built from the millisecond bound, then divided, so a millisecond value rounded up across a
  // whole second is still accepted.
  EXPECT_LE(s, (upto / 1000000 + 1) / 1000);

  // A start that lies ahead of now must give 0, not a huge unsigned number.
  timespec future = now;
  future.tv_sec += 10;
  EXPECT_EQ(ntime_since_now(&future), 0u);
  EXPECT_EQ(utime_since_now(&future), 0u);
  EXPECT_EQ(mtime_since_now(&future), 0u);
}

TEST_F(ClockTest, GenesisAndEpoch) {
  set_genesis_time();
  timespec start;
  // The start time handed out is genesis itself, not a new reading, hence the exact comparison of
  // both fields.
  fill_start_time(&start);
  EXPECT_EQ(start.tv_sec, genesis.tv_sec);
  EXPECT_EQ(start.tv_nsec, genesis.tv_nsec);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Milliseconds since genesis, not some other unit: a loaded machine may
  // add seconds to the 20 ms, never a thousandfold.
  EXPECT_GE(utime_since_genesis(), 20000u);
  EXPECT_GE(mtime_since_genesis(), 20u);
  EXPECT_LT(mtime_since_genesis(), 10000u);
  // Whole seconds, rounded down.
  const uint64_t secs = time_since_genesis();
  // secs is read before the milliseconds, so time passing between the two calls can only enlarge
  // the right side.
  EXPECT_LE(secs, mtime_since_genesis() / 1000);

  auto td = std::make_unique<thread_data>();
  // A marker: with 0 as second argument set_epoch_time() must set epoch and leave alternate_epoch
  // alone. The loop below passes 1 and expects it to be filled in from the given clock.
  td->alternate_epoch = 77;
  set_epoch_time(td.get(), 0, CLOCK_REALTIME);
  EXPECT_EQ(td->alternate_epoch, 77u);
  EXPECT_LT(utime_since_now(&td->epoch), 10000000u);
  EXPECT_GE(utime_since(&genesis, &td->epoch), 20000u);

  for (clockid_t id : {CLOCK_REALTIME, CLOCK_MONOTONIC}) {
    SCOPED_TRACE(id);
    timespec before, after;
    clock_gettime(id, &before);
    set_epoch_time(td.get(), 1, id);
    clock_gettime(id, &after);
    // Both bounds are cut to whole milliseconds in the same way as the value between them, so
    // equality at either end is allowed.
    uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
    uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000;
    EXPECT_GE(td->alternate_epoch, lo);
    EXPECT_LE(td->alternate_epoch, hi);
  }
}

TEST_F(ClockTest, SourcesAndInvalidSource) {
  kiv_clock_source = CS_GTOD;
  timespec t;
  kiv_gettime(&t);
  timeval tv;
  gettimeofday(&tv, nullptr);
  // gettimeofday() delivers microseconds, so the nanoseconds must be a multiple of 1000.
  EXPECT_EQ(t.tv_nsec % 1000, 0);
  // The second may change between the two readings, so a difference of one is accepted.
  EXPECT_LE(std::abs(t.tv_sec - tv.tv_sec), 1);

  kiv_clock_source = CS_CGETTIME;
  timespec mono;
  kiv_get_mono_time(&mono);
  kiv_gettime(&t);
  EXPECT_LT(ntime_since(&mono, &t), 1000000000u);
  EXPECT_GE(rel_time_since(&mono, &t), 0);

  LogCapture log;
  kiv_clock_source = static_cast<kiv_cs>(7);
  // Recognisable values that must survive, because an unknown source is reported and *tp is left
  // unwritten.
  t = ts(12, 34);
  kiv_gettime(&t);
  EXPECT_EQ(t.tv_sec, 12);
  EXPECT_EQ(t.tv_nsec, 34);
  EXPECT_NE(log.err().find("kiv: invalid clock source 7\n"), std::string::npos);
}

TEST(Calibration, ConstantRateGivesThatRateAndAccurateHour) {
  for (uint64_t rate :
       {24000ULL, 1000000ULL, 2400000ULL, 2999999ULL, 3000000ULL, 3700000ULL, 10000000ULL}) {
    SCOPED_TRACE(rate);
    kiv_cpu_clock c = calibrated(rate);
    EXPECT_EQ(c.cycles_per_msec, rate);

    // For 3000000 ticks per millisecond an hour is 10800000000000 ticks. The multiplier may then
    // be at most 1708031; shift 22 gives 2^22 / 3 = 1398101, while shift 23 would give 2796202 and
    // overflow within the hour. The split point is 2^43, as 2^44 is already more than an hour.
    const uint64_t hour = 3600ULL * 1000 * rate;
    // One hour of ticks times the multiplier must fit 64 bits...
    EXPECT_LE(c.clock_mult, ~0ULL / hour);
    // ...and the split point is the greatest power of two within an hour.
    EXPECT_LE(1ULL << c.max_cycles_shift, hour);
    EXPECT_GT(2ULL << c.max_cycles_shift, hour);
    EXPECT_EQ(c.max_cycles_mask, (1ULL << c.max_cycles_shift) - 1);
    double split_ns = static_cast<double>(1ULL << c.max_cycles_shift) * 1e6 / rate;
    // The multiplier is a whole number and loses its fraction, so conversions are close to the
    // true rate but not exact. At 3000000 the loss is 1398101.33 against 1398101, far inside the
    // tolerance of 1e-5.
    EXPECT_NEAR(static_cast<double>(c.nsecs_for_max_cycles), split_ns, split_ns * 1e-5);

    double hour_ns = static_cast<double>(cycles_to_nsec(&c, hour));
    EXPECT_NEAR(hour_ns, 3600e9, 3600e9 * 1e-5);
    double ms_ns = static_cast<double>(cycles_to_nsec(&c, rate));
    EXPECT_NEAR(ms_ns, 1e6, 1e6 * 1e-5);
  }
}

TEST(Calibration, ConversionMonotonicAndOverflowFreeAcrossSplit) {
  for (uint64_t rate : {24000ULL, 3000000ULL, 3700000ULL}) {
    SCOPED_TRACE(rate);
    kiv_cpu_clock c = calibrated(rate);
    const uint64_t split = 1ULL << c.max_cycles_shift;
    for (uint64_t k : {1ULL, 2ULL, 1000ULL, 1000000ULL}) {
      SCOPED_TRACE(k);
      uint64_t prev = 0;
      // Seven tick values around a multiple of the split: at k * split the masked low part falls
      // back to 0 and the count of whole blocks rises by one, which is where a mismatch of the two
      // terms would show as a jump or a step back.
      for (uint64_t t = k * split - 3; t <= k * split + 3; t++) {
        uint64_t ns = cycles_to_nsec(&c, t);
        if (t != k * split - 3) {
          EXPECT_GE(ns, prev) << t;
          // At 24000 ticks per millisecond a tick lasts 41.67 ns, and the limit is 1 + 41 = 42. At
          // 3000000 the division gives 0 and a step may be at most 1 ns.
          EXPECT_LE(ns - prev, 1 + 1000000 / rate) << t;  // at most one tick's worth
        }
        prev = ns;
      }
    }
    // Centuries of run time, up to the whole counter range, stay exact to
    // the multiplier's precision instead of wrapping.
    const long double ns_per_tick = 1e6L / rate;
    for (uint64_t t : {100ULL * 365 * 86400 * 1000 * rate, ~0ULL}) {
      SCOPED_TRACE(t);
      long double want = t * ns_per_tick;
      // Skips results that do not fit 64 bits: the full counter range at 24000 ticks per
      // millisecond is about 7.7e20 ns, while at 3000000 it is about 6.1e18 ns and is checked.
      if (want >= 1.8e19L) continue;
      long double got = static_cast<long double>(cycles_to_nsec(&c, t));
      EXPECT_NEAR(static_cast<double>(got / want), 1.0, 1e-5);
    }
  }
}

// The two outliers pull the mean to 3240000 and the deviation to about 1.2 million. The samples of
// 9000000 lie 5760000 away and are dropped; those of 3000000 lie 240000 away and stay, so the
// trimmed mean is exactly 3000000.
TEST(Calibration, TrimsOutliersBeyondOneDeviation) {
  uint64_t cycles[KIV_CALIB_SAMPLES];
  fill(cycles, 3000000);
  cycles[7] = 9000000;
  cycles[30] = 9000000;
  kiv_cpu_clock c;
  ASSERT_EQ(calibrate_cycles(cycles, &c), 0);
  EXPECT_EQ(c.cycles_per_msec, 3000000u);
}

// With one sample of 3000000 and 49 zeros the mean is 60000 and the deviation about 420000.
// Trimming throws out the one real sample, the mean of the rest is 0, and that must be refused
// before it is used as a divisor.
TEST(Calibration, BrokenCountersFailAndLeaveTheClockAlone) {
  struct {
    const char* what;
    uint64_t first, middle, last;
  } cases[] = {
      {"all zero", 0, 0, 0},
      {"first and last zero", 0, 3000000, 0},
      {"one sample only", 3000000, 0, 0},  // trimmed rate of zero
      {"beyond 32 bits", 1ULL << 40, 1ULL << 40, 1ULL << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t cycles[KIV_CALIB_SAMPLES];
    fill(cycles, c.middle);
    cycles[0] = c.first;
    cycles[KIV_CALIB_SAMPLES - 1] = c.last;
    kiv_cpu_clock clk;
    // Markers that show whether a failed calibration wrote to the clock it was given.
    clk.cycles_per_msec = 123;
    clk.clock_mult = 456;
    EXPECT_EQ(calibrate_cycles(cycles, &clk), 1);
    EXPECT_EQ(clk.cycles_per_msec, 123u);
    EXPECT_EQ(clk.clock_mult, 456u);
  }
}

TEST_F(ClockTest, CalibrationDiagnosticsOnTimeChannel) {
  LogCapture log;
  // The expected lines follow from 3000000 samples: nsecs_for_max_cycles is (2^43 * 1398101) >> 22
  // = 2932030308352, and the mask is 2^43 - 1.
  kiv_debug = 1UL << FD_TIME;
  calibrated(3000000);
  std::string out = log.out();
  for (const char* line : {
           "cycles[0]=3000000\n",
           "cycles[49]=3000000\n",
           "min=3000000, max=3000000, mean=3000000.000000, S=0.000000, N=50\n",
           "trimmed mean=3000000, N=50\n",
           "clock_shift=22, clock_mult=1398101\n",
           "tmp=10800000000000, max_cycles_shift=0\n",
           "max_cycles_shift=43, 2^max_cycles_shift=8796093022208, "
           "nsecs_for_max_cycles=2932030308352, max_cycles_mask=000007ffffffffff\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Each line must carry the channel's prefix exactly once, so prefixes and line ends are equal in
  // number.
  EXPECT_EQ(count_of(out, "time "), count_of(out, "\n"));
}

// With no source chosen and a counter declared reliable, kiv_clock_init() tries to move to the CPU
// clock. Samples of zero must make it clear tsc_reliable, keep the system clock as source and
// leave cpu_clock as it was.
TEST_F(ClockTest, ZeroCounterLeavesDefaultSource) {
  tsc_reliable = true;
  kiv_clock_source_inited = CS_INVAL;
  kiv_clock_source_set = 0;
  kiv_cpu_clock before = cpu_clock;
  kiv_cycle_sampler = zero_sampler;
  kiv_clock_init();
  EXPECT_EQ(sampler_calls, 1);
  EXPECT_FALSE(tsc_reliable);
  EXPECT_EQ(kiv_clock_source, CS_CGETTIME);
  EXPECT_EQ(kiv_clock_source_inited, CS_CGETTIME);
  EXPECT_EQ(cpu_clock.cycles_per_msec, before.cycles_per_msec);

  // The same source again is not initialised a second time.
  kiv_clock_init();
  EXPECT_EQ(sampler_calls, 1);
}

// An explicit choice wins over the processor's verdict: the clock is calibrated and kept, with a
// warning. The whole output is compared, so any further message fails the test.
TEST_F(ClockTest, ChosenCpuClockOnUnreliableCounterWarnsAndStays) {
  LogCapture log;
  tsc_reliable = false;
  kiv_clock_source = CS_CPUCLOCK;
  kiv_clock_source_set = 1;
  kiv_clock_source_inited = CS_INVAL;
  kiv_cycle_sampler = constant_sampler;
  kiv_clock_init();
  EXPECT_EQ(kiv_clock_source, CS_CPUCLOCK);
  EXPECT_EQ(cpu_clock.cycles_per_msec, 3000000u);
  EXPECT_EQ(log.out(), "kiv: clocksource=cpu may not be reliable\n");
}

TEST_F(ClockTest, UserChoiceIsKeptOnReliableCounter) {
  tsc_reliable = true;
  kiv_clock_source = CS_GTOD;
  kiv_clock_source_set = 1;
  kiv_clock_source_inited = CS_INVAL;
  kiv_cycle_sampler = constant_sampler;
  kiv_clock_init();
  EXPECT_EQ(kiv_clock_source, CS_GTOD);
  EXPECT_EQ(sampler_calls, 0);  // the counter is not calibrated for a clock it will not be
  EXPECT_TRUE(tsc_reliable);
}

// The counter is calibrated only for a source that is or may become the CPU
// clock, at most once per process, and its clock test verdict is kept.
TEST_F(ClockTest, CalibrationAndClockTestOnlyForTheClockUsed) {
  struct step {
    kiv_cs source;
    int set;
    bool reliable;
    int calibrations;  // sampler calls after this step, counted from the start
    kiv_cs result;
  };
  const step cases[][3] = {
      // A chosen system clock on an unreliable counter: never calibrated.
      {{CS_CGETTIME, 1, false, 0, CS_CGETTIME}, {CS_GTOD, 1, false, 0, CS_GTOD}},
      // The default on an unreliable counter stays and calibrates nothing.
      {{CS_CGETTIME, 0, false, 0, CS_CGETTIME}},
      // The CPU clock named twice around another source: one calibration.
      {{CS_CPUCLOCK, 1, false, 1, CS_CPUCLOCK},
       {CS_CGETTIME, 1, false, 1, CS_CGETTIME},
       {CS_CPUCLOCK, 1, false, 1, CS_CPUCLOCK}},
  };
  for (const auto& run : cases) {
    LogCapture log;
    // Reset for each run and not for each step, so a verdict reached in one step is remembered in
    // the next, as it would be in one process.
    cpu_clock_calibration = -1;
    sampler_calls = 0;
    kiv_cycle_sampler = constant_sampler;
    for (const step& s : run) {
      // Runs with fewer than three steps are filled up with zeros, and 0 is not a clock source, so
      // it marks the end.
      if (!s.source) break;
      kiv_clock_source = s.source;
      kiv_clock_source_set = s.set;
      kiv_clock_source_inited = CS_INVAL;
      tsc_reliable = s.reliable;
      kiv_clock_init();
      EXPECT_EQ(sampler_calls, s.calibrations) << s.source;
      EXPECT_EQ(kiv_clock_source, s.result);
    }
  }

  // A reliable counter whose clock test failed once is not tested again.
  tsc_reliable = true;
  kiv_clock_source_set = 0;
  // Both verdicts are set by hand: calibrated, but failed in the clock test. The system clock must
  // stay. Changing the second verdict to 0 then shows that the stored value alone made the
  // difference.
  cpu_clock_calibration = 0;
  cpu_clock_clocktest = 1;
  kiv_clock_source = CS_CGETTIME;
  kiv_clock_source_inited = CS_INVAL;
  kiv_clock_init();
  EXPECT_EQ(kiv_clock_source, CS_CGETTIME);
  cpu_clock_clocktest = 0;
  kiv_clock_source_inited = CS_INVAL;
  kiv_clock_init();
  EXPECT_EQ(kiv_clock_source, CS_CPUCLOCK);
}

TEST_F(ClockTest, ReliableCounterBecomesSourceAndKeepsTime) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "no CPU clock on this architecture";
#endif
  kiv_arch_init();
  if (!tsc_reliable) GTEST_SKIP() << "processor does not declare an invariant counter";
  kiv_clock_source_inited = CS_INVAL;
  kiv_clock_source_set = 0;
  kiv_clock_init();
  if (kiv_clock_source != CS_CPUCLOCK) GTEST_SKIP() << "counter is not monotonic across CPUs";

  // Each counter reading is bracketed by monotonic readings, so that being
  // preempted between two reads widens the bounds instead of failing.
  timespec m0a, m0b, m1a, m1b, c0, c1;
  kiv_get_mono_time(&m0a);
  kiv_gettime(&c0);
  kiv_get_mono_time(&m0b);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kiv_get_mono_time(&m1a);
  kiv_gettime(&c1);
  kiv_get_mono_time(&m1b);
  double cpu = static_cast<double>(ntime_since(&c0, &c1));
  // The inner interval, from after the first counter reading to before the second, is the least
  // that can have passed; the outer one is the most. Two percent is allowed for the calibration's
  // error.
  EXPECT_GE(cpu, static_cast<double>(ntime_since(&m0b, &m1a)) * 0.98);
  EXPECT_LE(cpu, static_cast<double>(ntime_since(&m0a, &m1b)) * 1.02);
  EXPECT_EQ(cycles_wrap.load(), 0u);
}

TEST_F(ClockTest, DoubleWrapIsReportedOncePerThread) {
  LogCapture log;
  cpu_clock = calibrated(3000000);
  cpu_clock.cycles_start = ~0ULL;  // every read lies below the zero point
  kiv_clock_source = CS_CPUCLOCK;
  cycles_wrap.store(0);
  const std::string msg = "kiv: double CPU clock wrap\n";
  auto reads = [](int n) {
    // A new thread for each call, since the warning is given once per thread, and joined so that
    // its output is complete before the log is read. The second call makes three reads but adds
    // one message; the third, in another thread, adds another.
    std::thread([n] {
      timespec t;
      for (int i = 0; i < n; i++) kiv_gettime(&t);
    }).join();
  };
  reads(1);  // the first wrap is only noted
  EXPECT_EQ(cycles_wrap.load(), 1u);
  EXPECT_EQ(count_of(log.err(), msg), 0u);
  reads(3);
  EXPECT_EQ(count_of(log.err(), msg), 1u);
  reads(2);
  EXPECT_EQ(count_of(log.err(), msg), 2u);
}

// The reads convert the ticks since cycles_start exactly as cycles_to_nsec
// does, below the split point and past it (after 2^max_cycles_shift ticks).
TEST_F(ClockTest, CpuClockReadsConvertLikeCyclesToNsec) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "no CPU clock on this architecture";
#endif
  kiv_clock_source = CS_CPUCLOCK;
  for (uint64_t rate : {24000ULL, 3000000ULL}) {
    cpu_clock = calibrated(rate);
    const uint64_t split = 1ULL << cpu_clock.max_cycles_shift;
    // Distances on both sides of the split, and one that spans several blocks. At 3000000 the
    // split is 2^43 ticks, about 49 minutes on a 3 GHz counter.
    for (uint64_t back : {uint64_t{1000}, split - 1, split + 12345, 3 * split + 7}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " back " << back);
      const uint64_t before = kiv_cpu_clock_read();
      if (before < back) continue;  // the counter has not come this far since boot
      // Moves the zero point back so that the next read sees at least back ticks. The result must
      // then lie between the conversion of back and that of the ticks seen by the later read.
      cpu_clock.cycles_start = before - back;
      timespec t;
      kiv_gettime(&t);
      const uint64_t after = kiv_cpu_clock_read();
      ASSERT_GE(t.tv_nsec, 0);
      ASSERT_LT(t.tv_nsec, 1000000000L);
      const uint64_t ns =
          static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
      EXPECT_GE(ns, cycles_to_nsec(&cpu_clock, back));
      EXPECT_LE(ns, cycles_to_nsec(&cpu_clock, after - cpu_clock.cycles_start));
    }
  }
  EXPECT_EQ(cycles_wrap.load(), 0u);
}

TEST_F(ClockTest, TimeInitMeasuresSleepGranularity) {
  kiv_clock_source_inited = kiv_clock_source;  // skip calibration
  ns_granularity = 0;
  kiv_time_init();
  EXPECT_GT(ns_granularity, 0u);
  EXPECT_LT(ns_granularity, 1000000u);
}

TEST_F(ClockTest, SpinTakesAtLeastTheTimeAsked) {
  // Started before the spin and read again after it, so this independent measurement covers the
  // whole call and cannot come out shorter than a correct spin.
  uint64_t start = mono_usec();
  uint64_t spun = usec_spin(2000);
  EXPECT_GE(spun, 2000u);
  EXPECT_GE(mono_usec() - start, 2000u);
}

TEST_F(ClockTest, SleepBelowGranularitySpinsInstead) {
  auto td = std::make_unique<thread_data>();
  // The limit of 50000 is above the 20000 asked for, so the whole wait has to be a spin, which
  // shows as an unchanged number of voluntary switches.
  ns_granularity = 50000;
  long switches = voluntary_switches();
  uint64_t slept = usec_sleep(td.get(), 20000);
  EXPECT_EQ(voluntary_switches(), switches);
  EXPECT_GE(slept, 20000u);
}

TEST_F(ClockTest, SleepAboveGranularitySleeps) {
  auto td = std::make_unique<thread_data>();
  ns_granularity = 100;
  uint64_t start = mono_usec();
  uint64_t cpu0 = thread_cpu_usec();
  long switches = voluntary_switches();
  uint64_t slept = usec_sleep(td.get(), 30000);
  uint64_t cpu = thread_cpu_usec() - cpu0;
  EXPECT_GT(voluntary_switches(), switches);
  EXPECT_GE(slept, 30000u);
  EXPECT_GE(mono_usec() - start, 30000u);
  // A spin would use about 30000 µs of CPU time; half of that leaves room for a final spin after
  // the sleep.
  EXPECT_LT(cpu, 15000u);
}

TEST_F(ClockTest, SleepEndsEarlyWhenJobTerminates) {
  auto td = std::make_unique<thread_data>();
  ns_granularity = 100;
  std::atomic<uint64_t> asked{0};
  std::thread stopper([&td, &asked] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The time is stored before terminate is set, so the sleeper cannot see the request before it
    // has been timed.
    asked = mono_usec();
    td->terminate = true;
  });
  uint64_t start = mono_usec();
  // 20 s in pieces of one second: the piece running when the request to
  // terminate comes runs out, then the request is seen. The bounds count
  // from the request, however late a loaded machine ran the stopper, and
  // allow another second for waking the sleeper.
  uint64_t slept = usec_sleep(td.get(), 20000000 + 100);
  uint64_t elapsed = mono_usec() - start;
  // Joined before asked is read and before td goes away, as the thread uses both by reference.
  stopper.join();
  EXPECT_GE(slept, 1000000u);
  EXPECT_LT(slept, 20000000u);
  EXPECT_LT(elapsed, asked.load() - start + 2000000);
}

// The rows differ in one condition at a time. A highest extended leaf of 0x80000006 makes the
// invariant bit count for nothing, although ext7 has it set. GenuineIntel without the counter bit
// loses both flags, HygonGenuine is accepted without it, and an unlisted vendor gets neither flag.
TEST(ArchDecide, FlagsFollowVendorAndFeatureBits) {
  // The CPUID bits for the time-stamp counter (leaf 1, EDX), RDRAND (leaf 1, ECX) and the
  // invariant counter (leaf 0x80000007, EDX).
  const unsigned int tsc = 1U << 4, rdrand = 1U << 30, invariant = 1U << 8;
  struct {
    const char* vendor;
    unsigned int ecx, edx, max_ext, ext7;
    bool tsc_reliable, arch_random;
  } cases[] = {
      {"GenuineIntel", rdrand, tsc, 0x80000008, invariant, true, true},
      {"GenuineIntel", rdrand, tsc, 0x80000008, 0, false, true},
      {"GenuineIntel", rdrand, 0, 0x80000008, invariant, false, false},
      {"GenuineIntel", 0, tsc, 0x80000008, invariant, true, false},
      {"AuthenticAMD", rdrand, tsc, 0x80000008, invariant, true, false},
      {"AuthenticAMD", rdrand, tsc, 0x80000006, invariant, false, false},
      {"HygonGenuine", 0, 0, 0x80000007, invariant, true, false},
      {"CentaurHauls", rdrand, tsc, 0x80000008, invariant, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vendor << " ext7=" << c.ext7 << " edx=" << c.edx);
    kiv_cpu_ident id = {};
    snprintf(id.vendor, sizeof(id.vendor), "%s", c.vendor);
    id.leaf1_ecx = c.ecx;
    id.leaf1_edx = c.edx;
    id.max_ext_leaf = c.max_ext;
    id.ext7_edx = c.ext7;
    // Started at the opposite of the expected values, so a flag that kiv_arch_decide() does not
    // write fails the check.
    bool t = !c.tsc_reliable, r = !c.arch_random;
    kiv_arch_decide(&id, &t, &r);
    EXPECT_EQ(t, c.tsc_reliable);
    EXPECT_EQ(r, c.arch_random);
  }
}

// Runs the calling thread on at most n of the CPUs it may use, for one test.
class AffinityLimit {
 public:
  explicit AffinityLimit(int n) {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    // Takes the lowest-numbered allowed CPUs and may find fewer than n, so tests must use count()
    // and not the number they asked for.
    for (int cpu = 0; cpu < CPU_SETSIZE && count_ < n; cpu++) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &set);
      cpus_.push_back(cpu);
      count_++;
    }
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  // Restores the calling thread's mask, so the object must be destroyed on the thread that made
  // it.
  ~AffinityLimit() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }
  int count() const { return count_; }
  const std::vector<int>& cpus() const { return cpus_; }

 private:
  cpu_set_t saved_;
  int count_ = 0;
  std::vector<int> cpus_;
};

TEST_F(ClockTest, CounterIsMonotonicAcrossCpus) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "no CPU clock on this architecture";
#endif
  kiv_arch_init();
  int ret = kiv_monotonic_clocktest(0);
  // A counter that fails the test is excused if the processor did not declare it invariant; if it
  // did, the failure counts.
  if (ret && !tsc_reliable) GTEST_SKIP() << "counter not declared invariant and not monotonic";
  EXPECT_EQ(ret, 0);
}

// The measurements are shared out among threads: every slot is filled, and
// with the same rate as the others, whether the process may use one
// processor or several.
TEST_F(ClockTest, CalibrationSamplesFillEverySlot) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "no CPU clock on this architecture";
#endif
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  const cpu_set_t saved_copy = saved;
  for (const cpu_set_t* set : {&saved_copy, static_cast<const cpu_set_t*>(&one)}) {
    // On Linux new threads inherit this mask, so threads started for the sampling are held to the
    // same processors.
    ASSERT_EQ(sched_setaffinity(0, sizeof(*set), set), 0);
    const unsigned int allowed = kiv_allowed_cpus();
    // Zeroed first, so a slot that no thread filled is found by the check for 0 below.
    uint64_t cycles[KIV_CALIB_SAMPLES] = {};
    read_cycle_samples(cycles);
    // Restored before the checks, because a failing ASSERT leaves the function and would keep the
    // thread confined to one processor.
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    std::vector<uint64_t> sorted(cycles, cycles + KIV_CALIB_SAMPLES);
    std::sort(sorted.begin(), sorted.end());
    const double median = static_cast<double>(sorted[KIV_CALIB_SAMPLES / 2]);
    ASSERT_GT(median, 0) << allowed << " processors";
    // A busy machine stretches single measurements; most agree closely.
    int close = 0;
    for (uint64_t c : cycles) {
      EXPECT_NE(c, 0U) << allowed << " processors";
      close += std::fabs(static_cast<double>(c) - median) < median * 0.01;
    }
    EXPECT_GE(close, KIV_CALIB_SAMPLES / 2) << allowed << " processors";
  }
}

TEST_F(ClockTest, DebugClockTestReportsEveryCpu) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "no CPU clock on this architecture";
#endif
  kiv_arch_init();
  AffinityLimit limit(2);
  LogCapture log;
  kiv_debug = 0;
  int ret = kiv_monotonic_clocktest(1);
  std::string out = log.out();
  EXPECT_EQ(kiv_debug, 0u);  // the time channel was on only for the calibration
  // rfind() with position 0 matches at the start alone, so this line must come before all other
  // output.
  EXPECT_EQ(out.rfind(tsc_reliable ? "cs: reliable_tsc: yes\n" : "cs: reliable_tsc: no\n", 0), 0u);
  EXPECT_NE(out.find("cycles[49]="), std::string::npos);
  EXPECT_NE(out.find("cycles_start="), std::string::npos);
  char line[64];
  snprintf(line, sizeof(line), "cs: Testing %d CPUs\n", limit.count());
  EXPECT_NE(out.find(line), std::string::npos);
  EXPECT_EQ(count_of(out, " clocks seen, first "), static_cast<size_t>(limit.count()));
  for (int cpu : limit.cpus()) {
    snprintf(line, sizeof(line), "cs: cpu%3d: ", cpu);
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  if (ret && !tsc_reliable) GTEST_SKIP() << "counter not declared invariant and not monotonic";
  EXPECT_EQ(ret, 0);
  // The last ten characters are the verdict, line end included; nothing may be printed after it.
  EXPECT_EQ(out.substr(out.size() - 10), "cs: Pass!\n");
  EXPECT_EQ(log.err(), "");
}

class GtodThreadTest : public ClockTest {
 protected:
  static void SetUpTestSuite() {
    // The pools are set up once per process: gtest calls this function again when the tests are
    // repeated, and sinit() must not run twice.
    static bool pools = false;
    if (!pools) sinit();
    pools = true;
  }
  void SetUp() override {
    ClockTest::SetUp();
    CPU_ZERO(&kiv_gtod_cpumask);
  }
  void TearDown() override {
    // The thread is stopped before the base class restores the clock variables, so it does not run
    // on into the next test.
    kiv_stop_gtod_thread();
    CPU_ZERO(&kiv_gtod_cpumask);
    ClockTest::TearDown();
  }
};

TEST_F(GtodThreadTest, StopWithoutThreadIsSafe) {
  kiv_stop_gtod_thread();
  kiv_stop_gtod_thread();
  EXPECT_EQ(kiv_ts_shared, nullptr);
  kiv_gtod_init();
  ASSERT_NE(kiv_ts_shared, nullptr);
  // Here a slot exists but no thread was started; stopping must still clear the pointer.
  kiv_stop_gtod_thread();
  EXPECT_EQ(kiv_ts_shared, nullptr);
}

TEST_F(GtodThreadTest, PublishesAdvancingTimeUntilStopped) {
  cpu_set_t allowed;
  pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed);
  // Takes the first CPU this thread may use, since pinning to any other could fail.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) cpu++;
  kiv_gtod_set_cpu(cpu);
  kiv_gtod_init();
  ASSERT_NE(kiv_ts_shared, nullptr);
  kiv_ts* slot = kiv_ts_shared;
  kiv_gtod_init();  // once only
  EXPECT_EQ(kiv_ts_shared, slot);

  // Nothing published yet: the clock is read directly.
  timespec t, direct;
  kiv_gettime(&t);
  kiv_gettime_direct(&direct);
  EXPECT_LT(ntime_since(&t, &direct), 100000000u);
  EXPECT_GT(t.tv_sec + t.tv_nsec, 0);

  ASSERT_EQ(kiv_start_gtod_thread(), 0);
  // Checked at once after the start, without waiting: kiv_start_gtod_thread() must not return
  // before a first time has been published.
  EXPECT_GT(kiv_ts_shared->seqlock.sequence.load(), 0u);
  timespec prev;
  kiv_gettime(&prev);
  for (int i = 0; i < 3; i++) {
    // On a loaded machine the pinned thread may wait a time slice to run.
    uint64_t deadline = mono_usec() + 2000000;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kiv_gettime(&t);
    } while (!ntime_since(&prev, &t) && mono_usec() < deadline);
    kiv_gettime_direct(&direct);
    EXPECT_GT(ntime_since(&prev, &t), 0u);
    EXPECT_LT(ntime_since(&t, &direct), 500000000u);
    prev = t;
  }

  kiv_stop_gtod_thread();
  EXPECT_EQ(kiv_ts_shared, nullptr);
  kiv_gettime(&t);
  kiv_gettime_direct(&direct);
  // After the stop the clock is read directly again, and the switch must not take time back behind
  // the last published value.
  EXPECT_GT(ntime_since(&prev, &t), 0u);
  EXPECT_LT(ntime_since(&t, &direct), 100000000u);
}

TEST_F(GtodThreadTest, PinFailureFailsTheStart) {
  LogCapture log;
  kiv_gtod_set_cpu(CPU_SETSIZE - 1);  // no such processor
  kiv_gtod_init();
  EXPECT_NE(kiv_start_gtod_thread(), 0);
  EXPECT_NE(log.err().find("gtod: setaffinity failed\n"), std::string::npos);
  // The failed start must leave kiv_gettime() working from the clock itself, even though the slot
  // was already allocated by kiv_gtod_init().
  timespec t, direct;
  kiv_gettime(&t);
  kiv_gettime_direct(&direct);
  EXPECT_LT(ntime_since(&t, &direct), 100000000u);
  EXPECT_GT(t.tv_sec + t.tv_nsec, 0);
}

}  // namespace
