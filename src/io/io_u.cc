#include "io/io_u.h"

#include <pthread.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/log.h"
#include "files/file.h"
#include "io/buffers.h"
#include "io/io_u_fill.h"
#include "io/ioengine_ops.h"
#include "io/trace_log.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/smalloc.h"
#include "stats/stat.h"
#include "verify/iolog.h"
#include "verify/verify.h"

void __dprint_io_u(const io_u* u, const char* what) {
  if (u->file)
    __dprint(FD_IO, "%s: io_u %p: off=0x%llx,len=0x%llx,ddir=%d,file=%s\n", what,
             static_cast<const void*>(u), u->offset, u->buflen, u->ddir, u->file->file_name);
  else
    __dprint(FD_IO, "%s: io_u %p: off=0x%llx,len=0x%llx,ddir=%d\n", what,
             static_cast<const void*>(u), u->offset, u->buflen, u->ddir);
}

void io_u_set_flags(thread_data* td, io_u* u, unsigned int flags) {
  if (td->flags & TD_F_NEED_LOCK)
    __atomic_fetch_or(&u->flags, flags, __ATOMIC_SEQ_CST);
  else
    u->flags |= flags;
}

void io_u_clear_flags(thread_data* td, io_u* u, unsigned int flags) {
  if ((flags & IO_U_F_FLIGHT) && units_in_overlap_checks(td)) {
    // Other offloading jobs read the range of a unit in flight under the
    // overlap check: it ends its flight under the check too, so that the
    // range it is given next is never read as in flight.
    const bool held = overlap_check_is_held();
    if (!held) overlap_check_lock();
    __atomic_fetch_and(&u->flags, ~flags, __ATOMIC_SEQ_CST);
    if (!held) overlap_check_release();
    return;
  }
  if (td->flags & TD_F_NEED_LOCK)
    __atomic_fetch_and(&u->flags, ~flags, __ATOMIC_SEQ_CST);
  else
    u->flags &= ~flags;
}

bool io_u_qinit(io_u_queue* q, unsigned int nr, bool shared) {
  size_t n = nr ? nr : 1;
  q->io_us = static_cast<io_u**>(shared ? scalloc(n, sizeof(io_u*)) : calloc(n, sizeof(io_u*)));
  if (!q->io_us) return false;
  q->nr = 0;
  q->max = nr;
  return true;
}

