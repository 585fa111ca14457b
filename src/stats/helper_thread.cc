/*
 * Runs one background thread for the periodic work of a run: disk utilisation, status output,
 * steady-state checks, metrics, log samples and the progress line. Other threads reach it through
 * a wake pipe, where one byte names an action and cuts the thread's wait short. A pass of the loop
 * takes at most one action, runs the timers that are due and works out how long it may sleep next.
 * helper_thread_create comes first, as posted actions are dropped without a helper;
 * helper_thread_destroy joins the thread before it frees the shared record.
 */
#include "stats/helper_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "os/wake_pipe.h"
#include "stats/diskutil.h"
#include "stats/eta.h"
#include "stats/metrics.h"
#include "stats/sample_log.h"
#include "stats/stat.h"
#include "stats/steadystate.h"

namespace {

// Sent as one byte through the pipe. Values start at 1 because the loop uses 0 for a wakeup
// without an action.
enum action {
  A_EXIT = 1,
  A_RESET = 2,
  A_DO_STAT = 3,
};

struct helper_data {
  std::atomic<bool> exit{false};
  int pipe[2] = {-1, -1};  // read end, write end
  sk_out* sk = nullptr;
  pthread_t thread{};
  bool joined = false;
  kiv_sem* startup_sem = nullptr;
};

// Null before creation, after a failed creation and after destruction.
helper_data* helper;

struct interval_timer {
  const char* name;
  timespec expires;
  unsigned int interval_ms;  // 0: off
  int (*func)(void);
};

int disk_util_timer(void) {
  if (helper_should_exit()) return 1;
  update_io_ticks();
  return 0;
}

int status_interval_timer(void) {
  __show_running_run_stats();
  return 0;
}

int metrics_timer(void) {
  metrics_sample();
  return 0;
}

// Indexes into the timers array of helper_thread_main, whose initializers must keep this order.
enum { TIMER_DISK_UTIL = 0, TIMER_STATUS, TIMER_STEADYSTATE, TIMER_METRICS, TIMER_NR };

void submit_action(action a) {
  if (!helper) return;
  int ret = kiv_wake_pipe_write(helper->pipe[1], static_cast<uint8_t>(a));
  if (ret) {
    log_err("kiv: failed to write action into helper pipe: %s\n", strerror(-ret));
    abort();
  }
}

// Negative once t has passed. The nanosecond part may have the opposite sign: from 1.9 s to 2.1 s
// gives 1000 - 800 = 200.
int64_t msec_until(const timespec* now, const timespec* t) {
  return (static_cast<int64_t>(t->tv_sec) - now->tv_sec) * 1000 +
         (static_cast<int64_t>(t->tv_nsec) - now->tv_nsec) / 1000000;
}

void timespec_add_ms(timespec* t, unsigned int ms) {
  t->tv_sec += ms / 1000;
  t->tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (t->tv_nsec >= 1000000000) {
    t->tv_nsec -= 1000000000;
    t->tv_sec++;
  }
}

// Starts every timer afresh from now; the time to the first one due.
unsigned int reset_timers(interval_timer* timers, const timespec* now) {
  unsigned int next = 0x7fffffff;
  for (int i = 0; i < TIMER_NR; i++) {
    timers[i].expires = *now;
    timespec_add_ms(&timers[i].expires, timers[i].interval_ms);
    if (timers[i].interval_ms) next = std::min(next, timers[i].interval_ms);
  }
  return next;
}

void* helper_thread_main(void* arg) {
  helper_data* hd = static_cast<helper_data*>(arg);

  long ticks = kiv_clock_ticks_per_sec();
  if (ticks <= 0) ticks = 100;
  dprint(FD_HELPERTHREAD, "clk_tck = %ld\n", ticks);
  // One clock tick in milliseconds, rounded up: 100 ticks per second give 10 ms, 250 give 4 ms.
  const int64_t sleep_accuracy_ms = (1000 + ticks - 1) / ticks;

  interval_timer timers[TIMER_NR] = {
      {"disk_util", {}, 250, disk_util_timer},
      {"status_interval",
       {},
       static_cast<unsigned int>(std::max(status_interval, 0)),
       status_interval_timer},
      {"steadystate", {}, steadystate_enabled ? 1000u : 0u, steadystate_check},
      {"metrics", {}, metrics_fd() >= 0 ? 1000u : 0u, metrics_timer},
  };

  timespec now;
  kiv_get_mono_time(&now);
  unsigned int msec_to_next_event = reset_timers(timers, &now);
  // The endpoint has a page from the start.
  metrics_sample();
  kiv_sem_up(hd->startup_sem);

  int ss_result = 0;
  // A nonzero steady-state result ends the loop too, but only after the current pass is complete.
  // The logs below are written however the loop ends.
  while (!hd->exit.load(std::memory_order_acquire) && !ss_result) {
    uint8_t byte = 0;
    int action = 0;
    int ret = kiv_wake_pipe_read(hd->pipe[0], &byte);
    // An action already in the pipe is taken without waiting.
    if (ret <= 0 && msec_to_next_event > 0) {
      // A metrics request wakes the thread as an action does.
      ret = kiv_wake_pipe_wait2(hd->pipe[0], metrics_fd(), msec_to_next_event);
      if (ret < 0) {
        log_err("kiv: select() call in helper thread failed: %s", strerror(-ret));
        break;
      }
      if (ret & 1)
        ret = kiv_wake_pipe_read(hd->pipe[0], &byte);
      else
        ret = 0;
    }
    if (ret > 0) action = byte;

    if (action == A_EXIT) break;
    kiv_get_mono_time(&now);
    if (action == A_RESET) msec_to_next_event = reset_timers(timers, &now);

    unsigned int next = 0x7fffffff;
    for (int i = 0; i < TIMER_NR; i++) {
      interval_timer* t = &timers[i];
      if (!t->interval_ms) continue;
      int64_t delta = msec_until(&now, &t->expires);
      // A timer due within one tick fires now, since a sleep that short can't be relied on. With
      // 10 ms accuracy, 8 ms left fires and 11 ms left waits.
      if (delta > sleep_accuracy_ms) {
        next = std::min<unsigned int>(next, static_cast<unsigned int>(delta));
        continue;
      }
      // Counts from the old expiry, not from now, so small delays don't add up. A 250 ms timer
      // fired 8 ms early has 258 ms left, inside the accepted 240 to 260.
      timespec_add_ms(&t->expires, t->interval_ms);
      delta = msec_until(&now, &t->expires);
      const int64_t iv = t->interval_ms;
      if (delta < iv - sleep_accuracy_ms || delta > iv + sleep_accuracy_ms) {
        // The clock stepped: start the period again from now instead of
        // firing once per missed period.
        dprint(FD_HELPERTHREAD, "%s: delta = %lli <> %u. Clock jump?\n", t->name,
               static_cast<long long>(delta), t->interval_ms);
        delta = iv;
        t->expires = now;
        timespec_add_ms(&t->expires, t->interval_ms);
      }
      // With an interval shorter than a tick, delta can be negative here; unclamped, it would turn
      // into a huge unsigned wait.
      next = std::min<unsigned int>(next, static_cast<unsigned int>(std::max<int64_t>(delta, 0)));
      const int r = t->func();
      // The other timers' results are ignored.
      if (i == TIMER_STEADYSTATE) ss_result = r;
    }
    msec_to_next_event = next;

    if (action == A_DO_STAT) __show_running_run_stats();
    metrics_serve();

    int next_log = calc_log_samples();
    if (next_log <= 0) next_log = 250;
    // The sleep must also end in time for the next log sample, even when every timer is due later.
    msec_to_next_event = std::min(msec_to_next_event, static_cast<unsigned int>(next_log));
    // The aggregate bandwidth logs sample here, whether or not the progress
    // line is shown.
    add_agg_samples();
    dprint(FD_HELPERTHREAD, "next_log: %u, msec_to_next_event: %u\n",
           static_cast<unsigned int>(next_log), msec_to_next_event);

    if (!is_backend) print_thread_status();
  }

  // The averaged bandwidth and IOPS logs this thread filled, then the
  // aggregate ones.
  kiv_writeout_logs(false);
  flush_agg_logs();
  return nullptr;
}

}  // namespace

