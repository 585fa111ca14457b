#include "os/gettime.h"

#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/debug.h"
#include "base/log.h"

kiv_cs kiv_clock_source = CS_CGETTIME;
kiv_cs kiv_clock_source_inited = CS_INVAL;
int kiv_clock_source_set = 0;
timespec genesis;
unsigned long ns_granularity = 0;

kiv_cpu_clock cpu_clock;
std::atomic<unsigned int> cycles_wrap{0};
int cpu_clock_calibration = -1;
int cpu_clock_clocktest = -1;
void (*kiv_cycle_sampler)(uint64_t cycles[KIV_CALIB_SAMPLES]) = read_cycle_samples;

namespace {

constexpr int64_t kNsecPerSec = 1000000000LL;

// Whether this thread already reported a second counter wrap.
struct tv_valid {
  int warned;
};
thread_local tv_valid tv_valid_tls = {0};

// Monotonic nanoseconds from s to e; negative when e lies before s.
int64_t mono_nsec_diff(const timespec& s, const timespec& e) {
  int64_t sec = e.tv_sec - s.tv_sec;
  int64_t nsec = e.tv_nsec - s.tv_nsec;
  if (nsec < 0) {
    sec--;
    nsec += kNsecPerSec;
  }
  return sec * kNsecPerSec + nsec;
}

// One measurement of the counter rate over at least 1.28 ms of the monotonic
// clock. The result is kept to 32 bits, the width the rate was defined with.
uint32_t get_cycles_per_msec(void) {
  timespec s, e;
  kiv_get_mono_time(&s);
  uint64_t c_s = kiv_cpu_clock_read();
  uint64_t c_e;
  int64_t elapsed;
  do {
    kiv_get_mono_time(&e);
    c_e = kiv_cpu_clock_read();
    elapsed = mono_nsec_diff(s, e);
  } while (elapsed < 1280000);
  return static_cast<uint32_t>((c_e - c_s) * 1000000ULL / static_cast<uint64_t>(elapsed));
}

void gtod_read(timespec* tp) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tp->tv_sec = tv.tv_sec;
  tp->tv_nsec = tv.tv_usec * 1000;
}

}  // namespace

// Notes a counter that went back past cycles_start (once), and warns once per
// thread about every read after that.
void kiv_cpu_clock_wrap_check(uint64_t t) {
  if (t < cpu_clock.cycles_start && !cycles_wrap.load(std::memory_order_relaxed)) {
    cycles_wrap.store(1, std::memory_order_relaxed);
  } else if (cycles_wrap.load(std::memory_order_relaxed) && !tv_valid_tls.warned) {
    log_err("kiv: double CPU clock wrap\n");
    tv_valid_tls.warned = 1;
  }
}

namespace {

inline void ns_to_timespec(uint64_t nsecs, timespec* tp) {
  tp->tv_sec = static_cast<time_t>(nsecs / kNsecPerSec);
  tp->tv_nsec = static_cast<long>(nsecs % kNsecPerSec);
}

inline void cpu_clock_read(timespec* tp) { ns_to_timespec(kiv_cpu_clock_ns(), tp); }

// Copies the time thread's last published time; false when nothing has been
// published yet (the slot exists from job set-up on, the thread only from the
// start of the run).
bool read_published(kiv_ts* shared, timespec* tp) {
  timespec* ts = &shared->ts;
  for (;;) {
    unsigned int seq = shared->seqlock.sequence.load(std::memory_order_acquire);
    if (!seq) return false;
    if (seq & 1) {
      kiv_cpu_relax();
      continue;
    }
    // Acquire loads keep the second sequence read after them: a copy that
    // overlaps a write then sees the sequence changed.
    time_t sec = std::atomic_ref<time_t>(ts->tv_sec).load(std::memory_order_acquire);
    long nsec = std::atomic_ref<long>(ts->tv_nsec).load(std::memory_order_acquire);
    if (shared->seqlock.sequence.load(std::memory_order_relaxed) == seq) {
      tp->tv_sec = sec;
      tp->tv_nsec = nsec;
      return true;
    }
  }
}

}  // namespace

void kiv_get_mono_time(timespec* ts) {
  if (clock_gettime(CLOCK_MONOTONIC, ts) != 0) {
    log_err("kiv: kiv_get_mono_time() fails\n");
    exit(1);
  }
}

void kiv_gettime_direct(timespec* tp) {
  switch (kiv_clock_source) {
    case CS_GTOD:
      gtod_read(tp);
      break;
    case CS_CGETTIME:
      kiv_get_mono_time(tp);
      break;
    case CS_CPUCLOCK:
      cpu_clock_read(tp);
      break;
    default:
      log_err("kiv: invalid clock source %d\n", static_cast<int>(kiv_clock_source));
      break;
  }
}

