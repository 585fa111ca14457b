// Interrupt and terminate arrive as console control events, on a thread the
// platform starts for the handler; they are queued on a wake-up channel for
// kiv_signal_wait, like the POSIX build's signal pipe.
#include "os/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "kiv_posix.h"
#include "os/wake_pipe.h"

namespace {

// The read end, then the write end; both are -1 until kiv_signals_install opens them.
// kiv_signals_restore leaves them open, so raising and waiting still work after it.
int sig_chan[2] = {-1, -1};
bool installed;

// Interrupts and terminates queued but not yet taken, so that kiv_terminate_pending can tell
// without reading the channel.
std::atomic<int> terminate_pending;

bool is_terminating(int sig) { return sig == SIGINT || sig == SIGTERM; }

void record_signal(int sig) {
  if (sig_chan[1] < 0) return;
  // Counted before the write: a waiting thread could otherwise take the byte first and bring the
  // count below zero.
  if (is_terminating(sig)) terminate_pending.fetch_add(1, std::memory_order_relaxed);
  kiv_wake_pipe_write(sig_chan[1], static_cast<uint8_t>(sig));
}

BOOL WINAPI console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      record_signal(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      record_signal(SIGTERM);
      return TRUE;
    default:
      return FALSE;
  }
}

int taken(uint8_t c) {
  // The 0 sent by kiv_signal_wake was not counted, so it is not subtracted; its waiter returns 0,
  // just as after a timeout.
  if (is_terminating(c)) terminate_pending.fetch_sub(1, std::memory_order_relaxed);
  return c;
}

}  // namespace

int kiv_signals_install(bool) {
  if (sig_chan[0] < 0) {
    int ret = kiv_wake_pipe_open(sig_chan);
    if (ret) return ret;
  }
  if (!installed && !SetConsoleCtrlHandler(console_event, TRUE))
    return -win_to_posix_error(GetLastError());
  installed = true;
  return 0;
}

void kiv_signals_restore(void) {
  if (installed) SetConsoleCtrlHandler(console_event, FALSE);
  installed = false;
}

int kiv_signal_wait(unsigned int msec) {
  if (sig_chan[0] < 0) {
    Sleep(msec);
    return 0;
  }
  uint8_t c;
  // A signal already queued is returned at once, even with msec 0.
  if (kiv_wake_pipe_read(sig_chan[0], &c) == 1) return taken(c);
  if (kiv_wake_pipe_wait(sig_chan[0], msec) == 1 && kiv_wake_pipe_read(sig_chan[0], &c) == 1)
    return taken(c);
  return 0;
}

bool kiv_terminate_pending(void) { return terminate_pending.load(std::memory_order_relaxed) > 0; }

void kiv_signal_raise(int sig) { record_signal(sig); }

void kiv_signal_wake(void) { record_signal(0); }
