// Signals are only recorded by their handlers (a byte per signal written to a
// non-blocking self-pipe); the job runner picks them up on its own thread,
// where logging and ending jobs are safe.
#pragma once

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGUSR1 (and SIGPIPE when
// catch_pipe is set). 0 or -errno.
int kiv_signals_install(bool catch_pipe);
// Restores the handlers that were there before.
void kiv_signals_restore(void);
// Waits up to msec for a recorded signal; returns its number, or 0 when none
// arrived in time.
int kiv_signal_wait(unsigned int msec);
// Records a signal as a handler would (used by tests and the server).
void kiv_signal_raise(int sig);
// Whether an interrupt, terminate or hang-up signal was recorded that kiv_signal_wait
// has not returned yet; safe from any thread. Long set-up work (laying out
// files) polls it, since the runner may be the thread doing that work.
bool kiv_terminate_pending(void);
// Ends a kiv_signal_wait() in progress (or the next one) at once with 0: a
// worker that has exited is reaped without waiting out the runner's sleep.
void kiv_signal_wake(void);
