// The synchronous engines, on the descriptor that the generic file
// operations opened: sync (seek when needed, then read/write), psync
// (pread/pwrite), pvsync2 (preadv2/pwritev2 with per-call flags) and vsync (contiguous units of one
// file and direction joined into one preadv/pwritev at the run's offset). One call per unit,
// completed on return, except vsync's runs, which complete at commit. Also
// the helpers for the sync kinds and trims that other engines share.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "base/debug.h"
#include "engines/ioengines.h"
#include "engines/zoned.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/zbd.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/parse.h"

int do_io_u_sync(const thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  int ret;
  switch (u->ddir) {
    case DDIR_SYNC:
      ret = fsync(f->fd);
      break;
    case DDIR_DATASYNC:
      ret = fdatasync(f->fd);
      break;
    case DDIR_SYNC_FILE_RANGE:
      // Nothing written since the last sync: nothing to do.
      if (f->first_write == f->last_write) return 0;
      ret = sync_file_range(f->fd, static_cast<off64_t>(f->first_write),
                            static_cast<off64_t>(f->last_write - f->first_write),
                            td->o.sync_file_range);
      break;
    default:
      // Looks like a full transfer; the error tells what went wrong.
      u->error = EINVAL;
      return static_cast<int>(u->xfer_buflen);
  }
  if (ret < 0) u->error = static_cast<unsigned int>(errno);
  return ret;
}

int do_io_u_trim(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  int ret;
  if (f->zbd_info) {
    ret = zbd_do_io_u_trim(td, u);
    if (ret == io_u_completed) return 0;
    if (ret < 0) {
      u->error = static_cast<unsigned int>(-ret);
      return ret;
    }
  }
  if (f->filetype == KIV_TYPE_BLOCK) {
    uint64_t range[2] = {u->offset, u->xfer_buflen};
    ret = ioctl(f->fd, BLKDISCARD, range);
  } else if (f->filetype == KIV_TYPE_FILE) {
    ret = fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(u->offset), static_cast<off_t>(u->xfer_buflen));
  } else {
    u->error = EINVAL;
    return -EINVAL;
  }
  if (ret < 0) {
    u->error = static_cast<unsigned int>(errno);
    return -static_cast<int>(u->error);
  }
  return 0;
}

