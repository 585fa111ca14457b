// The net engine: the job's one file is a socket; a write unit sends its
// buffer, a read unit receives into it. A receiving side binds and waits, a
// sending side connects; with "pingpong" every unit is answered on the same
// socket. TCP and UDP over IPv4 and IPv6 (IPv4 multicast too) and local
// stream sockets.
//
// Thread safety: the job's worker makes every call but terminate, which the
// runner makes from the main thread; it only interrupts the job's socket,
// under fd_lock, which also guards the closing of those sockets and the
// release of the engine data.
#include "engines/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "crc/byteorder.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "os/gettime.h"
#include "os/sockets.h"

namespace {

// A bound on every poll, so that a job told to terminate notices it.
constexpr int kPollSliceMs = 100;
// How long a sender keeps trying to reach a receiver that is not listening
// yet (two jobs of one run start together), in steps of kConnectStepMs.
constexpr int kConnectTries = 1000;
constexpr int kConnectStepMs = 10;

struct netio_options {
  thread_data* td;
  unsigned int port;
  unsigned int proto;
  unsigned int listen;
  unsigned int pingpong;
  unsigned int nodelay;
  unsigned int ttl;
  unsigned int window_size;
  char* intfc;
};

struct netio_data {
  int listenfd;
  sockaddr_in addr;
  sockaddr_in6 addr6;
  sockaddr_un addr_un;
  uint64_t udp_send_seq;
  net_seq_state recv_seq;  // udp_recv_seq, and seq_off once numbers are not checked
  // UDP receiving side: the link is open and only addr/addr6 may send.
  bool peer_known;
  // The data socket as terminate may see it (-1: none); written under
  // fd_lock.
  int live_fd;
};

std::mutex fd_lock;

void put_le(unsigned char* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool is_tcp(unsigned int p) { return p == KIV_TYPE_TCP || p == KIV_TYPE_TCP_V6; }
bool is_udp(unsigned int p) { return p == KIV_TYPE_UDP || p == KIV_TYPE_UDP_V6; }
bool is_ipv6(unsigned int p) { return p == KIV_TYPE_TCP_V6 || p == KIV_TYPE_UDP_V6; }

// The family and type of a protocol's sockets; non-zero for no protocol.
int socket_kind(unsigned int proto, int* domain, int* type) {
  *type = is_udp(proto) ? SOCK_DGRAM : SOCK_STREAM;
  *domain = is_ipv6(proto) ? AF_INET6 : AF_INET;
  if (proto == KIV_TYPE_UNIX) *domain = AF_UNIX;
  return proto >= KIV_TYPE_TCP && proto <= KIV_TYPE_UDP_V6 ? 0 : 1;
}

netio_options* opts(thread_data* td) { return static_cast<netio_options*>(td->eo); }
netio_data* data(thread_data* td) { return static_cast<netio_data*>(td->io_ops_data); }

// The peer's address for sendto/recvfrom by protocol.
sockaddr* peer(netio_data* nd, unsigned int proto, socklen_t* len) {
  if (is_ipv6(proto)) {
    *len = sizeof(nd->addr6);
    return reinterpret_cast<sockaddr*>(&nd->addr6);
  }
  *len = sizeof(nd->addr);
  return reinterpret_cast<sockaddr*>(&nd->addr);
}

void set_live_fd(netio_data* nd, int fd) {
  std::lock_guard<std::mutex> hold(fd_lock);
  nd->live_fd = fd;
}

// Waits until s has one of the events e: 1 when it has, -1 on a poll
// failure (recorded) or when the job is told to terminate first.
int poll_wait(thread_data* td, int s, short e) {
  pollfd pfd = {.fd = s, .events = e, .revents = 0};
  while (!td->terminate) {
    int r = poll(&pfd, 1, kPollSliceMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      record_job_error(td, errno, "poll");
      return -1;
    }
    if (r > 0) break;
  }
  if (td->terminate) return -1;
  return (pfd.revents & e) ? 1 : -1;
}

int set_window_size(thread_data* td, int fd) {
  const netio_options* o = opts(td);
  if (!o->window_size) return 0;
  int wss = static_cast<int>(o->window_size);
  if ((o->listen || o->pingpong) && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wss, sizeof(wss)) < 0) {
    record_job_error(td, errno, "rcvbuf window size");
    return 1;
  }
  if ((!o->listen || o->pingpong) && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wss, sizeof(wss)) < 0) {
    record_job_error(td, errno, "sndbuf window size");
    return 1;
  }
  return 0;
}