void io_u_qexit(io_u_queue* q, bool shared) {
  if (shared)
    sfree(q->io_us);
  else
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

void io_u_qpush(io_u_queue* q, io_u* u) {
  if (kiv_unlikely(q->nr >= q->max)) {
    log_err("kiv: internal error: io_u queue overflow\n");
    abort();
  }
  q->io_us[q->nr++] = u;
}

io_u* io_u_qpop(io_u_queue* q) {
  if (!q->nr) return nullptr;
  io_u* u = q->io_us[--q->nr];
  q->io_us[q->nr] = nullptr;
  return u;
}

bool io_u_rempty(const io_u_ring* r) { return r->head == r->tail; }

void io_u_rpush(io_u_ring* r, io_u* u) {
  r->ring[r->head] = u;
  r->head = (r->head + 1) & (r->max - 1);
}

io_u* io_u_rpop(io_u_ring* r) {
  if (io_u_rempty(r)) return nullptr;
  io_u* u = r->ring[r->tail];
  r->ring[r->tail] = nullptr;
  r->tail = (r->tail + 1) & (r->max - 1);
  return u;
}

bool queue_full(const thread_data* td) {
  if (!td->io_u_freelist.nr) return true;
  return td->o.latency_target && td->latency_qd && td->cur_depth >= td->latency_qd;
}

io_u* __get_io_u(thread_data* td) {
  if (td->stop_io) return nullptr;
  const bool locked = td->flags & TD_F_NEED_LOCK;
  if (locked) pthread_mutex_lock(&td->io_u_lock);

  io_u* u;
  for (;;) {
    u = nullptr;
    if (!io_u_rempty(&td->io_u_requeues)) {
      // Handed out again as it was, file, offset and length included.
      u = io_u_rpop(&td->io_u_requeues);
      u->resid = 0;
    } else if (!queue_full(td)) {
      u = io_u_qpop(&td->io_u_freelist);
      u->file = nullptr;
      u->buflen = 0;
      u->resid = 0;
      u->end_io = nullptr;
    }
    if (u) {
      assert(u->flags & IO_U_F_FREE);
      io_u_clear_flags(
          td, u,
          IO_U_F_FREE | IO_U_F_NO_FILE_PUT | IO_U_F_TRIMMED | IO_U_F_BARRIER | IO_U_F_VER_LIST);
      u->error = 0;
      u->acct_ddir = -1;
      td->cur_depth++;
      io_u_set_flags(td, u, IO_U_F_IN_CUR_DEPTH);
      u->ipo = nullptr;
      break;
    }
    if (!locked) break;
    // Shared units come back from other threads; a worker child never
    // takes units itself.
    assert(!(td->flags & TD_F_CHILD));
    pthread_cond_wait(&td->free_cond, &td->io_u_lock);
    if (td->error || td->stop_io) break;
  }

  if (locked) pthread_mutex_unlock(&td->io_u_lock);
  return u;
}

io_u* get_io_u(thread_data* td) {
  td->get_io_u_err = 0;
  io_u* u = __get_io_u(td);
  if (!u) {
    dprint(FD_IO, "__get_io_u failed\n");
    return nullptr;
  }

  bool scramble = false;
  // A verify backlog slips reads of written blocks in between the writes:
  // a batch starts every verify_backlog history entries. The read gets its
  // file from the history, so the choice below is skipped.
  if (kiv_unlikely(td->flags & TD_F_VER_BACKLOG) && td->io_hist_len &&
      (td->verify_batch ||
       (!(td->io_hist_len % td->o.verify_backlog) && td->last_ddir != DDIR_READ))) {
    if (!td->verify_batch)
      td->verify_batch =
          td->o.verify_batch ? td->o.verify_batch : static_cast<unsigned int>(td->o.verify_backlog);
    if (!get_next_verify(td, u)) td->verify_batch--;
  }
  // A trim backlog trims chosen blocks of the history between the writes:
  // a batch every trim_backlog entries.
  if (kiv_unlikely(td->flags & TD_F_TRIM_BACKLOG) && !u->file && td->trim_entries &&
      (td->trim_batch_left ||
       (!(td->io_hist_len % td->o.trim_backlog) && td->last_ddir != DDIR_TRIM))) {
    if (!td->trim_batch_left)
      td->trim_batch_left =
          td->o.trim_batch ? td->o.trim_batch : static_cast<unsigned int>(td->o.trim_backlog);
    td->trim_batch_left = get_next_trim(td, u) ? 0 : td->trim_batch_left - 1;
  }
  // A unit from the requeue ring carries its file and is issued unchanged.
  const bool fresh = !u->file;
  if (!u->file) {
    // A replayed trace supplies file, direction, offset and length itself.
    int ret = (td->flags & TD_F_READ_IOLOG) ? read_iolog_get(td, u) : fill_io_u(td, u);
    if (ret) {
      if (ret == -EBUSY) td->get_io_u_err = EBUSY;
      dprint(FD_IO, "io_u %p, setting file failed\n", static_cast<void*>(u));
      put_io_u(td, u);
      return nullptr;
    }
    kiv_file* f = u->file;
    assert(!f || (f->flags & KIV_FILE_open));
    if (ddir_data(u->ddir)) {
      if (!u->buflen && !td_ioengine_flagged(td, KIV_NOIO)) {
        dprint(FD_IO, "get_io_u: zero buflen on %p\n", static_cast<void*>(u));
        put_io_u(td, u);
        return nullptr;
      }
      if (f) {
        f->last_start[u->ddir] = u->offset;
        f->last_pos[u->ddir] = u->offset + u->buflen;
      }
      if (u->ddir == DDIR_WRITE) {
        if (td->buf_write_action == BUF_WRITE_REFILL)
          io_u_fill_buffer(td, u, td->o.min_bs[DDIR_WRITE], u->buflen);
        else
          scramble = td->buf_write_action == BUF_WRITE_SCRAMBLE;
        // Verify headers and data, numbered by the issued writes; the
        // verification pass prepares its own (experimental_verify).
        if ((td->flags & TD_F_DO_VERIFY) && !td->verify_pass) {
          u->numberio = static_cast<uint16_t>(td->io_issues[DDIR_WRITE]);
          if (populate_verify_io_u(td, u)) {
            put_io_u(td, u);
            return nullptr;
          }
        }
      } else if (u->ddir == DDIR_READ) {
        u->buf_filled_len = 0;
      }
    }
    u->xfer_buf = u->buf;
    u->xfer_buflen = u->buflen;
    u->ioprio = static_cast<uint16_t>(td->o.ioprio_class << 13 | td->o.ioprio);
    u->clat_prio_index = 0;
  }

  if (td_io_prep(td, u)) {
    dprint(FD_IO, "get_io_u failed\n");
    put_io_u(td, u);
    return nullptr;
  }
  if (fresh && td->iolog_f) log_io_u(td, u);
  // Stamped by td_io_queue() along with the issue time instead.
  if (!td->o.disable_lat) kiv_gettime(&u->start_time);
  // The scramble stamps the start time into the buffer, so it comes last.
  if (scramble) io_u_scramble(u);
  return u;
}

void put_file_log(thread_data* td, kiv_file* f) {
  int ret = put_file(td, f);
  if (ret) record_job_error(td, ret, "file close");
}

void put_io_u(thread_data* td, io_u* u) {
  if (u->zbd_put_io) {
    u->zbd_put_io(td, u);
    u->zbd_put_io = nullptr;
    u->zbd_queue_io = nullptr;
  }
  if (td->parent) td = td->parent;
  const bool locked = td->flags & TD_F_NEED_LOCK;
  if (locked) pthread_mutex_lock(&td->io_u_lock);

  if (u->file && !(u->flags & IO_U_F_NO_FILE_PUT)) put_file_log(td, u->file);
  u->file = nullptr;
  io_u_set_flags(td, u, IO_U_F_FREE);
  if (u->flags & IO_U_F_IN_CUR_DEPTH) {
    assert(!(td->flags & TD_F_CHILD));
    io_u_clear_flags(td, u, IO_U_F_IN_CUR_DEPTH);
    td->cur_depth--;
  }
  io_u_qpush(&td->io_u_freelist, u);

  if (locked) {
    pthread_cond_signal(&td->free_cond);
    pthread_mutex_unlock(&td->io_u_lock);
  }
}

void clear_io_u(thread_data* td, io_u* u) {
  io_u_clear_flags(td, u, IO_U_F_FLIGHT);
  put_io_u(td, u);
}

io_u_hooks unit_hooks;

namespace {

// Takes back the issue of a unit that is going to be issued again for its
// remaining xfer_buflen bytes, so a request counts once with its length.
void unissue(thread_data* td, const io_u* u, int ddir) {
  if (!(u->flags & IO_U_F_VER_LIST)) {
    td->io_issues[ddir].add(static_cast<uint64_t>(-1));
    td->io_issue_bytes[ddir].add(static_cast<uint64_t>(0) - u->xfer_buflen);
  }
  td->rate_io_issue_bytes[ddir] -= u->xfer_buflen;
}

}  // namespace

void requeue_io_u(thread_data* td, io_u** up) {
  io_u* u = *up;
  const int ddir = io_u_acct_ddir(u);
  if (td->parent) td = td->parent;
  const bool locked = td->flags & TD_F_NEED_LOCK;
  if (locked) pthread_mutex_lock(&td->io_u_lock);

  dprint(FD_IO, "requeue %p\n", static_cast<void*>(u));
  io_u_set_flags(td, u, IO_U_F_FREE);
  if ((u->flags & IO_U_F_FLIGHT) && ddir_data(ddir)) unissue(td, u, ddir);
  io_u_clear_flags(td, u, IO_U_F_FLIGHT);
  if (u->flags & IO_U_F_IN_CUR_DEPTH) {
    io_u_clear_flags(td, u, IO_U_F_IN_CUR_DEPTH);
    td->cur_depth--;
  }
  io_u_rpush(&td->io_u_requeues, u);

  if (locked) {
    pthread_cond_signal(&td->free_cond);
    pthread_mutex_unlock(&td->io_u_lock);
  }
  *up = nullptr;
}

void io_u_queued(thread_data* td, io_u* u) {
  if (td->o.disable_slat || in_ramp_time(td) || !td->o.stats) return;
  const uint64_t slat = ntime_since(&u->start_time, &u->issue_time);
  add_slat_sample(td->parent ? td->parent : td, u->ddir, slat, u->xfer_buflen, u->offset,
                  u->ioprio);
}

bool unit_paths_general = false;

void choose_unit_paths(thread_data* td) {
  if (unit_paths_general) {
    td->simple_fill = td->simple_acct = td->no_data_acct = false;
    return;
  }
  const thread_options* o = &td->o;
  const bool own_stats = !td->parent && !(td->flags & (TD_F_NEED_LOCK | TD_F_CHILD));
  td->simple_fill = simple_fill_possible(td);
  td->simple_lastb_file = nullptr;
  bool plain = own_stats && o->stats && !td_ioengine_flagged(td, KIV_NOSTATS) && !o->disable_lat &&
               !o->disable_clat && !o->gtod_reduce && !td_does_ddir(td, DDIR_TRIM) &&
               !o->latency_target && !td->check_latency && !td->bw_log_unit && !td->iops_log_unit &&
               !td->lat_log && !td->clat_log && !td->clat_hist_log && !td->ts.due_lat &&
               !(td->flags & TD_F_PROFILE_OPS);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++)
    if (o->max_latency[d] || td->ts.clat_prio[d]) plain = false;
  td->simple_acct = plain;
  // What account_io_completion would do for a read or write: nothing.
  const bool timed = (!o->disable_clat || !o->disable_slat || !o->disable_bw) && !o->gtod_reduce;
  td->no_data_acct = !o->stats || td_ioengine_flagged(td, KIV_NOSTATS) ||
                     (o->disable_lat && o->disable_clat && !(td->bw_log_unit && !o->disable_bw) &&
                      !(td->iops_log_unit && timed) && !td_does_ddir(td, DDIR_TRIM));
  dprint(FD_IO, "unit paths: simple_fill=%d simple_acct=%d no_data_acct=%d\n", td->simple_fill,
         td->simple_acct, td->no_data_acct);
}

