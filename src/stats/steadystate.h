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

#include "job/steadystate_data.h"

struct thread_data;
struct thread_stat;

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