void set_nodelay(thread_data* td, int fd) {
  const netio_options* o = opts(td);
  if (!o->nodelay || !is_tcp(o->proto)) return;
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
    log_err("kiv: cannot set TCP_NODELAY option on socket (%s), disable with 'nodelay=0'\n",
            strerror(errno));
}

// Fills addr_un with path, which must fit the platform's limit.
int fill_unix_addr(netio_data* nd, const char* path) {
  const size_t len = strlen(path);
  if (len > net_unix_path_max()) {
    log_err("kiv: unix socket path %s is %zu bytes long, the limit is %zu\n", path, len,
            net_unix_path_max());
    return 1;
  }
  memset(&nd->addr_un, 0, sizeof(nd->addr_un));
  nd->addr_un.sun_family = AF_UNIX;
  memcpy(nd->addr_un.sun_path, path, len + 1);
  return 0;
}

socklen_t unix_addr_len(const netio_data* nd) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(nd->addr_un.sun_path) + 1);
}

// --- init ---

int setup_unix_listen(thread_data* td, netio_data* nd) {
  const char* path = td->o.filename;
  if (fill_unix_addr(nd, path)) return 1;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    log_err("kiv: socket: %s\n", strerror(errno));
    return -1;
  }
  // Only a stale socket of an earlier run goes; any other file is kept and
  // the bind below fails on it.
  struct stat sb;
  if (lstat(path, &sb) == 0 && S_ISSOCK(sb.st_mode)) unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&nd->addr_un), unix_addr_len(nd)) < 0) {
    log_err("kiv: bind: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int setup_inet_listen(thread_data* td, unsigned int port) {
  const netio_options* o = opts(td);
  int domain, type;
  if (o->proto == KIV_TYPE_UNIX || socket_kind(o->proto, &domain, &type)) {
    log_err("kiv: unknown proto %d\n", o->proto);
    return -1;
  }
  int fd = socket(domain, type, 0);
  if (fd < 0) {
    record_job_error(td, errno, "socket");
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
    record_job_error(td, errno, "setsockopt");
    close(fd);
    return -1;
  }
  if (set_window_size(td, fd)) {
    close(fd);
    return -1;
  }
  in_addr group{};
  group.s_addr = htonl(INADDR_ANY);
  const char* host = td->o.filename;
  if (host && *host) {
    if (!is_udp(o->proto) || !net_is_multicast(host)) {
      log_err("kiv: hostname not valid for non-multicast inbound network IO\n");
      close(fd);
      return -1;
    }
    if (is_ipv6(o->proto)) {
      log_err("kiv: IPv6 not supported for multicast network IO\n");
      close(fd);
      return -1;
    }
    ip_mreq mr{};
    inet_aton(host, &group);
    mr.imr_multiaddr = group;
    mr.imr_interface.s_addr = htonl(INADDR_ANY);
    if (o->intfc && !inet_aton(o->intfc, &mr.imr_interface)) {
      log_err("kiv: interface not valid interface IP\n");
      close(fd);
      return -1;
    }
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0) {
      record_job_error(td, errno, "setsockopt IP_ADD_MEMBERSHIP");
      close(fd);
      return -1;
    }
  }
  int r;
  if (is_ipv6(o->proto)) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = group;
    a.sin_port = htons(static_cast<uint16_t>(port));
    r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (r < 0) {
    record_job_error(td, errno, "bind");
    close(fd);
    return -1;
  }
  return fd;
}

int setup_listen(thread_data* td, netio_data* nd) {
  const netio_options* o = opts(td);
  int fd = o->proto == KIV_TYPE_UNIX ? setup_unix_listen(td, nd) : setup_inet_listen(td, o->port);
  if (fd < 0) return 1;
  nd->listenfd = fd;
  if (o->proto == KIV_TYPE_UDP || o->proto == KIV_TYPE_UDP_V6) return 0;
  if (listen(fd, 10) < 0) {
    record_job_error(td, errno, "listen");
    close(fd);
    nd->listenfd = -1;
    return 1;
  }
  return 0;
}