void account_io_completion(thread_data* td, io_u* u, io_completion_data* icd, int ddir,
                           unsigned long long bytes) {
  // Only the job's own running statistics and histograms to update.
  if (kiv_likely(td->simple_acct) && ddir <= DDIR_WRITE) {
    add_lat_clat_samples(td, ddir, ntime_since(&u->start_time, &icd->time),
                         ntime_since(&u->issue_time, &icd->time));
    return;
  }
  const thread_options* o = &td->o;
  if (!o->stats || td_ioengine_flagged(td, KIV_NOSTATS)) return;
  thread_data* st = td->parent ? td->parent : td;

  // The batch carries a completion time only when latency or bandwidth
  // statistics want one (init_icd); without it the latencies are 0.
  const bool timed = (!o->disable_clat || !o->disable_slat || !o->disable_bw) && !o->gtod_reduce;
  const uint64_t llnsec = timed ? ntime_since(&u->issue_time, &icd->time) : 0;

  if (!o->disable_lat) {
    const uint64_t tnsec = ntime_since(&u->start_time, &icd->time);
    add_lat_sample(st, ddir, tnsec, bytes, u->offset, u->ioprio, u->clat_prio_index);
    if (kiv_unlikely(td->flags & TD_F_PROFILE_OPS) && td->prof_hooks.io_u_lat) {
      const int err = td->prof_hooks.io_u_lat(td, tnsec);
      if (err) icd->error = err;
    }
    if (kiv_unlikely(st->check_latency) && ddir_data(ddir) && unit_hooks.lat_check_completion)
      unit_hooks.lat_check_completion(st, u, icd, ddir, tnsec);
  }
  // Only directions with a rate limit have due times.
  if (kiv_unlikely(st->ts.due_lat) && ddir_data(ddir) && st->rate_bps[ddir]) {
    const uint64_t due = kiv_timespec_ns(&st->epoch) + u->due_usec * 1000;
    const uint64_t done = kiv_timespec_ns(&icd->time);
    add_due_lat_sample(st, ddir, done > due ? done - due : 0, bytes, u->offset, u->ioprio);
  }

  if (ddir_data(ddir)) {
    if (!o->disable_clat) {
      add_clat_sample(st, ddir, llnsec, bytes, u->offset, u->ioprio, u->clat_prio_index);
      io_u_mark_latency(st, llnsec);
    }
    // Bandwidth and IOPS logs that record every unit take their samples
    // here; the periodic sampler takes them otherwise.
    if (kiv_unlikely(st->bw_log_unit) && !o->disable_bw)
      add_bw_sample(st, u->ddir, bytes, u->offset, u->ioprio, llnsec);
    if (kiv_unlikely(st->iops_log_unit) && timed)
      add_iops_sample(st, u->ddir, bytes, u->offset, u->ioprio);
    if (ddir == DDIR_TRIM && u->file) stat_account_trim(st, u->offset, u->file->file_offset);
  } else if (ddir_sync(ddir) && !o->disable_clat) {
    // Submission threads complete syncs into the job's record at once.
    const bool lock = st->flags & TD_F_NEED_LOCK;
    if (kiv_unlikely(lock)) pthread_mutex_lock(&st->io_u_lock);
    add_sync_clat_sample(&st->ts, llnsec);
    if (kiv_unlikely(lock)) pthread_mutex_unlock(&st->io_u_lock);
  }
}

