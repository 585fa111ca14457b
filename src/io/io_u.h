// I/O units: one request in flight, with a buffer that belongs to the unit for
// the whole run. A job owns iodepth units, kept in a free list, the list of
// all units and a requeue ring.
//
// Thread safety: only the job's worker touches its units and containers,
// unless the job's TD_F_NEED_LOCK flag is set (asynchronous verification,
// offloaded submission). Then unit flags change with atomic OR/AND and the
// containers and cur_depth are used under the job's io_u_lock; free_cond is
// signalled whenever a unit becomes idle.
#pragma once

#include <time.h>

#include <cstdint>

#include "base/debug.h"
#include "lib/flist.h"
#include "options/thread_options.h"

struct thread_data;
struct kiv_file;
struct io_u_queue;
struct io_u_ring;
struct io_piece;

enum : unsigned int {
  IO_U_F_FREE = 1 << 0,
  IO_U_F_FLIGHT = 1 << 1,
  IO_U_F_NO_FILE_PUT = 1 << 2,
  IO_U_F_IN_CUR_DEPTH = 1 << 3,
  IO_U_F_BUSY_OK = 1 << 4,
  IO_U_F_TRIMMED = 1 << 5,
  IO_U_F_BARRIER = 1 << 6,
  IO_U_F_VER_LIST = 1 << 7,
};

struct io_u {
  timespec start_time;  // prepared for issue: start of the total latency
  timespec issue_time;  // handed to the engine
  kiv_file* file;
  unsigned int flags;  // IO_U_F_*
  int ddir;
  int acct_ddir;  // direction the unit is counted under; -1: same as ddir
  uint16_t numberio;
  uint16_t ioprio;
  uint16_t clat_prio_index;
  unsigned long long buflen;
  unsigned long long offset;
  unsigned long long verify_offset;
  void* buf;  // the unit's own buffer, fixed for the run
  uint64_t rand_seed;
  // Where and how much the engine transfers: buf and buflen at issue, the
  // remainder after a short transfer (xfer_buf - buf bytes are already done).
  void* xfer_buf;
  unsigned long long xfer_buflen;
  unsigned long long buf_filled_len;
  io_piece* ipo;
  unsigned long long resid;  // bytes the engine did not transfer
  unsigned int error;        // errno of the request, 0 for success
  union {
    unsigned int index;  // number in the pool
    void* engine_data;
  };
  union {
    io_u_link verify_list;
    io_u_link work;
  };
  void (*zbd_queue_io)(thread_data* td, io_u* u, int q, bool success);
  void (*zbd_put_io)(thread_data* td, const io_u* u);
  // Called on successful completion of a read or write; may consume the unit
  // through the pointer; non-zero is an error.
  int (*end_io)(thread_data* td, io_u** u);
  void* mmap_data;
  // Rate-limited units: the due time on the rate schedule the unit was
  // issued for, microseconds since the job's epoch.
  uint64_t due_usec;
};

static inline int io_u_acct_ddir(const io_u* u) {
  return u->acct_ddir != -1 ? u->acct_ddir : u->ddir;
}

// Debug trace of one unit ("prep", "queue", "complete"), one branch when off.
void __dprint_io_u(const io_u* u, const char* what);
#define dprint_io_u(u, what)                                                  \
  do {                                                                        \
    if (kiv_unlikely(kiv_debug & (1UL << FD_IO))) __dprint_io_u((u), (what)); \
  } while (0)

// Flag changes; atomic when the job's units are shared between threads.
void io_u_set_flags(thread_data* td, io_u* u, unsigned int flags);
void io_u_clear_flags(thread_data* td, io_u* u, unsigned int flags);

// Containers. A queue is a LIFO array of capacity nr (in the shared allocator
// when shared); a ring has the smallest power of two above nr slots, so it
// can hold every unit and never fills. Creation returns false when out of
// memory.
bool io_u_qinit(io_u_queue* q, unsigned int nr, bool shared = false);
void io_u_qexit(io_u_queue* q, bool shared = false);
bool io_u_rinit(io_u_ring* r, unsigned int nr);
void io_u_rexit(io_u_ring* r);
void io_u_qpush(io_u_queue* q, io_u* u);
io_u* io_u_qpop(io_u_queue* q);
bool io_u_rempty(const io_u_ring* r);
void io_u_rpush(io_u_ring* r, io_u* u);
io_u* io_u_rpop(io_u_ring* r);

