// The libaio engine: Linux native asynchronous I/O. queue() prepares the
// unit's control block; commit() hands every block queued since the last
// commit to io_submit, taking the rest again after a partial submission and
// reaping completions to make room when the kernel answers EAGAIN; getevents
// is io_getevents. The sync kinds and trims run synchronously in queue():
// native AIO's fsync is not supported by most file systems, and it has no
// trim at all. Control blocks, event arrays and unit lists are allocated at
// init for the job's depth.
//
// Thread safety: a job's context is used by its worker thread only.
#include <libaio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "engines/zoned.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/gettime.h"

namespace {

// Rounds of io_submit that take nothing, in one commit, before the rest of
// the batch is failed with EAGAIN instead of retried.
constexpr int kSubmitTries = 8;
// The pause between such rounds when nothing is in flight to reap.
constexpr useconds_t kSubmitBackoffUs = 1000;
// The control block flag that makes the kernel take aio_reqprio (the
// kernel's IOCB_FLAG_IOPRIO; libaio's header does not name it).
constexpr unsigned int kIocbFlagIoprio = 1U << 1;

struct libaio_data {
  io_context_t ctx;
  bool ctx_live;
  unsigned int depth;
  iocb* iocbs;     // one per unit, by unit number
  iocb** pending;  // queued since the last commit, in order
  unsigned int npending;
  unsigned int nsubmitted;  // the first nsubmitted of pending are dealt with
  io_event* kevents;        // one io_getevents batch
  // Units finished outside getevents (reaped while committing, or refused
  // by io_submit), handed out by the next getevents: a ring of depth slots.
  io_u** done;
  unsigned int done_head, ndone;
  io_u** events;          // units of the last getevents
  unsigned int inflight;  // taken by the kernel, not yet reaped
};

libaio_data* ld_of(thread_data* td) { return static_cast<libaio_data*>(td->io_ops_data); }

void set_result(io_u* u, long res) {
  if (res < 0) {
    u->error = static_cast<unsigned int>(-res);
    u->resid = u->xfer_buflen;
    return;
  }
  u->error = 0;
  const unsigned long long moved = static_cast<unsigned long long>(res);
  u->resid = moved < u->xfer_buflen ? u->xfer_buflen - moved : 0;
}

void push_done(libaio_data* ld, io_u* u) {
  ld->done[(ld->done_head + ld->ndone) % ld->depth] = u;
  ld->ndone++;
}

io_u* pop_done(libaio_data* ld) {
  io_u* u = ld->done[ld->done_head];
  ld->done_head = (ld->done_head + 1) % ld->depth;
  ld->ndone--;
  return u;
}

// One io_getevents call; the reaped units go to out (or to the done ring
// when out is null). The number reaped or a negative errno.
int reap(libaio_data* ld, long min, long max, timespec* t, io_u** out) {
  int r;
  do {
    r = io_getevents(ld->ctx, min, max, ld->kevents, t);
  } while (r == -EINTR && !t);
  if (r < 0) return r;
  for (int i = 0; i < r; i++) {
    io_u* u = static_cast<io_u*>(ld->kevents[i].data);
    set_result(u, static_cast<long>(ld->kevents[i].res));
    if (out)
      out[i] = u;
    else
      push_done(ld, u);
  }
  ld->inflight -= static_cast<unsigned int>(r);
  return r;
}

// The next n pending blocks are dealt with. They stay in pending, which
// commit stamps once everything is dealt with.
void drop_pending(libaio_data* ld, unsigned int n) { ld->nsubmitted += n; }

// A pending block that will never reach the kernel completes with err.
void fail_first_pending(libaio_data* ld, int err) {
  io_u* u = static_cast<io_u*>(ld->pending[ld->nsubmitted]->data);
  u->error = static_cast<unsigned int>(err);
  u->resid = u->xfer_buflen;
  push_done(ld, u);
  drop_pending(ld, 1);
}

// Submits the pending blocks. A partial submission is followed by another
// round for the rest. EAGAIN means the kernel has no room: reap a completion
// (or pause, with nothing in flight) and retry, at most kSubmitTries rounds;
// then the rest fails with EAGAIN. Any other error belongs to the first
// block, which the kernel refused: it completes with that error. 0, or
// -EAGAIN when units had to be failed.
int submit_pending(thread_data* td, libaio_data* ld) {
  int tries = 0;
  while (ld->nsubmitted < ld->npending) {
    int r = io_submit(ld->ctx, ld->npending - ld->nsubmitted, ld->pending + ld->nsubmitted);
    if (r > 0) {
      io_u_mark_submit(td, static_cast<unsigned int>(r));
      ld->inflight += static_cast<unsigned int>(r);
      drop_pending(ld, static_cast<unsigned int>(r));
      tries = 0;
      continue;
    }
    if (r == 0 || r == -EAGAIN || r == -EINTR) {
      if (++tries > kSubmitTries) {
        while (ld->nsubmitted < ld->npending) fail_first_pending(ld, EAGAIN);
        return -EAGAIN;
      }
      if (ld->inflight) {
        if (reap(ld, 1, ld->inflight, nullptr, nullptr) < 0) usleep(kSubmitBackoffUs);
      } else {
        usleep(kSubmitBackoffUs);
      }
      continue;
    }
    fail_first_pending(ld, -r);
  }
  return 0;
}

kiv_q_status libaio_queue(thread_data* td, io_u* u) {
  libaio_data* ld = ld_of(td);
  if (u->ddir == DDIR_TRIM) {
    do_io_u_trim(td, u);
    return KIV_Q_COMPLETED;
  }
  if (ddir_sync(u->ddir)) {
    // A sync covers the writes issued before it: it runs once they are done.
    // Units still to be committed go first (the worker commits on busy);
    // those in flight are waited for here and handed out by getevents.
    if (ld->npending) return KIV_Q_BUSY;
    while (ld->inflight) {
      int r = reap(ld, ld->inflight, ld->inflight, nullptr, nullptr);
      if (r < 0) {
        u->error = static_cast<unsigned int>(-r);
        break;
      }
    }
    if (td->issue_time_wanted) kiv_gettime(&u->issue_time);
    if (u->error) return KIV_Q_COMPLETED;
    do_io_u_sync(td, u);
    return KIV_Q_COMPLETED;
  }
  if (!ddir_rw(u->ddir)) {
    u->error = EINVAL;
    if (td->issue_time_wanted) kiv_gettime(&u->issue_time);
    return KIV_Q_COMPLETED;
  }
  if (ld->npending == ld->depth) return KIV_Q_BUSY;
  if (unsigned int err = zone_emul_verdict(u)) {
    u->error = err;
    if (td->issue_time_wanted) kiv_gettime(&u->issue_time);
    return KIV_Q_COMPLETED;
  }

  iocb* cb = &ld->iocbs[u->index];
  if (u->ddir == DDIR_READ)
    io_prep_pread(cb, u->file->fd, u->xfer_buf, u->xfer_buflen, static_cast<long long>(u->offset));
  else
    io_prep_pwrite(cb, u->file->fd, u->xfer_buf, u->xfer_buflen, static_cast<long long>(u->offset));
  if (u->ioprio) {
    // The job's I/O priority, per request.
    cb->aio_reqprio = static_cast<short>(u->ioprio);
    cb->u.c.flags |= kIocbFlagIoprio;
  }
  cb->data = u;
  ld->pending[ld->npending++] = cb;
  return KIV_Q_QUEUED;
}

int libaio_commit(thread_data* td) {
  libaio_data* ld = ld_of(td);
  const int r = submit_pending(td, ld);
  if (ld->npending && td->issue_time_wanted) {
    // One clock read stamps the whole batch, once io_submit returned: its
    // cost is submission latency (buffered I/O even moves its data in that
    // call). The units it reaped or refused meanwhile complete only later.
    timespec now;
    kiv_gettime(&now);
    for (unsigned int i = 0; i < ld->npending; i++) {
      io_u* u = static_cast<io_u*>(ld->pending[i]->data);
      u->issue_time = now;
      io_u_queued(td, u);
    }
    if (td->flags & TD_F_READ_IOLOG) td->last_issue = now;
  }
  ld->npending = ld->nsubmitted = 0;
  return r;
}

int libaio_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t) {
  libaio_data* ld = ld_of(td);
  if (max > ld->depth) max = ld->depth;
  if (min > max) min = max;
  unsigned int n = 0;
  while (n < max && ld->ndone) ld->events[n++] = pop_done(ld);

  timespec zero = {0, 0};
  while (n < max && ld->inflight) {
    long want = n < min ? min - n : 0;
    if (want > ld->inflight) want = ld->inflight;
    timespec copy;
    timespec* tp = nullptr;
    if (!want) {
      tp = &zero;  // min reached: take what is there without waiting
    } else if (t) {
      copy = *t;
      tp = &copy;
    }
    int r = reap(ld, want, max - n, tp, ld->events + n);
    if (r < 0) {
      if (r == -EINTR) break;
      return n ? static_cast<int>(n) : r;
    }
    n += static_cast<unsigned int>(r);
    if (!want || t) break;  // polled, or a timed wait: once
  }
  return static_cast<int>(n);
}