void kiv_gettime(timespec* tp, void* /*caller*/) {
  if (kiv_unlikely(kiv_ts_shared != nullptr) && read_published(kiv_ts_shared, tp)) return;
  if (kiv_likely(kiv_clock_source == CS_CPUCLOCK)) {
    cpu_clock_read(tp);
    return;
  }
  kiv_gettime_direct(tp);
}

uint64_t kiv_gettime_ns_slow(void) {
  timespec t{};
  kiv_gettime(&t);
  return kiv_timespec_ns(&t);
}

void kiv_local_clock_init(void) {}

uint64_t cycles_to_nsec(const kiv_cpu_clock* c, uint64_t ticks) {
  uint64_t multiples = ticks >> c->max_cycles_shift;
  uint64_t rest = ticks & c->max_cycles_mask;
  return multiples * c->nsecs_for_max_cycles + ((rest * c->clock_mult) >> c->clock_shift);
}

namespace {

// Every step-th sample from first on, after a warm-up measurement of its own.
struct sample_share {
  uint64_t* cycles;
  int first, step;
  pthread_t thread;
};

void take_samples(const sample_share* s) {
  get_cycles_per_msec();
  for (int i = s->first; i < KIV_CALIB_SAMPLES; i += s->step) s->cycles[i] = get_cycles_per_msec();
}

void* sample_thread(void* arg) {
  take_samples(static_cast<const sample_share*>(arg));
  return nullptr;
}

constexpr int kMaxSampleThreads = 10;

}  // namespace

// Each measurement is a rate over an interval of its own, so they need not
// follow each other: on up to ten of the processors this process may use they
// are taken at once, 10 to 20 ms of start-up where one processor takes 65 ms.
// A thread that cannot be started leaves its share to the calling thread.
void read_cycle_samples(uint64_t cycles[KIV_CALIB_SAMPLES]) {
  const int threads =
      static_cast<int>(std::min<unsigned int>(kiv_allowed_cpus(), kMaxSampleThreads));
  sample_share shares[kMaxSampleThreads];
  bool started[kMaxSampleThreads] = {};
  for (int k = 0; k < threads; k++) shares[k] = {cycles, k, threads, {}};
  for (int k = 1; k < threads; k++)
    started[k] = pthread_create(&shares[k].thread, nullptr, sample_thread, &shares[k]) == 0;
  take_samples(&shares[0]);
  for (int k = 1; k < threads; k++) {
    if (started[k])
      pthread_join(shares[k].thread, nullptr);
    else
      take_samples(&shares[k]);
  }
}

