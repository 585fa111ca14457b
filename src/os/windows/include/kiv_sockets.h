// The socket calls over Windows Sockets. A socket is a Winsock handle kept in
// an int (handles fit in 32 bits); read, write and close of a socket go
// through kiv_sock_read/kiv_sock_write/kiv_sock_close instead of the C
// library's descriptor calls, which know nothing of sockets.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
// After the two above, which define what it uses.
#include <afunix.h>

#include "kiv_posix.h"

#define SOCK_CLOEXEC 0
#define SOCK_NONBLOCK 0
#define MSG_NOSIGNAL 0
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
typedef unsigned short sa_family_t;
typedef uint32_t in_addr_t;

// Descriptors in an int; kiv_win_poll waits on sockets and on the wake-up
// pipes of the platform layer alike.
struct kiv_pollfd {
  int fd;
  short events;
  short revents;
};
#define pollfd kiv_pollfd
typedef unsigned long nfds_t;

struct msghdr {
  void* msg_name;
  socklen_t msg_namelen;
  struct iovec* msg_iov;
  size_t msg_iovlen;
  void* msg_control;
  size_t msg_controllen;
  int msg_flags;
};
ssize_t sendmsg(int fd, const struct msghdr* msg, int flags);

// Winsock takes char buffers and SOCKET handles; these take what POSIX does.
inline ssize_t recv(int fd, void* buf, size_t len, int flags) {
  return recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), flags);
}
inline ssize_t send(int fd, const void* buf, size_t len, int flags) {
  return send(static_cast<SOCKET>(fd), static_cast<const char*>(buf), static_cast<int>(len), flags);
}
inline int setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
  return setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(val), len);
}
inline int getsockopt(int fd, int level, int name, void* val, socklen_t* len) {
  return getsockopt(static_cast<SOCKET>(fd), level, name, static_cast<char*>(val), len);
}

int kiv_win_socket(int domain, int type, int protocol);
int kiv_win_accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags);
int kiv_win_poll(struct kiv_pollfd* fds, unsigned long n, int timeout_ms);
#define socket kiv_win_socket
#define accept4 kiv_win_accept4
#define poll kiv_win_poll
in_addr_t inet_network(const char* text);
int inet_aton(const char* text, struct in_addr* addr);
