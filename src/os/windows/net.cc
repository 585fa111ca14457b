// Sockets over Windows Sockets, and poll over select for sockets together
// with the wake-up channels of wake_pipe.cc.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "kiv_sockets.h"
#include "os/wake_pipe.h"
#include "os/windows/wake.h"

#undef socket
#undef accept4
#undef poll
#undef getaddrinfo

namespace {

// Winsock must be started before the first socket or resolver call. The once flag lets the entry
// points ask for it from any thread, and later callers see the stored result.
std::once_flag wsa_once;
int wsa_error;

void wsa_start(void) {
  std::call_once(wsa_once, [] {
    WSADATA d;
    wsa_error = WSAStartup(MAKEWORD(2, 2), &d);
  });
}

// Maps a Winsock code to errno. Codes without a case go to the general table, which logs those it
// doesn't list: 8 becomes ENOMEM there, while 995 (WSA_OPERATION_ABORTED) is caught here as EINTR.
int wsa_errno(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
    case WSA_OPERATION_ABORTED:
      return EINTR;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAENOPROTOOPT:
      return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEPFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAEISCONN:
      return EISCONN;
    case WSAEALREADY:
      return EALREADY;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEDESTADDRREQ:
      return EDESTADDRREQ;
    // A send after the socket was shut down for sending: the broken pipe
    // of POSIX.
    case WSAESHUTDOWN:
      return EPIPE;
    default:
      return win_to_posix_error(static_cast<unsigned long>(code));
  }
}

// Sockets as ints of a range of their own, never a C library descriptor:
// slot i holds the handle of descriptor kSockBase + i (0 when free). Lookups
// take no lock; taking and freeing a slot does.
constexpr int kSockBase = 0x20000000;
constexpr int kSockSlots = 4096;
// Static storage starts the slots at 0, so the whole table begins free.
std::atomic<SOCKET> sock_slots[kSockSlots];
SRWLOCK sock_lock = SRWLOCK_INIT;

// The descriptor for s, or -1 (EMFILE, s closed) when every slot is taken.
int adopt_socket(SOCKET s) {
  int fd = -1;
  AcquireSRWLockExclusive(&sock_lock);
  for (int i = 0; i < kSockSlots && fd < 0; i++) {
    // Relaxed is enough here because slots change only under the lock. The release store below
    // pairs with the acquire load in kiv_sock_handle, which runs without it.
    if (sock_slots[i].load(std::memory_order_relaxed)) continue;
    sock_slots[i].store(s, std::memory_order_release);
    fd = kSockBase + i;
  }
  ReleaseSRWLockExclusive(&sock_lock);
  if (fd < 0) {
    closesocket(s);
    errno = EMFILE;
  }
  return fd;
}

// Indexes the table unchecked, so the caller must have established that fd is a socket descriptor.
// It frees the slot only; closing the handle is left to the caller.
void release_socket(int fd) {
  AcquireSRWLockExclusive(&sock_lock);
  sock_slots[fd - kSockBase].store(0, std::memory_order_release);
  ReleaseSRWLockExclusive(&sock_lock);
}

int sock_fail(void) { return kiv_sock_fail(); }

}  // namespace

int kiv_sock_fail(void) {
  errno = wsa_errno(WSAGetLastError());
  return -1;
}

// The range check comes before the index, so any int may be passed. A free slot gives
// INVALID_SOCKET too, which is how a descriptor already closed is recognised.
SOCKET kiv_sock_handle(int fd) {
  if (fd < kSockBase || fd >= kSockBase + kSockSlots) return INVALID_SOCKET;
  const SOCKET s = sock_slots[fd - kSockBase].load(std::memory_order_acquire);
  return s ? s : INVALID_SOCKET;
}

bool kiv_is_socket(int fd) { return kiv_sock_handle(fd) != INVALID_SOCKET; }

// The C library's calls, which the wrappers below stand in for (the linker's
// --wrap: calls of read, write and close reach __wrap_*).
extern "C" int __real_read(int fd, void* buf, unsigned int n);
extern "C" int __real_write(int fd, const void* buf, unsigned int n);
extern "C" int __real_close(int fd);

// Wake-up channels are asked first, then sockets, and what neither claims goes to the C library.
extern "C" int __wrap_read(int fd, void* buf, unsigned int n) {
  if (kiv_wake_is_fd(fd)) {
    // A channel yields one byte per call, whatever n is. A result of 0 means no byte is waiting
    // and is reported as EAGAIN; a negative result is a negated errno value.
    const int r = kiv_wake_pipe_read(fd, static_cast<uint8_t*>(buf));
    if (r == 1) return 1;
    errno = r < 0 ? -r : EAGAIN;
    return -1;
  }
  if (kiv_is_socket(fd)) {
    // The SOCKET argument selects Winsock's own recv and not the int overload of kiv_sockets.h, so
    // the failure must be translated here.
    const int r = recv(kiv_sock_handle(fd), static_cast<char*>(buf), static_cast<int>(n), 0);
    return r == SOCKET_ERROR ? sock_fail() : r;
  }
  return __real_read(fd, buf, n);
}

