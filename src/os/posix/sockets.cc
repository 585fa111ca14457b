#include "os/sockets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

int kiv_fd_set_nonblock(int fd) {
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
