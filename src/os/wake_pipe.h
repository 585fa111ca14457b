// A one-way wake-up channel between threads of this process (a pipe), and
// the few terminal and clock queries of the progress display.
#pragma once

#include <cstdint>

// Opens the channel: fds[0] is the read end, fds[1] the write end, both
// non-blocking and closed on exec. 0, or a negative errno.
int kiv_wake_pipe_open(int fds[2]);
void kiv_wake_pipe_close(int fds[2]);
// Reads one byte without blocking: 1 when one was read, 0 when none is
// there, a negative errno on failure.
int kiv_wake_pipe_read(int fd, uint8_t* byte);
// Waits up to timeout_ms for the read end to become readable: 1 readable (or
// in error), 0 timed out, a negative errno on failure.
int kiv_wake_pipe_wait(int fd, unsigned int timeout_ms);
// The same, also waiting for other_fd (ignored when negative): bit 0 set
// when fd is readable, bit 1 when other_fd is; 0 timed out.
int kiv_wake_pipe_wait2(int fd, int other_fd, unsigned int timeout_ms);
// Posts one byte: 0, or a negative errno. A full pipe counts as posted, since
// the reader then has bytes to wake on anyway.
int kiv_wake_pipe_write(int fd, uint8_t byte);

// Whether standard output is a terminal.
bool kiv_stdout_is_terminal(void);
// Clock ticks per second of the system timer; <= 0 when unknown.
long kiv_clock_ticks_per_sec(void);
