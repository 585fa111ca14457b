// An I/O engine built as a shared library, for the end-to-end tests: the
// engine kiv loads with "ioengine=external:PATH". It queues units, moves
// them with pread/pwrite at commit and hands them back from getevents, so it
// exercises the asynchronous side of the engine layer; its trims succeed
// without changing anything. Its one option,
// "ext_log", names a file that gets the engine's counts at cleanup.
//
// The library only uses kiv's record layouts, never its functions: the
// binary does not export symbols to libraries it loads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "test_engine_files.h"

namespace {

struct ext_options {
  void* td;
  char* log;
};

struct ext_data {
  io_u** pending;  // queued, not yet committed
  io_u** done;     // moved, not yet reaped
  io_u** events;   // the last getevents batch
  unsigned int npending, ndone, depth;
  unsigned long long units, bytes, commits;
};

ext_data* data_of(thread_data* td) { return static_cast<ext_data*>(td->io_ops_data); }

// A library's constructor runs as soon as the library is loaded, before any
// engine check: with KIV_EXT_ENGINE_LOADED set it creates that file, so that
// a test can tell a loaded library from one that was refused unopened.
__attribute__((constructor)) void mark_loaded() {
  const char* path = getenv("KIV_EXT_ENGINE_LOADED");
  if (!path) return;
  int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

int ext_init(thread_data* td) {
  auto* d = static_cast<ext_data*>(calloc(1, sizeof(ext_data)));
  if (!d) return -ENOMEM;
  d->depth = td->o.iodepth ? td->o.iodepth : 1;
  d->pending = static_cast<io_u**>(calloc(d->depth, sizeof(io_u*)));
  d->done = static_cast<io_u**>(calloc(d->depth, sizeof(io_u*)));
  d->events = static_cast<io_u**>(calloc(d->depth, sizeof(io_u*)));
  td->io_ops_data = d;
  return d->pending && d->done && d->events ? 0 : -ENOMEM;
}

void ext_cleanup(thread_data* td) {
  ext_data* d = data_of(td);
  if (!d) return;
  auto* eo = static_cast<ext_options*>(td->eo);
  if (eo && eo->log) {
    FILE* f = fopen(eo->log, "w");
    if (f) {
      fprintf(f, "units=%llu bytes=%llu commits>0=%d\n", d->units, d->bytes, d->commits > 0);
      fclose(f);
    }
  }
  free(d->pending);
  free(d->done);
  free(d->events);
  free(d);
  td->io_ops_data = nullptr;
}

kiv_q_status ext_queue(thread_data* td, io_u* u) {
  ext_data* d = data_of(td);
  if (d->npending + d->ndone >= d->depth) return KIV_Q_BUSY;
  d->pending[d->npending++] = u;
  return KIV_Q_QUEUED;
}

int ext_commit(thread_data* td) {
  ext_data* d = data_of(td);
  for (unsigned int i = 0; i < d->npending; i++) {
    io_u* u = d->pending[i];
    ssize_t r = 0;
    if (u->ddir == DDIR_READ)
      r = pread(u->file->fd, u->xfer_buf, u->xfer_buflen, static_cast<off_t>(u->offset));
    else if (u->ddir == DDIR_WRITE)
      r = pwrite(u->file->fd, u->xfer_buf, u->xfer_buflen, static_cast<off_t>(u->offset));
    else if (u->ddir == DDIR_SYNC)
      r = fsync(u->file->fd) ? -1 : static_cast<ssize_t>(u->xfer_buflen);
    else if (u->ddir == DDIR_TRIM)
      r = static_cast<ssize_t>(u->xfer_buflen);  // a trim that leaves the data as it was
    if (r < 0) {
      u->error = static_cast<unsigned int>(errno);
    } else {
      u->resid = u->xfer_buflen - static_cast<unsigned long long>(r);
      d->bytes += static_cast<unsigned long long>(r);
    }
    d->units++;
    d->done[d->ndone++] = u;
  }
  d->npending = 0;
  d->commits++;
  return 0;
}

int ext_getevents(thread_data* td, unsigned int, unsigned int max, const timespec*) {
  ext_data* d = data_of(td);
  unsigned int n = d->ndone < max ? d->ndone : max;
  for (unsigned int i = 0; i < n; i++) d->events[i] = d->done[i];
  for (unsigned int i = n; i < d->ndone; i++) d->done[i - n] = d->done[i];
  d->ndone -= n;
  return static_cast<int>(n);
}

io_u* ext_event(thread_data* td, int n) { return data_of(td)->events[n]; }

kiv_option ext_option_table[] = {
    {
        .name = "ext_log",
        .lname = "External engine log",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(ext_options, log),
        .help = "File the external engine writes its counts to",
        .category = KIV_OPT_C_ENGINE,
    },
    {},
};

ioengine_ops ext_engine = {
    .name = "ext",
    .version = KIV_IOOPS_VERSION,
    .init = ext_init,
    .queue = ext_queue,
    .commit = ext_commit,
    .getevents = ext_getevents,
    .event = ext_event,
    .cleanup = ext_cleanup,
    .open_file = test_engine_open_file,
    .close_file = test_engine_close_file,
    .get_file_size = test_engine_get_file_size,
    .option_struct_size = sizeof(ext_options),
    .options = ext_option_table,
};

}  // namespace

// Found by name: the last of the symbols kiv looks for.
extern "C" void get_ioengine(ioengine_ops** ops) { *ops = &ext_engine; }
