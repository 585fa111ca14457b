// An I/O engine that fails chosen units, for the end-to-end tests only
// ("ioengine=external:PATH"). It moves data like a plain asynchronous engine
// (pread/pwrite at commit, completions from getevents) and injects, as its
// options say:
//   fault_read_eio=N   the Nth read fails with EIO
//   fault_write_eio=N  the Nth write fails with EIO
//   fault_every=1      ... and so does every Nth one after it
//   fault_enospc=B     writes stop after B bytes: the one that crosses the
//                      limit is short, the ones after it fail with ENOSPC
//   fault_short=N      the Nth unit moves half of its length
//   fault_hang=N       the Nth unit never completes; only cancel ends it
//   fault_log=FILE     gets the engine's counts at clean-up
// Units are counted from 1, per direction for the EIO faults and over all
// data units for the others.
//
// Like ext_engine.cc the library uses kiv's record layouts, never its
// functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "test_engine_files.h"

namespace {

struct fault_options {
  void* td;
  unsigned int read_eio;
  unsigned int write_eio;
  unsigned int every;
  unsigned int short_unit;
  unsigned int hang;
  unsigned long long enospc;
  char* log;
};

struct fault_data {
  io_u** pending;  // queued, not yet committed
  io_u** done;     // moved, not yet reaped
  io_u** events;   // the last getevents batch
  io_u* held;      // the unit that never completes
  unsigned int npending, ndone, depth;
  unsigned long long reads, writes, units, written;
  unsigned long long injected, cancelled;
};

fault_data* data_of(thread_data* td) { return static_cast<fault_data*>(td->io_ops_data); }
fault_options* options_of(thread_data* td) { return static_cast<fault_options*>(td->eo); }

int fault_init(thread_data* td) {
  auto* d = static_cast<fault_data*>(calloc(1, sizeof(fault_data)));
  if (!d) return -ENOMEM;
  d->depth = td->o.iodepth ? td->o.iodepth : 1;
  d->pending = static_cast<io_u**>(calloc(d->depth, sizeof(io_u*)));
  d->done = static_cast<io_u**>(calloc(d->depth, sizeof(io_u*)));
  d->events = static_cast<io_u**>(calloc(d->depth, sizeof(io_u*)));
  td->io_ops_data = d;
  return d->pending && d->done && d->events ? 0 : -ENOMEM;
}

void fault_cleanup(thread_data* td) {
  fault_data* d = data_of(td);
  if (!d) return;
  fault_options* eo = options_of(td);
  if (eo && eo->log) {
    FILE* f = fopen(eo->log, "w");
    if (f) {
      fprintf(f, "units=%llu injected=%llu cancelled=%llu held=%d\n", d->units, d->injected,
              d->cancelled, d->held != nullptr);
      fclose(f);
    }
  }
  free(d->pending);
  free(d->done);
  free(d->events);
  free(d);
  td->io_ops_data = nullptr;
}

kiv_q_status fault_queue(thread_data* td, io_u* u) {
  fault_data* d = data_of(td);
  if (d->npending + d->ndone >= d->depth) return KIV_Q_BUSY;
  d->pending[d->npending++] = u;
  return KIV_Q_QUEUED;
}

// Whether the count-th unit of its kind is one to fail (n: the option).
bool chosen(unsigned long long count, unsigned int n, bool every) {
  if (!n) return false;
  return every ? count % n == 0 : count == n;
}

// The error to inject into u, 0 for none; may shorten the transfer in *len.
int fault_for(thread_data* td, io_u* u, unsigned long long* len) {
  fault_data* d = data_of(td);
  fault_options* eo = options_of(td);
  const bool every = eo->every != 0;
  if (u->ddir == DDIR_READ && chosen(++d->reads, eo->read_eio, every)) return EIO;
  if (u->ddir == DDIR_WRITE) {
    if (chosen(++d->writes, eo->write_eio, every)) return EIO;
    if (eo->enospc) {
      if (d->written >= eo->enospc) return ENOSPC;
      if (d->written + *len > eo->enospc) *len = eo->enospc - d->written;
    }
  }
  if (chosen(d->units, eo->short_unit, false) && *len > 1) *len /= 2;
  return 0;
}

void move(thread_data* td, io_u* u) {
  fault_data* d = data_of(td);
  unsigned long long len = u->xfer_buflen;
  ssize_t r = 0;
  int err = 0;
  if (u->ddir == DDIR_READ || u->ddir == DDIR_WRITE) {
    d->units++;
    err = fault_for(td, u, &len);
  }
  if (err) {
    d->injected++;
    u->error = static_cast<unsigned int>(err);
    return;
  }
  if (len != u->xfer_buflen) d->injected++;
  if (u->ddir == DDIR_READ)
    r = pread(u->file->fd, u->xfer_buf, len, static_cast<off_t>(u->offset));
  else if (u->ddir == DDIR_WRITE)
    r = pwrite(u->file->fd, u->xfer_buf, len, static_cast<off_t>(u->offset));
  else if (u->ddir == DDIR_SYNC)
    r = fsync(u->file->fd) ? -1 : static_cast<ssize_t>(len);
  else
    r = static_cast<ssize_t>(len);
  if (r < 0) {
    u->error = static_cast<unsigned int>(errno);
    return;
  }
  if (u->ddir == DDIR_WRITE) d->written += static_cast<unsigned long long>(r);
  u->resid = u->xfer_buflen - static_cast<unsigned long long>(r);
}

int fault_commit(thread_data* td) {
  fault_data* d = data_of(td);
  fault_options* eo = options_of(td);
  for (unsigned int i = 0; i < d->npending; i++) {
    io_u* u = d->pending[i];
    const bool data_unit = u->ddir == DDIR_READ || u->ddir == DDIR_WRITE;
    if (data_unit && !d->held && eo->hang && d->units + 1 == eo->hang) {
      d->units++;
      d->held = u;
      continue;
    }
    move(td, u);
    d->done[d->ndone++] = u;
  }
  d->npending = 0;
  return 0;
}

long long ns_until(const timespec& end) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
}

