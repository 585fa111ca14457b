// The io_uring engine: one submission entry per unit, carrying the unit as
// its user data. queue() only prepares the entry; commit() submits every
// entry prepared since the last commit with one system call; getevents()
// takes completions straight from the completion ring and enters the kernel
// only to wait. Trims (and, on a polled ring, the sync kinds) complete
// synchronously in queue(). Everything the engine needs is allocated at init
// for the job's depth: rings, unit arrays, the registered file table.
//
// Thread safety: a job's ring is used by its worker thread only.
#include <fcntl.h>
#include <liburing.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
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
#include "options/parse.h"
#include "os/gettime.h"

namespace {

// The most a single read or write moves on Linux (INT_MAX rounded down to a
// page); larger units become short transfers that the unit layer completes.
constexpr unsigned long long kMaxRwCount = 0x7ffff000ULL;

// How long the engine waits, at the end of a job, for requests that are
// still in flight before the unit buffers are released.
constexpr int kDrainSeconds = 10;

// Engine options; the first member points back to the job.
struct ioring_options {
  void* pad;
  unsigned int sqpoll;
  unsigned int sqpoll_cpu;
  unsigned int sqpoll_cpu_set;
  unsigned int registerfiles;
  unsigned int fixedbufs;
  unsigned int hipri;
  unsigned int entries;  // 0: the job's iodepth
};

struct ioring_data {
  io_uring ring;
  bool sqpoll;
  bool iopoll;
  bool bufs_registered;
  bool drained;  // the end-of-job drain has run
  unsigned int depth;
  io_u** events;   // units of the last getevents, depth slots
  io_u** pending;  // queued since the last commit, depth slots
  unsigned int npending;
  io_uring_cqe** cqes;  // scratch for one batch peeked from the ring, depth slots
  // Entries prepared and completions seen, over the whole run (units and
  // cancel requests alike); their difference is what is still owed a
  // completion. unsubmitted of those are still in the submission ring.
  unsigned long long prepared;
  unsigned long long completed;
  unsigned int unsubmitted;
  int* fds;  // the registered file table, by file number; -1 for a free slot
  unsigned int nr_fds;
};

ioring_data* ld_of(thread_data* td) { return static_cast<ioring_data*>(td->io_ops_data); }

const ioring_options* eo_of(const thread_data* td) {
  static const ioring_options defaults{};
  return td->eo ? static_cast<const ioring_options*>(td->eo) : &defaults;
}

// Entries that will produce a completion without any further submit.
unsigned int owed(const ioring_data* ld) {
  return static_cast<unsigned int>(ld->prepared - ld->completed) - ld->unsubmitted;
}

// Hands the prepared entries to the kernel. With a short submit (the kernel
// ran out of resources) the rest stays in the ring for the next call. The
// number of entries the kernel took, or a negative errno. Only batches of
// units count in the job's submit histogram (units is false for the cancel
// requests of the clean-up).
int ioring_submit(thread_data* td, ioring_data* ld, bool units = true) {
  if (!ld->unsubmitted) return 0;
  int r;
  do {
    r = io_uring_submit(&ld->ring);
  } while (r == -EINTR);
  if (r < 0) return r;
  // The polling thread consumes what was published on its own time; without
  // it, the ring's head says what the kernel took.
  unsigned int left = ld->sqpoll ? 0 : io_uring_sq_ready(&ld->ring);
  if (left > ld->unsubmitted) left = ld->unsubmitted;
  unsigned int took = ld->unsubmitted - left;
  ld->unsubmitted = left;
  if (took && units) io_u_mark_submit(td, took);
  dprint(FD_IO, "io_uring: submitted %u, %u left\n", took, left);
  return static_cast<int>(took);
}

// The outcome of one completion, in the unit's error and resid.
void set_result(io_u* u, int res) {
  if (res < 0) {
    u->error = static_cast<unsigned int>(-res);
    u->resid = u->xfer_buflen;
    return;
  }
  u->error = 0;
  const unsigned long long moved = static_cast<unsigned long long>(res);
  u->resid = ddir_data(u->ddir) && moved < u->xfer_buflen ? u->xfer_buflen - moved : 0;
}

// Takes the completions already in the ring, up to room units, without a
// system call; cancel requests' own completions are consumed and skipped.
unsigned int reap_ready(ioring_data* ld, unsigned int room, unsigned int* reaped) {
  unsigned int got = 0;
  while (got < room) {
    unsigned int want = room - got;
    if (want > ld->depth) want = ld->depth;
    unsigned int n = io_uring_peek_batch_cqe(&ld->ring, ld->cqes, want);
    if (!n) break;
    for (unsigned int i = 0; i < n; i++) {
      io_u* u = static_cast<io_u*>(io_uring_cqe_get_data(ld->cqes[i]));
      if (!u) continue;
      set_result(u, ld->cqes[i]->res);
      ld->events[(*reaped)++] = u;
      got++;
    }
    io_uring_cq_advance(&ld->ring, n);
    ld->completed += n;
  }
  return got;
}

int ioring_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t) {
  ioring_data* ld = ld_of(td);
  if (max > ld->depth) max = ld->depth;
  if (min > max) min = max;
  // Entries left by a short submit go first: nobody else would send them.
  if (ld->unsubmitted) {
    int r = ioring_submit(td, ld);
    if (r < 0 && r != -EAGAIN && r != -EBUSY) return r;
  }
  const bool poll = t && !t->tv_sec && !t->tv_nsec;
  // A polled ring only fills when someone asks the kernel to poll.
  if (poll && ld->iopoll && owed(ld)) io_uring_get_events(&ld->ring);
  unsigned int reaped = 0;
  bool waited = false;
  for (;;) {
    reap_ready(ld, max - reaped, &reaped);
    if (reaped >= min || poll || waited) break;
    unsigned int wait_nr = owed(ld);
    if (!wait_nr) {
      // Nothing can arrive unless the rest of the ring goes out.
      if (!ld->unsubmitted) break;
      int r = ioring_submit(td, ld);
      if (r > 0) continue;
      if (reaped) break;
      return r < 0 ? r : -EAGAIN;
    }
    if (wait_nr > min - reaped) wait_nr = min - reaped;
    io_uring_cqe* cqe;
    int r;
    if (t) {
      __kernel_timespec kts = {t->tv_sec, t->tv_nsec};
      r = io_uring_wait_cqes(&ld->ring, &cqe, wait_nr, &kts, nullptr);
      waited = true;  // a timed wait waits once
    } else {
      r = io_uring_wait_cqe_nr(&ld->ring, &cqe, wait_nr);
    }
    if (r < 0 && r != -ETIME && r != -EINTR && r != -EAGAIN) {
      reap_ready(ld, max - reaped, &reaped);
      return reaped ? static_cast<int>(reaped) : r;
    }
  }
  return static_cast<int>(reaped);
}

