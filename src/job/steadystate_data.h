// The steady-state window every job record holds (td->ss); the detection
// that fills it is in stats/steadystate.h, which also defines the ring's
// allocation.
#pragma once

#include <time.h>

#include <cstdint>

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
