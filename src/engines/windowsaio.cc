// windowsaio: asynchronous reads and writes through an I/O completion port.
// Each unit carries an overlapped record; queue starts the transfer and
// returns at once. Completions are collected by a completion thread that
// marks units done and signals an event, or, with no_completion_thread, by
// getevents itself.
//
// A file opened here is overlapped and is used only with overlapped calls and
// FlushFileBuffers; its handle lives in the file's engine slot, never in fd.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "kiv_posix.h"
#include "options/parse.h"

namespace {

constexpr DWORD kWaitStepMs = 250;
constexpr ULONG kBatch = 16;
// How long the end of a job waits for cancelled requests to come back.
constexpr DWORD kCancelWaitMs = 60000;

struct kiv_overlapped {
  OVERLAPPED o;  // first: a completion's record leads back to this
  io_u* u;
  std::atomic<bool> io_complete;  // set by whoever reaped the completion; cleared by the worker
  std::atomic<bool> pending;      // the request is with the platform
};

struct windowsaio_data {
  io_u** aio_events;
  HANDLE iocp;
  HANDLE iothread;
  HANDLE iocomplete_event;
  std::atomic<bool> iothread_running;
  bool no_thread;
};

struct thread_ctx {
  HANDLE iocp;
  windowsaio_data* wd;
};

struct windowsaio_options {
  void* td;
  unsigned int no_completion_thread;
};

windowsaio_data* wd_of(thread_data* td) { return static_cast<windowsaio_data*>(td->io_ops_data); }

HANDLE handle_of(const kiv_file* f) {
  return f->engine_data ? static_cast<HANDLE>(f->engine_data) : INVALID_HANDLE_VALUE;
}

int unit_error(DWORD err) {
  // Requests cancelled at the end of a job are expected, not a fault to report.
  return err == ERROR_OPERATION_ABORTED ? ECANCELED : win_to_posix_error(err);
}

// Records one completion in its unit; the flag is published last.
void complete(OVERLAPPED* ov, bool ok, DWORD bytes, DWORD err) {
  auto* ko = reinterpret_cast<kiv_overlapped*>(ov);
  io_u* u = ko->u;
  // Reading at or past the end is a transfer of nothing, as on POSIX.
  if (ok || err == ERROR_HANDLE_EOF) {
    u->resid = u->xfer_buflen - bytes;
    u->error = 0;
  } else {
    u->resid = u->xfer_buflen;
    u->error = static_cast<unsigned int>(unit_error(err));
  }
  ko->pending.store(false, std::memory_order_relaxed);
  ko->io_complete.store(true, std::memory_order_release);
}

// One completion from the port, waiting at most ms; false on a timeout.
bool reap_one(HANDLE iocp, DWORD ms) {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  const BOOL ok = GetQueuedCompletionStatus(iocp, &bytes, &key, &ov, ms);
  if (!ov) return false;
  complete(ov, ok, bytes, ok ? 0 : GetLastError());
  return true;
}

DWORD WINAPI completion_thread(void* arg) {
  auto* ctx = static_cast<thread_ctx*>(arg);
  windowsaio_data* wd = ctx->wd;
  while (wd->iothread_running.load(std::memory_order_acquire))
    if (reap_one(ctx->iocp, kWaitStepMs)) SetEvent(wd->iocomplete_event);
  free(ctx);
  return 0;
}

void free_data(windowsaio_data* wd) {
  if (wd->iocomplete_event) CloseHandle(wd->iocomplete_event);
  if (wd->iocp) CloseHandle(wd->iocp);
  free(wd->aio_events);
  delete wd;
}

// Stops the completion thread; it notices within one wait step.
void stop_thread(windowsaio_data* wd) {
  wd->iothread_running.store(false, std::memory_order_release);
  if (!wd->iothread) return;
  WaitForSingleObject(wd->iothread, INFINITE);
  CloseHandle(wd->iothread);
  wd->iothread = nullptr;
}

int windowsaio_init(thread_data* td) {
  auto* wd = new (std::nothrow) windowsaio_data{};
  if (!wd) {
    log_err("windowsaio: failed to allocate memory for engine data\n");
    return 1;
  }
  wd->aio_events = static_cast<io_u**>(calloc(td->o.iodepth, sizeof(io_u*)));
  if (!wd->aio_events) {
    log_err("windowsaio: failed to allocate memory for aio events list\n");
    free_data(wd);
    return 1;
  }
  wd->iocomplete_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!wd->iocomplete_event) {
    log_err("windowsaio: failed to create io complete event handle\n");
    free_data(wd);
    return 1;
  }
  wd->iocp = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (!wd->iocp) {
    log_err("windowsaio: failed to create io completion port\n");
    free_data(wd);
    return 1;
  }
  wd->iothread_running = true;
  const auto* eo = static_cast<const windowsaio_options*>(td->eo);
  wd->no_thread = eo && eo->no_completion_thread;
  if (!wd->no_thread) {
    auto* ctx = static_cast<thread_ctx*>(malloc(sizeof(thread_ctx)));
    if (!ctx) {
      log_err("windowsaio: failed to allocate memory for thread context structure\n");
      free_data(wd);
      return 1;
    }
    *ctx = {wd->iocp, wd};
    DWORD tid;
    wd->iothread = CreateThread(nullptr, 0, completion_thread, ctx, 0, &tid);
    if (!wd->iothread) {
      log_err("windowsaio: failed to create io completion thread\n");
      free(ctx);
      free_data(wd);
      return 1;
    }
    if (td->o.cpumask_set) kiv_setaffinity_tid(tid, &td->o.cpumask);
  }
  td->io_ops_data = wd;
  return 0;
}