int setup_connect_addr(thread_data* td, netio_data* nd) {
  const netio_options* o = opts(td);
  const char* host = td->o.filename;
  if (o->proto == KIV_TYPE_UNIX) return fill_unix_addr(nd, host);
  if (!host || !*host) {
    log_err("kiv: connect with no host to connect to.\n");
    if (td_read(td)) log_err("kiv: did you forget to set 'listen'?\n");
    record_job_error(td, EINVAL, "no hostname= set");
    return 1;
  }
  const uint16_t port = htons(static_cast<uint16_t>(o->port));
  nd->addr.sin_family = AF_INET;
  nd->addr.sin_port = port;
  nd->addr6.sin6_family = AF_INET6;
  nd->addr6.sin6_port = port;
  const bool v6 = is_ipv6(o->proto);
  void* dst =
      v6 ? static_cast<void*>(&nd->addr6.sin6_addr) : static_cast<void*>(&nd->addr.sin_addr);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host, dst) == 1) return 0;

  addrinfo hints{};
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = is_tcp(o->proto) ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  int ret = getaddrinfo(host, nullptr, &hints, &res);
  if (ret) {
    char step[128];
    snprintf(step, sizeof(step), "getaddrinfo: %s", gai_strerror(ret));
    record_job_error(td, ret == EAI_SYSTEM ? errno : EINVAL, step);
    return 1;
  }
  if (v6)
    memcpy(&nd->addr6.sin6_addr, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr,
           sizeof(in6_addr));
  else
    memcpy(&nd->addr.sin_addr, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr,
           sizeof(in_addr));
  freeaddrinfo(res);
  return 0;
}

// Validates the options and completes port and listen; 0 or 1, the
// message logged.
int check_options(thread_data* td, netio_options* o) {
  if (td_random(td)) {
    log_err("kiv: network IO can't be random\n");
    return 1;
  }
  if (o->proto == KIV_TYPE_UNIX && !kiv_local_sockets_available()) {
    log_err("kiv: protocol unix (local stream sockets) is not available on %s\n",
            kiv_platform_name());
    return 1;
  }
  if (o->proto == KIV_TYPE_UNIX) {
    if (o->port) {
      log_err("kiv: network IO port not valid with unix socket\n");
      return 1;
    }
    o->port = static_cast<unsigned int>(td->subjob_number);
  } else {
    if (!o->port) {
      log_err("kiv: network IO requires port for tcp or udp\n");
      return 1;
    }
    o->port += static_cast<unsigned int>(td->subjob_number);
  }
  if (!is_tcp(o->proto)) {
    if (o->listen) {
      log_err("kiv: listen only valid for TCP proto IO\n");
      return 1;
    }
    if (td_rw(td)) {
      log_err("kiv: datagram network connections must be read OR write\n");
      return 1;
    }
    if (o->proto == KIV_TYPE_UNIX && (!td->o.filename || !*td->o.filename)) {
      log_err("kiv: UNIX sockets need host/filename\n");
      return 1;
    }
    o->listen = td_read(td) ? 1 : 0;
  }
  return 0;
}

// The engine data, made by whichever of setup and init comes first (a job
// that sets up its files in its worker, "create_serialize=0", runs init
// first). 0 or 1.
int alloc_data(thread_data* td) {
  if (td->io_ops_data) return 0;
  auto* nd = static_cast<netio_data*>(calloc(1, sizeof(netio_data)));
  if (!nd) return 1;
  nd->listenfd = -1;
  nd->live_fd = -1;
  std::lock_guard<std::mutex> hold(fd_lock);
  td->io_ops_data = nd;
  return 0;
}

int net_init(thread_data* td) {
  netio_options* o = opts(td);
  if (alloc_data(td)) return 1;
  netio_data* nd = data(td);
  if (check_options(td, o)) return 1;
  if (o->listen) return setup_listen(td, nd);
  return setup_connect_addr(td, nd);
}

int net_setup(thread_data* td) {
  if (!td->files_index) {
    if (add_file(td, td->o.filename ? td->o.filename : "net", 0, 0) < 0) return 1;
    if (!td->o.nr_files) td->o.nr_files = 1;
    td->o.open_files++;
  }
  return alloc_data(td);
}

void net_cleanup(thread_data* td) {
  netio_data* nd = data(td);
  if (!nd) return;
  if (nd->listenfd != -1) close(nd->listenfd);
  // The socket file a local receiver bound, unless something else took
  // its name since.
  struct stat sb;
  const netio_options* o = opts(td);
  if (o && o->proto == KIV_TYPE_UNIX && o->listen && nd->addr_un.sun_path[0] &&
      lstat(nd->addr_un.sun_path, &sb) == 0 && S_ISSOCK(sb.st_mode))
    unlink(nd->addr_un.sun_path);
  {
    std::lock_guard<std::mutex> hold(fd_lock);
    td->io_ops_data = nullptr;
  }
  free(nd);
}