void io_u_mark_depth(thread_data* td, unsigned int nr) {
  td->io_u_map[io_u_depth_bucket(td->cur_depth)] += nr;
}

void io_u_mark_submit(thread_data* td, unsigned int nr) {
  td->io_u_submit[io_u_batch_bucket(nr)]++;
  td->total_submit++;
}

void io_u_mark_complete(thread_data* td, unsigned int nr) {
  td->io_u_complete[io_u_batch_bucket(nr)]++;
  td->total_complete++;
}

namespace {

// Whether the ramp time is over, without the clock: the worker decides
// when it ends.
inline bool ramp_over(const thread_data* td) { return !td->o.ramp_time || td->ramp_time_over; }

bool running_or_verifying(const thread_data* td) {
  int state = td->runstate;
  return state == TD_RUNNING || state == TD_VERIFYING;
}

void init_icd(thread_data* td, io_completion_data* icd, int nr) {
  const thread_options* o = &td->o;
  icd->nr = nr;
  icd->error = 0;
  for (uint64_t& b : icd->bytes_done) b = 0;
  if ((!o->disable_clat || !o->disable_slat || !o->disable_bw) && !o->gtod_reduce) {
    kiv_gettime(&icd->time);
    // The worker's cached time, when only the worker completes units.
    if (!(td->flags & TD_F_NEED_LOCK)) {
      td->ts_cache = icd->time;
      td->ts_cache_fresh = true;
    }
  } else {
    icd->time = timespec{};
  }
}

namespace {

// Lowest start and highest end of completed writes, and the ring of recent
// write offsets when the file keeps one.
void note_write(thread_data* td, kiv_file* f, uint64_t start, uint64_t bytes) {
  if (f->first_write == ~0ULL || start < f->first_write) f->first_write = start;
  if (f->last_write == ~0ULL || start + bytes > f->last_write) f->last_write = start + bytes;
  if (f->last_write_comp) {
    f->last_write_comp[f->last_write_idx++] = start;
    if (f->last_write_idx == td->o.iodepth) f->last_write_idx = 0;
  }
}

}  // namespace

}  // namespace