extern "C" int __wrap_write(int fd, const void* buf, unsigned int n) {
  if (kiv_wake_is_fd(fd)) {
    if (!n) return 0;
    // Only the first byte of buf goes into the channel and the result is 1, so a longer write is
    // reported as a short one.
    const int r = kiv_wake_pipe_write(fd, *static_cast<const uint8_t*>(buf));
    if (r < 0) {
      errno = -r;
      return -1;
    }
    return 1;
  }
  if (kiv_is_socket(fd)) {
    const int r = send(kiv_sock_handle(fd), static_cast<const char*>(buf), static_cast<int>(n), 0);
    return r == SOCKET_ERROR ? sock_fail() : r;
  }
  return __real_write(fd, buf, n);
}

extern "C" int __wrap_close(int fd) {
  if (kiv_wake_is_fd(fd)) return kiv_wake_close_end(fd);
  if (kiv_is_socket(fd)) {
    const SOCKET s = kiv_sock_handle(fd);
    // The slot is emptied before the handle is closed. In the other order the system could reuse
    // the handle value for a new socket while the old descriptor still named it.
    release_socket(fd);
    return closesocket(s) ? sock_fail() : 0;
  }
  return __real_close(fd);
}

int kiv_win_socket(int domain, int type, int protocol) {
  wsa_start();
  if (wsa_error) {
    // WSAStartup returns its error directly, so the stored code is translated and WSAGetLastError
    // is not consulted.
    errno = wsa_errno(wsa_error);
    return -1;
  }
  SOCKET s = socket(domain, type, protocol);
  if (s == INVALID_SOCKET) return sock_fail();
  return adopt_socket(s);
}

int kiv_win_socket_from_info(WSAPROTOCOL_INFOA* info) {
  wsa_start();
  // The three FROM_PROTOCOL_INFO values tell Winsock to take family, type and protocol from info.
  SOCKET s = WSASocketA(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, info, 0, 0);
  if (s == INVALID_SOCKET) {
    log_err("kiv: socket from the listener: error %d\n", WSAGetLastError());
    return -1;
  }
  return adopt_socket(s);
}

int kiv_win_accept4(int fd, struct sockaddr* addr, socklen_t* len, int) {
  SOCKET s = accept(kiv_sock_handle(fd), addr, len);
  if (s == INVALID_SOCKET) return sock_fail();
  // When the table is full, adopt_socket closes the new connection and the caller gets -1 with
  // EMFILE.
  return adopt_socket(s);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from,
                 socklen_t* fromlen) {
  const SOCKET s = kiv_sock_handle(fd);
  char* const b = static_cast<char*>(buf);
  int r = recvfrom(s, b, static_cast<int>(len), flags, from, fromlen);
  if (r != SOCKET_ERROR) return r;
  int err = WSAGetLastError();
  // Only the refusal of MSG_WAITALL is retried, once and without that flag. Other errors go on to
  // the checks below.
  if (err == WSAEOPNOTSUPP && (flags & MSG_WAITALL)) {
    r = recvfrom(s, b, static_cast<int>(len), flags & ~MSG_WAITALL, from, fromlen);
    if (r != SOCKET_ERROR) return r;
    err = WSAGetLastError();
  }
  // Winsock has already filled the buffer when it reports this error. A 1500-byte datagram read
  // with len 512 therefore returns 512.
  if (err == WSAEMSGSIZE) return static_cast<ssize_t>(len);
  errno = wsa_errno(err);
  return -1;
}

int kiv_win_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res) {
  wsa_start();
  const int r = getaddrinfo(node, service, hints, res);
  // The other resolver failures are described by the return value alone and leave errno as it was.
  if (r == EAI_SYSTEM) errno = wsa_errno(WSAGetLastError());
  return r;
}

// Sends the buffers in batches of up to 64, the size of bufs; 100 buffers take two WSASend calls.
// The inner loop advances i, so the outer loop has no step of its own. Only msg_iov and msg_iovlen
// are read from msg.
ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  WSABUF bufs[64];
  ssize_t total = 0;
  for (size_t i = 0; i < msg->msg_iovlen;) {
    DWORD n = 0;
    for (; i < msg->msg_iovlen && n < 64; i++, n++) {
      bufs[n].buf = static_cast<char*>(msg->msg_iov[i].iov_base);
      bufs[n].len = static_cast<ULONG>(msg->msg_iov[i].iov_len);
    }
    DWORD sent = 0;
    // A failure after an earlier batch returns the bytes already sent, so the caller doesn't send
    // them twice. Only a failure with nothing sent gives -1.
    if (WSASend(kiv_sock_handle(fd), bufs, n, &sent, static_cast<DWORD>(flags), nullptr, nullptr))
      return total ? total : sock_fail();
    total += static_cast<ssize_t>(sent);
  }
  return total;
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  msghdr m{};
  // The const is cast away only to fit the msghdr field; sendmsg just reads the entries.
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(cnt);
  return sendmsg(fd, &m, 0);
}

