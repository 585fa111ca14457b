#include "io/ioengine_ops.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/log.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/zbd.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "os/gettime.h"

namespace {

// Whether the unit is the first issued in its direction: only the first
// failure hints at a set-up that cannot work (counted by the low bit of the
// direction, so trims count with reads and the sync kinds with writes).
bool first_issue(const thread_data* td, int ddir) { return td->io_issues[ddir & 1] == 1; }

void queue_error(thread_data* td, const io_u* u) {
  int err = static_cast<int>(u->error);
  record_job_error(td, err, "td_io_queue");
  if (err == EINVAL && td->o.odirect && first_issue(td, u->ddir))
    log_info(
        "kiv: first direct IO errored. File system may not support direct IO, or iomem_align= is "
        "bad, or invalid block size. Try setting direct=0.\n");
  if (zbd_unaligned_write(err) && first_issue(td, u->ddir) && td->o.zone_mode != ZONE_MODE_ZBD)
    log_info("kiv: first I/O failed. If %s is a zoned block device, consider --zonemode=zbd\n",
             u->file ? u->file->file_name : "");
}

// Issued units counted per direction, the sync kinds in the last slot; the
// final syncs of a job are not counted.
inline void count_issued(thread_data* td, int ddir) {
  if (ddir_data(ddir))
    td->io_u_total[ddir]++;
  else if (ddir_sync(ddir) && td->runstate != TD_FSYNCING)
    td->io_u_total[DDIR_RWDIR_CNT]++;
}

// The commit step with its accounting; the engine's result.
int commit_queued(thread_data* td) {
  dprint(FD_IO, "calling ->commit(), depth %d\n", td->cur_depth);
  if (!td->cur_depth || !td->io_u_queued) return 0;
  io_u_mark_depth(td, td->io_u_queued);
  int ret = 0;
  if (td->io_ops->commit) {
    ret = td->io_ops->commit(td);
    if (ret) record_job_error(td, ret < 0 ? -ret : ret, "io commit");
  }
  td->io_u_in_flight += td->io_u_queued;
  td->io_u_queued = 0;
  return ret;
}

std::atomic<bool> fadvise_warned;

int fadvise_advice(const thread_data* td) {
  switch (td->o.fadvise_hint) {
    case 1:
      return td_random(td) ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL;
    case 2:
      return POSIX_FADV_RANDOM;
    case 3:
      return POSIX_FADV_SEQUENTIAL;
    default:
      log_err("kiv: unknown fadvise type %d\n", td->o.fadvise_hint);
      return POSIX_FADV_NORMAL;
  }
}

}  // namespace

int td_io_init(thread_data* td) {
  const thread_options* o = &td->o;
  int ret = 0;
  if (td->io_ops->init) {
    ret = td->io_ops->init(td);
    if (ret) {
      log_err("kiv: io engine %s init failed.%s\n", td->io_ops->name,
              o->iodepth > 1 ? " Perhaps try reducing io depth?" : "");
      record_job_error(td, ret < 0 ? -ret : ret, "td_io_init");
    }
  }
  if (!ret) td->io_ops_init = true;
  td->issue_time_wanted =
      (td->flags & TD_F_READ_IOLOG) || !o->disable_clat || !o->disable_slat || !o->disable_bw;
  return ret;
}

int td_io_prep(thread_data* td, io_u* u) {
  assert(u->ddir != DDIR_WRITE || td_write(td));
  assert(u->ddir != DDIR_TRIM || td_does_ddir(td, DDIR_TRIM));
  dprint_io_u(u, "prep");
  kiv_file* f = u->file;
  if (f && td->o.file_lock_mode != FILE_LOCK_NONE) lock_file(td, f, u->ddir);
  if (!td->io_ops->prep) return 0;
  int ret = td->io_ops->prep(td, u);
  dprint(FD_IO, "prep: io_u %p: ret=%d\n", static_cast<void*>(u), ret);
  if (ret && f && td->o.file_lock_mode != FILE_LOCK_NONE) unlock_file(td, f);
  return ret;
}

