/*
 * Run state changes go through td_set_runstate, which traces each real change and wakes the runner
 * when a job exits. Ramp time is measured from td->epoch, so set_epoch_time has to run before
 * ramp_time_over can give a useful answer. Work that belongs to higher layers, such as resetting
 * statistics, is reached through hooks.
 */
#include "job/job_state.h"

#include "base/debug.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/signals.h"

shared_word<bool> kiv_abort;
shared_word<uint64_t> done_secs;
job_state_ops job_state_hooks;
shared_word<bool> temp_stall_ts;

namespace {

const char* const runstate_names[TD_LAST] = {
    "NOT_CREATED", "CREATED",   "INITIALIZED", "RAMP",      "SETTING_UP", "RUNNING",
    "PRE_READING", "VERIFYING", "FSYNCING",    "FINISHING", "EXITED",     "REAPED",
};

}  // namespace

const char* runstate_to_name(int runstate) {
  // TD_LAST is 12, so 0 to 11 index the table, while -1 and 12 give "invalid".
  if (runstate < 0 || runstate >= TD_LAST) return "invalid";
  return runstate_names[runstate];
}

void td_set_runstate(thread_data* td, int runstate) {
  int old = td->runstate;
  if (old == runstate) return;
  dprint(FD_PROCESS, "pid=%d: runstate %s -> %s\n", static_cast<int>(td->pid),
         runstate_to_name(old), runstate_to_name(runstate));
  td->runstate = runstate;
  // The state is stored before the wake, so that the runner finds TD_EXITED when it looks. Setting
  // TD_EXITED again returns above and wakes nobody.
  if (runstate == TD_EXITED) kiv_signal_wake();
}

int td_bump_runstate(thread_data* td, int new_state) {
  int old = td->runstate;
  td_set_runstate(td, new_state);
  return old;
}

void td_restore_runstate(thread_data* td, int old_state) { td_set_runstate(td, old_state); }

void kiv_mark_td_terminate(thread_data* td) {
  // The worker and the runner may both end a job: the first one notes when.
  bool expected = false;
  if (td->terminate.compare_exchange(expected, true)) kiv_gettime(&td->terminate_time);
}

// Tests the flag and not the clock: it stays true past the ramp time until ramp_time_over notices
// the end.
bool in_ramp_time(thread_data* td) { return td->o.ramp_time && !td->ramp_time_over; }

bool ramp_time_over(thread_data* td) {
  if (!td->o.ramp_time || td->ramp_time_over) return true;
  // Both sides are in microseconds: with a ramp time of 5000000, 4999999 elapsed is still ramping
  // and 5000000 is over.
  if (utime_since_now(&td->epoch) < td->o.ramp_time) return false;
  td->ramp_time_over = true;
  if (job_state_hooks.ramp_over) job_state_hooks.ramp_over(td);
  td_set_runstate(td, TD_RAMP);
  thread_data* parent = td->parent;
  // The first clone to get here moves the parent too; clones that come later find its flag set and
  // leave its statistics alone.
  if (parent && !parent->ramp_time_over) {
    if (job_state_hooks.ramp_over) job_state_hooks.ramp_over(parent);
    parent->ramp_time_over = true;
    td_set_runstate(parent, TD_RAMP);
    td_set_runstate(td, TD_RUNNING);
  }
  return true;
}

void set_epoch_time(thread_data* td, int log_alternate_epoch, clockid_t clock_id) {
  kiv_gettime(&td->epoch);
  if (log_alternate_epoch) td->alternate_epoch = clock_msec(clock_id);
}

uint64_t usec_sleep(thread_data* td, unsigned long usec) {
  return usec_sleep_until(td ? &td->terminate : nullptr, usec);
}

int profile_td_init(thread_data* td) {
  if (!(td->flags & TD_F_PROFILE_OPS) || !td->prof_hooks.td_init) return 0;
  return td->prof_hooks.td_init(td);
}

void profile_td_exit(thread_data* td) {
  if (!(td->flags & TD_F_PROFILE_OPS)) return;
  // Cleared before the hook runs, so a second call stops at the test above.
  td->flags &= ~TD_F_PROFILE_OPS;
  if (td->prof_hooks.td_exit) td->prof_hooks.td_exit(td);
}
