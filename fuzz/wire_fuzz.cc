// Raw bytes from a peer through the wire receiver: commands are read from a
// stream until it ends or a command is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz_util.h"
#include "remote/net_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What fits the socket buffer at once: the reader is on this thread.
  if (size > 65536) return 0;
  fuzz_init_once();
  int sk[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sk)) abort();
  int buf = 1 << 18;
  setsockopt(sk[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  if (size && write(sk[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(sk[1]);
  while (kiv_net_recv_cmd(sk[0], true)) {
  }
  close(sk[0]);
  return 0;
}