io_u* libaio_event(thread_data* td, int n) { return ld_of(td)->events[n]; }

void libaio_free_data(libaio_data* ld) {
  free(ld->iocbs);
  free(ld->pending);
  free(ld->kevents);
  free(ld->done);
  free(ld->events);
  free(ld);
}

// io_destroy waits for every request the kernel still holds, so nothing can
// land in a unit buffer after it is released.
void destroy_ctx(libaio_data* ld) {
  if (!ld->ctx_live) return;
  io_destroy(ld->ctx);
  ld->ctx_live = false;
  ld->inflight = 0;
}

void libaio_cleanup(thread_data* td) {
  libaio_data* ld = ld_of(td);
  if (!ld) return;
  destroy_ctx(ld);
  libaio_free_data(ld);
  td->io_ops_data = nullptr;
}

// Runs before the first unit is freed at the end of the job.
void libaio_io_u_free(thread_data* td, io_u*) {
  libaio_data* ld = ld_of(td);
  if (ld && ld->inflight) destroy_ctx(ld);
}

int libaio_init(thread_data* td) {
  auto* ld = static_cast<libaio_data*>(calloc(1, sizeof(libaio_data)));
  if (!ld) return -ENOMEM;
  ld->depth = td->o.iodepth ? td->o.iodepth : 1;
  ld->iocbs = static_cast<iocb*>(calloc(ld->depth, sizeof(iocb)));
  ld->pending = static_cast<iocb**>(calloc(ld->depth, sizeof(iocb*)));
  ld->kevents = static_cast<io_event*>(calloc(ld->depth, sizeof(io_event)));
  ld->done = static_cast<io_u**>(calloc(ld->depth, sizeof(io_u*)));
  ld->events = static_cast<io_u**>(calloc(ld->depth, sizeof(io_u*)));
  if (!ld->iocbs || !ld->pending || !ld->kevents || !ld->done || !ld->events) {
    libaio_free_data(ld);
    return -ENOMEM;
  }
  int r = io_setup(static_cast<int>(ld->depth), &ld->ctx);
  if (r < 0) {
    log_err("kiv: libaio: io_setup for %u requests failed: %s%s\n", ld->depth, strerror(-r),
            r == -EAGAIN ? " (see /proc/sys/fs/aio-max-nr)" : "");
    libaio_free_data(ld);
    return r;
  }
  ld->ctx_live = true;
  td->io_ops_data = ld;
  return 0;
}

}  // namespace

ioengine_ops ioengine_libaio = {
    .name = "libaio",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_ASYNCIO_SYNC_TRIM | KIV_ASYNCIO_SETS_ISSUE_TIME | KIV_ZONE_EMUL,
    .init = libaio_init,
    .queue = libaio_queue,
    .commit = libaio_commit,
    .getevents = libaio_getevents,
    .event = libaio_event,
    .cleanup = libaio_cleanup,
    .open_file = generic_open_file,
    .close_file = generic_close_file,
    .get_file_size = generic_get_file_size,
    .io_u_free = libaio_io_u_free,
    ZONED_ENGINE_OPS,
    ZONED_ENGINE_OPS_TAIL,
};