int calibrate_cycles(const uint64_t cycles[KIV_CALIB_SAMPLES], kiv_cpu_clock* c) {
  const int n = KIV_CALIB_SAMPLES;
  double mean = 0.0, S = 0.0;
  for (int i = 0; i < n; i++) {
    double x = static_cast<double>(cycles[i]);
    double delta = x - mean;
    if (delta != 0.0) {
      mean += delta / (i + 1.0);
      S += delta * (x - mean);
    }
    dprint(FD_TIME, "cycles[%d]=%llu\n", i, static_cast<unsigned long long>(cycles[i]));
  }

  // A counter that reads zero is the usual way a platform counter is broken.
  if (!cycles[0] && !cycles[n - 1]) return 1;

  S = sqrt(S / (n - 1.0));

  uint64_t minc = ~0ULL, maxc = 0, sum = 0;
  int samples = 0;
  for (int i = 0; i < n; i++) {
    uint64_t x = cycles[i];
    double d = static_cast<double>(x);
    if (x < minc) minc = x;
    if (x > maxc) maxc = x;
    if ((std::fmax(d, mean) - std::fmin(d, mean)) > S) continue;
    sum += x;
    samples++;
  }

  S /= n;
  dprint(FD_TIME, "min=%llu, max=%llu, mean=%f, S=%f, N=%d\n",
         static_cast<unsigned long long>(minc), static_cast<unsigned long long>(maxc), mean, S, n);

  uint64_t cycles_per_msec = samples ? sum / samples : 0;
  dprint(FD_TIME, "trimmed mean=%llu, N=%d\n", static_cast<unsigned long long>(cycles_per_msec),
         samples);
  // Mostly-zero samples can leave a zero rate, and a rate beyond 32 bits an
  // hour of ticks that does not fit 64 bits; no conversion can use either.
  if (!cycles_per_msec || cycles_per_msec > UINT32_MAX) return 1;

  // The largest shift whose multiplier still converts one hour of ticks
  // without overflowing 64 bits.
  uint64_t max_ticks = 3600ULL * 1000ULL * cycles_per_msec;
  uint64_t max_mult = ~0ULL / max_ticks;
  dprint(FD_TIME, "max_ticks=%llu, __builtin_clzll=%d, max_mult=%llu\n",
         static_cast<unsigned long long>(max_ticks), __builtin_clzll(max_ticks),
         static_cast<unsigned long long>(max_mult));

  uint64_t tmp = max_mult * cycles_per_msec / 1000000ULL;
  unsigned int sft = 0;
  while (tmp > 1) {
    tmp >>= 1;
    sft++;
    dprint(FD_TIME, "tmp=%llu, sft=%u\n", static_cast<unsigned long long>(tmp), sft);
  }

  kiv_cpu_clock r;
  r.cycles_per_msec = cycles_per_msec;
  r.clock_shift = sft;
  r.clock_mult = (1ULL << sft) * 1000000ULL / cycles_per_msec;
  dprint(FD_TIME, "clock_shift=%u, clock_mult=%llu\n", r.clock_shift,
         static_cast<unsigned long long>(r.clock_mult));
  // Only absurd rates (terahertz) leave no multiplier at all.
  if (!r.clock_mult) return 1;

  // 2^max_cycles_shift: the greatest power of two not above one hour of ticks.
  r.max_cycles_shift = 0;
  r.max_cycles_mask = 0;
  tmp = max_ticks;
  dprint(FD_TIME, "tmp=%llu, max_cycles_shift=%u\n", static_cast<unsigned long long>(tmp),
         r.max_cycles_shift);
  while (tmp > 1) {
    tmp >>= 1;
    r.max_cycles_shift++;
    dprint(FD_TIME, "tmp=%llu, max_cycles_shift=%u\n", static_cast<unsigned long long>(tmp),
           r.max_cycles_shift);
  }

  r.nsecs_for_max_cycles = ((1ULL << r.max_cycles_shift) * r.clock_mult) >> r.clock_shift;
  r.max_cycles_mask = (1ULL << r.max_cycles_shift) - 1;
  dprint(FD_TIME,
         "max_cycles_shift=%u, 2^max_cycles_shift=%llu, nsecs_for_max_cycles=%llu, "
         "max_cycles_mask=%016llx\n",
         r.max_cycles_shift, 1ULL << r.max_cycles_shift,
         static_cast<unsigned long long>(r.nsecs_for_max_cycles),
         static_cast<unsigned long long>(r.max_cycles_mask));

  r.cycles_start = c->cycles_start;
  *c = r;
  return 0;
}

int calibrate_cpu_clock(void) {
  uint64_t cycles[KIV_CALIB_SAMPLES];
  kiv_cycle_sampler(cycles);
  kiv_cpu_clock c = cpu_clock;
  if (calibrate_cycles(cycles, &c)) return 1;
  c.cycles_start = kiv_cpu_clock_read();
  dprint(FD_TIME, "cycles_start=%llu\n", static_cast<unsigned long long>(c.cycles_start));
  cpu_clock = c;
  return 0;
}

void kiv_clock_init(void) {
  if (kiv_clock_source == kiv_clock_source_inited) return;
  kiv_clock_source_inited = kiv_clock_source;

  // The counter is calibrated (about 65 ms) only when it is the source or may
  // become it, and once per process: a later job that names another source
  // must not move cycles_start under stamps already taken.
  const bool may_choose_cpu = tsc_reliable && !kiv_clock_source_set;
  if (kiv_clock_source == CS_CPUCLOCK || may_choose_cpu) {
    if (cpu_clock_calibration < 0) cpu_clock_calibration = calibrate_cpu_clock();
    if (cpu_clock_calibration) tsc_reliable = false;
  }

  if (tsc_reliable) {
    if (!kiv_clock_source_set) {
      if (cpu_clock_clocktest < 0) cpu_clock_clocktest = kiv_clocktest_run(0);
      if (!cpu_clock_clocktest) kiv_clock_source = CS_CPUCLOCK;
    }
  } else if (kiv_clock_source == CS_CPUCLOCK) {
    log_info("kiv: clocksource=cpu may not be reliable\n");
  }

  dprint(FD_TIME, "gettime: clocksource=%d\n", static_cast<int>(kiv_clock_source));
}

void kiv_time_init(void) {
  kiv_clock_init();

  // The shortest sleep the platform really performs, in microseconds.
  ns_granularity = 0;
  for (int i = 0; i < 10; i++) {
    timespec ts{}, req = {0, 1000};
    kiv_gettime(&ts);
    nanosleep(&req, nullptr);
    unsigned long elapsed = static_cast<unsigned long>(utime_since_now(&ts));
    if (elapsed > ns_granularity) ns_granularity = elapsed;
  }
}