// A job told to stop may be blocked in a send or a receive: interrupting
// its socket wakes that call (the polls end by themselves).
void net_terminate(thread_data* td) {
  std::lock_guard<std::mutex> hold(fd_lock);
  const netio_data* nd = static_cast<const netio_data*>(td->io_ops_data);
  if (nd && nd->live_fd != -1) kiv_sock_interrupt(nd->live_fd);
}

// --- open and close ---

int accept_conn(thread_data* td, kiv_file* f) {
  netio_data* nd = data(td);
  const netio_options* o = opts(td);
  const int state = td_bump_runstate(td, TD_SETTING_UP);
  log_info("kiv: waiting for connection\n");
  if (poll_wait(td, nd->listenfd, POLLIN) < 0) goto err;
  {
    socklen_t len = sizeof(nd->addr6);
    sockaddr* a = reinterpret_cast<sockaddr*>(&nd->addr6);
    if (o->proto == KIV_TYPE_TCP) {
      len = sizeof(nd->addr);
      a = reinterpret_cast<sockaddr*>(&nd->addr);
    } else if (o->proto == KIV_TYPE_UNIX) {
      a = nullptr;
      len = 0;
    }
    f->fd = accept(nd->listenfd, a, a ? &len : nullptr);
    if (f->fd < 0) {
      record_job_error(td, errno, "accept");
      goto err;
    }
  }
  set_nodelay(td, f->fd);
  if (job_state_hooks.reset_stats) job_state_hooks.reset_stats(td);
  td_restore_runstate(td, state);
  return 0;
err:
  td_restore_runstate(td, state);
  return 1;
}

// The sending socket with its options: 0, or 1 with the failure recorded.
int make_send_socket(thread_data* td, kiv_file* f, int domain, int type) {
  f->fd = socket(domain, type, 0);
  if (f->fd < 0) {
    record_job_error(td, errno, "socket");
    return 1;
  }
  set_nodelay(td, f->fd);
  return set_window_size(td, f->fd);
}

// A receiver of the same run may not be listening yet: refused attempts
// are repeated for a while, each on a new socket (not every platform lets
// a socket whose connect failed connect again). 0, or 1 with the failure
// recorded.
int connect_retry(thread_data* td, kiv_file* f, int domain, int type, const sockaddr* a,
                  socklen_t len) {
  for (int i = 0;; i++) {
    if (!connect(f->fd, a, len)) return 0;
    const int err = errno;
    if ((err != ECONNREFUSED && err != ENOENT) || i == kConnectTries || td->terminate) {
      record_job_error(td, err, "connect");
      return 1;
    }
    usec_sleep(td, kConnectStepMs * 1000);
    close(f->fd);
    if (make_send_socket(td, f, domain, type)) return 1;
  }
}

int connect_conn(thread_data* td, kiv_file* f) {
  netio_data* nd = data(td);
  const netio_options* o = opts(td);
  int domain, type;
  if (socket_kind(o->proto, &domain, &type)) {
    log_err("kiv: bad network type %d\n", o->proto);
    return 1;
  }
  if (make_send_socket(td, f, domain, type)) return 1;
  if (o->proto == KIV_TYPE_UNIX)
    return connect_retry(td, f, domain, type, reinterpret_cast<sockaddr*>(&nd->addr_un),
                         unix_addr_len(nd));
  if (is_tcp(o->proto)) {
    socklen_t len;
    sockaddr* a = peer(nd, o->proto, &len);
    return connect_retry(td, f, domain, type, a, len);
  }
  // UDP does not connect; a multicast group needs its interface and TTL.
  const char* host = td->o.filename;
  if (host && net_is_multicast(host)) {
    if (is_ipv6(o->proto)) {
      log_err("kiv: multicast not supported on IPv6\n");
      return 1;
    }
    if (o->intfc) {
      in_addr intf;
      if (!inet_aton(o->intfc, &intf)) {
        log_err("kiv: interface not valid interface IP\n");
        return 1;
      }
      if (setsockopt(f->fd, IPPROTO_IP, IP_MULTICAST_IF, &intf, sizeof(intf)) < 0) {
        record_job_error(td, errno, "setsockopt IP_MULTICAST_IF");
        return 1;
      }
    }
    unsigned char ttl = static_cast<unsigned char>(o->ttl);
    if (setsockopt(f->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) < 0) {
      record_job_error(td, errno, "setsockopt IP_MULTICAST_TTL");
      return 1;
    }
  }
  return 0;
}

