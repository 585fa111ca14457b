// The job runner: starts one worker thread per job in start cycles, releases
// each once its start-up is done, reaps ended workers and ends the run. Runs
// on the main thread (in server mode on the thread serving the connection).
#pragma once

#include <cstdint>

#include "lib/compiler.h"

struct thread_data;
struct sk_out;
struct kiv_sem;

extern kiv_sem* startup_sem;
extern shared_word<bool> kiv_abort;
extern uint64_t done_secs;
extern bool is_local_backend;

int kiv_backend(sk_out* sk);
void kiv_terminate_threads(int group_id, int terminate);
void kiv_mark_td_terminate(thread_data* td);

const char* runstate_to_name(int runstate);
void td_set_runstate(thread_data* td, int runstate);
int td_bump_runstate(thread_data* td, int new_state);
void td_restore_runstate(thread_data* td, int old_state);

bool in_ramp_time(thread_data* td);
bool ramp_time_over(thread_data* td);

void clear_io_state(thread_data* td, int all);
void reset_all_stats(thread_data* td);
int kiv_running_or_pending_io_threads(void);

// The runner's reaction to a recorded signal (interrupt, terminate, user 1).
void kiv_handle_signal(int sig);
