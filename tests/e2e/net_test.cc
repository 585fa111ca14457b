// The net engine end to end on loopback: pairs of jobs in one run and in two
// kiv processes over every protocol, clones on consecutive ports, ping-pong,
// the option checks, and the faults a peer can cause (a stream that ends, a
// peer that goes away, strangers on a datagram link, a job told to stop
// while it waits). Ports come from the kernel (bind to port 0), so that
// tests running side by side never meet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e_util.h"

namespace {

// Whether a UDP socket is bound to port (IPv4 or IPv6), from the kernel's
// tables.
bool udp_bound(int port) {
  char hex[8];
  snprintf(hex, sizeof(hex), ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream is(line);
      std::string slot, local;
      is >> slot >> local;
      if (local.size() >= 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
  }
  return false;
}

// Whether the receiving end of a connection to port exists (accepted or
// waiting to be); with only_read, whether it also has taken everything
// sent to it (its receive queue is empty).
bool tcp_receiver(int port, bool only_read) {
  char hex[8];
  snprintf(hex, sizeof(hex), ":%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream is(line);
    std::string slot, local, remote, state, queues;
    is >> slot >> local >> remote >> state >> queues;
    if (state == "01" && local.size() >= 5 && local.compare(local.size() - 5, 5, hex) == 0)
      return !only_read || queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

// Waits (at most 60 s: a sanitized kiv on a loaded machine starts slowly)
// until cond holds.
template <class F>
bool wait_until(F cond) {
  for (int i = 0; i < 6000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A kiv process running beside the test, its output in files of dir.
class kiv_child {
 public:
  // With wrapper, that command runs kiv ("ip netns exec NAME").
  kiv_child(const std::vector<std::string>& args, const std::string& dir, const std::string& tag,
            const std::vector<std::string>& wrapper = {})
      : out_(dir + "/" + tag + ".out"), err_(dir + "/" + tag + ".err") {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str())) _exit(127);
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv;
      for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(const_cast<char*>(KIV_BINARY));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~kiv_child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  kiv_child(const kiv_child&) = delete;
  kiv_child& operator=(const kiv_child&) = delete;

  bool wait_for(const std::string& text) const {
    return wait_until([&] {
             return contains(read_file(out_), text) || contains(read_file(err_), text) || ended();
           }) &&
           !ended_early(text);
  }
  void signal(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  run_result finish() {
    run_result r;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_);
    r.err = read_file(err_);
    return r;
  }

 private:
  bool ended() const {
    int status;
    if (pid_ <= 0) return true;
    if (reaped_) return true;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return true;
    }
    return false;
  }
  bool ended_early(const std::string& text) const {
    return reaped_ && !contains(read_file(out_), text) && !contains(read_file(err_), text);
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  mutable bool reaped_ = false;
  mutable int status_ = 0;
};

// A TCP connection to port on 127.0.0.1, tried until something listens.
int connect_tcp(int port) {
  int fd = -1;
  wait_until([&] {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return true;
    close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

int udp_socket(sockaddr_in* to, int port) {
  *to = {};
  to->sin_family = AF_INET;
  to->sin_port = htons(static_cast<uint16_t>(port));
  to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return socket(AF_INET, SOCK_DGRAM, 0);
}

// A datagram of len bytes ending in the trailer of seq.
std::string datagram(size_t len, uint64_t seq) {
  std::string d(len, 'd');
  std::string t;
  le(&t, 0x657375716E556563ULL, 8);
  le(&t, seq, 8);
  le(&t, len, 8);
  d.replace(len - 24, 24, t);
  return d;
}

std::string link_open() { return std::string("link\x00\x00\x00\x98", 8); }
std::string link_close() { return std::string("knil\x89\x00\x00\x00", 8); }

bool send_to(int fd, const sockaddr_in& to, const std::string& d) {
  return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(d.size());
}

std::vector<std::string> net_job(const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--output-format=json", "--name=" + name, "--ioengine=net"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A TCP listener or sender job of size bytes in units of bs.
std::vector<std::string> tcp_job(bool listener, int port, const std::string& bs,
                                 const std::string& size) {
  std::vector<std::string> extra = {"--bs=" + bs, "--size=" + size,
                                    "--port=" + std::to_string(port)};
  if (listener) {
    extra.insert(extra.end(), {"--listen", "--rw=read"});
  } else {
    extra.insert(extra.end(), {"--rw=write", "--hostname=127.0.0.1"});
  }
  return net_job(listener ? "rx" : "tx", extra);
}

// A sender whose peer went away: failed with the broken link's error, not
// killed by the broken pipe.
void expect_lost_peer(const run_result& s) {
  EXPECT_NE(s.status, 0) << s.out << s.err;
  EXPECT_NE(s.status, 128 + SIGPIPE);
  EXPECT_TRUE(contains(s.out, "\"error\" : 32") || contains(s.out, "\"error\" : 104")) << s.out;
}

// --- pairs ---

struct proto_case {
  const char* name;
  const char* proto;
  const char* host;  // "" for a local socket: its path
  bool v6;
  std::vector<std::string> extra = {};  // options of both sides
};

// The case's kind, a free port (none for a local socket) and the size of
// the transfer: datagrams that find the receiver's buffer full are lost, so
// a UDP pair moves no more than that buffer holds (64 datagrams of 1k) at
// any speed.
class NetPair : public ::testing::TestWithParam<proto_case> {
 protected:
  void SetUp() override {
    const proto_case& c = GetParam();
    if (c.v6 && !ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    local = !strcmp(c.proto, "unix");
    udp = !strncmp(c.proto, "udp", 3);
    port = local ? 0 : free_ports();
    ASSERT_GT(port, -1);
    kib = udp ? 64 : 256;
  }
  temp_dir dir;
  bool local = false, udp = false;
  int port = -1, kib = 0;
};

// A receiver and a sender in two kiv processes move exactly the bytes asked.
TEST_P(NetPair, TwoProcessesMoveExactlyTheBytesAsked) {
  const proto_case& c = GetParam();
  const std::string size = std::to_string(kib) + "k";
  std::vector<std::string> common = {"--protocol=" + std::string(c.proto), "--bs=1k",
                                     "--size=" + size};
  if (local)
    common.push_back("--filename=" + dir.path() + "/link.sock");
  else
    common.push_back("--port=" + std::to_string(port));
  common.insert(common.end(), c.extra.begin(), c.extra.end());
  std::vector<std::string> rx = common, tx = common;
  rx.push_back("--rw=read");
  if (!strncmp(c.proto, "tcp", 3)) rx.push_back("--listen");
  tx.push_back("--rw=write");
  if (!local) tx.push_back("--hostname=" + std::string(c.host));

  kiv_child receiver(net_job("rx", rx), dir.path(), "rx");
  // A datagram sender must not start before the receiver is bound: its
  // link-open message would be lost. Stream senders retry their connect.
  if (udp) {
    ASSERT_TRUE(wait_until([&] { return udp_bound(port); }));
  }
  run_result s = run_kiv(net_job("tx", tx), dir.path());
  run_result r = receiver.finish();
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_number(s.out, "write", "io_bytes"), kib * 1024) << s.out;
  EXPECT_EQ(json_number(r.out, "read", "io_bytes"), kib * 1024) << r.out;
  if (udp) {
    EXPECT_EQ(json_number(r.out, "read", "drop_ios"), 0);
  }
  if (local) {
    // The receiver's socket file goes with it.
    struct stat sb;
    EXPECT_NE(lstat((dir.path() + "/link.sock").c_str(), &sb), 0);
  }
}

// The same pair as two jobs of one run, which start together: a stream
// sender retries its connect, a datagram sender its link-open message,
// until the receiver is there.
TEST_P(NetPair, OneRunMovesExactlyTheBytesAsked) {
  const proto_case& c = GetParam();
  std::string global;
  for (const std::string& e : c.extra) global += e.substr(2) + "\n";
  write_file(dir.path() + "/pair.kiv",
             net_pair_job(c.proto, c.host, local ? dir.path() + "/link.sock" : std::to_string(port),
                          kib, global));
  run_result r = run_kiv({"--output-format=json", "pair.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_number(r.out, "read", "io_bytes"), kib * 1024) << r.out;
  const size_t tx = r.out.find("\"jobname\" : \"tx\"");
  ASSERT_NE(tx, std::string::npos) << r.out;
  EXPECT_EQ(json_number(r.out.substr(tx), "write", "io_bytes"), kib * 1024) << r.out;
}

// A datagram receiver that starts a second after its sender: the sender's
// first link-open message finds no one and is sent again.
TEST(Net, AUdpSenderWaitsForAReceiverThatStartsLater) {
  temp_dir dir;
  const int port = free_ports();
  ASSERT_GT(port, 0);
  write_file(dir.path() + "/late.kiv",
             "[global]\nioengine=net\nprotocol=udp\nbs=1k\nsize=64k\nport=" + std::to_string(port) +
                 "\n[tx]\nrw=write\nhostname=127.0.0.1\n[rx]\nrw=read\nstartdelay=1\n");
  run_result r = run_kiv({"--output-format=json", "late.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_number(r.out, "write", "io_bytes"), 64 * 1024) << r.out;
  const size_t rx = r.out.find("\"jobname\" : \"rx\"");
  ASSERT_NE(rx, std::string::npos) << r.out;
  EXPECT_EQ(json_number(r.out.substr(rx), "read", "io_bytes"), 64 * 1024) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Net, NetPair,
    ::testing::Values(
        proto_case{"tcp", "tcp", "127.0.0.1", false},
        proto_case{
            "tcp_nodelay_window", "tcp", "127.0.0.1", false, {"--nodelay=1", "--window_size=128k"}},
        proto_case{"udp", "udp", "127.0.0.1", false}, proto_case{"unix", "unix", "", false},
        proto_case{"tcpv6", "tcpv6", "::1", true}, proto_case{"udpv6", "udpv6", "::1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The example job file: a listener and a sender in one run.
TEST(Net, ExamplePairPrintsBothReportsWithMatchingBytesInBits) {
  temp_dir dir;
  const int port = free_ports();
  ASSERT_GT(port, 0);
  // The example as it is, on a port no other test uses.
  std::string job = read_file(KIV_EXAMPLES "/net-pair.kiv");
  const size_t at = job.find("port=8765\n");
  ASSERT_NE(at, std::string::npos);
  job.replace(at, 9, "port=" + std::to_string(port));
  write_file(dir.path() + "/net-pair.kiv", job);
  run_result r = run_kiv({"net-pair.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "listener: (groupid=0")) << r.out;
  EXPECT_TRUE(contains(r.out, "sender: (groupid=0")) << r.out;
  // Every bandwidth in bits: "BW=<n><unit>bit/s".
  std::istringstream lines(r.out);
  std::string line;
  int bw_lines = 0;
  while (std::getline(lines, line)) {
    size_t at = line.find("BW=");
    if (at == std::string::npos) continue;
    bw_lines++;
    EXPECT_NE(line.find("bit/s", at), std::string::npos) << line;
  }
  EXPECT_EQ(bw_lines, 2);
  EXPECT_TRUE(contains(r.out, "READ: bw=")) << r.out;
  EXPECT_TRUE(contains(r.out, "io=64.0MiB (67.1MB)")) << r.out;
  EXPECT_EQ(occurrences(r.out, "io=64.0MiB (67.1MB)"), 2u) << r.out;
}

// Clones of one job use port, port + 1, ...: the test is the sender of both.
TEST(Net, ClonesListenOnConsecutivePorts) {
  temp_dir dir;
  const int port = free_ports(2);
  ASSERT_GT(port, 0);
  kiv_child receiver(net_job("rx", {"--listen", "--rw=read", "--bs=4k", "--size=64k", "--numjobs=2",
                                    "--port=" + std::to_string(port)}),
                     dir.path(), "rx");
  const std::string data(64 * 1024, 'c');
  for (int p : {port, port + 1}) {
    int fd = connect_tcp(p);
    ASSERT_GE(fd, 0) << p;
    EXPECT_TRUE(write_all(fd, data));
    close(fd);
  }
  run_result r = receiver.finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(occurrences(r.out, "\"io_bytes\" : 65536"), 2u) << r.out;
}

// Each side's units are one exchange: the sender's clat is the round trip.
// Units of 1 MiB through socket buffers of 64 KiB arrive in pieces, each
// answered with what came.
TEST(Net, PingPongReportsTheRoundTripOnBothSides) {
  for (const auto& [bs, size, units, more] :
       {std::tuple{"4k", 256 * 1024, 64, ""},
        std::tuple{"1m", 32 * 1024 * 1024, 32, "window_size=64k\n"}}) {
    SCOPED_TRACE(bs);
    temp_dir dir;
    const int port = free_ports();
    ASSERT_GT(port, 0);
    write_file(dir.path() + "/pp.kiv",
               "[global]\nioengine=net\nbs=" + std::string(bs) + "\nsize=" + std::to_string(size) +
                   "\npingpong\n" + std::string(more) + "port=" + std::to_string(port) +
                   "\n[rx]\nlisten\nrw=read\n[tx]\nhostname=localhost\nrw=write\n");
    run_result r = run_kiv({"--output-format=json", "pp.kiv"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json_number(r.out, "read", "io_bytes"), size);
    EXPECT_EQ(json_number(r.out, "write", "io_bytes"), 0);
    const size_t tx = r.out.find("\"jobname\" : \"tx\"");
    ASSERT_NE(tx, std::string::npos);
    const std::string tx_write = r.out.substr(r.out.find("\"write\" : {", tx));
    EXPECT_EQ(json_number(tx_write, "write", "io_bytes"), size);
    EXPECT_EQ(json_number(tx_write, "clat_ns", "N"), units);
    EXPECT_GT(json_number(tx_write, "clat_ns", "mean"), 0);
  }
}

// --- option checks ---

struct check_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> messages;
};

class NetCheck : public ::testing::TestWithParam<check_case> {};

TEST_P(NetCheck, RefusesTheJobWithItsMessage) {
  const check_case& c = GetParam();
  temp_dir dir;
  std::vector<std::string> args = {"--name=v", "--ioengine=net", "--size=64k"};
  for (const std::string& a : c.args) args.push_back(a == "PORT" ? "--port=9" : a);
  run_result r = run_kiv(args, dir.path());
  EXPECT_NE(r.status, 0);
  for (const std::string& m : c.messages) EXPECT_TRUE(contains(r.err + r.out, m)) << m << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Net, NetCheck,
    ::testing::Values(
        check_case{"random", {"--rw=randread", "PORT"}, {"kiv: network IO can't be random\n"}},
        check_case{"no_port",
                   {"--rw=read", "--listen"},
                   {"kiv: network IO requires port for tcp or udp\n"}},
        check_case{"unix_port",
                   {"--protocol=unix", "--filename=s", "PORT"},
                   {"kiv: network IO port not valid with unix socket\n"}},
        check_case{"udp_listen",
                   {"--protocol=udp", "--listen", "--rw=read", "PORT"},
                   {"kiv: listen only valid for TCP proto IO\n"}},
        check_case{"udp_rw",
                   {"--protocol=udp", "--rw=rw", "PORT"},
                   {"kiv: datagram network connections must be read OR write\n"}},
        check_case{"unix_no_name", {"--protocol=unix"}, {"kiv: UNIX sockets need host/filename\n"}},
        check_case{"tcp_listen_host",
                   {"--listen", "--rw=read", "--hostname=127.0.0.1", "PORT"},
                   {"kiv: hostname not valid for non-multicast inbound network IO\n"}},
        check_case{"udp_not_group",
                   {"--protocol=udp", "--rw=read", "--hostname=240.0.0.1", "PORT"},
                   {"kiv: hostname not valid for non-multicast inbound network IO\n"}},
        check_case{"udpv6_group",
                   {"--protocol=udpv6", "--rw=read", "--hostname=239.1.2.3", "PORT"},
                   {"kiv: IPv6 not supported for multicast network IO\n"}},
        check_case{"forgot_listen",
                   {"--rw=read", "PORT"},
                   {"kiv: connect with no host to connect to.\n",
                    "kiv: did you forget to set 'listen'?\n", "func=no hostname= set"}},
        check_case{"unix_path_too_long",
                   {"--protocol=unix", "--rw=read", "--filename=" + std::string(120, 'p')},
                   {"kiv: unix socket path " + std::string(120, 'p') +
                    " is 120 bytes long, the limit is 107\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a socket of an earlier run is removed before the bind: a file of any
// other kind at the path stays, and the bind fails on it.
TEST(Net, ALocalReceiverNeverRemovesAFileThatIsNoSocket) {
  temp_dir dir;
  const std::string path = dir.path() + "/precious";
  write_file(path, "keep me\n");
  run_result r = run_kiv({"--name=v", "--ioengine=net", "--size=64k", "--protocol=unix",
                          "--rw=read", "--filename=" + path},
                         dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "kiv: bind: Address already in use\n")) << r.err;
  EXPECT_EQ(read_file(path), "keep me\n");
}

// --- what a peer can do ---

// A stream whose sender closes ends the receiver's transfer, with what came.
TEST(Net, TheEndOfAStreamEndsTheReceiver) {
  temp_dir dir;
  const int port = free_ports();
  ASSERT_GT(port, 0);
  kiv_child receiver(tcp_job(true, port, "4k", "1m"), dir.path(), "rx");
  int fd = connect_tcp(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, std::string(64 * 1024, 'e')));
  close(fd);
  run_result r = receiver.finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_number(r.out, "read", "io_bytes"), 64 * 1024) << r.out;
}

// The receiver goes away mid-run: the sender's job ends with the error, and
// kiv is not killed by the broken pipe.
TEST(Net, AReceiverThatGoesAwayFailsTheSender) {
  temp_dir dir;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::future<run_result> sender = std::async(
      std::launch::async, [&] { return run_kiv(tcp_job(false, port, "64k", "64g"), dir.path()); });
  int fd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  char buf[65536];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Gone at once, as a killed process goes: a reset, not an orderly close.
  linger lg = {.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);
  close(lfd);
  expect_lost_peer(sender.get());
}

// Two kiv processes: the receiver is killed while the sender sends.
TEST(Net, AKilledReceiverProcessFailsTheSendingProcess) {
  temp_dir dir;
  const int port = free_ports();
  ASSERT_GT(port, 0);
  kiv_child receiver(tcp_job(true, port, "64k", "64g"), dir.path(), "rx");
  kiv_child sender(tcp_job(false, port, "64k", "64g"), dir.path(), "tx");
  ASSERT_TRUE(wait_until([&] { return tcp_receiver(port, false); }));
  receiver.signal(SIGKILL);
  receiver.finish();
  expect_lost_peer(sender.finish());
}

// A UDP receiving job of size bytes in 1k units, which the test feeds
// datagrams: a peer socket (the sender) and a stranger.
class UdpFeed : public ::testing::Test {
 protected:
  void start(const std::string& size) {
    port = free_ports();
    ASSERT_GT(port, 0);
    receiver = std::make_unique<kiv_child>(
        net_job("rx", {"--protocol=udp", "--rw=read", "--bs=1k", "--size=" + size,
                       "--port=" + std::to_string(port)}),
        dir.path(), "rx");
    ASSERT_TRUE(wait_until([&] { return udp_bound(port); }));
    peer = udp_socket(&to, port);
    stranger = udp_socket(&to, port);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    if (stranger >= 0) close(stranger);
  }
  void feed(int fd, const std::vector<uint64_t>& seqs) {
    for (uint64_t s : seqs) ASSERT_TRUE(send_to(fd, to, datagram(1024, s)));
  }

  temp_dir dir;
  int port = -1, peer = -1, stranger = -1;
  sockaddr_in to{};
  std::unique_ptr<kiv_child> receiver;
};

struct feed_case {
  const char* name;
  const char* size;
  std::vector<uint64_t> stranger, peer;  // sequence numbers, in this order
  double bytes, dropped;
};

class UdpFeedCase : public UdpFeed, public ::testing::WithParamInterface<feed_case> {};

// Once the link is open only its sender counts: datagrams of others are
// neither data nor a sign of loss. Numbers that jump ahead count the
// datagrams that never came, a late one is no loss, and the link-close
// message ends the receiver before its size.
TEST_P(UdpFeedCase, TheReceiverCountsWhatItsSenderSent) {
  const feed_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.size));
  ASSERT_TRUE(send_to(peer, to, link_open()));
  feed(stranger, c.stranger);
  feed(peer, c.peer);
  ASSERT_TRUE(send_to(peer, to, link_close()));
  run_result r = receiver->finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_number(r.out, "read", "io_bytes"), c.bytes) << r.out;
  EXPECT_EQ(json_number(r.out, "read", "drop_ios"), c.dropped) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Net, UdpFeedCase,
    ::testing::Values(
        feed_case{"strangers", "8k", {100, 101, 102, 103}, {0, 1, 2, 3, 4, 5, 6, 7}, 8 * 1024, 0},
        feed_case{"gaps", "64k", {}, {0, 1, 4, 2, 5}, 5 * 1024, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpFeed, ALinkThatDoesNotOpenWithTheMagicIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start("8k"));
  ASSERT_TRUE(send_to(peer, to, "linkXXXX"));
  run_result r = receiver->finish();
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "kiv: bad udp open magic 6c696e6b/58585858\n")) << r.err;
}

// A job told to stop while it waits for a peer, or for data from one, ends:
// the engine shuts its socket down and its waits are bounded. It never
// signals the process (which would show as a second signal).
TEST(Net, ATerminatedJobEndsWhileItWaits) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "waiting for data" : "waiting for a peer");
    temp_dir dir;
    const int port = free_ports();
    ASSERT_GT(port, 0);
    kiv_child receiver(tcp_job(true, port, "4k", "1m"), dir.path(), "rx");
    ASSERT_TRUE(receiver.wait_for("waiting for connection"));
    int fd = connected ? connect_tcp(port) : -1;
    if (connected) {
      ASSERT_GE(fd, 0);
      // One byte taken shows the connection accepted and the receiver reading.
      ASSERT_EQ(write(fd, "x", 1), 1);
      ASSERT_TRUE(wait_until([&] { return tcp_receiver(port, true); }));
    }
    receiver.signal(SIGINT);
    run_result r = receiver.finish();
    if (fd >= 0) close(fd);
    EXPECT_TRUE(contains(r.err, "terminating on signal 2")) << r.err;
    EXPECT_FALSE(contains(r.err, "terminating on signal 15")) << r.err;
  }
}

// In a network namespace of its own (root only), with multicast on its
// loopback: a TCP pair in one run, then a UDP receiver that joins a
// multicast group and a sender to that group, in two processes.
TEST(Net, PairsRunInANetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  int st = 0;
  const std::string ns = "kivnet" + std::to_string(getpid());
  const std::string in_ns = "ip netns exec " + ns + " ";
  shell("ip netns add " + ns + " 2>&1", &st);
  if (st != 0) GTEST_SKIP() << "cannot make a network namespace here";
  struct remove_ns {
    std::string name;
    ~remove_ns() { shell("ip netns del " + name + " 2>&1"); }
  } removed_at_end{ns};
  shell(in_ns + "ip link set lo up multicast on 2>&1 && " + in_ns +
            "ip route add 224.0.0.0/4 dev lo 2>&1",
        &st);
  EXPECT_EQ(st, 0);
  temp_dir dir;
  write_file(dir.path() + "/ns.kiv",
             "[global]\nioengine=net\nport=8765\nbs=16k\nsize=16m\n[listener]\nlisten\n"
             "rw=read\n[sender]\nhostname=127.0.0.1\nrw=write\n");
  std::string out = shell(
      "cd " + dir.path() + " && " + in_ns + KIV_BINARY " --output-format=json ns.kiv 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(occurrences(out, "\"io_bytes\" : 16777216"), 2u) << out;

  const std::vector<std::string> group = {"--protocol=udp",       "--bs=1k",
                                          "--size=64k",           "--port=8766",
                                          "--hostname=239.1.2.3", "--interface=127.0.0.1"};
  std::vector<std::string> rx = group, tx = group;
  rx.push_back("--rw=read");
  tx.push_back("--rw=write");
  {
    kiv_child receiver(net_job("rx", rx), dir.path(), "rx", {"ip", "netns", "exec", ns});
    // Port 8766 is 223E.
    EXPECT_TRUE(wait_until([&] { return contains(shell(in_ns + "cat /proc/net/udp"), ":223E"); }));
    std::string cmd = "cd " + dir.path() + " && " + in_ns + KIV_BINARY;
    for (const std::string& a : net_job("tx", tx)) cmd += " '" + a + "'";
    out = shell(cmd + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(json_number(out, "write", "io_bytes"), 65536) << out;
    run_result r = receiver.finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json_number(r.out, "read", "io_bytes"), 65536) << r.out;
  }
}

}  // namespace