// Waits for min completions like a kernel queue would, but only a held unit
// can keep it waiting: it gives up when the job is told to end or the wait
// time t runs out.
int fault_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t) {
  fault_data* d = data_of(td);
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (t) {
    end.tv_sec += t->tv_sec;
    end.tv_nsec += t->tv_nsec;
    if (end.tv_nsec >= 1000000000L) {
      end.tv_sec++;
      end.tv_nsec -= 1000000000L;
    }
  }
  while (d->ndone < min && d->held && !td->terminate && (!t || ns_until(end) > 0)) {
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  unsigned int n = d->ndone < max ? d->ndone : max;
  for (unsigned int i = 0; i < n; i++) d->events[i] = d->done[i];
  for (unsigned int i = n; i < d->ndone; i++) d->done[i - n] = d->done[i];
  d->ndone -= n;
  return static_cast<int>(n);
}

io_u* fault_event(thread_data* td, int n) { return data_of(td)->events[n]; }

int fault_cancel(thread_data* td, io_u* u) {
  fault_data* d = data_of(td);
  if (u != d->held) return 1;
  d->held = nullptr;
  d->cancelled++;
  u->error = ECANCELED;
  return 0;
}

kiv_option fault_option_table[] = {
    {
        .name = "fault_read_eio",
        .lname = "Failed read",
        .type = KIV_OPT_INT,
        .off1 = offsetof(fault_options, read_eio),
        .help = "Fail this read (counted from 1) with EIO",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "fault_write_eio",
        .lname = "Failed write",
        .type = KIV_OPT_INT,
        .off1 = offsetof(fault_options, write_eio),
        .help = "Fail this write (counted from 1) with EIO",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "fault_every",
        .lname = "Repeat the failure",
        .type = KIV_OPT_INT,
        .off1 = offsetof(fault_options, every),
        .help = "Fail every Nth read or write, not only the first",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "fault_short",
        .lname = "Short unit",
        .type = KIV_OPT_INT,
        .off1 = offsetof(fault_options, short_unit),
        .help = "This unit moves half its length",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "fault_hang",
        .lname = "Unit that never completes",
        .type = KIV_OPT_INT,
        .off1 = offsetof(fault_options, hang),
        .help = "This unit completes only when cancelled",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "fault_enospc",
        .lname = "Space for writes",
        .type = KIV_OPT_ULL,
        .off1 = offsetof(fault_options, enospc),
        .help = "Writes fail with ENOSPC after this many bytes",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "fault_log",
        .lname = "Fault engine log",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(fault_options, log),
        .help = "File the fault engine writes its counts to",
        .category = KIV_OPT_C_ENGINE,
    },
    {},
};

ioengine_ops fault_engine = {
    .name = "fault",
    .version = KIV_IOOPS_VERSION,
    .init = fault_init,
    .queue = fault_queue,
    .commit = fault_commit,
    .getevents = fault_getevents,
    .event = fault_event,
    .cancel = fault_cancel,
    .cleanup = fault_cleanup,
    .open_file = test_engine_open_file,
    .close_file = test_engine_close_file,
    .get_file_size = test_engine_get_file_size,
    .option_struct_size = sizeof(fault_options),
    .options = fault_option_table,
};

}  // namespace

// Found by name: the last of the symbols kiv looks for.
extern "C" void get_ioengine(ioengine_ops** ops) { *ops = &fault_engine; }
