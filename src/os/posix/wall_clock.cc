/*
 * Reads the real-time clock, sleeps until a time on it, and raises a thread to real-time
 * scheduling for a while. The begin call saves the old policy and priority; the end call must run
 * on the same thread with the same record.
 */
#include "os/wall_clock.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

int64_t kiv_wall_clock_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void kiv_sleep_until_wall_clock_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  // The deadline is absolute, so restarting after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void kiv_prompt_wake_begin(kiv_prompt_wake* w) {
  *w = kiv_prompt_wake{};
  sched_param old{};
  // Leaves raised false, which makes kiv_prompt_wake_end do nothing.
  if (pthread_getschedparam(pthread_self(), &w->policy, &old)) return;
  w->priority = old.sched_priority;
  sched_param rt{};
  rt.sched_priority = 1;
  w->raised = !pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
}

void kiv_prompt_wake_end(const kiv_prompt_wake* w) {
  if (!w->raised) return;
  sched_param old{};
  old.sched_priority = w->priority;
  pthread_setschedparam(pthread_self(), w->policy, &old);
}
