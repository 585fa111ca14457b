// A job's run state and its ramp time, the end of a job, and the flags every
// layer reads to learn that the run is over. The run state is written by the
// job's worker and by the runner; other threads only read it.
#pragma once

#include <time.h>

#include <cstdint>

#include "lib/compiler.h"

struct thread_data;

// Set when the run is abandoned (a start-up failure, a fatal signal).
extern shared_word<bool> kiv_abort;
// Seconds the run has taken so far, for the reports' run times.
extern shared_word<uint64_t> done_secs;  // the runner's; read by the progress line

// Set while files are laid out: the progress line does not count that time.
extern shared_word<bool> temp_stall_ts;

// What the layers above the job records do when a job's state changes,
// installed by the runner at start-up. Null entries are skipped.
struct job_state_ops {
  // The ramp time just ended: fresh statistics and counters for the job.
  void (*ramp_over)(thread_data* td);
  // On the worker, when it serves an update_rusage request: copies its
  // verify state for a save that asked for it (vstate_snap).
  void (*serve_vstate)(thread_data* td);
  // Fresh statistics for the job, its files left as they are (a network
  // job whose peer just arrived: the wait is not measured).
  void (*reset_stats)(thread_data* td);
  // 1 while a job that does I/O runs or waits to start, 0 once all have
  // ended, -1 when there are none (kiv_running_or_pending_io_threads).
  int (*io_threads_running)(void);
};
extern job_state_ops job_state_hooks;

const char* runstate_to_name(int runstate);
void td_set_runstate(thread_data* td, int runstate);
// Sets the new state and returns the old one, for td_restore_runstate.
int td_bump_runstate(thread_data* td, int new_state);
void td_restore_runstate(thread_data* td, int old_state);

// Marks the job to end; the first caller notes the terminate time.
void kiv_mark_td_terminate(thread_data* td);

bool in_ramp_time(thread_data* td);
// True once the ramp time is over; the first call after it ends resets the
// job's statistics (and its parent's, for a clone) through job_state_hooks.
bool ramp_time_over(thread_data* td);

// Starts the job's clock (and the alternate epoch of its logs, in ms).
void set_epoch_time(thread_data* td, int log_alternate_epoch, clockid_t clock_id);
// Sleeps about usec microseconds, returning early once the job is told to
// terminate (td may be null); returns the microseconds slept.
uint64_t usec_sleep(thread_data* td, unsigned long usec);

// A workload profile's job hooks (TD_F_PROFILE_OPS). profile_td_init: 0, or
// the hook's non-zero result. profile_td_exit runs the exit hook at most once
// per job, whichever of reaping and releasing comes first.
int profile_td_init(thread_data* td);
void profile_td_exit(thread_data* td);
