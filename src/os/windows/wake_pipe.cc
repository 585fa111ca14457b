/*
 * Gives each wake-up channel a small in-memory byte ring and a manual-reset event that is
 * signalled while the ring holds bytes. Opening takes a free slot of a fixed table and names its
 * two ends by numbers computed from the slot; closing the second end frees the slot. Reads and
 * writes change ring and event together under the channel's own lock, while the table lock covers
 * opening and closing. A separate function selects the system timer resolution and turns it into
 * ticks per second.
 */
#include "os/wake_pipe.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

#include "base/debug.h"
#include "base/log.h"
#include "os/windows/wake.h"

namespace {

// Above any C library descriptor or socket handle value in use.
constexpr int kWakeBase = 0x40000000;
constexpr int kChannels = 64;
constexpr unsigned int kBytes = 256;

struct channel {
  CRITICAL_SECTION cs;
  HANDLE ev;  // manual reset, signalled while bytes wait
  unsigned char buf[kBytes];
  // head is the index of the oldest byte; the next free place is (head + count) % kBytes.
  unsigned int head, count;
  bool used;
  bool end_open[2];
};

channel channels[kChannels];
SRWLOCK table_lock = SRWLOCK_INIT;

// Both ends of slot i map to it: an offset of 7 from kWakeBase gives slot 3, end 1. Null for a
// number out of range or a slot not in use.
channel* channel_of(int fd) {
  const int i = (fd - kWakeBase) / 2;
  if (fd < kWakeBase || i >= kChannels || !channels[i].used) return nullptr;
  return &channels[i];
}

}  // namespace

bool kiv_wake_is_fd(int fd) { return fd >= kWakeBase && fd < kWakeBase + 2 * kChannels; }

bool kiv_wake_readable(int fd) {
  channel* c = channel_of(fd);
  if (!c) return false;
  EnterCriticalSection(&c->cs);
  const bool r = c->count > 0;
  LeaveCriticalSection(&c->cs);
  return r;
}

HANDLE kiv_wake_event(int fd) {
  channel* c = channel_of(fd);
  return c ? c->ev : nullptr;
}

int kiv_wake_pipe_open(int fds[2]) {
  // Both stay -1 on failure, and kiv_wake_pipe_close skips negative ends.
  fds[0] = fds[1] = -1;
  AcquireSRWLockExclusive(&table_lock);
  int slot = -1;
  for (int i = 0; i < kChannels && slot < 0; i++)
    if (!channels[i].used) slot = i;
  int ret = -EMFILE;
  if (slot >= 0) {
    channel* c = &channels[slot];
    c->ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (c->ev) {
      InitializeCriticalSection(&c->cs);
      c->head = c->count = 0;
      c->used = true;
      c->end_open[0] = c->end_open[1] = true;
      fds[0] = kWakeBase + 2 * slot;
      fds[1] = fds[0] + 1;
      ret = 0;
    } else {
      ret = -ENOMEM;
    }
  }
  ReleaseSRWLockExclusive(&table_lock);
  return ret;
}

int kiv_wake_close_end(int fd) {
  AcquireSRWLockExclusive(&table_lock);
  channel* c = channel_of(fd);
  int ret = 0;
  // kWakeBase is even, so fd % 2 is 0 for the first end and 1 for the second.
  if (!c || !c->end_open[fd % 2]) {
    errno = EBADF;
    ret = -1;
  } else {
    c->end_open[fd % 2] = false;
    if (!c->end_open[0] && !c->end_open[1]) {
      c->used = false;
      CloseHandle(c->ev);
      DeleteCriticalSection(&c->cs);
    }
  }
  ReleaseSRWLockExclusive(&table_lock);
  return ret;
}

void kiv_wake_pipe_close(int fds[2]) {
  for (int i = 0; i < 2; i++)
    if (fds[i] >= 0) kiv_wake_close_end(fds[i]);
  fds[0] = fds[1] = -1;
}

int kiv_wake_pipe_read(int fd, uint8_t* byte) {
  channel* c = channel_of(fd);
  if (!c) return -EBADF;
  EnterCriticalSection(&c->cs);
  int r = 0;
  if (c->count) {
    *byte = c->buf[c->head];
    c->head = (c->head + 1) % kBytes;
    // Reset under the lock that guards count, or a write in between could have its signal wiped
    // out.
    if (!--c->count) ResetEvent(c->ev);
    r = 1;
  }
  LeaveCriticalSection(&c->cs);
  return r;
}

int kiv_wake_pipe_wait(int fd, unsigned int timeout_ms) {
  HANDLE ev = kiv_wake_event(fd);
  if (!ev) return -EBADF;
  // A negative int passed as unsigned lands above 0x7fffffff and so waits without limit.
  const DWORD t = timeout_ms > 0x7fffffffU ? INFINITE : timeout_ms;
  return WaitForSingleObject(ev, t) == WAIT_OBJECT_0 ? 1 : 0;
}

int kiv_wake_pipe_write(int fd, uint8_t byte) {
  channel* c = channel_of(fd);
  if (!c) return -EBADF;
  EnterCriticalSection(&c->cs);
  // A full channel already holds a pending wake-up.
  if (c->count < kBytes) {
    c->buf[(c->head + c->count) % kBytes] = byte;
    c->count++;
  }
  SetEvent(c->ev);
  LeaveCriticalSection(&c->cs);
  return 0;
}

bool kiv_stdout_is_terminal(void) { return _isatty(1) != 0; }

// The timer tick: the finest timer resolution the platform offers, which this
// also selects (resolutions are in 100 ns units).
long kiv_clock_ticks_per_sec(void) {
  using query_fn = LONG(WINAPI*)(PULONG, PULONG, PULONG);
  using set_fn = LONG(WINAPI*)(ULONG, BOOLEAN, PULONG);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto query = ntdll ? reinterpret_cast<query_fn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryTimerResolution")))
                     : nullptr;
  auto set = ntdll ? reinterpret_cast<set_fn>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetTimerResolution")))
                   : nullptr;
  ULONG min_res, max_res, cur_res;
  // A nonzero status means that the query failed, and a zero max_res would divide by zero below.
  if (!query || !set || query(&min_res, &max_res, &cur_res) || !max_res) {
    log_err("Failed to load ntdll library, set to lower bound 64 Hz\n");
    return 64;
  }
  dprint(FD_HELPERTHREAD, "minRes = %lu, maxRes = %lu, curRes = %lu\n", min_res, max_res, cur_res);
  set(max_res, TRUE, &cur_res);
  // A second has 10,000,000 units: a max_res of 5000 (0.5 ms) gives 2000 ticks.
  return static_cast<long>(10000000UL / max_res);
}
