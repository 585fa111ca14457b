// The loopback service's socket calls (the metrics endpoint) and the helper
// thread's wait on its wake-up pipe and that service's socket, written once
// over the POSIX names: the Windows layer supplies them over Winsock, its
// poll waits on sockets and wake-up channels alike, and its close knows
// sockets.
#include "os/sockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/gettime.h"
#include "os/wake_pipe.h"

// Only the first address that getaddrinfo returns is used. AI_NUMERICHOST keeps it from looking
// names up, so a host name fails with -EINVAL.
int kiv_tcp_listen(const char* address, int port, int* bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  addrinfo* res = nullptr;
  if (getaddrinfo(address, service, &hints, &res) || !res) return -EINVAL;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // errno is kept in ret at once, as the clean-up calls below may change it; each later step runs
  // only while ret is 0.
  int ret = fd < 0 ? -errno : 0;
  if (!ret) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, res->ai_addr, res->ai_addrlen) || listen(fd, 8)) ret = -errno;
  }
  freeaddrinfo(res);
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (!ret && getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)) ret = -errno;
  if (ret) {
    if (fd >= 0) close(fd);
    return ret;
  }
  const uint16_t p = sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&sa)->sin_port;
  *bound_port = ntohs(p);
  return fd;
}

int kiv_tcp_accept(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  // Both names of the would-block error become -EAGAIN, so a caller has one value to test even
  // where the two differ.
  return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

long kiv_recv_wait(int fd, char* buf, unsigned long len, unsigned int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  // A hang-up or socket error ends the poll too; the recv below then tells which, as 0 or as
  // -errno. An interrupted wait is returned as -EINTR, not resumed.
  int ret = poll(&p, 1, static_cast<int>(timeout_ms));
  if (ret < 0) return -errno;
  if (!ret) return -ETIMEDOUT;
  ssize_t n = recv(fd, static_cast<void*>(buf), static_cast<size_t>(len), 0);
  return n < 0 ? -errno : n;
}

// Tries to send first and polls only when nothing could be taken, so fd must be non-blocking: a
// send that blocked would not get back to the time check. The limit covers the whole buffer: with
// 1000 ms allowed and 300 spent, the next poll waits at most 700.
int kiv_send_all_wait(int fd, const char* buf, unsigned long len, unsigned int timeout_ms) {
  timespec start;
  kiv_get_mono_time(&start);
  while (len) {
    // MSG_NOSIGNAL makes a closed peer show as EPIPE here instead of raising SIGPIPE, which by
    // default ends the process.
    ssize_t n = send(fd, static_cast<const void*>(buf), static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      len -= static_cast<unsigned long>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -errno;
    const uint64_t spent = kiv_mono_msec_since(&start);
    if (spent >= timeout_ms) return -ETIMEDOUT;
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout_ms - spent)) < 0 && errno != EINTR) return -errno;
  }
  return 0;
}

void kiv_close_fd(int fd) {
  if (fd >= 0) close(fd);
}

uint64_t kiv_mono_msec_since(const timespec* start) {
  timespec now;
  kiv_get_mono_time(&now);
  return mtime_since(start, &now);
}

int kiv_wake_pipe_wait2(int fd, int other_fd, unsigned int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
  // Values above INT_MAX would turn negative in the cast; they are passed as -1, poll's wait
  // without limit.
  const int timeout = timeout_ms > 0x7fffffffU ? -1 : static_cast<int>(timeout_ms);
  int ret = poll(p, other_fd >= 0 ? 2 : 1, timeout);
  if (ret < 0) return errno == EINTR ? 0 : -errno;
  // Errors and hang-ups count as readable, so the caller wakes to find them. Both descriptors
  // ready gives 3.
  return (p[0].revents ? 1 : 0) | (other_fd >= 0 && p[1].revents ? 2 : 0);
}