io_u* ioring_event(thread_data* td, int n) { return ld_of(td)->events[n]; }

// A unit that completes in queue(): it is timed here, since the layer leaves
// the issue time of this engine's units to the engine.
kiv_q_status complete_now(thread_data* td, io_u* u) {
  if (td->issue_time_wanted) kiv_gettime(&u->issue_time);
  return KIV_Q_COMPLETED;
}

bool fixed_file(const ioring_data* ld, const kiv_file* f) {
  return f->fileno >= 0 && static_cast<unsigned int>(f->fileno) < ld->nr_fds &&
         ld->fds[f->fileno] == f->fd && f->fd >= 0;
}

kiv_q_status ioring_queue(thread_data* td, io_u* u) {
  ioring_data* ld = ld_of(td);
  kiv_file* f = u->file;

  if (u->ddir == DDIR_TRIM) {
    do_io_u_trim(td, u);
    return KIV_Q_COMPLETED;
  }
  if (ddir_sync(u->ddir)) {
    // A polled ring takes no syncs: they run here once the writes before
    // them have completed. Until then the unit is busy: the worker commits
    // and reaps, and offers it again. (Waiting here instead would spin: the
    // kernel does not poll for more while completions sit in the ring.)
    if (ld->iopoll) {
      if (ld->npending || ld->unsubmitted || owed(ld)) return KIV_Q_BUSY;
      if (td->issue_time_wanted) kiv_gettime(&u->issue_time);
      do_io_u_sync(td, u);
      return KIV_Q_COMPLETED;
    }
    if (u->ddir == DDIR_SYNC_FILE_RANGE && f->first_write == f->last_write)
      return complete_now(td, u);  // nothing written since the last sync
  } else if (!ddir_rw(u->ddir)) {
    u->error = EINVAL;
    return complete_now(td, u);
  }

  if (unsigned int err = zone_emul_verdict(u)) {
    u->error = err;
    return complete_now(td, u);
  }
  io_uring_sqe* sqe = io_uring_get_sqe(&ld->ring);
  if (!sqe && ld->sqpoll && !ld->unsubmitted) {
    // Everything was handed over, but the polling thread has not taken the
    // entries from the ring yet: their slots come free without a commit.
    io_uring_sqring_wait(&ld->ring);
    sqe = io_uring_get_sqe(&ld->ring);
  }
  if (!sqe) {
    // A ring smaller than the depth, full until a commit.
    zone_emul_unissued(u);
    return KIV_Q_BUSY;
  }

  const bool fixed = fixed_file(ld, f);
  const int fd = fixed ? f->fileno : f->fd;
  const unsigned int len =
      static_cast<unsigned int>(u->xfer_buflen < kMaxRwCount ? u->xfer_buflen : kMaxRwCount);
  const unsigned long long off = u->offset;
  switch (u->ddir) {
    case DDIR_READ:
      if (ld->bufs_registered)
        io_uring_prep_read_fixed(sqe, fd, u->xfer_buf, len, off, static_cast<int>(u->index));
      else
        io_uring_prep_read(sqe, fd, u->xfer_buf, len, off);
      break;
    case DDIR_WRITE:
      if (ld->bufs_registered)
        io_uring_prep_write_fixed(sqe, fd, u->xfer_buf, len, off, static_cast<int>(u->index));
      else
        io_uring_prep_write(sqe, fd, u->xfer_buf, len, off);
      break;
    case DDIR_SYNC:
      io_uring_prep_fsync(sqe, fd, 0);
      break;
    case DDIR_DATASYNC:
      io_uring_prep_fsync(sqe, fd, IORING_FSYNC_DATASYNC);
      break;
    default: {  // DDIR_SYNC_FILE_RANGE
      // The ring takes a 32-bit length; 0 (to the end of the file) covers a
      // longer range.
      const unsigned long long range = f->last_write - f->first_write;
      io_uring_prep_sync_file_range(sqe, fd,
                                    range > UINT_MAX ? 0 : static_cast<unsigned int>(range),
                                    f->first_write, static_cast<int>(td->o.sync_file_range));
      break;
    }
  }
  // The job's I/O priority, per request (0: the submitting thread's).
  if (ddir_rw(u->ddir)) sqe->ioprio = u->ioprio;
  unsigned int flags = fixed ? IOSQE_FIXED_FILE : 0;
  // A sync covers the writes issued before it: it starts once they are done.
  if (ddir_sync(u->ddir)) flags |= IOSQE_IO_DRAIN;
  io_uring_sqe_set_flags(sqe, flags);
  io_uring_sqe_set_data(sqe, u);
  ld->pending[ld->npending++] = u;
  ld->prepared++;
  ld->unsubmitted++;
  return KIV_Q_QUEUED;
}