// A unit from the pool, requeued units first; null when none is idle (or
// the job stops its I/O). With shared units it waits for one.
io_u* __get_io_u(thread_data* td);
// A unit ready to issue: file, direction, offset and length chosen, buffer
// prepared, engine prep done, start time stamped. Null when there is nothing
// to issue; td->get_io_u_err then says why: 0, or EBUSY when the file choice
// hit the open-files limit (reap completions and try again).
io_u* get_io_u(thread_data* td);
void put_io_u(thread_data* td, io_u* u);
// Clears IO_U_F_FLIGHT, then put_io_u.
void clear_io_u(thread_data* td, io_u* u);
// Puts the unit on the requeue ring, to be handed out again unchanged;
// clears *u.
void requeue_io_u(thread_data* td, io_u** u);
bool queue_full(const thread_data* td);

// An asynchronous engine accepted the unit (submission latency sample).
void io_u_queued(thread_data* td, io_u* u);
// Reaps at least min units (0: poll) and completes them; the number reaped,
// or a negative error.
int io_u_queued_complete(thread_data* td, int min);
struct io_completion_data;
// The completions of io_u_queued_complete from the engine's event from on,
// into icd, whose time and the units before from are done already; icd->nr,
// or -1.
int io_u_complete_events(thread_data* td, io_completion_data* icd, int from);
// Completes a unit the engine finished in queue(); 0 or -1.
int io_u_sync_complete(thread_data* td, io_u* u);
// Commits and reaps until nothing is in flight; the number completed, else
// the last error, else 0.
int io_u_quiesce(thread_data* td);

// Depth, submit and complete histograms, 7 buckets each. Depth: 1, 2-3,
// 4-7, 8-15, 16-31, 32-63, 64 and more (and 0). Units per submit or reap
// call: 0, 1-4, 5-8, 9-16, 17-32, 33-64, more.
static inline unsigned int io_u_depth_bucket(unsigned int depth) {
  if (!depth || depth >= 64) return 6;
  return 31 - static_cast<unsigned int>(__builtin_clz(depth));
}
static inline unsigned int io_u_batch_bucket(unsigned int nr) {
  if (!nr) return 0;
  if (nr <= 4) return 1;
  if (nr > 64) return 6;
  return 31 - static_cast<unsigned int>(__builtin_clz(nr - 1));  // ceil(log2(nr)) - 1
}
// nr units submitted at the job's current depth; one submit (reap) call
// that moved nr units.
void io_u_mark_depth(thread_data* td, unsigned int nr);
void io_u_mark_submit(thread_data* td, unsigned int nr);
void io_u_mark_complete(thread_data* td, unsigned int nr);

// Reports a failed unit for the job and its parent.
void io_u_log_error(thread_data* td, io_u* u);
// Drops the unit's file reference, recording a failure for "file close".
void put_file_log(thread_data* td, kiv_file* f);
// Notes a completed write of bytes at start in f's write range (and its ring
// of recent write offsets), under the parent's lock for submission threads.
void log_write(thread_data* td, kiv_file* f, uint64_t start, uint64_t bytes);

// One reaping call: its completions share one time stamp.
struct io_completion_data {
  int nr;
  int error;
  uint64_t bytes_done[DDIR_RWDIR_CNT];
  timespec time;
};

// What the layers above the units do when a unit completes, installed at
// start-up by the layer that owns each check. Null entries are skipped.
struct io_u_hooks {
  // A data unit of a job with a latency limit or target completed after
  // tnsec of total latency (rate control).
  void (*lat_check_completion)(thread_data* td, io_u* u, io_completion_data* icd, int ddir,
                               uint64_t tnsec);
};
extern io_u_hooks unit_hooks;

// Sets thread_data's simple_fill, simple_acct and no_data_acct from the job's
// options, engine, buffers and logs; the worker calls it at the start of each
// I/O pass, once all of them are set up.
void choose_unit_paths(thread_data* td);
// Set by tests that compare the shortcuts with the general code: every job
// then takes the general code.
extern bool unit_paths_general;

// Completion accounting of one unit (latencies, samples); the hook the
// statistics fill in.
void account_io_completion(thread_data* td, io_u* u, io_completion_data* icd, int ddir,
                           unsigned long long bytes);

// I/O memory (io_u_mem.cc): the job's buffer area, td->orig_buffer of
// td->orig_buffer_size bytes, of the kind the "mem" option names.
int allocate_io_mem(thread_data* td);
// Allocates the job's I/O memory and gives each unit its buffer, filled with
// the job's write contents (and verify pattern). 0, or 1 on failure.
int init_io_u_buffers(thread_data* td);
void free_io_mem(thread_data* td);
// "lockmem": locks that much memory for the job; 0, or 1 on failure.
int kiv_pin_memory(thread_data* td);
void kiv_unpin_memory(thread_data* td);