// Returns 0 once the thread has set its timers and raised startup_sem, or 1 on failure, with
// helper left null and the semaphore untouched.
int helper_thread_create(kiv_sem* startup_sem, sk_out* sk) {
  // Before the thread reads steadystate_enabled for its timer.
  steadystate_setup();
  // "--bandwidth-log": the aggregate logs live as long as the helper samples them.
  if (write_bw_log) setup_agg_logs();
  helper_data* hd = new helper_data;
  hd->startup_sem = startup_sem;
  hd->sk = sk;
  int ret = kiv_wake_pipe_open(hd->pipe);
  if (ret) {
    log_err("Can't create helper thread: %s\n", strerror(-ret));
    delete hd;
    return 1;
  }
  // Published before the thread runs, so that actions posted meanwhile are
  // not lost.
  helper = hd;
  ret = pthread_create(&hd->thread, nullptr, helper_thread_main, hd);
  if (ret) {
    log_err("Can't create helper thread: %s\n", strerror(ret));
    helper = nullptr;
    kiv_wake_pipe_close(hd->pipe);
    delete hd;
    return 1;
  }
  dprint(FD_MUTEX, "wait on startup_sem\n");
  kiv_sem_down(startup_sem);
  dprint(FD_MUTEX, "done waiting on startup_sem\n");
  return 0;
}

// The flag is set before the byte is written, so helper_should_exit already reports true when the
// thread wakes. The record stays allocated after the join, and joined turns a second call into a
// no-op.
void helper_thread_exit(void) {
  if (!helper || helper->joined) return;
  helper->exit.store(true, std::memory_order_release);
  submit_action(A_EXIT);
  pthread_join(helper->thread, nullptr);
  helper->joined = true;
}

void helper_thread_destroy(void) {
  if (helper) {
    helper_thread_exit();
    kiv_wake_pipe_close(helper->pipe);
    delete helper;
    helper = nullptr;
  }
  // Runs even when no helper exists, and otherwise after the join, because the thread uses the
  // metrics descriptor until it ends.
  metrics_close();
}

void helper_reset(void) { submit_action(A_RESET); }

void helper_do_stat(void) { submit_action(A_DO_STAT); }

bool helper_should_exit(void) { return !helper || helper->exit.load(std::memory_order_acquire); }