namespace {

// With submission offloaded, several threads issue the job's units through
// one open file, and its position is shared by all of them: the seek and the
// transfer are done together, under a lock per file (hashed, so that files
// of other jobs rarely wait on each other).
std::mutex offload_pos_locks[64];

bool offloaded(const thread_data* td) { return td->o.io_submit_mode == IO_MODE_OFFLOAD; }

// The end of one transfer: ret is the call's result (64-bit, so that a
// transfer of 4 GiB or more is never mistaken for a complete one). A short
// transfer leaves resid for completion processing to issue the rest.
kiv_q_status xfer_done(thread_data* td, io_u* u, ssize_t ret) {
  if (u->file && ddir_data(u->ddir) && !offloaded(td)) {
    // After a failure the descriptor's position is not known any more.
    u->file->engine_pos = ret >= 0 ? u->offset + static_cast<uint64_t>(ret) : ~0ULL;
  }
  if (ret < 0) {
    if (!u->error) u->error = static_cast<unsigned int>(errno);
  } else if (static_cast<unsigned long long>(ret) != u->xfer_buflen) {
    u->resid = u->xfer_buflen - static_cast<unsigned long long>(ret);
    u->error = 0;
    return KIV_Q_COMPLETED;
  }
  if (u->error) {
    io_u_log_error(td, u);
    record_job_error(td, static_cast<int>(u->error), "xfer");
  }
  return KIV_Q_COMPLETED;
}

// A sync kind: the platform call, then the end of the transfer as if the
// whole (empty) request moved.
kiv_q_status sync_kind(thread_data* td, io_u* u) {
  int ret = do_io_u_sync(td, u);
  return xfer_done(td, u, ret < 0 ? -1 : static_cast<ssize_t>(u->xfer_buflen));
}

int sync_prep(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  if (!ddir_data(u->ddir) || offloaded(td) || f->engine_pos == u->offset) return 0;
  if (lseek(f->fd, static_cast<off_t>(u->offset), SEEK_SET) == -1) {
    record_job_error(td, errno, "lseek");
    return 1;
  }
  return 0;
}

kiv_q_status sync_queue_offloaded(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  std::lock_guard<std::mutex> hold(
      offload_pos_locks[(reinterpret_cast<uintptr_t>(f) >> 6) % std::size(offload_pos_locks)]);
  if (unsigned int err = zone_emul_verdict(u)) {
    u->error = err;
    return xfer_done(td, u, -1);
  }
  ssize_t ret = lseek(f->fd, static_cast<off_t>(u->offset), SEEK_SET);
  if (ret == -1) return xfer_done(td, u, -1);
  ret = u->ddir == DDIR_READ ? read(f->fd, u->xfer_buf, u->xfer_buflen)
                             : write(f->fd, u->xfer_buf, u->xfer_buflen);
  return xfer_done(td, u, ret);
}

kiv_q_status sync_queue(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  ssize_t ret;
  if (kiv_unlikely(offloaded(td)) && ddir_rw(u->ddir)) return sync_queue_offloaded(td, u);
  if (unsigned int err = zone_emul_verdict(u)) {
    u->error = err;
    // The position is kept: nothing moved.
    return xfer_done(td, u, -1);
  }
  switch (u->ddir) {
    case DDIR_READ:
      ret = read(f->fd, u->xfer_buf, u->xfer_buflen);
      break;
    case DDIR_WRITE:
      assert(td_write(td));
      ret = write(f->fd, u->xfer_buf, u->xfer_buflen);
      break;
    case DDIR_TRIM:
      assert(td_does_ddir(td, DDIR_TRIM));
      do_io_u_trim(td, u);
      return KIV_Q_COMPLETED;
    default:
      return sync_kind(td, u);
  }
  return xfer_done(td, u, ret);
}

// The positional engines: one call at the unit's offset, which leaves the
// descriptor's position alone. xfer moves the data of a read or write.
template <class Xfer>
kiv_q_status positional_queue(thread_data* td, io_u* u, Xfer xfer) {
  if (unsigned int err = zone_emul_verdict(u)) {
    u->error = err;
    return xfer_done(td, u, -1);
  }
  switch (u->ddir) {
    case DDIR_READ:
      return xfer_done(td, u, xfer(u, false));
    case DDIR_WRITE:
      assert(td_write(td));
      return xfer_done(td, u, xfer(u, true));
    case DDIR_TRIM:
      assert(td_does_ddir(td, DDIR_TRIM));
      do_io_u_trim(td, u);
      return KIV_Q_COMPLETED;
    default:
      return sync_kind(td, u);
  }
}

kiv_q_status psync_queue(thread_data* td, io_u* u) {
  return positional_queue(td, u, [](io_u* x, bool write) {
    const off_t off = static_cast<off_t>(x->offset);
    return write ? pwrite(x->file->fd, x->xfer_buf, x->xfer_buflen, off)
                 : pread(x->file->fd, x->xfer_buf, x->xfer_buflen, off);
  });
}

#ifdef __linux__
// pvsync2: psync through preadv2/pwritev2, whose per-call flags give polled
// completions ("hipri") and requests that fail instead of blocking
// ("nowait", EAGAIN).
struct pvsync2_options {
  void* td;
  unsigned int hipri;
  unsigned int nowait;
};

struct pvsync2_data {
  int flags;       // RWF_* of every call
  bool poll_told;  // the device was found not to poll
};

int pvsync2_init(thread_data* td) {
  auto* d = static_cast<pvsync2_data*>(calloc(1, sizeof(pvsync2_data)));
  if (!d) return -ENOMEM;
  if (const auto* eo = static_cast<const pvsync2_options*>(td->eo))
    d->flags = (eo->hipri ? RWF_HIPRI : 0) | (eo->nowait ? RWF_NOWAIT : 0);
  td->io_ops_data = d;
  return 0;
}

void pvsync2_cleanup(thread_data* td) {
  free(td->io_ops_data);
  td->io_ops_data = nullptr;
}

kiv_q_status pvsync2_queue(thread_data* td, io_u* u) {
  const int flags = static_cast<const pvsync2_data*>(td->io_ops_data)->flags;
  return positional_queue(td, u, [flags](io_u* x, bool write) {
    const iovec iov = {x->xfer_buf, x->xfer_buflen};
    const off_t off = static_cast<off_t>(x->offset);
    return write ? pwritev2(x->file->fd, &iov, 1, off, flags)
                 : preadv2(x->file->fd, &iov, 1, off, flags);
  });
}

// A device without poll queues completes hipri requests unpolled: said once
// per job, and the job goes on. (Files opened only to be sized come before
// the engine's init.)
int pvsync2_open_file(thread_data* td, kiv_file* f) {
  if (generic_open_file(td, f)) return 1;
  auto* d = static_cast<pvsync2_data*>(td->io_ops_data);
  if (d && (d->flags & RWF_HIPRI) && td->o.odirect && !d->poll_told &&
      !device_polls(f, "pvsync2", "; its requests complete without polling"))
    d->poll_told = true;
  return 0;
}

kiv_option pvsync2_options_table[] = {
    {
        .name = "hipri",
        .lname = "RWF_HIPRI",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(pvsync2_options, hipri),
        .help = "Set RWF_HIPRI for pwritev2/preadv2 (polled completions, needs direct=1)",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "nowait",
        .lname = "RWF_NOWAIT",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(pvsync2_options, nowait),
        .help = "Set RWF_NOWAIT for pwritev2/preadv2 (a request that would block fails with "
                "EAGAIN)",
        .category = KIV_OPT_C_ENGINE,
    },
    {},
};

#endif  // __linux__

// vsync: the run being collected and the last committed one.
struct syncio_data {
  iovec* iovecs;
  io_u** io_us;
  unsigned int max_run;  // iodepth, capped at the vectored call's limit
  unsigned int queued;   // units in the current run
  unsigned int events;   // units of the committed run not yet reaped
  unsigned long long queued_bytes;
  unsigned long long last_offset;  // just after the last collected unit; all ones at start
  kiv_file* last_file;
  int last_ddir;
};

syncio_data* sd_of(thread_data* td) { return static_cast<syncio_data*>(td->io_ops_data); }

int vsync_init(thread_data* td) {
  auto* sd = static_cast<syncio_data*>(calloc(1, sizeof(syncio_data)));
  if (!sd) return -ENOMEM;
  unsigned int depth = td->o.iodepth ? td->o.iodepth : 1;
  sd->iovecs = static_cast<iovec*>(calloc(depth, sizeof(iovec)));
  sd->io_us = static_cast<io_u**>(calloc(depth, sizeof(io_u*)));
  if (!sd->iovecs || !sd->io_us) {
    free(sd->iovecs);
    free(sd->io_us);
    free(sd);
    return -ENOMEM;
  }
  sd->max_run = depth < IOV_MAX ? depth : IOV_MAX;
  sd->last_offset = ~0ULL;
  td->io_ops_data = sd;
  return 0;
}

void vsync_cleanup(thread_data* td) {
  syncio_data* sd = sd_of(td);
  if (sd) {
    free(sd->iovecs);
    free(sd->io_us);
    free(sd);
  }
  td->io_ops_data = nullptr;
}

void vsync_append(syncio_data* sd, io_u* u) {
  if (!sd->queued) sd->queued_bytes = 0;
  sd->io_us[sd->queued] = u;
  sd->iovecs[sd->queued].iov_base = u->xfer_buf;
  sd->iovecs[sd->queued].iov_len = u->xfer_buflen;
  sd->queued_bytes += u->xfer_buflen;
  sd->last_offset = u->offset + u->xfer_buflen;
  sd->last_file = u->file;
  sd->last_ddir = u->ddir;
  sd->queued++;
}

kiv_q_status vsync_queue(thread_data* td, io_u* u) {
  syncio_data* sd = sd_of(td);
  // The slots still hold the committed run until it is reaped.
  if (sd->events) return KIV_Q_BUSY;
  // Trims never join a run: a vectored call only reads or writes.
  if (ddir_rw(u->ddir) && u->offset == sd->last_offset && u->file == sd->last_file &&
      u->ddir == sd->last_ddir) {
    if (sd->queued == sd->max_run) {
      dprint(FD_IO, "vsyncio_queue: max depth %d\n", sd->queued);
      return KIV_Q_BUSY;
    }
    vsync_append(sd, u);
    dprint(FD_IO, "vsyncio_queue: append\n");
    dprint(FD_IO, "vsyncio_queue: depth now %d\n", sd->queued);
    return KIV_Q_QUEUED;
  }
  dprint(FD_IO, "vsyncio_queue: no append (%d)\n", sd->queued);
  if (sd->queued) return KIV_Q_BUSY;
  if (u->ddir == DDIR_TRIM) {
    do_io_u_trim(td, u);
    return KIV_Q_COMPLETED;
  }
  if (!ddir_rw(u->ddir)) return sync_kind(td, u);
  vsync_append(sd, u);
  return KIV_Q_QUEUED;
}

// Shares the result of the vectored call out over the run, in order.
int vsync_end(thread_data* td, syncio_data* sd, ssize_t ret, int err) {
  if (ret >= 0 && static_cast<unsigned long long>(ret) == sd->queued_bytes) return 0;
  unsigned long long left = ret > 0 ? static_cast<unsigned long long>(ret) : 0;
  for (unsigned int i = 0; i < sd->events; i++) {
    io_u* u = sd->io_us[i];
    if (ret < 0) {
      u->error = static_cast<unsigned int>(err);
      continue;
    }
    unsigned long long share = left < u->xfer_buflen ? left : u->xfer_buflen;
    u->resid = u->xfer_buflen - share;
    u->error = 0;
    left -= share;
  }
  if (ret < 0) {
    record_job_error(td, err, "xfer vsync");
    return -err;
  }
  return 0;
}

int vsync_commit(thread_data* td) {
  syncio_data* sd = sd_of(td);
  if (!sd->queued) return 0;
  io_u_mark_submit(td, sd->queued);
  const int fd = sd->last_file->fd;
  const off_t off = static_cast<off_t>(sd->io_us[0]->offset);
  const int cnt = static_cast<int>(sd->queued);
  ssize_t ret = sd->last_ddir == DDIR_READ ? preadv(fd, sd->iovecs, cnt, off)
                                           : pwritev(fd, sd->iovecs, cnt, off);
  int err = ret < 0 ? errno : 0;
  dprint(FD_IO, "vsyncio_commit: %ld\n", static_cast<long>(ret));
  sd->events = sd->queued;
  sd->queued = 0;
  return vsync_end(td, sd, ret, err);
}

int vsync_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec*) {
  syncio_data* sd = sd_of(td);
  int ret = 0;
  if (min) {
    ret = static_cast<int>(sd->events);
    sd->events = 0;
  }
  dprint(FD_IO, "vsyncio_getevents: min=%d,max=%d: %d\n", min, max, ret);
  return ret;
}

