// Offloaded submission ("io_submit_mode=offload"): the job's worker hands
// every prepared unit to a pool of iodepth submission threads, each issuing
// through a private copy of the job with its own engine instance and depth
// 1. Completions are returned to the job's own unit containers (under
// io_u_lock) and the byte and block counts are added to the job's.
//
// Thread safety: rate_submit_init, rate_submit_enqueue, rate_submit_flush and
// rate_submit_exit are called by the job's worker thread only.
#pragma once

struct thread_data;
struct sk_out;
struct io_u;

// With offload, starts the submission threads; else nothing. 0, or 1 with
// the job's error recorded.
int rate_submit_init(thread_data* td, sk_out* sk_out);
// Hands u to a submission thread.
void rate_submit_enqueue(thread_data* td, io_u* u);
// Waits until every unit handed over has completed, then drops the file
// references the submitted units held.
void rate_submit_flush(thread_data* td);
// Stops the threads and folds their counters into the job. Idempotent.
void rate_submit_exit(thread_data* td);
