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
bool kiv_io_sync(thread_data* td, struct kiv_file* f);
void cleanup_pending_aio(thread_data* td);
bool in_flight_overlap(const io_u_queue* q, const io_u* u);
void update_runtime(thread_data* td, uint64_t* elapsed_us, int ddir);
