// Socket settings for the client/server link: non-blocking descriptors, whose
// sends and receives the protocol bounds with a time-out, and the mode of a
// local socket.
#pragma once

// 0 or -errno.
int kiv_fd_set_nonblock(int fd);
// The mode a local stream socket gets when it is bound, set on the unbound
// socket so that its path never exists with a wider mode; the process's
// file-creation mask still narrows it. 0 or -errno.
int kiv_sock_set_mode(int fd, unsigned int mode);
// 0 or -errno.
int kiv_chmod(const char* path, unsigned int mode);