void windowsaio_cleanup(thread_data* td) {
  windowsaio_data* wd = wd_of(td);
  if (!wd) return;
  stop_thread(wd);
  free_data(wd);
  td->io_ops_data = nullptr;
}

int windowsaio_io_u_init(thread_data*, io_u* u) {
  auto* ko = new (std::nothrow) kiv_overlapped{};
  if (!ko) return 1;
  ko->u = u;
  u->engine_data = ko;
  return 0;
}

void windowsaio_io_u_free(thread_data*, io_u* u) {
  auto* ko = static_cast<kiv_overlapped*>(u->engine_data);
  // A request the platform still holds would write into a freed record; the
  // files' close has waited for every one, so this only guards a failed wait.
  if (ko && !ko->pending.load(std::memory_order_acquire)) delete ko;
  u->engine_data = nullptr;
}

bool has_pending(thread_data* td, const kiv_file* f) {
  for (unsigned int i = 0; i < td->io_u_all.nr && td->io_u_all.io_us[i]; i++) {
    const io_u* u = td->io_u_all.io_us[i];
    const auto* ko = static_cast<const kiv_overlapped*>(u->engine_data);
    if (u->file == f && ko && ko->pending.load(std::memory_order_acquire)) return true;
  }
  return false;
}

// Cancels the requests still outstanding on f and waits until each has come
// back through the port, so that nothing writes into a unit after the job
// lets go of it. Returns false if some did not come back in time.
bool cancel_and_reap(thread_data* td, kiv_file* f) {
  windowsaio_data* wd = wd_of(td);
  if (!wd || !has_pending(td, f)) return true;
  if (!CancelIoEx(handle_of(f), nullptr) && GetLastError() != ERROR_NOT_FOUND)
    log_info("windowsaio: cancelling I/O of \"%s\" failed: error %lu\n", f->file_name,
             GetLastError());
  const ULONGLONG end = GetTickCount64() + kCancelWaitMs;
  while (has_pending(td, f)) {
    if (GetTickCount64() > end) {
      log_err("windowsaio: requests on \"%s\" still outstanding after cancellation\n",
              f->file_name);
      return false;
    }
    if (wd->iothread)
      WaitForSingleObject(wd->iocomplete_event, kWaitStepMs);
    else
      reap_one(wd->iocp, kWaitStepMs);
  }
  return true;
}

void invalidate_by_reopen(const kiv_file* f) {
  dprint(FD_FILE, "windowaio: attempt invalidate cache for %s\n", f->file_name);
  HANDLE h = CreateFileA(f->file_name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND)
      log_info("windowsaio: cache invalidation of %s failed: error %lu\n", f->file_name, err);
    return;
  }
  if (!CloseHandle(h))
    log_info("windowsaio: invalidation fd close %s failed: error %lu\n", f->file_name,
             GetLastError());
}

