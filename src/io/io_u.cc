#include "io/io_u.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engines/ioengines.h"
#include "exec/td_error.h"
#include "exec/thread_data.h"
#include "front/debug.h"
#include "front/log.h"
#include "io/io_u_fill.h"
#include "os/gettime.h"

bool io_u_qinit(io_u_queue* q, unsigned int nr) {
  q->io_us = static_cast<io_u**>(calloc(nr ? nr : 1, sizeof(io_u*)));
  if (!q->io_us) return false;
  q->nr = 0;
  q->max = nr;
  return true;
}

void io_u_qexit(io_u_queue* q) {
  free(q->io_us);
  q->io_us = nullptr;
  q->nr = q->max = 0;
}

bool io_u_rinit(io_u_ring* r, unsigned int nr) {
  // Smallest power of two strictly above nr, so the ring never fills.
  unsigned int max = 1;
  while (max <= nr) max <<= 1;
  r->ring = static_cast<io_u**>(calloc(max, sizeof(io_u*)));
  if (!r->ring) return false;
  r->max = max;
  r->head = r->tail = 0;
  return true;
}

void io_u_rexit(io_u_ring* r) {
  free(r->ring);
  r->ring = nullptr;
  r->max = r->head = r->tail = 0;
}

namespace {

inline void qpush(io_u_queue* q, io_u* u) {
  if (kiv_unlikely(q->nr >= q->max)) {
    log_err("kiv: io_u queue overflow\n");
    abort();
  }
  q->io_us[q->nr++] = u;
}

inline io_u* qpop(io_u_queue* q) {
  if (!q->nr) return nullptr;
  io_u* u = q->io_us[--q->nr];
  q->io_us[q->nr] = nullptr;
  return u;
}

inline bool rempty(const io_u_ring* r) { return r->head == r->tail; }

inline void rpush(io_u_ring* r, io_u* u) {
  r->ring[r->head] = u;
  r->head = (r->head + 1) & (r->max - 1);
}

inline io_u* rpop(io_u_ring* r) {
  if (rempty(r)) return nullptr;
  io_u* u = r->ring[r->tail];
  r->ring[r->tail] = nullptr;
  r->tail = (r->tail + 1) & (r->max - 1);
  return u;
}

}  // namespace

bool queue_full(const thread_data* td) { return td->io_u_freelist.nr == 0; }

io_u* __get_io_u(thread_data* td) {
  io_u* u = rpop(&td->io_u_requeues);
  if (u) {
    u->resid = 0;
  } else if (!queue_full(td)) {
    u = qpop(&td->io_u_freelist);
    u->file = nullptr;
    u->buflen = 0;
    u->resid = 0;
    u->end_io = nullptr;
  }
  if (u) {
    u->flags &= ~(IO_U_F_FREE | IO_U_F_NO_FILE_PUT | IO_U_F_TRIMMED | IO_U_F_BARRIER |
                  IO_U_F_VER_LIST);
    u->error = 0;
    u->acct_ddir = -1;
    td->cur_depth++;
    u->flags |= IO_U_F_IN_CUR_DEPTH;
    u->ipo = nullptr;
  }
  return u;
}

io_u* get_io_u(thread_data* td) {
  io_u* u = __get_io_u(td);
  if (!u) {
    dprint(FD_IO, "__get_io_u failed\n");
    return nullptr;
  }
  if (u->buflen == 0) fill_io_u(td, u);
  u->xfer_buf = u->buf;
  u->xfer_buflen = u->buflen;
  if (td_io_prep(td, u)) {
    dprint(FD_IO, "get_io_u failed\n");
    put_io_u(td, u);
    return nullptr;
  }
  kiv_gettime(&u->start_time);
  return u;
}

void put_io_u(thread_data* td, io_u* u) {
  u->file = nullptr;
  u->flags |= IO_U_F_FREE;
  if (u->flags & IO_U_F_IN_CUR_DEPTH) {
    u->flags &= ~IO_U_F_IN_CUR_DEPTH;
    td->cur_depth--;
  }
  qpush(&td->io_u_freelist, u);
}

void clear_io_u(thread_data* td, io_u* u) {
  u->flags &= ~IO_U_F_FLIGHT;
  put_io_u(td, u);
}

void requeue_io_u(thread_data* td, io_u** up) {
  io_u* u = *up;
  int ddir = io_u_acct_ddir(u);
  dprint(FD_IO, "requeue %p\n", static_cast<void*>(u));
  u->flags |= IO_U_F_FREE;
  if ((u->flags & IO_U_F_FLIGHT) && ddir >= DDIR_READ && ddir <= DDIR_TRIM)
    td->io_issues[ddir].add(-1);
  u->flags &= ~IO_U_F_FLIGHT;
  if (u->flags & IO_U_F_IN_CUR_DEPTH) {
    u->flags &= ~IO_U_F_IN_CUR_DEPTH;
    td->cur_depth--;
  }
  rpush(&td->io_u_requeues, u);
  *up = nullptr;
}

