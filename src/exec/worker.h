// The worker: one thread per job. Sets the job up, runs its passes of I/O and
// verification, and tears it down. Owns its job record while it runs.
#pragma once

#include <cstdint>

struct thread_data;
struct sk_out;
struct io_u;
struct io_u_queue;

struct thread_main_arg {
  thread_data* td;
  sk_out* sk;
};

// Thread entry; arg is a heap thread_main_arg that the worker frees.
void* thread_main(void* arg);

int io_queue_event(thread_data* td, io_u* u, int* ret, int ddir, uint64_t* bytes_issued,
                   int from_verify, struct timespec* comp_time);
// The error decision after a unit's submission (the end of io_queue_event):
// 1 when the pass must stop; a non-fatal error is counted and cleared.
int io_queue_verdict(thread_data* td, int* ret, int ddir, int from_verify);
// Whether no unit may be taken now (under io_u_lock where units are shared).
bool units_full(thread_data* td);
// Reaps completions per the depth settings after a unit was submitted; with
// rate checking *comp_time becomes the time of the reaping.
int wait_for_completions(thread_data* td, struct timespec* comp_time = nullptr);
bool kiv_io_sync(thread_data* td, struct kiv_file* f);
void cleanup_pending_aio(thread_data* td);
bool in_flight_overlap(const io_u_queue* q, const io_u* u);
void update_runtime(thread_data* td, uint64_t* elapsed_us, int ddir);