void log_write(thread_data* td, kiv_file* f, uint64_t start, uint64_t bytes) {
  // Submission threads complete the units of one job, and write its files,
  // at the same time.
  if (kiv_unlikely(td->parent)) {
    pthread_mutex_lock(&td->parent->io_u_lock);
    note_write(td, f, start, bytes);
    pthread_mutex_unlock(&td->parent->io_u_lock);
    return;
  }
  note_write(td, f, start, bytes);
}

namespace {

// Completes one unit; clears *up when the unit was consumed (requeued for
// the rest of a partial transfer, or taken by its end_io).
void io_completed(thread_data* td, io_u** up, io_completion_data* icd) {
  io_u* u = *up;
  dprint_io_u(u, "complete");
  assert(u->flags & IO_U_F_FLIGHT);
  io_u_clear_flags(td, u, IO_U_F_FLIGHT | IO_U_F_BUSY_OK);
  // The write history entry: withdrawn if the write failed, else settled.
  if (u->ipo) {
    if (u->error) {
      unlog_io_piece(td, u);
    } else {
      settle_io_piece(td, u);
      if (u->ipo && td->o.trim_percentage) trim_log_piece(td, u->ipo);
    }
  }
  const int ddir = u->ddir;

  if (ddir_sync(ddir)) {
    td->last_was_sync = true;
    if (u->file) {
      // Under the lock note_write takes for submission threads.
      if (kiv_unlikely(td->parent)) pthread_mutex_lock(&td->parent->io_u_lock);
      u->file->first_write = ~0ULL;
      u->file->last_write = ~0ULL;
      if (kiv_unlikely(td->parent)) pthread_mutex_unlock(&td->parent->io_u_lock);
    }
    if (ramp_over(td) && running_or_verifying(td))
      account_io_completion(td, u, icd, ddir, u->buflen);
    return;
  }
  td->last_was_sync = false;
  td->last_ddir = ddir;

  if (u->error) {
    icd->error = static_cast<int>(u->error);
    io_u_log_error(td, u);
  } else if (ddir_data(ddir)) {
    // Bytes of this request moved by earlier, partial, transfers.
    const unsigned long long before =
        reinterpret_cast<uintptr_t>(u->xfer_buf) - reinterpret_cast<uintptr_t>(u->buf);
    const unsigned long long start = u->offset - before;
    const unsigned long long bytes = u->xfer_buflen - u->resid;
    if (u->resid && bytes) {
      // A short write that reaches the file's end is final: its history
      // entry keeps only what was written. Otherwise the rest is the same
      // request and the entry stays whole.
      if (u->ipo && u->file && u->offset + bytes >= u->file->real_file_size) trim_io_piece(u);
      u->xfer_buflen = u->resid;
      u->xfer_buf = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(u->xfer_buf) + bytes);
      u->offset += bytes;
      td->io_short[ddir]++;
      if (!u->file || u->offset < u->file->real_file_size) {
        // The rest goes out again as the same request.
        unissue(td, u, io_u_acct_ddir(u));
        requeue_io_u(td, up);
        return;
      }
    }
    const unsigned long long total = before + bytes;
    td->io_blocks[ddir].add(1);
    td->io_bytes[ddir].add(total);
    if (!(u->flags & IO_U_F_VER_LIST)) {
      td->this_io_blocks[ddir].add(1);
      td->this_io_bytes[ddir].add(total);
    }
    if (ddir == DDIR_WRITE && u->file) log_write(td, u->file, start, total);
    // The job's choice of accounting, without a call where it records
    // nothing or only its own latencies.
    if (!td->no_data_acct && ramp_over(td) && running_or_verifying(td)) {
      if (td->simple_acct)
        add_lat_clat_samples(td, ddir, ntime_since(&u->start_time, &icd->time),
                             ntime_since(&u->issue_time, &icd->time));
      else
        account_io_completion(td, u, icd, ddir, total);
    }
    icd->bytes_done[ddir] += total;
    if (u->end_io) {
      int ret = u->end_io(td, up);
      if (ret && !icd->error) icd->error = ret;
    }
  }

