// The posixaio engine: POSIX asynchronous I/O. queue() starts the unit's
// request (aio_read, aio_write, aio_fsync); getevents() collects the
// finished ones, waiting in aio_suspend while too few are. Trims and range
// syncs have no POSIX request: they run synchronously in queue(), a range
// sync once the requests before it are done. Control blocks and unit lists
// are allocated at init for the job's depth.
//
// Thread safety: a job's requests are started and reaped by its worker
// thread only (the C library completes them on threads of its own).
#include <aio.h>
#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"

namespace {

struct posixaio_data {
  unsigned int depth;
  aiocb* cbs;          // one per unit, by unit number
  io_u** inflight;     // started, not yet reaped
  const aiocb** wait;  // aio_suspend's list, rebuilt from inflight
  unsigned int ninflight;
  io_u** events;  // units of the last getevents
};

posixaio_data* pd_of(thread_data* td) { return static_cast<posixaio_data*>(td->io_ops_data); }

aiocb* cb_of(posixaio_data* pd, const io_u* u) { return &pd->cbs[u->index]; }

void free_data(posixaio_data* pd) {
  free(pd->cbs);
  free(pd->inflight);
  free(pd->wait);
  free(pd->events);
  free(pd);
}

int posixaio_init(thread_data* td) {
  auto* pd = static_cast<posixaio_data*>(calloc(1, sizeof(posixaio_data)));
  if (!pd) return -ENOMEM;
  pd->depth = td->o.iodepth ? td->o.iodepth : 1;
  pd->cbs = static_cast<aiocb*>(calloc(pd->depth, sizeof(aiocb)));
  pd->inflight = static_cast<io_u**>(calloc(pd->depth, sizeof(io_u*)));
  pd->wait = static_cast<const aiocb**>(calloc(pd->depth, sizeof(aiocb*)));
  pd->events = static_cast<io_u**>(calloc(pd->depth, sizeof(io_u*)));
  if (!pd->cbs || !pd->inflight || !pd->wait || !pd->events) {
    free_data(pd);
    return -ENOMEM;
  }
  td->io_ops_data = pd;
  return 0;
}

// Moves the finished requests to events (up to room), keeping the others in
// flight in their order; the number moved.
unsigned int collect(posixaio_data* pd, unsigned int room, unsigned int* reaped) {
  unsigned int kept = 0, got = 0;
  for (unsigned int i = 0; i < pd->ninflight; i++) {
    io_u* u = pd->inflight[i];
    aiocb* cb = cb_of(pd, u);
    const int err = got < room ? aio_error(cb) : EINPROGRESS;
    if (err == EINPROGRESS) {
      pd->inflight[kept++] = u;
      continue;
    }
    const ssize_t ret = aio_return(cb);
    if (err) {
      u->error = static_cast<unsigned int>(err);
      u->resid = u->xfer_buflen;
    } else {
      u->error = 0;
      const unsigned long long moved = ret > 0 ? static_cast<unsigned long long>(ret) : 0;
      u->resid = ddir_data(u->ddir) && moved < u->xfer_buflen ? u->xfer_buflen - moved : 0;
    }
    pd->events[(*reaped)++] = u;
    got++;
  }
  pd->ninflight = kept;
  return got;
}

// Waits until a request in flight finishes, at most until the time-out (none:
// without limit); false when the time ran out.
bool suspend(posixaio_data* pd, const timespec* t) {
  for (unsigned int i = 0; i < pd->ninflight; i++) pd->wait[i] = cb_of(pd, pd->inflight[i]);
  for (;;) {
    if (!aio_suspend(pd->wait, static_cast<int>(pd->ninflight), t)) return true;
    if (errno == EINTR && !t) continue;
    // A signal ends a timed wait early; EAGAIN: the time ran out.
    return errno == EINTR;
  }
}

int posixaio_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t) {
  posixaio_data* pd = pd_of(td);
  if (max > pd->depth) max = pd->depth;
  if (min > max) min = max;
  unsigned int reaped = 0;
  const bool poll = t && !t->tv_sec && !t->tv_nsec;
  for (;;) {
    collect(pd, max - reaped, &reaped);
    if (reaped >= min || poll || !pd->ninflight) break;
    // A timed wait waits once.
    if (!suspend(pd, t) || t) {
      collect(pd, max - reaped, &reaped);
      break;
    }
  }
  return static_cast<int>(reaped);
}