int ioring_commit(thread_data* td) {
  ioring_data* ld = ld_of(td);
  const int r = ioring_submit(td, ld);
  if (ld->npending && td->issue_time_wanted) {
    // One clock read stamps the whole batch, once the submit returned: its
    // cost is submission latency (the kernel may even have done the
    // transfer by then).
    timespec now;
    kiv_gettime(&now);
    for (unsigned int i = 0; i < ld->npending; i++) {
      ld->pending[i]->issue_time = now;
      io_u_queued(td, ld->pending[i]);
    }
    if (td->flags & TD_F_READ_IOLOG) td->last_issue = now;
  }
  ld->npending = 0;
  // Out of resources: the entries stay in the ring and getevents sends them.
  if (kiv_likely(r >= 0) || r == -EAGAIN || r == -EBUSY) return 0;
  return r;
}

// Asks the kernel to cancel the unit. Its own completion still comes back
// through getevents (with ECANCELED when the cancel caught it), so the unit is
// never reported as cancelled here.
int ioring_cancel(thread_data* td, io_u* u) {
  ioring_data* ld = ld_of(td);
  // Units left by a short submit go first, as the batch they belong to.
  if (ld->unsubmitted) ioring_submit(td, ld);
  io_uring_sqe* sqe = io_uring_get_sqe(&ld->ring);
  if (!sqe) return 1;
  io_uring_prep_cancel(sqe, u, 0);
  io_uring_sqe_set_data(sqe, nullptr);
  ld->prepared++;
  ld->unsubmitted++;
  ioring_submit(td, ld, false);
  return 1;
}

