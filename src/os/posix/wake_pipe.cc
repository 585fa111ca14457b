/*
 * Passes single wake-up bytes through a non-blocking pipe and answers two small system queries. A
 * waiter polls the read end and then reads; an empty pipe on read or a full one on write is not an
 * error.
 */
#include "os/wake_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int kiv_wake_pipe_open(int fds[2]) {
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC)) {
    // With both ends at -1, kiv_wake_pipe_close does nothing after a failed open.
    fds[0] = fds[1] = -1;
    return -errno;
  }
  return 0;
}

void kiv_wake_pipe_close(int fds[2]) {
  for (int i = 0; i < 2; i++) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

int kiv_wake_pipe_read(int fd, uint8_t* byte) {
  for (;;) {
    ssize_t ret = read(fd, byte, 1);
    if (ret == 1) return 1;
    if (ret == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

int kiv_wake_pipe_wait(int fd, unsigned int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  // Values above INT_MAX do not fit poll's timeout and become -1, a wait without limit.
  const int timeout = timeout_ms > 0x7fffffffU ? -1 : static_cast<int>(timeout_ms);
  int ret = poll(&p, 1, timeout);
  if (ret < 0) return errno == EINTR ? 0 : -errno;
  return ret > 0 ? 1 : 0;
}

int kiv_wake_pipe_write(int fd, uint8_t byte) {
  for (;;) {
    ssize_t ret = write(fd, &byte, 1);
    if (ret == 1) return 0;
    if (ret < 0 && errno == EINTR) continue;
    // A full pipe already holds bytes that wake the reader, so dropping this one loses no wake-up.
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return ret < 0 ? -errno : -EIO;
  }
}

bool kiv_stdout_is_terminal(void) { return isatty(STDOUT_FILENO) == 1; }

long kiv_clock_ticks_per_sec(void) { return sysconf(_SC_CLK_TCK); }
