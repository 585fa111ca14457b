// filecreate, filestat and filedelete: the latency of creating, looking up
// or removing files. The work is done when the worker opens each file; the
// units themselves do nothing and stay out of the statistics, whose only
// samples are those latencies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "os/gettime.h"
#include "stats/stat.h"

namespace {

// Times one system call per file from the open hook. create_open, stat_open and delete_open differ
// only in the fileop they pass to fc_open, which checks the file, runs do_op between two clock
// reads and adds the elapsed time as a completion latency sample. The sample is filed under the
// direction that fc_init stored in the job's fc_data, so fc_init has to run before files are
// opened. A failed call is recorded as a job error and gives no sample.
enum { KIV_FILESTAT_STAT = 1, KIV_FILESTAT_LSTAT = 2, KIV_FILESTAT_STATX = 3 };

// Per-job state, allocated in fc_init and released in fc_cleanup.
struct fc_data {
  int stat_ddir;
};

struct filestat_options {
  thread_data* td;
  unsigned int stat_type;
};

// The values index the traces array in fc_open, so the order of both must match.
enum fileop { OP_CREATE, OP_STAT, OP_DELETE };

int fc_init(thread_data* td) {
  auto* d = static_cast<fc_data*>(calloc(1, sizeof(fc_data)));
  if (!d) return 1;
  // One direction takes all samples: a job that both reads and writes is counted under reads, and
  // so is one that does neither.
  d->stat_ddir = td_read(td) ? DDIR_READ : td_write(td) ? DDIR_WRITE : DDIR_READ;
  td->io_ops_data = d;
  return 0;
}

void fc_cleanup(thread_data* td) {
  free(td->io_ops_data);
  // Cleared so that a repeated clean-up frees a null pointer, which does nothing.
  td->io_ops_data = nullptr;
}

kiv_q_status fc_queue(thread_data*, io_u*) { return KIV_Q_COMPLETED; }

// Reports success without dropping any cached data.
int fc_invalidate(thread_data*, kiv_file*) { return 0; }

// The call of op on f: 0, or -1 with errno set.
int do_op(thread_data* td, kiv_file* f, fileop op) {
  switch (op) {
    case OP_CREATE:
      // Without O_EXCL or O_TRUNC, a file that already exists is opened with its contents kept,
      // and the call still succeeds. The descriptor stays in f->fd for generic_close_file.
      f->fd = open(f->file_name, O_CREAT | O_RDWR, 0600);
      return f->fd < 0 ? -1 : 0;
    case OP_DELETE:
      // Neither this nor the stat calls set f->fd; they work on the name alone.
      return unlink(f->file_name);
    case OP_STAT:
      break;
  }
  const auto* o = static_cast<const filestat_options*>(td->eo);
  struct stat sb;
  // Without options the plain stat is used.
  switch (o ? o->stat_type : static_cast<unsigned int>(KIV_FILESTAT_STAT)) {
    case KIV_FILESTAT_LSTAT:
      // Looks at a symbolic link itself, where stat follows it.
      return lstat(f->file_name, &sb);
#ifdef __linux__
    case KIV_FILESTAT_STATX: {
      struct statx sx;
      // Flags of 0 follow symbolic links as stat does, and AT_FDCWD resolves a relative name from
      // the current directory.
      return statx(AT_FDCWD, f->file_name, 0, STATX_ALL, &sx);
    }
#endif
    // Also takes KIV_FILESTAT_STATX on systems other than Linux, where the case above is not
    // compiled.
    default:
      return stat(f->file_name, &sb);
  }
}

int fc_open(thread_data* td, kiv_file* f, fileop op) {
  static const char* const traces[] = {"fd open %s\n", "fd stat %s\n", "fd delete %s\n"};
  dprint(FD_FILE, traces[op], f->file_name);
  if (f->filetype != KIV_TYPE_FILE) {
    log_err("kiv: only files are supported\n");
    return 1;
  }
  if (!strcmp(f->file_name, "-")) {
    log_err("kiv: can't read/write to stdin/out\n");
    return 1;
  }
  timespec start{};
  // Read after the checks and the trace output, so that the sample covers little more than the
  // call itself.
  if (!td->o.disable_lat) kiv_gettime(&start);
  if (do_op(td, f, op) < 0) {
    // Saved at once, since the formatting below may change errno.
    const int err = errno;
    // snprintf cuts a longer name to fit and still ends the string.
    char step[300];
    if (op == OP_CREATE)
      snprintf(step, sizeof(step), "open(%s)", f->file_name);
    else if (op == OP_DELETE)
      snprintf(step, sizeof(step), "delete(%s)", f->file_name);
    else
      snprintf(step, sizeof(step), "stat(%s) type=%u", f->file_name,
               static_cast<const filestat_options*>(td->eo)->stat_type);
    record_job_error(td, err, step);
    return 1;
  }
  // The same condition as for the first clock read: with latencies disabled, start is still zero
  // and must not be used.
  if (!td->o.disable_lat) {
    const auto* d = static_cast<const fc_data*>(td->io_ops_data);
    add_clat_sample(td, d->stat_ddir, ntime_since_now(&start), 0, 0, 0, 0);
  }
  return 0;
}

int create_open(thread_data* td, kiv_file* f) { return fc_open(td, f, OP_CREATE); }
int stat_open(thread_data* td, kiv_file* f) { return fc_open(td, f, OP_STAT); }
int delete_open(thread_data* td, kiv_file* f) { return fc_open(td, f, OP_DELETE); }

// One unit per file: its length is the smallest block size.
int create_get_file_size(thread_data* td, kiv_file* f) {
  // Takes the smallest of the three per-direction values: 4096, 8192 and 512 give 512. The file
  // itself is not consulted, as it may not exist yet.
  const unsigned long long* bs = td->o.min_bs;
  f->real_file_size =
      bs[0] < bs[1] ? (bs[0] < bs[2] ? bs[0] : bs[2]) : (bs[1] < bs[2] ? bs[1] : bs[2]);
  return 0;
}

// The names map to the values that do_op switches on; "stat" is the default.
kiv_option filestat_options_table[] = {
    {
        .name = "stat_type",
        .lname = "stat_type",
        .type = KIV_OPT_STR,
        .off1 = offsetof(filestat_options, stat_type),
        .help = "Specify stat system call type to measure lookup/getattr performance",
        .def = "stat",
        .posval =
            {
                {.ival = "stat", .oval = KIV_FILESTAT_STAT, .help = "Use stat(2)"},
                {.ival = "lstat", .oval = KIV_FILESTAT_LSTAT, .help = "Use lstat(2)"},
                {.ival = "statx", .oval = KIV_FILESTAT_STATX, .help = "Use statx(2) if exists"},
            },
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_FILENAME,
    },
    {},
};

}  // namespace