// Sockets go into select's sets (at most 64 each, one entry per socket and
// set, every socket in the error set); wake-up channels are checked between
// short waits on the sockets, or waited on alone when there are no sockets.
int kiv_win_poll(struct kiv_pollfd* fds, unsigned long n, int timeout_ms) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // select overwrites its sets with the results, so they are rebuilt on each round.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    bool sockets = false;
    int ready = 0;
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    DWORD nev = 0;
    for (unsigned long i = 0; i < n; i++) {
      fds[i].revents = 0;
      // An entry of -1 is skipped, with its revents cleared.
      if (fds[i].fd == -1) continue;
      if (kiv_wake_is_fd(fds[i].fd)) {
        if ((fds[i].events & POLLIN) && kiv_wake_readable(fds[i].fd)) {
          fds[i].revents = POLLIN;
          ready++;
        }
        HANDLE ev = kiv_wake_event(fds[i].fd);
        if (ev && nev < MAXIMUM_WAIT_OBJECTS) events[nev++] = ev;
        continue;
      }
      const SOCKET s = kiv_sock_handle(fds[i].fd);
      sockets = true;
      if (!FD_ISSET(s, &ex) && ex.fd_count < FD_SETSIZE) FD_SET(s, &ex);
      if ((fds[i].events & POLLIN) && !FD_ISSET(s, &rd) && rd.fd_count < FD_SETSIZE) FD_SET(s, &rd);
      if ((fds[i].events & POLLOUT) && !FD_ISSET(s, &wr) && wr.fd_count < FD_SETSIZE)
        FD_SET(s, &wr);
    }
    const long long waited = static_cast<long long>(GetTickCount64() - start);
    // A negative timeout never expires: it waits in rounds of 10 ms. Otherwise this is what
    // remains of the caller's time.
    long long left = timeout_ms < 0 ? 10 : timeout_ms - waited;
    if (left < 0) left = 0;
    // With a channel already readable the sockets are still polled, but without waiting, so that
    // one call reports both.
    if (ready) left = 0;
    if (sockets) {
      // select can't wait on a channel's event, so with channels present it gets at most 10 ms
      // before they are checked again. A 250 ms timeout then takes many rounds; with sockets alone
      // it is one wait.
      const long long slice = nev && left > 10 ? 10 : left;
      // 2500 ms becomes 2 seconds and 500000 microseconds.
      timeval tv{static_cast<long>(slice / 1000), static_cast<long>(slice % 1000) * 1000};
      const int r = select(0, &rd, &wr, &ex, &tv);
      if (r < 0) return sock_fail();
      for (unsigned long i = 0; i < n; i++) {
        if (fds[i].fd == -1 || kiv_wake_is_fd(fds[i].fd)) continue;
        const SOCKET s = kiv_sock_handle(fds[i].fd);
        short ev = 0;
        if (FD_ISSET(s, &rd)) ev |= fds[i].events & (POLLIN | POLLRDNORM);
        if (FD_ISSET(s, &wr)) ev |= POLLOUT;
        if (FD_ISSET(s, &ex)) ev |= POLLHUP;
        if (ev) {
          fds[i].revents = ev;
          ready++;
        }
      }
    } else if (nev && left) {
      // The result isn't needed, since the next round asks the channels themselves and recomputes
      // the time left.
      WaitForMultipleObjects(nev, events, FALSE, static_cast<DWORD>(left));
      if (timeout_ms >= 0 && left <= 0) return 0;
      continue;
    } else if (left) {
      // With nothing to wait on, the call serves as a plain sleep for the timeout.
      Sleep(static_cast<DWORD>(left));
    }
    if (ready) return ready;
    if (timeout_ms >= 0 && static_cast<long long>(GetTickCount64() - start) >= timeout_ms) return 0;
  }
}

in_addr_t inet_network(const char* text) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return INADDR_NONE;
  // The result is in host byte order. The failure value equals the address with all bits set, so
  // the two can't be told apart.
  return ntohl(a.s_addr);
}

int inet_aton(const char* text, struct in_addr* addr) {
  // Returns 1 or 0 and leaves the address in network byte order, unlike inet_network.
  return inet_pton(AF_INET, text, addr) == 1 ? 1 : 0;
}
