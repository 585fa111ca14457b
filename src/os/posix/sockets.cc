/*
 * Wraps socket and file-mode calls, with the setters turning a failure into -errno, and answers
 * questions about the platform and about refused datagrams. The functions share no state.
 */
#include "os/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

int kiv_fd_set_nonblock(int fd) {
  // F_SETFL replaces the whole flag set, so the current flags are read first and kept.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
  return 0;
}

int kiv_sock_set_mode(int fd, unsigned int mode) {
  return fchmod(fd, static_cast<mode_t>(mode)) ? -errno : 0;
}

int kiv_chmod(const char* path, unsigned int mode) {
  return chmod(path, static_cast<mode_t>(mode)) ? -errno : 0;
}

void kiv_sock_interrupt(int fd) { shutdown(fd, SHUT_RDWR); }

bool kiv_local_sockets_available(void) { return true; }

const char* kiv_platform_name(void) {
#ifdef __linux__
  return "Linux";
#else
  return "this platform";
#endif
}

// The refusal shows as the socket's pending error.
bool kiv_dgram_refused(int fd, int wait_ms) {
  // No events are requested because poll reports POLLERR regardless. Reading SO_ERROR then clears
  // the error, so one refusal is reported once.
  pollfd pfd = {.fd = fd, .events = 0, .revents = 0};
  if (poll(&pfd, 1, wait_ms) <= 0 || !(pfd.revents & POLLERR)) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  return !getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) && err == ECONNREFUSED;
}
