// Idle profiling ("--idle-prof"): one lowest-priority thread per processor
// does a fixed unit of memory work in a loop; the work done during the run,
// against the calibrated time of one unit, gives each processor's idleness.
// The functions are called from the main thread only.
#pragma once

struct buf_output;
struct json_object;

enum {
  IDLE_PROF_OPT_NONE = 0,
  IDLE_PROF_OPT_CALI = 1,
  IDLE_PROF_OPT_SYSTEM = 2,
  IDLE_PROF_OPT_PERCPU = 3,
};

enum {
  IDLE_PROF_STATUS_OK = 0,
  IDLE_PROF_STATUS_CALI_STOP = 1,
  IDLE_PROF_STATUS_PROF_STOP = 2,
  IDLE_PROF_STATUS_ABORT = 3,
};

// -1 on a bad argument, 0 when a mode was set, 1 when calibration was run
// and printed (the program then exits).
int kiv_idle_prof_parse_opt(const char* arg);
// Creates and calibrates the threads (before the jobs start).
void kiv_idle_prof_init(void);
void kiv_idle_prof_start(void);  // the jobs start
void kiv_idle_prof_stop(void);   // all jobs have ended
void kiv_idle_prof_cleanup(void);
// The results: normal text into out, or with a JSON output an object
// "cpu_idleness" added to parent. Nothing without a mode.
void show_idle_prof_stats(int output, json_object* parent, buf_output* out);
