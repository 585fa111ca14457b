// Commands of a peer through the server's connection loop and command
// handler. The input is a list of commands, each an opcode byte, a payload
// length (two bytes, little-endian, cut to what is left) and the payload;
// they are sent with the protocol's own sender on a socket pair and served
// by kiv_server_serve_connection, whose replies are read and dropped. RUN
// starts the job thread but runs no jobs and waits for no start time, a
// trigger runs no command, and a job file named by the peer is not opened.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/globals.h"
#include "fuzz_util.h"
#include "jobfile/ini.h"
#include "os/wall_clock.h"
#include "remote/net_protocol.h"
#include "remote/server.h"

namespace {

// The commands a peer sends; an opcode byte past them is sent as it is.
const uint16_t kOpcodes[] = {
    KIV_NET_CMD_QUIT,      KIV_NET_CMD_EXIT,     KIV_NET_CMD_JOB,      KIV_NET_CMD_JOBLINE,
    KIV_NET_CMD_PROBE,     KIV_NET_CMD_SEND_ETA, KIV_NET_CMD_RUN,      KIV_NET_CMD_UPDATE_JOB,
    KIV_NET_CMD_LOAD_FILE, KIV_NET_CMD_VTRIGGER, KIV_NET_CMD_SENDFILE,
};
constexpr size_t kNrOpcodes = sizeof(kOpcodes) / sizeof(kOpcodes[0]);

int64_t no_wait(int64_t, const std::atomic<bool>*) { return kiv_wall_clock_ns(); }
int no_jobs(sk_out*) { return 0; }
void no_command(const char*) {}
// As if the file held one small job.
int fixed_job_file(const char*, int type) {
  return parse_jobs_ini("[remote]\nsize=1m\n", true, 0, type);
}

// The peer sends the commands while a thread of its own reads what the
// server sends until it closes the connection: a peer that does not read
// would stall the server's sends.
void peer(int sk, const uint8_t* data, size_t size) {
  std::thread reader([sk] {
    uint8_t buf[65536];
    while (recv(sk, buf, sizeof(buf), 0) > 0) {
    }
  });
  while (size) {
    const uint8_t op = data[0];
    size_t len = size > 2 ? data[1] | data[2] << 8 : 0;
    const size_t head = size < 3 ? size : 3;
    data += head;
    size -= head;
    if (len > size) len = size;
    const uint16_t opcode = op < 0x80 ? kOpcodes[op % kNrOpcodes] : op - 0x80;
    uint64_t tag = 0;
    if (kiv_net_send_cmd(sk, opcode, data, len, &tag, nullptr)) break;
    data += len;
    size -= len;
  }
  shutdown(sk, SHUT_WR);
  reader.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz_init_once();
    // As "--server" leaves it: a bad option from a peer ends its jobs, not
    // the process.
    is_backend = true;
    signal(SIGPIPE, SIG_IGN);
    server_run = {no_wait, no_jobs, no_command, fixed_job_file};
    return true;
  }();
  (void)ready;
  int sk[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sk)) abort();
  std::thread client(peer, sk[1], data, size);
  kiv_server_serve_connection(sk[0]);
  client.join();
  close(sk[1]);
  fuzz_drop_jobs();
  exit_backend = false;
  return 0;
}