int windowsaio_open_file(thread_data* td, kiv_file* f) {
  dprint(FD_FILE, "fd open %s\n", f->file_name);
  if (f->filetype == KIV_TYPE_PIPE) {
    log_err("windowsaio: pipes are not supported\n");
    return 1;
  }
  if (!strcmp(f->file_name, "-")) {
    log_err("windowsaio: can't read/write to stdin/out\n");
    return 1;
  }
  DWORD flags = FILE_FLAG_OVERLAPPED | FILE_FLAG_POSIX_SEMANTICS;
  if (td->o.odirect) flags |= FILE_FLAG_NO_BUFFERING;
  if (td->o.sync_io) flags |= FILE_FLAG_WRITE_THROUGH;
  switch (td->o.fadvise_hint) {
    case 0:
      break;
    case 1:
      flags |= td_random(td) ? FILE_FLAG_RANDOM_ACCESS : FILE_FLAG_SEQUENTIAL_SCAN;
      break;
    case 2:
      flags |= FILE_FLAG_RANDOM_ACCESS;
      break;
    case 3:
      flags |= FILE_FLAG_SEQUENTIAL_SCAN;
      break;
    default:
      log_err("kiv: unknown fadvise type %d\n", td->o.fadvise_hint);
      break;
  }
  const bool writes = td_write(td) || (td->flags & TD_F_SYNCS);
  const DWORD access = (!writes || read_only) ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = td->o.create_on_open ? OPEN_ALWAYS : OPEN_EXISTING;
  if (td->o.invalidate_cache && !td->o.odirect) invalidate_by_reopen(f);
  HANDLE h = CreateFileA(f->file_name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    log_err("windowsaio: failed to open file \"%s\"\n", f->file_name);
    record_file_error(td, win_to_posix_error(err), "open", f->file_name);
    return 1;
  }
  // Files opened only to be sized, before init, are not tied to a port.
  windowsaio_data* wd = wd_of(td);
  if (wd && CreateIoCompletionPort(h, wd->iocp, 0, 0) != wd->iocp) {
    const DWORD err = GetLastError();
    log_err("windowsaio: failed to create io completion port\n");
    record_file_error(td, win_to_posix_error(err), "open", f->file_name);
    CloseHandle(h);
    return 1;
  }
  f->engine_data = h;
  return 0;
}

int windowsaio_close_file(thread_data* td, kiv_file* f) {
  dprint(FD_FILE, "fd close %s\n", f->file_name);
  int ret = 0;
  HANDLE h = handle_of(f);
  if (h != INVALID_HANDLE_VALUE) {
    cancel_and_reap(td, f);
    if (!CloseHandle(h)) {
      log_info("windowsaio: failed to close file handle for \"%s\"\n", f->file_name);
      ret = 1;
    }
  }
  f->engine_data = nullptr;
  return ret;
}

kiv_q_status windowsaio_queue(thread_data*, io_u* u) {
  auto* ko = static_cast<kiv_overlapped*>(u->engine_data);
  HANDLE h = handle_of(u->file);
  ko->o.Internal = 0;
  ko->o.InternalHigh = 0;
  ko->o.Offset = static_cast<DWORD>(u->offset & 0xffffffffULL);
  ko->o.OffsetHigh = static_cast<DWORD>(u->offset >> 32);
  ko->o.hEvent = nullptr;
  ko->io_complete.store(false, std::memory_order_relaxed);

  switch (u->ddir) {
    case DDIR_READ:
    case DDIR_WRITE: {
      const DWORD len = static_cast<DWORD>(u->xfer_buflen);
      ko->pending.store(true, std::memory_order_relaxed);
      const BOOL ok = u->ddir == DDIR_READ ? ReadFile(h, u->xfer_buf, len, nullptr, &ko->o)
                                           : WriteFile(h, u->xfer_buf, len, nullptr, &ko->o);
      const DWORD err = ok ? 0 : GetLastError();
      // Done at once or pending, the completion comes through the port.
      if (ok || err == ERROR_IO_PENDING) return KIV_Q_QUEUED;
      ko->pending.store(false, std::memory_order_relaxed);
      u->resid = u->xfer_buflen;
      u->error = err == ERROR_HANDLE_EOF ? 0 : static_cast<unsigned int>(unit_error(err));
      return KIV_Q_COMPLETED;
    }
    case DDIR_SYNC:
    case DDIR_DATASYNC:
    case DDIR_SYNC_FILE_RANGE:
      if (!FlushFileBuffers(h)) {
        const DWORD err = GetLastError();
        log_err("windowsaio: failed to flush file buffers\n");
        u->error = static_cast<unsigned int>(win_to_posix_error(err));
      }
      return KIV_Q_COMPLETED;
    case DDIR_TRIM:
      log_err("windowsaio: manual TRIM isn't supported on Windows\n");
      u->error = 1;
      u->resid = u->xfer_buflen;
      return KIV_Q_COMPLETED;
    default:
      log_err("windowsaio: unit with direction %d\n", u->ddir);
      abort();
  }
}