io_u* vsync_event(thread_data* td, int n) { return sd_of(td)->io_us[n]; }

}  // namespace

ioengine_ops ioengine_sync = {
    .name = "sync",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_ZONE_EMUL,
    .prep = sync_prep,
    .queue = sync_queue,
    .open_file = generic_open_file,
    .close_file = generic_close_file,
    .get_file_size = generic_get_file_size,
    ZONED_ENGINE_OPS,
    ZONED_ENGINE_OPS_TAIL,
};

ioengine_ops ioengine_psync = {
    .name = "psync",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_ZONE_EMUL,
    .queue = psync_queue,
    .open_file = generic_open_file,
    .close_file = generic_close_file,
    .get_file_size = generic_get_file_size,
    ZONED_ENGINE_OPS,
    ZONED_ENGINE_OPS_TAIL,
};

#ifdef __linux__
ioengine_ops ioengine_pvsync2 = {
    .name = "pvsync2",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_ZONE_EMUL,
    .init = pvsync2_init,
    .queue = pvsync2_queue,
    .cleanup = pvsync2_cleanup,
    .open_file = pvsync2_open_file,
    .close_file = generic_close_file,
    .get_file_size = generic_get_file_size,
    ZONED_ENGINE_OPS,
    .option_struct_size = sizeof(pvsync2_options),
    .options = pvsync2_options_table,
    ZONED_ENGINE_OPS_TAIL,
};
#endif  // __linux__

ioengine_ops ioengine_vsync = {
    .name = "vsync",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO,
    .init = vsync_init,
    .queue = vsync_queue,
    .commit = vsync_commit,
    .getevents = vsync_getevents,
    .event = vsync_event,
    .cleanup = vsync_cleanup,
    .open_file = generic_open_file,
    .close_file = generic_close_file,
    .get_file_size = generic_get_file_size,
};
