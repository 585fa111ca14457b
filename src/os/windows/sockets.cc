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
