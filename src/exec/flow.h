// Flow control: jobs with the same "flow_id" form a flow group, and a job
// that has done more than its weighted share ("flow") of the group's units
// is held back until the others catch up.
//
// Thread safety: the group list and its reference counts change under one
// process-wide lock (job creation, the workers as they end, job release);
// the group's counters are atomics that every member's worker updates while
// the others read them, so the share test is a heuristic, not exact.
#pragma once

#include <atomic>
#include <cstdint>

struct thread_data;

struct kiv_flow {
  unsigned int refs = 0;  // member jobs; under the list lock
  int id = 0;             // the flow_id
  kiv_flow* next = nullptr;
  // Units counted for the whole group. Starts at 1, so that the share test
  // never divides by zero.
  std::atomic<uint64_t> flow_counter{1};
  std::atomic<uint64_t> total_weight{0};  // sum of the members' weights
};

// Job creation: a job with a weight joins (or creates) the group of its
// flow_id. A job with weight 0 takes part in no group.
void flow_init_job(thread_data* td);
// Leaves the group (the last member frees it). Safe to call more than once.
void flow_exit_job(thread_data* td);
// Before every unit: true when the job is over its share and must try again
// (after draining its units and sleeping flow_sleep microseconds, if set).
// Otherwise counts the unit for the job and its group.
bool flow_threshold_exceeded(thread_data* td);

// The share test alone: whether a job of weight with job_units counted is
// over its share of a group of total_weight with group_units counted.
bool flow_over_share(uint64_t weight, uint64_t total_weight, uint64_t job_units,
                     uint64_t group_units);

// The number of groups in the list (tests).
unsigned int flow_nr_groups();