io_u* posixaio_event(thread_data* td, int n) { return pd_of(td)->events[n]; }

kiv_q_status posixaio_queue(thread_data* td, io_u* u) {
  posixaio_data* pd = pd_of(td);
  if (u->ddir == DDIR_TRIM) {
    do_io_u_trim(td, u);
    return KIV_Q_COMPLETED;
  }
  if (u->ddir == DDIR_SYNC_FILE_RANGE) {
    // It covers the writes before it: they finish first (the worker reaps
    // on busy and offers it again).
    if (pd->ninflight) return KIV_Q_BUSY;
    do_io_u_sync(td, u);
    return KIV_Q_COMPLETED;
  }
  if (!ddir_rw(u->ddir) && !ddir_sync(u->ddir)) {
    u->error = EINVAL;
    return KIV_Q_COMPLETED;
  }
  if (pd->ninflight == pd->depth) return KIV_Q_BUSY;

  aiocb* cb = cb_of(pd, u);
  memset(cb, 0, sizeof(*cb));
  cb->aio_fildes = u->file->fd;
  cb->aio_buf = u->xfer_buf;
  cb->aio_nbytes = u->xfer_buflen;
  cb->aio_offset = static_cast<off_t>(u->offset);
  cb->aio_sigevent.sigev_notify = SIGEV_NONE;
  int ret;
  switch (u->ddir) {
    case DDIR_READ:
      ret = aio_read(cb);
      break;
    case DDIR_WRITE:
      ret = aio_write(cb);
      break;
    case DDIR_SYNC:
      ret = aio_fsync(O_SYNC, cb);
      break;
    default:  // DDIR_DATASYNC
      ret = aio_fsync(O_DSYNC, cb);
      break;
  }
  if (ret) {
    // Out of resources with requests in flight: once some are reaped.
    if (errno == EAGAIN && pd->ninflight) return KIV_Q_BUSY;
    u->error = static_cast<unsigned int>(errno);
    u->resid = u->xfer_buflen;
    return KIV_Q_COMPLETED;
  }
  pd->inflight[pd->ninflight++] = u;
  return KIV_Q_QUEUED;
}

int posixaio_cancel(thread_data* td, io_u* u) {
  const int r = aio_cancel(u->file->fd, cb_of(pd_of(td), u));
  // Cancelled or done: it comes back through getevents like any other.
  return r == AIO_CANCELED || r == AIO_ALLDONE ? 0 : 1;
}

// No request may still write into a unit buffer once the job frees them.
void posixaio_cleanup(thread_data* td) {
  posixaio_data* pd = pd_of(td);
  if (!pd) return;
  for (unsigned int i = 0; i < pd->ninflight; i++) {
    io_u* u = pd->inflight[i];
    aio_cancel(u->file->fd, cb_of(pd, u));
  }
  while (pd->ninflight) {
    unsigned int reaped = 0;
    if (!collect(pd, pd->depth, &reaped)) suspend(pd, nullptr);
  }
  free_data(pd);
  td->io_ops_data = nullptr;
}

}  // namespace

ioengine_ops ioengine_posixaio = {
    .name = "posixaio",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_ASYNCIO_SYNC_TRIM,
    .init = posixaio_init,
    .queue = posixaio_queue,
    .getevents = posixaio_getevents,
    .event = posixaio_event,
    .cancel = posixaio_cancel,
    .cleanup = posixaio_cleanup,
    .open_file = generic_open_file,
    .close_file = generic_close_file,
    .get_file_size = generic_get_file_size,
};