// Cancels and waits for every request the kernel still holds (once), so
// that no transfer can land in a unit buffer after it is released.
void drain(thread_data* td, ioring_data* ld) {
  if (ld->drained) return;
  ld->drained = true;
  if (!owed(ld)) return;
  if (io_uring_sqe* sqe = io_uring_get_sqe(&ld->ring)) {
    io_uring_prep_cancel(sqe, nullptr, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data(sqe, nullptr);
    ld->prepared++;
    ld->unsubmitted++;
    ioring_submit(td, ld, false);
  }
  for (int s = 0; s < kDrainSeconds && owed(ld); s++) {
    io_uring_cqe* cqe;
    __kernel_timespec kts = {1, 0};
    io_uring_wait_cqes(&ld->ring, &cqe, 1, &kts, nullptr);
    unsigned int n;
    while ((n = io_uring_peek_batch_cqe(&ld->ring, ld->cqes, ld->depth)) > 0) {
      io_uring_cq_advance(&ld->ring, n);
      ld->completed += n;
    }
  }
  if (owed(ld)) log_err("kiv: io_uring: %u requests still in flight at exit\n", owed(ld));
}

void ioring_free_data(ioring_data* ld) {
  free(ld->events);
  free(ld->pending);
  free(ld->cqes);
  free(ld->fds);
  free(ld);
}

void ioring_cleanup(thread_data* td) {
  ioring_data* ld = ld_of(td);
  if (!ld) return;
  drain(td, ld);
  io_uring_queue_exit(&ld->ring);
  ioring_free_data(ld);
  td->io_ops_data = nullptr;
}

// Runs before the first unit is freed at the end of the job: nothing may
// still write into the buffers then.
void ioring_io_u_free(thread_data* td, io_u*) {
  if (ioring_data* ld = ld_of(td)) drain(td, ld);
}

// The error io_uring_setup is made to return, for testing the refusal: the
// environment variable KIV_TEST_IO_URING_UNAVAILABLE, read when a job's
// engine starts, set to "ENOSYS" fakes a kernel without io_uring and set to
// anything else a kernel that does not permit it (EPERM). 0 when unset.
int forced_setup_error() {
  const char* v = getenv("KIV_TEST_IO_URING_UNAVAILABLE");
  if (!v) return 0;
  return strcmp(v, "ENOSYS") ? EPERM : ENOSYS;
}

// The value of kernel.io_uring_disabled, 0 when the kernel has no such knob.
int io_uring_disabled_sysctl() {
  int v = 0;
  if (FILE* fp = fopen("/proc/sys/kernel/io_uring_disabled", "r")) {
    if (fscanf(fp, "%d", &v) != 1) v = 0;
    fclose(fp);
  }
  return v;
}

void report_setup_error(int err, unsigned int entries) {
  const int disabled = io_uring_disabled_sysctl();
  if (err == EPERM || err == ENOSYS || err == EACCES || disabled) {
    char why[64] = "io_uring_setup";
    if (disabled)
      snprintf(why, sizeof(why), "io_uring_setup, kernel.io_uring_disabled=%d", disabled);
    log_err("kiv: io_uring is not available: %s (%s); use ioengine=libaio or ioengine=psync\n",
            strerror(err), why);
    return;
  }
  log_err("kiv: io_uring: setting up a ring of %u entries failed: %s\n", entries, strerror(err));
}

int ioring_init(thread_data* td) {
  const ioring_options* eo = eo_of(td);
  if (eo->hipri && !td->o.odirect) {
    log_err("kiv: io_uring: hipri (polled completions) needs direct=1\n");
    return -EINVAL;
  }
  if (eo->sqpoll_cpu_set && !eo->sqpoll)
    log_info("kiv: io_uring: sqthread_poll_cpu has no effect without sqthread_poll\n");

  auto* ld = static_cast<ioring_data*>(calloc(1, sizeof(ioring_data)));
  if (!ld) return -ENOMEM;
  ld->depth = td->o.iodepth ? td->o.iodepth : 1;
  ld->events = static_cast<io_u**>(calloc(ld->depth, sizeof(io_u*)));
  ld->pending = static_cast<io_u**>(calloc(ld->depth, sizeof(io_u*)));
  ld->cqes = static_cast<io_uring_cqe**>(calloc(ld->depth, sizeof(io_uring_cqe*)));
  if (!ld->events || !ld->pending || !ld->cqes) {
    ioring_free_data(ld);
    return -ENOMEM;
  }

  // The kernel rounds both rings up to powers of two (and clamps them to its
  // maximum). The completion ring holds every unit plus one cancel request
  // per unit, so it never overflows whatever the submission ring's size.
  const unsigned int entries = eo->entries ? eo->entries : ld->depth;
  io_uring_params p;
  memset(&p, 0, sizeof(p));
  p.flags = IORING_SETUP_CLAMP | IORING_SETUP_CQSIZE;
  p.cq_entries = 2 * (entries > ld->depth ? entries : ld->depth);
  if (eo->sqpoll) {
    p.flags |= IORING_SETUP_SQPOLL;
    if (eo->sqpoll_cpu_set) {
      p.flags |= IORING_SETUP_SQ_AFF;
      p.sq_thread_cpu = eo->sqpoll_cpu;
    }
  }
  if (eo->hipri) p.flags |= IORING_SETUP_IOPOLL;

  int err = forced_setup_error();
  if (!err) {
    int r = io_uring_queue_init_params(entries, &ld->ring, &p);
    if (r < 0) err = -r;
  }
  if (err) {
    report_setup_error(err, entries);
    ioring_free_data(ld);
    return -err;
  }
  ld->sqpoll = eo->sqpoll;
  ld->iopoll = eo->hipri;

  if (eo->registerfiles) {
    // One slot per file of the job, filled as the files are opened.
    ld->nr_fds = td->files_index ? td->files_index : 1;
    ld->fds = static_cast<int*>(malloc(ld->nr_fds * sizeof(int)));
    int r = ld->fds ? 0 : -ENOMEM;
    if (!r) {
      for (unsigned int i = 0; i < ld->nr_fds; i++) ld->fds[i] = -1;
      r = io_uring_register_files(&ld->ring, ld->fds, ld->nr_fds);
    }
    if (r < 0) {
      log_err("kiv: io_uring: registering the files failed: %s\n", strerror(-r));
      io_uring_queue_exit(&ld->ring);
      ioring_free_data(ld);
      return r;
    }
  }
  td->io_ops_data = ld;
  return 0;
}

// With fixedbufs, every unit's buffer is registered with the ring, at its
// unit number, once the buffers exist.
int ioring_post_init(thread_data* td) {
  ioring_data* ld = ld_of(td);
  if (!eo_of(td)->fixedbufs || !td->orig_buffer || !td->io_u_all.nr) return 0;
  unsigned long long bs = td->o.max_bs[DDIR_READ];
  if (td->o.max_bs[DDIR_WRITE] > bs) bs = td->o.max_bs[DDIR_WRITE];
  if (td->o.max_bs[DDIR_TRIM] > bs) bs = td->o.max_bs[DDIR_TRIM];
  const unsigned int nr = td->io_u_all.nr;
  auto* iov = static_cast<iovec*>(calloc(nr, sizeof(iovec)));
  if (!iov) return -ENOMEM;
  for (unsigned int i = 0; i < nr; i++) {
    const io_u* u = td->io_u_all.io_us[i];
    iov[u->index].iov_base = u->buf;
    iov[u->index].iov_len = bs;
  }
  int r = io_uring_register_buffers(&ld->ring, iov, nr);
  free(iov);
  if (r < 0) {
    log_err("kiv: io_uring: registering the I/O buffers (fixedbufs) failed: %s%s\n", strerror(-r),
            r == -ENOMEM ? " (is the locked-memory limit, ulimit -l, too low?)" : "");
    return r;
  }
  ld->bufs_registered = true;
  return 0;
}

int ioring_open_file(thread_data* td, kiv_file* f) {
  if (generic_open_file(td, f)) return 1;
  ioring_data* ld = ld_of(td);
  // A polled ring refuses every request to a device that does not poll:
  // one line instead, and the job ends.
  if (ld && ld->iopoll && !device_polls(f, "io_uring", ", which polled completions need")) {
    generic_close_file(td, f);
    record_job_error(td, EOPNOTSUPP, "hipri");
    return 1;
  }
  // Files opened only to be sized, before the ring exists, are not registered.
  if (!ld || !ld->fds || f->fileno < 0 || static_cast<unsigned int>(f->fileno) >= ld->nr_fds)
    return 0;
  int r =
      io_uring_register_files_update(&ld->ring, static_cast<unsigned int>(f->fileno), &f->fd, 1);
  if (r < 0) {
    record_job_error(td, -r, "io_uring_register_files_update");
    generic_close_file(td, f);
    return 1;
  }
  ld->fds[f->fileno] = f->fd;
  return 0;
}

int ioring_close_file(thread_data* td, kiv_file* f) {
  ioring_data* ld = ld_of(td);
  if (ld && fixed_file(ld, f)) {
    int none = -1;
    io_uring_register_files_update(&ld->ring, static_cast<unsigned int>(f->fileno), &none, 1);
    ld->fds[f->fileno] = -1;
  }
  return generic_close_file(td, f);
}

int str_sqpoll_cpu_cb(void* data, unsigned long long* val) {
  auto* eo = static_cast<ioring_options*>(data);
  eo->sqpoll_cpu = static_cast<unsigned int>(*val);
  eo->sqpoll_cpu_set = 1;
  return 0;
}

kiv_option ioring_options_table[] = {
    {
        .name = "sqthread_poll",
        .lname = "Kernel SQ thread polling",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(ioring_options, sqpoll),
        .help = "Offload submission to a kernel thread that polls the submission ring",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "sqthread_poll_cpu",
        .lname = "SQ Thread Poll CPU",
        .type = KIV_OPT_INT,
        .off1 = offsetof(ioring_options, sqpoll_cpu),
        .cb = {.val = str_sqpoll_cpu_cb},
        .help = "What CPU to run the submission polling thread on",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "registerfiles",
        .lname = "Register file set",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(ioring_options, registerfiles),
        .help = "Register the job's files with the ring (fixed files)",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "fixedbufs",
        .lname = "Fixed (pre-mapped) IO buffers",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(ioring_options, fixedbufs),
        .help = "Pre-map the I/O buffers with the ring (fixed buffers)",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "hipri",
        .lname = "High Priority",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(ioring_options, hipri),
        .help = "Use polled I/O completions (needs direct=1)",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "entries",
        .lname = "Ring entries",
        .type = KIV_OPT_INT,
        .off1 = offsetof(ioring_options, entries),
        .help = "Size of the submission ring (0: the job's iodepth)",
        .def = "0",
        .category = KIV_OPT_C_ENGINE,
    },
    {},
};

}  // namespace

ioengine_ops ioengine_io_uring = {
    .name = "io_uring",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_ASYNCIO_SYNC_TRIM | KIV_ASYNCIO_SETS_ISSUE_TIME | KIV_ZONE_EMUL,
    .init = ioring_init,
    .post_init = ioring_post_init,
    .queue = ioring_queue,
    .commit = ioring_commit,
    .getevents = ioring_getevents,
    .event = ioring_event,
    .cancel = ioring_cancel,
    .cleanup = ioring_cleanup,
    .open_file = ioring_open_file,
    .close_file = ioring_close_file,
    .get_file_size = generic_get_file_size,
    .io_u_free = ioring_io_u_free,
    ZONED_ENGINE_OPS,
    .option_struct_size = sizeof(ioring_options),
    .options = ioring_options_table,
    ZONED_ENGINE_OPS_TAIL,
};