// The sending side's socket made again, as the engine data knows it: 0, or
// 1 with the failure recorded.
int renew_send_socket(thread_data* td, kiv_file* f) {
  netio_data* nd = data(td);
  int domain, type;
  socket_kind(opts(td)->proto, &domain, &type);
  set_live_fd(nd, -1);
  close(f->fd);
  const int ret = make_send_socket(td, f, domain, type);
  if (f->fd >= 0) set_live_fd(nd, f->fd);
  return ret;
}

int link_open_send(thread_data* td, kiv_file* f) {
  netio_data* nd = data(td);
  unsigned char msg[8];
  net_link_open_msg(msg);
  socklen_t len;
  sockaddr* a = peer(nd, opts(td)->proto, &len);
  const bool multicast = net_is_multicast(td->o.filename);
  for (int i = 0;; i++) {
    // A receiver of the same run may not be bound yet, and a lost link-open
    // message would leave it waiting: to a single host the socket is
    // connected, so that a refusal shows and the message goes again, from
    // a new socket (on some platforms a refusal stays on the socket).
    const bool probe = !multicast && !connect(f->fd, a, len);
    bool refused;
    if (sendto(f->fd, msg, sizeof(msg), MSG_NOSIGNAL, a, len) < 0) {
      // The refusal of an earlier message.
      if (!probe || errno != ECONNREFUSED) {
        record_job_error(td, errno, "sendto udp link open");
        return 1;
      }
      refused = true;
    } else {
      refused = probe && kiv_dgram_refused(f->fd, kConnectStepMs);
    }
    if (!refused || i == kConnectTries || td->terminate) return 0;
    usec_sleep(td, kConnectStepMs * 1000);
    if (renew_send_socket(td, f)) return 1;
  }
}

int link_open_recv(thread_data* td, kiv_file* f) {
  netio_data* nd = data(td);
  const int state = td_bump_runstate(td, TD_SETTING_UP);
  int ret = 1;
  unsigned char msg[8] = {};
  socklen_t len;
  sockaddr* a = peer(nd, opts(td)->proto, &len);
  if (poll_wait(td, f->fd, POLLIN | POLLPRI) < 0) {
    td_restore_runstate(td, state);
    return 1;
  }
  ssize_t r = recvfrom(f->fd, msg, sizeof(msg), MSG_WAITALL, a, &len);
  if (r < 0) {
    record_job_error(td, errno, "recvfrom udp link open");
  } else {
    uint32_t magic, cmd;
    memcpy(&magic, msg, 4);
    memcpy(&cmd, msg + 4, 4);
    magic = ntohl(magic);
    cmd = ntohl(cmd);
    if (magic != KIV_LINK_OPEN_CLOSE_MAGIC || cmd != KIV_LINK_OPEN) {
      log_err("kiv: bad udp open magic %x/%x\n", magic, cmd);
      record_job_error(td, EBADMSG, "recvfrom udp link open");
    } else {
      nd->peer_known = true;
      kiv_gettime(&td->start);
      ret = 0;
    }
  }
  td_restore_runstate(td, state);
  return ret;
}

int net_close_file(thread_data* td, kiv_file* f) {
  netio_data* nd = data(td);
  const netio_options* o = opts(td);
  // A stream ends with its own close, which the peer sees as the end of
  // the stream; the message would be read there as data.
  if (f->fd != -1 && is_udp(o->proto)) {
    unsigned char msg[8];
    net_link_close_msg(msg);
    socklen_t len;
    sockaddr* a = peer(nd, o->proto, &len);
    if (sendto(f->fd, msg, sizeof(msg), MSG_NOSIGNAL, a, len) < 0)
      record_job_error(td, errno, "sendto udp link close");
  }
  if (f->fd != -1) {
    std::lock_guard<std::mutex> hold(fd_lock);
    if (nd->live_fd == f->fd) nd->live_fd = -1;
  }
  if (f->fd != -1 && f->fd == nd->listenfd) nd->listenfd = -1;
  return generic_close_file(td, f);
}

