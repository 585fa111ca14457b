#include "os/sockets.h"

#include <winsock2.h>

#include <cerrno>

#include "kiv_sockets.h"

int kiv_fd_set_nonblock(int fd) {
  u_long on = 1;
  if (ioctlsocket(kiv_sock_handle(fd), FIONBIO, &on))
    return -win_to_posix_error(static_cast<unsigned long>(WSAGetLastError()));
  return 0;
}

// Local sockets and files carry no POSIX modes on this platform.
int kiv_sock_set_mode(int, unsigned int) { return 0; }

int kiv_chmod(const char* path, unsigned int) {
  return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES ? -win_to_posix_error(GetLastError())
                                                             : 0;
}

// A shutdown leaves a blocked receive waiting for the peer here: its pending
// I/O is cancelled too, which fails it with EINTR.
void kiv_sock_interrupt(int fd) {
  const SOCKET s = kiv_sock_handle(fd);
  ::shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

// Not offered: the Winsock this build is tested under (wine) has no
// AF_UNIX, and the socket files of the Windows versions that have one are
// unknown to this layer's stat and unlink, which the engine uses to replace
// and remove them.
bool kiv_local_sockets_available(void) { return false; }

const char* kiv_platform_name(void) { return "Windows"; }

// The refusal shows as the socket's pending error where the layer
// underneath keeps it so, or fails the socket's next receive, which a peek
// without waiting tells without taking what came. fd is left blocking.
bool kiv_dgram_refused(int fd, int wait_ms) {
  const SOCKET s = kiv_sock_handle(fd);
  kiv_pollfd pfd = {fd, POLLIN, 0};
  const bool readable = kiv_win_poll(&pfd, 1, wait_ms) > 0;
  auto refusal = [](int err) { return err == WSAECONNRESET || err == WSAECONNREFUSED; };
  int err = 0;
  int len = sizeof(err);
  if (!getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) && refusal(err))
    return true;
  u_long on = 1, off = 0;
  if (!readable || ioctlsocket(s, FIONBIO, &on)) return false;
  char c;
  err = ::recv(s, &c, 1, MSG_PEEK) == SOCKET_ERROR ? WSAGetLastError() : 0;
  ioctlsocket(s, FIONBIO, &off);
  return refusal(err);
}