// Units the completion thread (or a close's reaping) has finished, up to max.
unsigned int collect_done(thread_data* td, windowsaio_data* wd, unsigned int got,
                          unsigned int max) {
  for (unsigned int i = 0; i < td->io_u_all.nr && got < max; i++) {
    io_u* u = td->io_u_all.io_us[i];
    if (!u) break;
    auto* ko = static_cast<kiv_overlapped*>(u->engine_data);
    if (!(u->flags & IO_U_F_FLIGHT) || !ko->io_complete.load(std::memory_order_acquire)) continue;
    ko->io_complete.store(false, std::memory_order_relaxed);
    wd->aio_events[got++] = u;
  }
  return got;
}

// Up to max - got completions straight from the port, waiting at most ms.
unsigned int reap_port(windowsaio_data* wd, unsigned int got, unsigned int max, DWORD ms) {
  OVERLAPPED_ENTRY entries[kBatch];
  const ULONG want = max - got < kBatch ? max - got : kBatch;
  ULONG n = 0;
  if (!want || !GetQueuedCompletionStatusEx(wd->iocp, entries, want, &n, ms, FALSE)) return got;
  for (ULONG i = 0; i < n; i++) {
    OVERLAPPED* ov = entries[i].lpOverlapped;
    io_u* u = reinterpret_cast<kiv_overlapped*>(ov)->u;
    DWORD bytes = 0;
    const BOOL ok = GetOverlappedResult(handle_of(u->file), ov, &bytes, FALSE);
    complete(ov, ok, bytes, ok ? 0 : GetLastError());
    reinterpret_cast<kiv_overlapped*>(ov)->io_complete.store(false, std::memory_order_relaxed);
    wd->aio_events[got++] = u;
  }
  return got;
}

int windowsaio_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t) {
  windowsaio_data* wd = wd_of(td);
  if (max > td->o.iodepth) max = td->o.iodepth;
  DWORD step = kWaitStepMs;
  ULONGLONG end = 0;
  if (t) {
    const long long ms = static_cast<long long>(t->tv_sec) * 1000 + t->tv_nsec / 1000000;
    step = static_cast<DWORD>(ms < 0 ? 0 : ms);
    end = GetTickCount64() + step;
  }
  unsigned int got = 0;
  for (;;) {
    got = collect_done(td, wd, got, max);
    if (got >= min) return static_cast<int>(got);
    if (wd->no_thread) {
      got = reap_port(wd, got, max, step);
      if (got >= min) return static_cast<int>(got);
    } else {
      WaitForSingleObject(wd->iocomplete_event, step);
    }
    if (t && GetTickCount64() >= end) return static_cast<int>(collect_done(td, wd, got, max));
  }
}

io_u* windowsaio_event(thread_data* td, int n) { return wd_of(td)->aio_events[n]; }

kiv_option windowsaio_options_table[] = {
    {
        .name = "no_completion_thread",
        .lname = "No completion polling thread",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(windowsaio_options, no_completion_thread),
        .help = "Use to avoid separate completion polling thread",
        .category = KIV_OPT_C_ENGINE,
    },
    {},
};

}  // namespace

ioengine_ops ioengine_windowsaio = {
    .name = "windowsaio",
    .version = KIV_IOOPS_VERSION,
    .init = windowsaio_init,
    .queue = windowsaio_queue,
    .getevents = windowsaio_getevents,
    .event = windowsaio_event,
    .cleanup = windowsaio_cleanup,
    .open_file = windowsaio_open_file,
    .close_file = windowsaio_close_file,
    .get_file_size = generic_get_file_size,
    .io_u_init = windowsaio_io_u_init,
    .io_u_free = windowsaio_io_u_free,
    .option_struct_size = sizeof(windowsaio_options),
    .options = windowsaio_options_table,
};
