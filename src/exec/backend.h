// The job runner: starts one worker thread per job in start cycles, releases
// each once its start-up is done, reaps ended workers and ends the run. Runs
// on the main thread (in server mode on the thread serving the connection).
#pragma once

#include <cstdint>

#include "job/job_state.h"
#include "lib/compiler.h"

struct thread_data;
struct sk_out;
struct kiv_sem;

extern kiv_sem* startup_sem;
extern bool is_local_backend;

// What the runner (and the client loop) asks of the program's front end,
// installed at start-up. Null entries are skipped.
struct runner_ops {
  // Fires the trigger when the trigger file appears or its time-out passes;
  // polled by the runner and the client loop.
  void (*check_trigger)(void);
  // Creates the jobs of the workload profile selected with "--profile";
  // 0, or 1 (logged).
  int (*load_profile)(const char* name);
};
extern runner_ops runner_hooks;

// Runs a trigger command through the shell; a failure is logged.
void exec_trigger(const char* cmd);

int kiv_backend(sk_out* sk);
void kiv_terminate_threads(int group_id, int terminate);

void clear_io_state(thread_data* td, int all);
void reset_all_stats(thread_data* td);
int kiv_running_or_pending_io_threads(void);

// The runner's reaction to a recorded signal (interrupt, terminate, user 1).
void kiv_handle_signal(int sig);
