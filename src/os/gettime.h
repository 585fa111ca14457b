// Time keeping: the clock sources, counter calibration, time differences that
// are never negative, the program start time (genesis) and the job start time
// (epoch), short sleeps, and the optional time thread.
//
// The calibration values are written once in kiv_time_init(), before any worker
// exists, and only read afterwards; every function here may be called from any
// thread after that.
#pragma once

#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "lib/compiler.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

struct thread_data;

enum kiv_cs {
  CS_GTOD = 1,
  CS_CGETTIME = 2,
  CS_CPUCLOCK = 3,
  CS_INVAL = 4,
};

extern kiv_cs kiv_clock_source;
extern kiv_cs kiv_clock_source_inited;
extern int kiv_clock_source_set;
extern bool tsc_reliable;
extern bool arch_random;
extern timespec genesis;
extern unsigned long ns_granularity;
extern int kiv_gtod_offload;
extern cpu_set_t kiv_gtod_cpumask;

// Published time of the time thread, guarded by a sequence lock: the one
// writer makes the sequence odd, stores ts, and makes it even again; readers
// retry while it is odd or has changed, and never block the writer. ts is
// accessed only atomically (std::atomic_ref). Sequence 0 means nothing has
// been published yet; kiv_gettime() then reads the clock itself.
struct kiv_seqlock {
  std::atomic<unsigned int> sequence;
};
struct kiv_ts {
  kiv_seqlock seqlock;
  timespec ts;
};
extern kiv_ts* kiv_ts_shared;  // null when no time thread is configured

// Processor identification: sets tsc_reliable and arch_random.
void kiv_arch_init(void);

// What CPUID reports, as far as the two flags above depend on it.
struct kiv_cpu_ident {
  char vendor[13];         // leaf 0: EBX, EDX, ECX
  unsigned int leaf1_ecx;  // leaf 1
  unsigned int leaf1_edx;
  unsigned int max_ext_leaf;  // leaf 0x80000000: EAX
  unsigned int ext7_edx;      // leaf 0x80000007 (0 when not reported)
};
void kiv_arch_decide(const kiv_cpu_ident* id, bool* tsc, bool* random);