// The only one of the three tables with a close_file hook, because only creating leaves a
// descriptor open.
ioengine_ops ioengine_filecreate = {
    .name = "filecreate",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_DISKLESSIO | KIV_FAKEIO | KIV_NOSTATS | KIV_NOFILEHASH,
    .init = fc_init,
    .queue = fc_queue,
    .cleanup = fc_cleanup,
    .open_file = create_open,
    .close_file = generic_close_file,
    .get_file_size = create_get_file_size,
};

ioengine_ops ioengine_filestat = {
    .name = "filestat",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_FAKEIO | KIV_NOSTATS | KIV_NOFILEHASH,
    .init = fc_init,
    .queue = fc_queue,
    .cleanup = fc_cleanup,
    .open_file = stat_open,
    .invalidate = fc_invalidate,
    .get_file_size = generic_get_file_size,
    .option_struct_size = sizeof(filestat_options),
    .options = filestat_options_table,
};

ioengine_ops ioengine_filedelete = {
    .name = "filedelete",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_FAKEIO | KIV_NOSTATS | KIV_NOFILEHASH,
    .init = fc_init,
    .queue = fc_queue,
    .cleanup = fc_cleanup,
    .open_file = delete_open,
    .invalidate = fc_invalidate,
    .get_file_size = generic_get_file_size,
};