int net_open_file(thread_data* td, kiv_file* f) {
  netio_data* nd = data(td);
  const netio_options* o = opts(td);
  int ret;
  if (o->listen && is_udp(o->proto)) {
    f->fd = nd->listenfd;
    ret = 0;
  } else {
    ret = o->listen ? accept_conn(td, f) : connect_conn(td, f);
  }
  if (ret) {
    if (f->fd >= 0 && f->fd != nd->listenfd) close(f->fd);
    f->fd = -1;
    return 1;
  }
  set_live_fd(nd, f->fd);
  if (!is_udp(o->proto)) return 0;
  ret = td_read(td) ? link_open_recv(td, f) : link_open_send(td, f);
  if (ret) {
    net_close_file(td, f);
    return 1;
  }
  return 0;
}

// --- units ---

int net_prep(thread_data* td, io_u* u) {
  const netio_options* o = opts(td);
  if (is_tcp(o->proto)) return 0;
  if ((o->listen && u->ddir == DDIR_WRITE) || (!o->listen && u->ddir == DDIR_READ)) {
    record_job_error(td, EINVAL, "bad direction");
    return 1;
  }
  return 0;
}

// What one transfer came to: bytes moved, 0 when nothing moved (or the link
// ended), -1 with errno on a failure.
ssize_t send_unit(thread_data* td, io_u* u) {
  netio_data* nd = data(td);
  const netio_options* o = opts(td);
  const int fd = u->file->fd;
  const bool udp = is_udp(o->proto);
  if (udp && td->o.verify == VERIFY_NONE && u->xfer_buflen >= sizeof(udp_seq))
    net_stamp_seq(u->xfer_buf, u->xfer_buflen, nd->udp_send_seq++);
  for (;;) {
    ssize_t r;
    if (udp) {
      socklen_t len;
      sockaddr* a = peer(nd, o->proto, &len);
      r = sendto(fd, u->xfer_buf, u->xfer_buflen, MSG_NOSIGNAL, a, len);
    } else {
      r = send(fd, u->xfer_buf, u->xfer_buflen, MSG_NOSIGNAL);
    }
    if (r >= 0) return r;
    if (errno == EINTR) {
      if (!td->terminate) continue;
      // Woken by terminate: nothing moved.
      return 0;
    }
    if (errno != EAGAIN) return -1;
    if (poll_wait(td, fd, POLLOUT) < 0) return 0;
  }
}

