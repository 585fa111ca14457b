// I/O units: one request in flight, with a buffer that belongs to the unit for
// the whole run. A job owns iodepth units, kept in a free list, the list of
// all units and a requeue ring; only the job's worker touches them unless the
// job's TD_F_NEED_LOCK flag is set.
#pragma once

#include <time.h>

#include <cstdint>

#include "options/thread_options.h"

struct thread_data;
struct kiv_file;
struct io_u_queue;
struct io_u_ring;

// Directions beyond the data directions of thread_options.h.
enum kiv_ddir {
  DDIR_SYNC = 3,
  DDIR_DATASYNC,
  DDIR_SYNC_FILE_RANGE,
  DDIR_WAIT,
  DDIR_LAST,
  DDIR_INVAL = -1,
};

static inline bool ddir_rw(int ddir) { return ddir == DDIR_READ || ddir == DDIR_WRITE; }
static inline bool ddir_sync(int ddir) {
  return ddir == DDIR_SYNC || ddir == DDIR_DATASYNC || ddir == DDIR_SYNC_FILE_RANGE;
}

enum {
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
  timespec start_time;
  timespec issue_time;
  kiv_file* file;
  unsigned int flags;
  int ddir;
  int acct_ddir;  // -1: same as ddir
  uint16_t numberio;
  uint16_t ioprio;
  uint16_t clat_prio_index;
  unsigned long long buflen;
  unsigned long long offset;
  unsigned long long verify_offset;
  void* buf;
  uint64_t rand_seed;
  void* xfer_buf;
  unsigned long long xfer_buflen;
  unsigned long long buf_filled_len;
  void* ipo;
  unsigned long long resid;
  unsigned int error;
  union {
    unsigned int index;
    void* engine_data;
  };
  int (*end_io)(thread_data*, io_u**);
};

static inline int io_u_acct_ddir(const io_u* u) { return u->acct_ddir != -1 ? u->acct_ddir : u->ddir; }

bool io_u_qinit(io_u_queue* q, unsigned int nr);
void io_u_qexit(io_u_queue* q);
bool io_u_rinit(io_u_ring* r, unsigned int nr);
void io_u_rexit(io_u_ring* r);

io_u* __get_io_u(thread_data* td);
// A unit ready to issue: direction, offset and length chosen, prepared by the
// engine, start time stamped. Null when the job has nothing more to issue.
io_u* get_io_u(thread_data* td);
void put_io_u(thread_data* td, io_u* u);
void clear_io_u(thread_data* td, io_u* u);
void requeue_io_u(thread_data* td, io_u** u);
bool queue_full(const thread_data* td);
void io_u_queued(thread_data* td, io_u* u);
int io_u_queued_complete(thread_data* td, int min_evts);
int io_u_sync_complete(thread_data* td, io_u* u);
int io_u_quiesce(thread_data* td);
void io_u_log_error(thread_data* td, io_u* u);
