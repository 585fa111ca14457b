/*
 * Reads the system clock as nanoseconds since 1970, sleeps until such a time, and raises and
 * restores the calling thread's priority.
 */
#include "os/wall_clock.h"

#include <windows.h>

namespace {

// 100 ns units between 1601 and 1970.
constexpr int64_t kEpochDelta = 116444736000000000LL;

}  // namespace

int64_t kiv_wall_clock_ns(void) {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const int64_t t =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (t - kEpochDelta) * 100;
}

void kiv_sleep_until_wall_clock_ns(int64_t ns) {
  for (;;) {
    const int64_t left = ns - kiv_wall_clock_ns();
    if (left <= 0) return;
    // Sleeps short of the target, then yields through the rest: 5.3 ms left sleeps 4 ms, 1.5 ms
    // left gives Sleep(0) until the time has come.
    Sleep(left >= 2000000 ? static_cast<DWORD>(left / 1000000 - 1) : 0);
  }
}

void kiv_prompt_wake_begin(kiv_prompt_wake* w) {
  *w = kiv_prompt_wake{};
  w->priority = GetThreadPriority(GetCurrentThread());
  if (w->priority == THREAD_PRIORITY_ERROR_RETURN) return;
  w->raised = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

void kiv_prompt_wake_end(const kiv_prompt_wake* w) {
  if (w->raised) SetThreadPriority(GetCurrentThread(), w->priority);
}
