// Rate control, think time and latency target of a job: the byte rate limits
// per direction and their pacing (linear or Poisson), the minimum-rate check,
// the think periods between units, and the search for the deepest queue
// whose completion latencies stay below "latency_target".
//
// Everything here runs on the job's worker thread and touches only its job
// record; other threads may read the counters for reports.
#pragma once

#include <time.h>

#include <cstdint>

struct thread_data;
struct io_u;
struct io_completion_data;

// "rate_process" values.
enum { RATE_PROCESS_LINEAR = 0, RATE_PROCESS_POISSON = 1 };

// Job creation: the byte rate of each direction ("rate", or "rate_iops" x
// the direction's min_bs) and the start of its pacing; also whether
// completions must be checked against a latency limit. 0, or -1 after
// "rate lower than supported".
int setup_rate(thread_data* td);

// The due time of the next unit of ddir, in microseconds since the epoch.
// Linear: when the bytes issued so far are due; Poisson: the previous due
// time plus an exponentially distributed gap drawn from poisson_state.
uint64_t usec_for_io(thread_data* td, int ddir);

// The minimum-rate check after a unit: true when rate_min or rate_iops_min
// of a direction was not met over the last rate_cycle (the message is
// logged). now is the completion time of the last reaped units.
bool check_min_rate(thread_data* td, const timespec* now);

// Think time after a read, write or trim unit of ddir: when thinktime_blocks
// units (or thinktime_iotime of I/O) passed since the last think period,
// drain the units in flight, then spin and sleep for thinktime. *time (the
// completion time of the minimum-rate check) becomes now when rates are
// checked, so that the pause does not count as I/O time.
void handle_thinktime(thread_data* td, int ddir, timespec* time);

// The latency target search: init at the start of a pass, reset when the
// ramp time ends (no-op once the final run has started), and the window
// check after each unit outside the ramp time.
void lat_target_init(thread_data* td);
void lat_target_reset(thread_data* td);
void lat_target_check(thread_data* td);

// Completion accounting of one read, write or trim unit of total latency
// tnsec: max_latency of the direction, then the latency target. Sets
// icd->error when the job must fail.
void lat_check_completion(thread_data* td, io_u* u, io_completion_data* icd, int ddir,
                          uint64_t tnsec);

// Fails the job: the latency tnsec of u exceeded max_nsec. Logged and
// recorded (ETIME) unless the job already has an error; the batch reports it.
void lat_fatal(thread_data* td, io_u* u, io_completion_data* icd, uint64_t tnsec,
               uint64_t max_nsec);