void io_u_queued(thread_data*, io_u*) {}

namespace {

struct io_completion_data {
  int nr;
  int error;
  uint64_t bytes_done[DDIR_RWDIR_CNT];
};

// Completes one unit; clears *up when the unit was requeued for the rest of a
// short transfer.
void io_completed(thread_data* td, io_u** up, io_completion_data* icd) {
  io_u* u = *up;
  dprint(FD_IO, "complete: io_u %p: off=0x%llx,len=0x%llx,ddir=%d\n", static_cast<void*>(u),
         u->offset, u->buflen, u->ddir);
  u->flags &= ~(IO_U_F_FLIGHT | IO_U_F_BUSY_OK);

  if (ddir_sync(u->ddir)) {
    td->last_was_sync = true;
    return;
  }
  td->last_was_sync = false;

  if (u->error) {
    icd->error = static_cast<int>(u->error);
    io_u_log_error(td, u);
  } else if (u->ddir >= DDIR_READ && u->ddir <= DDIR_TRIM) {
    int ddir = u->ddir;
    unsigned long long bytes = u->xfer_buflen - u->resid;
    if (u->resid && bytes) {
      u->xfer_buflen = u->resid;
      u->xfer_buf = static_cast<char*>(u->xfer_buf) + bytes;
      u->offset += bytes;
      td->io_short[ddir]++;
      requeue_io_u(td, up);
      return;
    }
    td->io_blocks[ddir].add(1);
    td->io_bytes[ddir].add(bytes);
    if (!(u->flags & IO_U_F_VER_LIST)) {
      td->this_io_blocks[ddir]++;
      td->this_io_bytes[ddir] += bytes;
    }
    icd->bytes_done[ddir] += bytes;
    if (u->end_io) {
      int ret = u->end_io(td, up);
      if (ret && !icd->error) icd->error = ret;
    }
  }

  if (icd->error) {
    int ddir = u->ddir;
    int err = icd->error;
    if (!td_non_fatal_error(td, td_error_type(ddir, err), err)) return;
    update_error_count(td, err);
    td_clear_error(td);
    icd->error = 0;
    if (*up) (*up)->error = 0;
  }
}

int finish_batch(thread_data* td, io_completion_data* icd, const char* what) {
  if (icd->error) {
    record_job_error(td, icd->error, what);
    return -1;
  }
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    if (td->runstate == TD_VERIFYING) {
      if (d == DDIR_READ) td->bytes_verified += icd->bytes_done[d];
    } else {
      td->bytes_done[d] += icd->bytes_done[d];
    }
  }
  return 0;
}

}  // namespace

int io_u_sync_complete(thread_data* td, io_u* u) {
  io_completion_data icd{1, 0, {}};
  io_u* cur = u;
  io_completed(td, &cur, &icd);
  if (cur) put_io_u(td, cur);
  return finish_batch(td, &icd, "io_u_sync_complete");
}

int io_u_queued_complete(thread_data* td, int min_evts) {
  dprint(FD_IO, "io_u_queued_complete: min=%d\n", min_evts);
  unsigned int min = 0;
  timespec zero{0, 0};
  const timespec* tvp = nullptr;
  if (min_evts > 0) {
    min = static_cast<unsigned int>(min_evts) < td->cur_depth ? min_evts : td->cur_depth;
  } else {
    tvp = &zero;
  }
  int ret = td_io_getevents(td, min, td->o.iodepth_batch_complete_max, tvp);
  if (ret < 0) {
    record_job_error(td, -ret, "td_io_getevents");
    return ret;
  }
  if (ret == 0) return 0;

  io_completion_data icd{ret, 0, {}};
  for (int n = 0; n < ret; n++) {
    io_u* u = td->io_ops->event(td, n);
    io_completed(td, &u, &icd);
    if (u) put_io_u(td, u);
  }
  if (finish_batch(td, &icd, "io_u_queued_complete")) return -1;
  return ret;
}

int io_u_quiesce(thread_data* td) {
  int completed = 0, err = 0;
  if (td->io_u_queued || td->cur_depth) td_io_commit(td);
  while (td->io_u_in_flight) {
    int ret = io_u_queued_complete(td, 1);
    if (ret > 0)
      completed += ret;
    else if (ret < 0)
      err = ret;
    if (ret < 0) break;
  }
  return completed ? completed : err;
}

void io_u_log_error(thread_data* td, io_u* u) {
  static const char* const names[] = {"read",     "write",           "trim", "sync",
                                      "datasync", "sync_file_range", "wait"};
  int ddir = u->ddir;
  int err = static_cast<int>(u->error);
  if (td_non_fatal_error(td, td_error_type(ddir, err), err) && !td->error_dump) return;
  log_err("kiv: io_u error%s%s: %s: %s offset=%llu, buflen=%llu\n", "", "", strerror(err),
          (ddir >= 0 && ddir < DDIR_LAST) ? names[ddir] : "invalid", u->offset, u->xfer_buflen);
  if (!td->error) record_job_error(td, err, "io_u error");
}