namespace {

pthread_mutex_t overlap_check = PTHREAD_MUTEX_INITIALIZER;
thread_local bool overlap_check_held;

}  // namespace

void overlap_check_lock(void) {
  pthread_mutex_lock(&overlap_check);
  overlap_check_held = true;
}

bool overlap_check_is_held(void) { return overlap_check_held; }

void overlap_check_release(void) {
  if (!overlap_check_held) return;
  overlap_check_held = false;
  pthread_mutex_unlock(&overlap_check);
}

kiv_q_status td_io_queue(thread_data* td, io_u* u) {
  const int ddir = io_u_acct_ddir(u);
  const unsigned long long buflen = u->xfer_buflen;
  const bool data = ddir_data(ddir);
  assert(u->ddir != DDIR_WRITE || td_write(td));
  assert(u->ddir != DDIR_TRIM || td_does_ddir(td, DDIR_TRIM));
  assert(!(u->flags & IO_U_F_FLIGHT));
  assert(!u->file || (u->file->flags & KIV_FILE_open));
  dprint_io_u(u, "queue");

  io_u_set_flags(td, u, IO_U_F_FLIGHT);
  if (kiv_unlikely(td->o.serialize_overlap) && td->o.io_submit_mode == IO_MODE_OFFLOAD)
    overlap_check_release();
  u->error = 0;
  u->resid = 0;

  // Synchronous engines are timed from just before the call, asynchronous
  // ones from when queue() returns (or by the engine at commit).
  const bool sync_stamp = td_ioengine_flagged(td, KIV_SYNCIO) ||
                          (u->ddir == DDIR_TRIM && td_ioengine_flagged(td, KIV_ASYNCIO_SYNC_TRIM));
  if (td->issue_time_wanted && sync_stamp) {
    kiv_gettime(&u->issue_time);
    if (td->flags & TD_F_READ_IOLOG) td->last_issue = u->issue_time;
  }

  if (data) {
    if (!(u->flags & IO_U_F_VER_LIST)) {
      td->io_issues[ddir].add(1);
      td->io_issue_bytes[ddir].add(buflen);
    }
    td->rate_io_issue_bytes[ddir] += buflen;
  }

  const kiv_q_status q = td->io_ops->queue(td, u);
  // Stamped as queue() returns, before the batch may be committed below: an
  // engine that moves the data in commit() would otherwise be timed from
  // after the transfer, and its completion latency would be about zero.
  if (td->issue_time_wanted && !sync_stamp &&
      !td_ioengine_flagged(td, KIV_ASYNCIO_SETS_ISSUE_TIME)) {
    kiv_gettime(&u->issue_time);
    if (td->flags & TD_F_READ_IOLOG) td->last_issue = u->issue_time;
  }
  return td_io_queue_settle(td, u, q, buflen);
}

kiv_q_status td_io_queue_settle(thread_data* td, io_u* u, kiv_q_status ret,
                                unsigned long long buflen) {
  const int ddir = io_u_acct_ddir(u);
  const bool data = ddir_data(ddir);
  if (u->zbd_queue_io) {
    u->zbd_queue_io(td, u, ret, u->error == 0);
    // A busy unit is offered again with its zone still held.
    if (ret != KIV_Q_BUSY) u->zbd_queue_io = nullptr;
  }
  if (u->file && td->o.file_lock_mode != FILE_LOCK_NONE) unlock_file(td, u->file);

  if (ret == KIV_Q_BUSY) {
    // Nothing was submitted: the unit is as it was before the call.
    if (data) {
      if (!(u->flags & IO_U_F_VER_LIST)) {
        td->io_issues[ddir].add(static_cast<uint64_t>(-1));
        td->io_issue_bytes[ddir].add(static_cast<uint64_t>(0) - buflen);
      }
      td->rate_io_issue_bytes[ddir] -= buflen;
    }
    io_u_clear_flags(td, u, IO_U_F_FLIGHT);
  }

  if (kiv_unlikely(u->error)) queue_error(td, u);

  if (!td->io_ops->commit) {
    io_u_mark_submit(td, 1);
    io_u_mark_complete(td, 1);
  }

  if (ret == KIV_Q_COMPLETED) {
    if (data || (ddir_sync(ddir) && td->runstate != TD_FSYNCING)) {
      io_u_mark_depth(td, 1);
      count_issued(td, ddir);
    }
  } else if (ret == KIV_Q_QUEUED) {
    td->io_u_queued++;
    count_issued(td, ddir);
    if (td->io_u_queued >= td->o.iodepth_batch) td_io_commit(td);
  }
  return ret;
}

