#include "remote/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "front/cmdline.h"
#include "jobfile/options.h"
#include "remote/net_protocol.h"
#include "remote/server_policy.h"

namespace {

void init_option_table() {
  static const bool done = [] {
    build_cmd_optstr();
    kiv_options_dup_and_init(l_opts);
    // What start-up installs for the server.
    server_cmdline = {parse_cmd_line, cmd_optstr, l_opts};
    return true;
  }();
  (void)done;
}

// What a peer may put on a job line: job options and the program options a
// client passes on, as the long-option scanner would read each argument.
TEST(ServerJobLine, TakesJobOptionsAndForwardedOptionsOnly) {
  init_option_table();
  const struct {
    const char* arg;
    bool refused;
  } cases[] = {
      {"--name=j", false},
      {"--rw=write", false},
      {"--filename=data", false},
      {"--bs", false},
      {"--output-format=json", false},
      {"--minimal", false},
      {"-m", false},
      {"--eta=never", false},
      {"--debug=net", false},
      {"--hipri", false},  // an engine's option, known once its engine is loaded
      {"--output=x", true},
      {"-o", true},
      {"--inflate-log=x", true},
      {"--alloc-size=1000000", true},
      {"--server", true},
      {"--server-allow=all", true},
      {"--server-dir=/", true},
      {"--trigger=touch x", true},
      {"--trigger-file=x", true},
      {"--aux-path=/tmp", true},
      {"--client=x", true},
      {"--crctest", true},
      {"--out=x", true},  // "output" or "output-format"
      {"-mo/tmp/x", true},
      {"-hipri", true},
      {"job.kiv", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.refused, kiv_server_arg_refused(c.arg)) << c.arg;
  kiv_server_policy.allow = SERVER_ALLOW_LIMITS;
  EXPECT_FALSE(kiv_server_arg_refused("--alloc-size=1000000"));
  kiv_server_policy.allow = 0;
}

size_t open_fds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

struct peer_cmd {
  uint16_t opcode;
  std::vector<uint8_t> pdu;
};

// Serves one connection whose peer sends cmds and then nothing more; RUN
// runs no jobs. The texts the server sent back.
std::vector<std::string> serve(const std::vector<peer_cmd>& cmds) {
  const server_run_ops saved = server_run;
  server_run.run_jobs = [](sk_out*) { return 0; };
  int sk[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sk));
  std::vector<std::string> texts;
  std::thread peer([&] {
    for (const peer_cmd& c : cmds) {
      uint64_t tag = 0;
      EXPECT_EQ(0, kiv_net_send_cmd(sk[1], c.opcode, c.pdu.data(), c.pdu.size(), &tag, nullptr));
    }
    shutdown(sk[1], SHUT_WR);
    while (std::unique_ptr<kiv_net_cmd> r = kiv_net_recv_cmd(sk[1], true)) {
      uint32_t level;
      std::string text;
      if (r->opcode == KIV_NET_CMD_TEXT && !decode_text_pdu(r->pdu(), r->pdu_len, &level, &text))
        texts.push_back(text);
    }
  });
  EXPECT_EQ(-1, kiv_server_serve_connection(sk[0]));
  peer.join();
  close(sk[1]);
  server_run = saved;
  return texts;
}

// A served connection leaves no descriptor open behind it, however often the
// same process serves one.
TEST(ServerConnection, LeavesNoDescriptorOpen) {
  const size_t before = open_fds();
  for (int round = 0; round < 3; round++) serve({});
  EXPECT_EQ(before, open_fds());
}

// A start time whose distance from this server's clock does not fit 64 bits
// starts the jobs at once, and says so.
TEST(ServerConnection, RunAtAStartTimeBeyondTheClockStartsNow) {
  std::vector<uint8_t> at(KIV_TIME_PDU_SIZE);
  put_u64(at.data(), static_cast<uint64_t>(INT64_MIN));
  const std::vector<std::string> texts = serve({{KIV_NET_CMD_RUN, at}});
  ASSERT_EQ(1U, texts.size());
  EXPECT_EQ("kiv: start time -9223372036854 ms away from this server's clock; starting now\n",
            texts[0]);
}

}  // namespace