bool same_peer(const netio_data* nd, unsigned int proto, const sockaddr_storage* from) {
  if (is_ipv6(proto)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
    return a->sin6_family == AF_INET6 && a->sin6_port == nd->addr6.sin6_port &&
           !memcmp(&a->sin6_addr, &nd->addr6.sin6_addr, sizeof(in6_addr));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(from);
  return a->sin_family == AF_INET && a->sin_port == nd->addr.sin_port &&
         a->sin_addr.s_addr == nd->addr.sin_addr.s_addr;
}

// flags: MSG_WAITALL to wait for the whole unit from the start.
ssize_t recv_unit(thread_data* td, io_u* u, int flags) {
  netio_data* nd = data(td);
  const netio_options* o = opts(td);
  const int fd = u->file->fd;
  const bool udp = is_udp(o->proto);
  for (;;) {
    ssize_t r;
    if (udp) {
      sockaddr_storage from;
      socklen_t len = sizeof(from);
      const bool check = o->listen && nd->peer_known;
      r = recvfrom(fd, u->xfer_buf, u->xfer_buflen, flags,
                   check ? reinterpret_cast<sockaddr*>(&from) : nullptr, check ? &len : nullptr);
      // Datagrams of anyone but the sender that opened the link are not
      // counted.
      if (r >= 0 && check && !same_peer(nd, o->proto, &from)) continue;
    } else {
      r = recv(fd, u->xfer_buf, u->xfer_buflen, flags);
    }
    if (r == sizeof(udp_close_msg) && net_is_link_close(u->xfer_buf, static_cast<size_t>(r))) {
      td->done = true;
      return 0;
    }
    if (r > 0) return r;
    if (r == 0) {
      // The end of a stream: nothing more will come.
      if (!udp) td->done = true;
      return 0;
    }
    if (errno == EINTR) {
      if (!td->terminate) continue;
      return 0;
    }
    if (errno != EAGAIN) return -1;
    if (poll_wait(td, fd, POLLIN | POLLPRI) < 0) return 0;
    flags |= MSG_WAITALL;
  }
}

kiv_q_status xfer(thread_data* td, io_u* u, int ddir, int recv_flags = 0) {
  ssize_t r = 0;
  if (ddir == DDIR_WRITE) {
    r = send_unit(td, u);
  } else if (ddir == DDIR_READ) {
    r = recv_unit(td, u, recv_flags);
    netio_data* nd = data(td);
    if (r >= static_cast<ssize_t>(sizeof(udp_seq)) && is_udp(opts(td)->proto) &&
        td->o.verify == VERIFY_NONE)
      td->ts.drop_io_u[u->ddir] +=
          net_check_seq(&nd->recv_seq, u->xfer_buf, static_cast<size_t>(r));
  }
  if (r > 0 && static_cast<unsigned long long>(r) != u->xfer_buflen) {
    u->resid = u->xfer_buflen - static_cast<unsigned long long>(r);
    u->error = 0;
    return KIV_Q_COMPLETED;
  }
  if (r == 0 && ddir_data(ddir)) return KIV_Q_BUSY;
  if (r < 0) {
    if (ddir == DDIR_WRITE && errno == EMSGSIZE) return KIV_Q_BUSY;
    u->error = static_cast<unsigned int>(errno);
  }
  if (u->error) {
    io_u_log_error(td, u);
    record_job_error(td, static_cast<int>(u->error), "xfer");
  }
  return KIV_Q_COMPLETED;
}

// Sends the first len bytes of the unit's transfer whole (a ping-pong
// exchange must not be cut: the peer answers what it got), leaving the
// unit's transfer fields as they were.
kiv_q_status send_whole(thread_data* td, io_u* u, unsigned long long len) {
  void* const buf = u->xfer_buf;
  const unsigned long long buflen = u->xfer_buflen, resid = u->resid;
  kiv_q_status ret = KIV_Q_COMPLETED;
  for (unsigned long long sent = 0; sent < len;) {
    u->xfer_buf = static_cast<char*>(buf) + sent;
    u->xfer_buflen = len - sent;
    u->resid = 0;
    ret = xfer(td, u, DDIR_WRITE);
    if (ret != KIV_Q_COMPLETED || u->error) break;
    sent += u->xfer_buflen - u->resid;
  }
  u->xfer_buf = buf;
  u->xfer_buflen = buflen;
  u->resid = resid;
  return ret;
}

kiv_q_status net_queue(thread_data* td, io_u* u) {
  if (!opts(td)->pingpong) return xfer(td, u, u->ddir);
  if (u->ddir == DDIR_READ) {
    // The whole unit before the answer: answering pieces while the peer
    // still sends fills both sockets' buffers and neither side moves. After
    // an end of stream the answer is what came.
    kiv_q_status ret = xfer(td, u, DDIR_READ, MSG_WAITALL);
    if (ret != KIV_Q_COMPLETED || u->error || !td_read(td)) return ret;
    return send_whole(td, u, u->xfer_buflen - u->resid);
  }
  if (u->ddir != DDIR_WRITE) return xfer(td, u, u->ddir);
  kiv_q_status ret = send_whole(td, u, u->xfer_buflen);
  if (ret != KIV_Q_COMPLETED || u->error || !td_write(td)) return ret;
  // The whole answer: a part of it would be taken for a short write and
  // the rest sent again.
  return xfer(td, u, DDIR_READ, MSG_WAITALL);
}

int str_hostname_cb(void* data, const char* input) {
  auto* o = static_cast<netio_options*>(data);
  thread_data* td = o->td;
  free(td->o.filename);
  td->o.filename = strdup(input);
  return td->o.filename ? 0 : 1;
}

kiv_option netio_options_table[] = {
    {
        .name = "hostname",
        .lname = "net engine hostname",
        .type = KIV_OPT_STR_STORE,
        .cb = {.str = str_hostname_cb},
        .help = "Hostname for net IO engine",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "port",
        .lname = "net engine port",
        .type = KIV_OPT_INT,
        .off1 = offsetof(netio_options, port),
        .maxval = 65535,
        .minval = 1,
        .help = "Port to use for TCP or UDP net connections",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "protocol",
        .lname = "net engine protocol",
        .alias = "proto",
        .type = KIV_OPT_STR,
        .off1 = offsetof(netio_options, proto),
        .help = "Network protocol to use",
        .def = "tcp",
        .posval =
            {
                {.ival = "tcp", .oval = KIV_TYPE_TCP, .help = "Transmission Control Protocol"},
                {.ival = "tcpv6",
                 .oval = KIV_TYPE_TCP_V6,
                 .help = "Transmission Control Protocol V6"},
                {.ival = "udp", .oval = KIV_TYPE_UDP, .help = "User Datagram Protocol"},
                {.ival = "udpv6", .oval = KIV_TYPE_UDP_V6, .help = "User Datagram Protocol V6"},
                {.ival = "unix", .oval = KIV_TYPE_UNIX, .help = "UNIX domain socket"},
            },
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "nodelay",
        .lname = "No Delay",
        .type = KIV_OPT_BOOL,
        .off1 = offsetof(netio_options, nodelay),
        .help = "Use TCP_NODELAY on TCP connections",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "listen",
        .lname = "net engine listen",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(netio_options, listen),
        .help = "Listen for incoming TCP connections",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "pingpong",
        .lname = "Ping Pong",
        .type = KIV_OPT_STR_SET,
        .off1 = offsetof(netio_options, pingpong),
        .help = "Ping-pong IO requests",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "interface",
        .lname = "net engine interface",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(netio_options, intfc),
        .help = "Network interface to use",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "ttl",
        .lname = "net engine multicast ttl",
        .type = KIV_OPT_INT,
        .off1 = offsetof(netio_options, ttl),
        .help = "Time-to-live value for outgoing UDP multicast packets",
        .def = "1",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {
        .name = "window_size",
        .lname = "Window Size",
        .type = KIV_OPT_INT,
        .off1 = offsetof(netio_options, window_size),
        .help = "Set socket buffer window size",
        .def = "0",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_NETIO,
    },
    {},
};

}  // namespace

void net_link_open_msg(unsigned char out[8]) {
  put_le(out, __builtin_bswap32(KIV_LINK_OPEN_CLOSE_MAGIC), 4);
  put_le(out + 4, __builtin_bswap32(KIV_LINK_OPEN), 4);
}

void net_link_close_msg(unsigned char out[8]) {
  put_le(out, KIV_LINK_OPEN_CLOSE_MAGIC, 4);
  put_le(out + 4, KIV_LINK_CLOSE, 4);
}

bool net_is_link_close(const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  return len == sizeof(udp_close_msg) && crc_load_le32(p) == KIV_LINK_OPEN_CLOSE_MAGIC &&
         crc_load_le32(p + 4) == KIV_LINK_CLOSE;
}

bool net_is_multicast(const char* host) {
  if (!host) return false;
  in_addr_t v = inet_network(host);
  if (v == static_cast<in_addr_t>(-1)) return false;
  return v >= inet_network("224.0.0.0") && v <= inet_network("239.255.255.255");
}

void net_stamp_seq(void* buf, size_t len, uint64_t seq) {
  auto* p = static_cast<unsigned char*>(buf) + len - sizeof(udp_seq);
  put_le(p + offsetof(udp_seq, magic), KIV_UDP_SEQ_MAGIC, 8);
  put_le(p + offsetof(udp_seq, seq), seq, 8);
  put_le(p + offsetof(udp_seq, bs), len, 8);
}

uint64_t net_check_seq(net_seq_state* st, const void* buf, size_t len) {
  if (st->off || len < sizeof(udp_seq)) return 0;
  const auto* p = static_cast<const uint8_t*>(buf) + len - sizeof(udp_seq);
  if (crc_load_le64(p + offsetof(udp_seq, magic)) != KIV_UDP_SEQ_MAGIC) return 0;
  if (crc_load_le64(p + offsetof(udp_seq, bs)) != len) {
    st->off = true;
    return 0;
  }
  const uint64_t seq = crc_load_le64(p + offsetof(udp_seq, seq));
  if (seq < st->expected) return 0;
  const uint64_t dropped = seq - st->expected;
  st->expected = seq + 1;
  return dropped;
}

size_t net_unix_path_max(void) { return sizeof(sockaddr_un::sun_path) - 1; }

ioengine_ops ioengine_net = {
    .name = "net",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_DISKLESSIO | KIV_UNIDIR | KIV_PIPEIO | KIV_BIT_BASED,
    .setup = net_setup,
    .init = net_init,
    .prep = net_prep,
    .queue = net_queue,
    .cleanup = net_cleanup,
    .open_file = net_open_file,
    .close_file = net_close_file,
    .terminate = net_terminate,
    .option_struct_size = sizeof(netio_options),
    .options = netio_options_table,
};