// The processor's time-stamp counter; 0 on processors where none is read.
static inline uint64_t kiv_cpu_clock_read(void) {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// The processor's hint that this is a busy-wait loop.
static inline void kiv_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// The CPU clock: ticks since cycles_start become nanoseconds as
// (ticks >> max_cycles_shift) * nsecs_for_max_cycles
//   + (((ticks & max_cycles_mask) * clock_mult) >> clock_shift),
// which cannot overflow 64 bits for centuries of run time.
struct kiv_cpu_clock {
  uint64_t cycles_per_msec = 0;
  uint64_t cycles_start = 0;  // counter value at the end of calibration
  uint64_t clock_mult = 0;
  unsigned int clock_shift = 0;
  unsigned int max_cycles_shift = 0;
  uint64_t max_cycles_mask = 0;
  uint64_t nsecs_for_max_cycles = 0;
};
extern kiv_cpu_clock cpu_clock;
// Set once a counter read is found below cycles_start.
extern std::atomic<unsigned int> cycles_wrap;

#define KIV_CALIB_SAMPLES 50

// Fills c (all but cycles_start) from 50 ticks-per-millisecond samples; 0 when
// the counter is usable, 1 when it is not. Debug lines go to FD_TIME.
int calibrate_cycles(const uint64_t cycles[KIV_CALIB_SAMPLES], kiv_cpu_clock* c);
uint64_t cycles_to_nsec(const kiv_cpu_clock* c, uint64_t ticks);
// Takes 50 ticks-per-millisecond measurements, each thread that takes some
// after a warm-up measurement.
void read_cycle_samples(uint64_t cycles[KIV_CALIB_SAMPLES]);
// The sample source of calibrate_cpu_clock(); read_cycle_samples unless
// replaced (a platform without a usable counter, tests).
extern void (*kiv_cycle_sampler)(uint64_t cycles[KIV_CALIB_SAMPLES]);
// Calibrates cpu_clock from kiv_cycle_sampler and sets cycles_start; 0 when
// the counter is usable, 1 when not (cpu_clock then stays as it was).
int calibrate_cpu_clock(void);

// Notes a counter read below cycles_start; warns about a second wrap.
[[gnu::cold]] void kiv_cpu_clock_wrap_check(uint64_t t);

// The CPU clock's nanoseconds since cycles_start: the usual case (no wrap,
// under an hour of ticks) is one compare, a multiplication and a shift.
inline uint64_t kiv_cpu_clock_ns(void) {
  const uint64_t t = kiv_cpu_clock_read();
  const uint64_t start = cpu_clock.cycles_start;
  if (kiv_unlikely(t < start || cycles_wrap.load(std::memory_order_relaxed)))
    kiv_cpu_clock_wrap_check(t);
  const uint64_t ticks = t - start;
  return kiv_likely(!(ticks >> cpu_clock.max_cycles_shift))
             ? (ticks * cpu_clock.clock_mult) >> cpu_clock.clock_shift
             : cycles_to_nsec(&cpu_clock, ticks);
}

// A time stamp as nanoseconds. Stamps of one clock taken this way subtract
// to exactly what ntime_since() gives for their timespec forms.
inline uint64_t kiv_timespec_ns(const timespec* t) {
  return static_cast<uint64_t>(t->tv_sec) * 1000000000ULL + static_cast<uint64_t>(t->tv_nsec);
}
inline timespec kiv_ns_timespec(uint64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
}
uint64_t kiv_gettime_ns_slow(void);
// kiv_gettime() as nanoseconds (kiv_timespec_ns of what it would store),
// without the split into seconds on the CPU clock.
inline uint64_t kiv_gettime_ns(void) {
  if (kiv_likely(kiv_clock_source == CS_CPUCLOCK && kiv_ts_shared == nullptr))
    return kiv_cpu_clock_ns();
  return kiv_gettime_ns_slow();
}

// Reads kiv_clock_source directly, bypassing the time thread.
void kiv_gettime_direct(timespec* tp);

void kiv_gettime(timespec* tp, void* caller = nullptr);
void kiv_local_clock_init(void);
void kiv_get_mono_time(timespec* ts);

// Inline: the completion path takes two or three of these per unit.
inline uint64_t ntime_since(const timespec* s, const timespec* e) {
  int64_t sec = e->tv_sec - s->tv_sec;
  int64_t nsec = e->tv_nsec - s->tv_nsec;
  if (sec > 0 && nsec < 0) {
    sec--;
    nsec += 1000000000LL;
  }
  if (sec < 0 || (sec == 0 && nsec < 0)) return 0;
  return static_cast<uint64_t>(nsec + sec * 1000000000LL);
}

uint64_t ntime_since_now(const timespec* s);
inline uint64_t utime_since(const timespec* s, const timespec* e) {
  int64_t sec = e->tv_sec - s->tv_sec;
  int64_t usec = (e->tv_nsec - s->tv_nsec) / 1000;
  if (sec > 0 && usec < 0) {
    sec--;
    usec += 1000000;
  }
  if (sec < 0 || (sec == 0 && usec < 0)) return 0;
  return static_cast<uint64_t>(usec + sec * 1000000);
}

uint64_t utime_since_now(const timespec* s);
// The first time, as kiv_timespec_ns() of a time stamp, at which
// utime_since(s, t) reaches usec (all ones when no 64-bit time does).
// utime_since grows with t, so a loop that compares stamps in nanoseconds
// with it gets utime_since's verdict without converting them.
uint64_t utime_reached_ns(const timespec* s, uint64_t usec);
int64_t rel_time_since(const timespec* s, const timespec* e);
uint64_t mtime_since(const timespec* s, const timespec* e);
uint64_t mtime_since_now(const timespec* s);
uint64_t time_since_now(const timespec* s);
uint64_t mtime_since_tv(const timeval* s, const timeval* e);
uint64_t utime_since_genesis(void);
uint64_t mtime_since_genesis(void);
uint64_t time_since_genesis(void);
void timespec_add_msec(timespec* ts, unsigned int msec);

void set_genesis_time(void);
void fill_start_time(timespec* t);
// Milliseconds of the given clock since its epoch; 0 when it cannot be read.
uint64_t clock_msec(clockid_t clock_id);

uint64_t usec_spin(unsigned int usec);
// Sleeps about usec microseconds in pieces, returning early once *stop is
// set (when given); returns the microseconds slept.
uint64_t usec_sleep_until(const shared_word<bool>* stop, unsigned long usec);

// What kiv_clock_init() found out about the CPU clock, once per process:
// the result of calibrate_cpu_clock() and of the clock test (0 usable, 1 not),
// or -1 while not yet known.
extern int cpu_clock_calibration;
extern int cpu_clock_clocktest;

void kiv_time_init(void);
void kiv_clock_init(void);
// Calibrates the CPU clock (with the diagnostics on the time channel when
// debug is set), then runs the clock test; 0 when the counter is monotonic
// across all processors, 1 otherwise.
int kiv_monotonic_clocktest(int debug);
// The clock test alone, on the calibration already made.
int kiv_clocktest_run(int debug);
// The processors this process may run on (at least 1).
unsigned int kiv_allowed_cpus(void);
void kiv_gtod_init(void);
void kiv_gtod_set_cpu(unsigned int cpu);
int kiv_start_gtod_thread(void);
// Stops the time thread (if one runs) and waits until it no longer touches
// kiv_ts_shared; called before the shared pools are released.
void kiv_stop_gtod_thread(void);