void td_io_commit(thread_data* td) { commit_queued(td); }

int td_io_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t) {
  if (td->done) return 0;
  int r = 0;
  // Units still queued go to the engine first, with their accounting, so
  // that what is reaped has been counted in flight.
  if (min > 0 && td->io_ops->commit) r = commit_queued(td);
  if (r >= 0) {
    if (max > td->cur_depth) max = td->cur_depth;
    if (min > max) max = min;
    if (max && td->io_ops->getevents) r = td->io_ops->getevents(td, min, max, t);
  }
  if (r >= 0) {
    td->io_u_in_flight -= static_cast<unsigned int>(r);
    io_u_mark_complete(td, static_cast<unsigned int>(r));
  } else {
    record_job_error(td, -r, "get_events");
  }
  dprint(FD_IO, "getevents: %d\n", r);
  return r;
}

int td_io_open_file(thread_data* td, kiv_file* f) {
  if (f->flags & KIV_FILE_closing) {
    // Released but still in use: it is still open.
    f->flags &= ~KIV_FILE_closing;
    get_file(f);
    return 0;
  }
  assert(!(f->flags & KIV_FILE_open));
  assert(f->fd == -1);
  assert(td->io_ops->open_file);

  if (td->io_ops->open_file(td, f)) {
    if (td->error == EINVAL && td->o.odirect)
      log_err("kiv: destination does not support O_DIRECT\n");
    if (td->error == EMFILE)
      log_err("kiv: try reducing/setting openfiles (failed at %u of %u)\n",
              td->nr_open_files.load(), td->o.nr_files);
    assert(f->fd == -1);
    assert(!(f->flags & KIV_FILE_open));
    return 1;
  }

  kiv_file_reset(td, f);
  f->flags |= KIV_FILE_open;
  f->flags &= ~KIV_FILE_closing;
  td->nr_open_files++;
  get_file(f);

  if (f->filetype == KIV_TYPE_PIPE && td_random(td)) {
    log_err("kiv: can't seek on pipes (no random io)\n");
    goto err;
  }
  if (!td_ioengine_flagged(td, KIV_DISKLESSIO)) {
    if (td->o.invalidate_cache && file_invalidate_cache(td, f)) goto err;
    if (td->o.fadvise_hint && (f->filetype == KIV_TYPE_FILE || f->filetype == KIV_TYPE_BLOCK)) {
      int advice = fadvise_advice(td);
      off_t len = f->io_size == ~0ULL ? 0 : static_cast<off_t>(f->io_size);
      if (posix_fadvise(f->fd, static_cast<off_t>(f->file_offset), len, advice) &&
          !fadvise_warned.exchange(true))
        log_err("kiv: fadvise hint failed\n");
    }
  }
  return 0;

err:
  // Undo the open completely, so the file is closed and unreferenced again.
  if (td->io_ops->close_file) td->io_ops->close_file(td, f);
  f->references--;
  td->nr_open_files--;
  f->flags &= ~(KIV_FILE_open | KIV_FILE_closing);
  return 1;
}

int td_io_close_file(thread_data* td, kiv_file* f) {
  f->flags |= KIV_FILE_closing;
  return put_file(td, f);
}

int td_io_unlink_file(thread_data* td, kiv_file* f) {
  if (td->io_ops->unlink_file) return td->io_ops->unlink_file(td, f);
  if (unlink(f->file_name) < 0) return errno;
  return 0;
}

int td_io_get_file_size(thread_data* td, kiv_file* f) {
  return td->io_ops->get_file_size ? td->io_ops->get_file_size(td, f) : 0;
}
