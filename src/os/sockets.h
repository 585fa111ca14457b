// Socket settings for the client/server link: non-blocking descriptors, whose
// sends and receives the protocol bounds with a time-out, and the mode of a
// local socket.
#pragma once

#include <time.h>

#include <cstdint>

// 0 or -errno.
int kiv_fd_set_nonblock(int fd);
// The mode a local stream socket gets when it is bound, set on the unbound
// socket so that its path never exists with a wider mode; the process's
// file-creation mask still narrows it. 0 or -errno.
int kiv_sock_set_mode(int fd, unsigned int mode);
// 0 or -errno.
int kiv_chmod(const char* path, unsigned int mode);

// Wakes the calls that other threads are blocked in on socket fd, which then
// see the end of the stream or fail with EINTR, and ends its transfers both
// ways.
void kiv_sock_interrupt(int fd);

// Whether the net engine's local stream sockets are offered here, and the
// platform's name for the message that refuses them.
bool kiv_local_sockets_available(void);
const char* kiv_platform_name(void);

// Whether a datagram sent on the connected datagram socket fd was refused,
// no one being bound to its port on the peer's host, as that host answers
// at once; waits at most wait_ms for the answer and takes no datagram.
bool kiv_dgram_refused(int fd, int wait_ms);

// A listening TCP socket on a numeric address (IPv4 or IPv6) and port (0:
// any free one), non-blocking and closed on exec: the descriptor, or -errno.
// *bound_port receives the port it listens on.
int kiv_tcp_listen(const char* address, int port, int* bound_port);
// A pending connection of a listening socket, non-blocking and closed on
// exec: the descriptor, -EAGAIN when none waits, or another -errno.
int kiv_tcp_accept(int listen_fd);
// Receives at most len bytes, waiting at most timeout_ms for the first:
// the count (0 at the end of stream), -ETIMEDOUT, or another -errno.
long kiv_recv_wait(int fd, char* buf, unsigned long len, unsigned int timeout_ms);
// Sends all of buf within timeout_ms in all: 0, -ETIMEDOUT or another -errno.
int kiv_send_all_wait(int fd, const char* buf, unsigned long len, unsigned int timeout_ms);
void kiv_close_fd(int fd);
// Milliseconds since start, both read with kiv_get_mono_time (the program's
// own clock source may be another): the clock of socket time-outs.
uint64_t kiv_mono_msec_since(const timespec* start);
