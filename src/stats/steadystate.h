// Steady-state detection: a job (or a reporting group) ends itself once its
// IOPS or bandwidth has settled.
//
// Once a second the helper thread measures each job's (or group's) rates,
// keeps the last `dur` measurements in a ring and tests either the slope of a
// least-squares line through them or their largest deviation from their mean
// against the job's limit. When the test is met, the jobs concerned are marked
// attained and told to terminate.
//
// Threads: td_steadystate_init runs at job creation and steadystate_setup on
// the runner before the helper thread starts; from then on only the helper
// thread (steadystate_check) writes a job's steadystate_data, and the reports
// read it after the helper has been joined.
#pragma once

#include <time.h>

#include <cstdint>

struct thread_data;
struct thread_stat;

// A ring of steady-state samples owned by one job record. A copy starts
// empty: job records are copied only while jobs are created, before any ring
// exists, and two records must never free the same ring.
class ss_ring {
 public:
  ss_ring() = default;
  ss_ring(const ss_ring&) {}
  ss_ring& operator=(const ss_ring& other) {
    if (this != &other) reset();
    return *this;
  }
  ~ss_ring() { reset(); }

  // n zeroed entries in place of the old ones; -ENOMEM when out of memory.
  int alloc(uint64_t n);
  void reset();
  uint64_t* get() const { return v_; }
  uint64_t& operator[](uint64_t i) const { return v_[i]; }

 private:
  uint64_t* v_ = nullptr;
};

struct steadystate_data {
  double limit = 0;        // in percent with KIV_SS_PCT, else IOPS or bytes/s
  uint64_t dur = 0;        // window in seconds = number of measurements
  uint64_t ramp_time = 0;  // microseconds from the job's epoch before measuring
  uint32_t state = 0;      // KIV_SS_* bits
  uint32_t head = 0;       // oldest entry
  uint32_t tail = 0;       // entry written next

  // Only on the job that evaluates: each job without group_reporting, and
  // the last job of each reporting group.
  ss_ring iops_data;
  ss_ring bw_data;

  double slope = 0;
  double deviation = 0;
  double criterion = 0;

  // Running sums of the regression over x = 0 .. dur - 1 (oldest first).
  uint64_t sum_y = 0;
  uint64_t sum_x = 0;
  uint64_t sum_x_sq = 0;
  uint64_t sum_xy = 0;
  uint64_t oldest_y = 0;

  // The previous measurement: when, and the job's block and byte counters.
  timespec prev_time{};
  uint64_t prev_iops = 0;
  uint64_t prev_bytes = 0;

  // The job's epoch as the helper first saw it running; the ramp time counts
  // from here. Copied once so that the helper never reads an epoch that the
  // worker may be rewriting.
  timespec start{};
  bool started = false;
};

// True once any job asks for steady-state detection; turns on the helper
// thread's 1000 ms steady-state timer.
extern bool steadystate_enabled;

// Job creation: fills td->ss from the options. 0, or 1 when the job is
// rejected (its options are unusable or differ from those of its reporting
// group); the rejection is recorded as the job's error.
int td_steadystate_init(thread_data* td);
// Gives the rings to the jobs that evaluate (runner, before the helper
// thread starts).
void steadystate_setup(void);
// The helper thread's 1000 ms timer function; always 0.
int steadystate_check(void);
// Integer means of a statistics record's rings (0 without a ring).
uint64_t steadystate_bw_mean(const thread_stat* ts);
uint64_t steadystate_iops_mean(const thread_stat* ts);
void steadystate_free(thread_data* td);

// --- the criterion on its own (exposed for tests) ---

// Clears ss and sets it up for dur measurements with the given KIV_SS_*
// criterion bits; a zero ramp time counts as over.
void steadystate_data_init(steadystate_data* ss, uint64_t dur, double limit, uint64_t ramp_time,
                           uint32_t state);
// Adds one measurement of the (group) IOPS and bandwidth to the rings and
// runs the slope or the deviation test. True when the criterion is met; the
// ring is then left as it is (the entry just written stays the newest).
bool steadystate_add_sample(steadystate_data* ss, uint64_t iops, uint64_t bw);
