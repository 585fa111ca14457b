// What a job writes: the contents of I/O buffers (random by default, zeros,
// the buffer_pattern, data that compresses by compress_percentage, buffers
// that duplicate earlier ones), the cheap per-write scramble, and the dedupe
// working set.
//
// Thread safety: everything works on one job's buffers and generator states
// and runs on that job's worker thread, except the working-set builders,
// which job creation calls on the main thread before any worker runs.
#pragma once

#include <cstdint>

struct thread_data;
struct io_u;
struct frand_state;

// dedupe_mode.
enum { DEDUPE_MODE_REPEAT = 0, DEDUPE_MODE_WORKING_SET = 1 };

// thread_data::buf_write_action: what get_io_u does to a write buffer.
enum : unsigned char {
  BUF_WRITE_KEEP = 0,  // nothing: the contents stay as filled at start
  BUF_WRITE_REFILL,    // io_u_fill_buffer before the engine's prep
  BUF_WRITE_SCRAMBLE,  // io_u_scramble after the start time is stamped
};

// The action for the job's flags: refill with TD_F_REFILL_BUFFERS, else
// scramble with TD_F_SCRAMBLE_BUFFERS unless the job compresses, dedupes or
// verifies (those contents must stay as generated).
unsigned char choose_buf_write_action(const thread_data* td);

// Fills max_bs bytes of buf. With compression or dedupe the buffer is made
// of chunks of at most min_write bytes (compress_chunk when smaller).
void fill_io_buffer(thread_data* td, void* buf, unsigned long long min_write,
                    unsigned long long max_bs);
// Marks the unit's generated data as stale (buf_filled_len 0), then fills
// max_bs bytes of its buffer.
void io_u_fill_buffer(thread_data* td, io_u* u, unsigned long long min_write,
                      unsigned long long max_bs);
// The job's buffer_pattern repeated over len bytes.
void fill_buffer_pattern(thread_data* td, void* buf, unsigned long long len);

// Changes 24 bytes of every whole 512-byte block of the unit (its block
// offset and start time), so that buffers written again do not deduplicate.
// Units below 512 bytes are left alone. Call after start_time is stamped.
void io_u_scramble(io_u* u);

// Job creation: the refusals of a dedupe working set the job cannot have
// (no explicit size, several files, percentages above 100, no whole page).
// 0, or 1 after logging why.
int check_dedupe_working_set(const thread_data* td);
// Pages in the job's working set: dedupe_working_set_percentage of size,
// in write minimum block size pages.
unsigned long long dedupe_working_set_pages(const thread_data* td);
// Builds the job's working set (non-zero dedupe_percentage, mode
// "working_set"); with global, the pages come from the buffer seeds of all
// jobs in turn. 0, or 1 on failure.
int init_dedupe_working_set_seeds(thread_data* td, bool global);
// The same over an explicit job list (nr_jobs jobs, job i at job(i), td being
// job td->thread_number - 1); init_dedupe_working_set_seeds uses all jobs.
int build_dedupe_working_set(thread_data* td, bool global, int nr_jobs, thread_data* (*job)(int));
// Builds the sets of all jobs with dedupe_global, once every job exists.
// 0, or 1 on failure.
int init_global_dedupe_working_set_seeds(void);