  if (icd->error) {
    int err = icd->error;
    if (!td_non_fatal_error(td, td_error_type(ddir, err), err)) return;
    update_error_count(td, err);
    td_clear_error(td);
    icd->error = 0;
    if (*up) (*up)->error = 0;
  }
}

// Credits the batch's bytes to the pass, or to verification.
void credit_bytes(thread_data* td, const io_completion_data* icd) {
  if (td->runstate == TD_VERIFYING) {
    td->bytes_verified += icd->bytes_done[DDIR_READ];
    return;
  }
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) td->bytes_done[d] += icd->bytes_done[d];
}

}  // namespace

int io_u_sync_complete(thread_data* td, io_u* u) {
  io_completion_data icd;
  init_icd(td, &icd, 1);
  io_u* cur = u;
  io_completed(td, &cur, &icd);
  if (cur) put_io_u(td, cur);
  if (icd.error) {
    record_job_error(td, icd.error, "io_u_sync_complete");
    return -1;
  }
  credit_bytes(td, &icd);
  return 0;
}

int io_u_queued_complete(thread_data* td, int min_evts) {
  dprint(FD_IO, "io_u_queued_complete: min=%d\n", min_evts);
  timespec zero{0, 0};
  const timespec* tvp = nullptr;
  unsigned int min = 0;
  if (min_evts > 0) {
    min = static_cast<unsigned int>(min_evts);
    if (min > td->cur_depth) min = td->cur_depth;
  } else {
    tvp = &zero;
  }

  int ret = td_io_getevents(td, min, td->o.iodepth_batch_complete_max, tvp);
  if (ret < 0) {
    record_job_error(td, -ret, "td_io_getevents");
    return ret;
  }
  if (!ret) return 0;

  io_completion_data icd;
  init_icd(td, &icd, ret);
  return io_u_complete_events(td, &icd, 0);
}

