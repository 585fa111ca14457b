#include "os/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int sig_pipe[2] = {-1, -1};
struct sigaction old_int, old_term, old_hup, old_usr1, old_pipe;
bool pipe_caught;

// Interrupts and terminations recorded and not yet taken by kiv_signal_wait.
std::atomic<int> terminate_pending;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// SIGHUP is the break signal of a terminal that went away: it ends the run
// like an interrupt, with the report.
bool is_terminating(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

void record_signal(int sig) {
  int saved = errno;
  unsigned char c = static_cast<unsigned char>(sig);
  if (sig_pipe[1] >= 0) {
    // Counted before the byte can be read; a full pipe already holds a
    // pending wake-up and does not take the byte, nor the count.
    const bool term = is_terminating(sig);
    if (term) terminate_pending.fetch_add(1, std::memory_order_relaxed);
    if (write(sig_pipe[1], &c, 1) != 1 && term)
      terminate_pending.fetch_sub(1, std::memory_order_relaxed);
  }
  errno = saved;
}

int set_handler(int sig, struct sigaction* old) {
  struct sigaction sa = {};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, old);
}

}  // namespace

int kiv_signals_install(bool catch_pipe) {
  if (sig_pipe[0] < 0 && pipe2(sig_pipe, O_NONBLOCK | O_CLOEXEC)) return -errno;
  if (set_handler(SIGINT, &old_int) || set_handler(SIGTERM, &old_term) ||
      set_handler(SIGHUP, &old_hup) || set_handler(SIGUSR1, &old_usr1))
    return -errno;
  pipe_caught = catch_pipe;
  if (catch_pipe && set_handler(SIGPIPE, &old_pipe)) return -errno;
  return 0;
}

void kiv_signals_restore(void) {
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  if (pipe_caught) sigaction(SIGPIPE, &old_pipe, nullptr);
  pipe_caught = false;
}

namespace {

int taken(unsigned char c) {
  if (is_terminating(c)) terminate_pending.fetch_sub(1, std::memory_order_relaxed);
  return c;
}

}  // namespace

int kiv_signal_wait(unsigned int msec) {
  if (sig_pipe[0] < 0) {
    usleep(msec * 1000);
    return 0;
  }
  unsigned char c;
  if (read(sig_pipe[0], &c, 1) == 1) return taken(c);
  struct pollfd pfd = {sig_pipe[0], POLLIN, 0};
  int r = poll(&pfd, 1, static_cast<int>(msec));
  if (r > 0 && read(sig_pipe[0], &c, 1) == 1) return taken(c);
  return 0;
}

bool kiv_terminate_pending(void) { return terminate_pending.load(std::memory_order_relaxed) > 0; }

void kiv_signal_raise(int sig) { record_signal(sig); }

void kiv_signal_wake(void) { record_signal(0); }
