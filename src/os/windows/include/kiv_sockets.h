// The socket calls over Windows Sockets. A socket is an int of a range of
// its own that names a Winsock handle, never a C library descriptor. read,
// write and close, wrapped at link time (see CMakeLists.txt), tell sockets
// and wake-up channels from the C library's descriptors, which know nothing
// of either.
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

// The handle of a socket descriptor that kiv_win_socket, kiv_win_accept4 or
// kiv_win_socket_from_info made, INVALID_SOCKET for any other int; lock free,
// as every read and write asks.
SOCKET kiv_sock_handle(int fd);
bool kiv_is_socket(int fd);

// Winsock takes char buffers and SOCKET handles and leaves errno alone;
// these take what POSIX does and set errno on failure.
int kiv_sock_fail(void);
inline int kiv_sock_ret(int r) { return r == SOCKET_ERROR ? kiv_sock_fail() : r; }
inline ssize_t recv(int fd, void* buf, size_t len, int flags) {
  return kiv_sock_ret(
      recv(kiv_sock_handle(fd), static_cast<char*>(buf), static_cast<int>(len), flags));
}
inline ssize_t send(int fd, const void* buf, size_t len, int flags) {
  return kiv_sock_ret(
      send(kiv_sock_handle(fd), static_cast<const char*>(buf), static_cast<int>(len), flags));
}
inline ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                      socklen_t tolen) {
  return kiv_sock_ret(sendto(kiv_sock_handle(fd), static_cast<const char*>(buf),
                             static_cast<int>(len), flags, to, tolen));
}
// As POSIX has it: a datagram longer than len is cut to len (Winsock fails
// the call), and MSG_WAITALL, which Winsock refuses on datagram sockets, is
// ignored there (a datagram comes whole or not at all).
ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from,
                 socklen_t* fromlen);
inline int setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
  return kiv_sock_ret(
      setsockopt(kiv_sock_handle(fd), level, name, static_cast<const char*>(val), len));
}
inline int getsockopt(int fd, int level, int name, void* val, socklen_t* len) {
  return kiv_sock_ret(getsockopt(kiv_sock_handle(fd), level, name, static_cast<char*>(val), len));
}
inline int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  return kiv_sock_ret(connect(kiv_sock_handle(fd), addr, len));
}
inline int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  return kiv_sock_ret(bind(kiv_sock_handle(fd), addr, len));
}
inline int listen(int fd, int backlog) {
  return kiv_sock_ret(listen(kiv_sock_handle(fd), backlog));
}
inline int getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
  return kiv_sock_ret(getsockname(kiv_sock_handle(fd), addr, len));
}
inline int getpeername(int fd, struct sockaddr* addr, socklen_t* len) {
  return kiv_sock_ret(getpeername(kiv_sock_handle(fd), addr, len));
}
inline int shutdown(int fd, int how) { return kiv_sock_ret(shutdown(kiv_sock_handle(fd), how)); }

int kiv_win_socket(int domain, int type, int protocol);
int kiv_win_accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags);
inline int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  return kiv_win_accept4(fd, addr, len, 0);
}
// The socket another process handed over as its protocol record; -1 (logged).
int kiv_win_socket_from_info(WSAPROTOCOL_INFOA* info);
int kiv_win_poll(struct kiv_pollfd* fds, unsigned long n, int timeout_ms);
#define socket kiv_win_socket
#define accept4 kiv_win_accept4
#define poll kiv_win_poll
// getaddrinfo starts the socket library first, and sets errno from the
// platform error when it fails with EAI_SYSTEM, the resolver's system-failure
// code here.
#define EAI_SYSTEM WSANO_RECOVERY
int kiv_win_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res);
#define getaddrinfo kiv_win_getaddrinfo
in_addr_t inet_network(const char* text);
int inet_aton(const char* text, struct in_addr* addr);