int io_u_complete_events(thread_data* td, io_completion_data* icd, int from) {
  for (int n = from; n < icd->nr; n++) {
    io_u* u = td->io_ops->event(td, n);
    io_completed(td, &u, icd);
    if (u) put_io_u(td, u);
  }
  if (icd->error) {
    record_job_error(td, icd->error, "io_u_queued_complete");
    return -1;
  }
  credit_bytes(td, icd);
  return icd->nr;
}

int io_u_quiesce(thread_data* td) {
  int completed = 0, err = 0;
  if (td->io_u_queued || td->cur_depth) td_io_commit(td);
  while (td->io_u_in_flight) {
    int ret = io_u_queued_complete(td, 1);
    if (ret > 0) {
      completed += ret;
      continue;
    }
    // An error, or nothing more comes back (the job is done): stop waiting.
    if (ret < 0) err = ret;
    break;
  }
  return completed ? completed : err;
}

namespace {

void __io_u_log_error(thread_data* td, io_u* u) {
  int err = static_cast<int>(u->error);
  if (td_non_fatal_error(td, td_error_type(u->ddir, err), err) && !td->error_dump) return;
  // A full device is how a fill ends, not a failure: the error still ends
  // the pass (and is then cleared), without a line.
  const bool filled = td->o.fill_device && err == ENOSPC && u->ddir == DDIR_WRITE;
  if (!filled) {
    log_err("kiv: io_u error%s%s: %s: %s offset=%llu, buflen=%llu\n", u->file ? " on file " : "",
            u->file ? u->file->file_name : "", strerror(err), io_u_ddir_name(u->ddir), u->offset,
            u->xfer_buflen);
    if (td->io_ops && td->io_ops->errdetails) {
      char* msg = td->io_ops->errdetails(u);
      if (msg) {
        log_err("kiv: %s\n", msg);
        free(msg);
      }
    }
  }
  if (!td->error) record_job_error(td, err, "io_u error");
}

}  // namespace

void io_u_log_error(thread_data* td, io_u* u) {
  __io_u_log_error(td, u);
  if (td->parent) __io_u_log_error(td->parent, u);
}