uint64_t ntime_since_now(const timespec* s) {
  timespec now{};
  kiv_gettime(&now);
  return ntime_since(s, &now);
}

uint64_t utime_since_now(const timespec* s) {
  timespec now{};
  kiv_gettime(&now);
  return utime_since(s, &now);
}

uint64_t utime_reached_ns(const timespec* s, uint64_t usec) {
  const uint64_t start = s->tv_sec < 0 ? 0 : kiv_timespec_ns(s);
  // utime_since is within a microsecond of the nanoseconds' difference, so
  // the time sought lies below this.
  const uint64_t slack = 2000000000ULL;
  if (usec > (~0ULL - start - slack) / 1000) return ~0ULL;
  uint64_t lo = 0, hi = start + usec * 1000 + slack;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const timespec t = kiv_ns_timespec(mid);
    if (utime_since(s, &t) >= usec)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

int64_t rel_time_since(const timespec* s, const timespec* e) {
  int64_t sec = e->tv_sec - s->tv_sec;
  int64_t nsec = e->tv_nsec - s->tv_nsec;
  if (nsec < 0) {
    sec--;
    nsec += kNsecPerSec;
  }
  return sec * 1000 + nsec / 1000000;
}

uint64_t mtime_since(const timespec* s, const timespec* e) {
  int64_t ret = rel_time_since(s, e);
  return ret < 0 ? 0 : static_cast<uint64_t>(ret);
}

uint64_t mtime_since_now(const timespec* s) {
  timespec now{};
  kiv_gettime(&now);
  return mtime_since(s, &now);
}

uint64_t time_since_now(const timespec* s) { return mtime_since_now(s) / 1000; }

uint64_t mtime_since_tv(const timeval* s, const timeval* e) {
  int64_t sec = e->tv_sec - s->tv_sec;
  int64_t usec = e->tv_usec - s->tv_usec;
  if (sec > 0 && usec < 0) {
    sec--;
    usec += 1000000;
  }
  if (sec < 0 || (sec == 0 && usec < 0)) return 0;
  return static_cast<uint64_t>(sec * 1000 + usec / 1000);
}

uint64_t utime_since_genesis(void) { return utime_since_now(&genesis); }
uint64_t mtime_since_genesis(void) { return mtime_since_now(&genesis); }
uint64_t time_since_genesis(void) { return time_since_now(&genesis); }

void timespec_add_msec(timespec* ts, unsigned int msec) {
  int64_t adj_nsec = static_cast<int64_t>(msec) * 1000000;
  ts->tv_nsec += adj_nsec;
  if (msec >= 1000) {
    int64_t adj_sec = adj_nsec / kNsecPerSec;
    ts->tv_nsec -= adj_sec * kNsecPerSec;
    ts->tv_sec += adj_sec;
  }
  if (ts->tv_nsec >= kNsecPerSec) {
    ts->tv_nsec -= kNsecPerSec;
    ts->tv_sec++;
  }
}

void set_genesis_time(void) { kiv_gettime(&genesis); }

void fill_start_time(timespec* t) { *t = genesis; }

uint64_t clock_msec(clockid_t clock_id) {
  timespec ts;
  if (clock_gettime(clock_id, &ts)) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t usec_spin(unsigned int usec) {
  timespec start{};
  uint64_t t;
  kiv_gettime(&start);
  while ((t = utime_since_now(&start)) < usec) kiv_cpu_relax();
  return t;
}

uint64_t usec_sleep_until(const shared_word<bool>* stop, unsigned long usec) {
  uint64_t t = 0;
  while (usec >= ns_granularity) {
    // Pieces of at most about two seconds, so that a termination request is
    // noticed soon.
    unsigned long ts = usec - ns_granularity;
    timespec req;
    if (ts > 999999UL) {
      req.tv_sec = 1;
      req.tv_nsec = static_cast<long>(ts % 1000000UL) * 1000;
    } else {
      req.tv_sec = 0;
      req.tv_nsec = static_cast<long>(ts) * 1000;
    }
    timespec tv{};
    kiv_gettime(&tv);
    if (nanosleep(&req, nullptr) < 0) return t;
    uint64_t slept = utime_since_now(&tv);
    t += slept;
    if (slept >= usec) return t;
    usec -= static_cast<unsigned long>(slept);
    if (stop && stop->load()) return t;
  }
  t += usec_spin(static_cast<unsigned int>(usec));
  return t;
}
