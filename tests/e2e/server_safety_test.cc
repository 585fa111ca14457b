// A server met as an attacker on the network would meet it. Started as plain
// "--server", it listens on loopback only, runs no command for a peer, loads
// no engine from a file, keeps every path inside its job directory and holds
// a peer's jobs under ceilings; it bounds what one connection may send, how
// many connections it serves and how long a silent or stalled peer may keep
// one. The client reports a refusal or a drop in its exit status. After each
// attack the server still serves a good client.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

const char kGoodJob[] = "[good]\nfilename=data\nsize=256k\nbs=4k\nrw=write\nioengine=psync\n";
const char kJobHead[] = "[a]\nsize=64k\nbs=4k\nrw=write\nioengine=psync\n";

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The client run of job text against srv, from dir.
run_result run_client(const remote_server& srv, const std::string& dir, const std::string& job) {
  write_file(dir + "/job.kiv", job);
  return run_kiv({srv.client_arg(), dir + "/job.kiv"}, dir);
}

void expect_serves_good_client(const remote_server& srv, const std::string& dir) {
  ASSERT_TRUE(srv.alive());
  run_result r = run_client(srv, dir, kGoodJob);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Run status group 0")) << r.out << r.err;
}

// A server directory, a client directory and a directory outside both, with
// a link in the server's directory that points to the outside one.
struct sites {
  temp_dir top;
  std::string srv = top.path() + "/srv", cli = top.path() + "/cli", out = top.path() + "/out";
  sites() {
    for (const std::string& d : {srv, cli, out}) mkdir(d.c_str(), 0755);
    if (symlink(out.c_str(), (srv + "/link").c_str())) ADD_FAILURE() << "symlink";
  }
};

struct attack {
  std::string lines;      // job options after kJobHead
  std::string message;    // in the client's error output and the server's log
  std::string untouched;  // a path that must not exist afterwards ("" none)
};

// Each job is refused with its message: the client exits with 1, nothing of
// the job happens, and the server goes on serving.
void expect_refused(const sites& s, const remote_server& srv, const attack& a) {
  SCOPED_TRACE(a.lines);
  run_result r = run_client(srv, s.cli, kJobHead + a.lines);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, a.message)) << r.out << r.err;
  EXPECT_TRUE(contains(read_file(s.srv + "/server.log"), a.message));
  if (!a.untouched.empty()) {
    EXPECT_FALSE(exists(a.untouched));
  }
  EXPECT_FALSE(contains(r.out, "Run status group")) << r.out;
  expect_serves_good_client(srv, s.cli);
}

TEST(ServerSafety, PeerJobsRunNoCommandAndLoadNoEngineFromAFile) {
  sites s;
  const std::string loaded = s.out + "/loaded";
  setenv("KIV_EXT_ENGINE_LOADED", loaded.c_str(), 1);
  remote_server srv(s.srv);
  unsetenv("KIV_EXT_ENGINE_LOADED");
  const std::string pwned = s.out + "/pwned";
  const attack attacks[] = {
      {"filename=data\nexec_prerun=touch " + pwned + "\n",
       "kiv: server refuses exec_prerun from a client: it would run a command (allow with "
       "--server-allow=exec)",
       pwned},
      {"filename=data\nexec_postrun=touch " + pwned + "\n", "server refuses exec_postrun", pwned},
      {"filename=data\nioengine=external:" KIV_EXT_ENGINE "\n",
       "kiv: server refuses ioengine=external:" KIV_EXT_ENGINE
       " from a client: no engine is loaded from a file (allow with --server-allow=external)",
       loaded},
      // A name that is no built-in engine would be loaded as a library too.
      {"filename=data\nioengine=" KIV_EXT_ENGINE "\n", "no engine is loaded from a file", loaded},
  };
  for (const attack& a : attacks) expect_refused(s, srv, a);
}

TEST(ServerSafety, PeerJobPathsStayInTheJobDirectory) {
  sites s;
  remote_server srv(s.srv);
  const std::string victim = s.out + "/victim";
  write_file(victim, "keep");
  const attack attacks[] = {
      {"filename=" + s.out + "/abs\n",
       "kiv: server refuses file " + s.out +
           "/abs from a client: it leads outside the job "
           "directory",
       s.out + "/abs"},
      {"filename=../out/up\n", "server refuses file ../out/up", s.out + "/up"},
      {"filename=link/through\n", "server refuses file link/through", s.out + "/through"},
      {"filename=../out/victim\nunlink=1\n", "server refuses file ../out/victim", ""},
      {"directory=link\nfilename=d\n", "server refuses file link/d", s.out + "/d"},
      {"opendir=..\n", "server refuses directory ..", ""},
      {"name=../out/named\n", "server refuses job name ../out/named", s.out + "/named.0.0"},
      {"filename=data\nwrite_iolog=../out/trace\n", "server refuses write_iolog ../out/trace",
       s.out + "/trace"},
      {"filename=data\nwrite_bw_log=link/bw\n", "server refuses write_bw_log link/bw", ""},
  };
  for (const attack& a : attacks) expect_refused(s, srv, a);
  EXPECT_EQ("keep", read_file(victim));
  // Inside the directory, through a subdirectory, all runs as before.
  mkdir((s.srv + "/sub").c_str(), 0755);
  run_result r =
      run_client(srv, s.cli, std::string(kJobHead) + "filename=sub/../sub/f\nunlink=1\n");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_FALSE(exists(s.srv + "/sub/f"));
}

TEST(ServerSafety, PeerJobsStayUnderTheCeilings) {
  sites s;
  remote_server srv(s.srv, {"--server-limits=mem=64m"});
  const attack attacks[] = {
      {"filename=data\nnumjobs=200\n",
       "kiv: server refuses numjobs=200 from a client: more than 128 (raise with "
       "--server-limits=numjobs=N)",
       ""},
      {"filename=data\niodepth=2048\n", "server refuses iodepth=2048", ""},
      {"nrfiles=2000\n", "server refuses nrfiles=2000", ""},
      {"filename=data\nrw=read\nbs=1m\niodepth=128\n",
       "server refuses job a from a client: its buffers need 131072 KiB, more than the 65536 KiB "
       "left (raise with --server-limits=mem=SIZE)",
       ""},
  };
  for (const attack& a : attacks) expect_refused(s, srv, a);
}

// The operator's options give clients back what a local run may do.
TEST(ServerSafety, WideningOptionsAllowWhatTheyName) {
  sites s;
  remote_server srv(s.srv, {"--server-allow=exec,paths", "--server-limits=iodepth=4096"});
  const std::string pwned = s.out + "/pwned";
  run_result r = run_client(srv, s.cli,
                            std::string(kJobHead) + "filename=../out/up\niodepth=2048\n" +
                                "exec_prerun=touch " + pwned + "\n");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(exists(pwned));
  EXPECT_TRUE(exists(s.out + "/up"));
  // What was not named stays refused.
  r = run_client(srv, s.cli, std::string(kJobHead) + "filename=data\nnumjobs=200\n");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.err, "server refuses numjobs=200")) << r.err;
}

// A job directory the operator names: jobs run there, and paths are held to it.
TEST(ServerSafety, JobsRunInTheNamedJobDirectory) {
  sites s;
  remote_server srv(s.srv, {"--server-dir=../out"});
  run_result r = run_client(srv, s.cli, std::string(kJobHead) + "filename=data\n");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(exists(s.out + "/data"));
  EXPECT_FALSE(exists(s.srv + "/data"));
  r = run_client(srv, s.cli, std::string(kJobHead) + "filename=../srv/data\n");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.err, "server refuses file ../srv/data")) << r.err;
}

// What a peer sends as one exchange, and everything the server answered
// until it closed the connection.
std::string peer_exchange(const remote_server& srv, const std::string& bytes) {
  int fd = connect_sock(srv.sock());
  if (fd < 0) return "";
  write_all(fd, bytes);
  shutdown(fd, SHUT_WR);
  std::string answers;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) answers.append(buf, static_cast<size_t>(n));
  close(fd);
  return answers;
}

// The opcodes of the frames in answers.
std::vector<uint16_t> opcodes(const std::string& answers) {
  std::vector<uint16_t> ops;
  for (size_t at = 0; at + 24 <= answers.size();) {
    ops.push_back(static_cast<uint16_t>(static_cast<uint8_t>(answers[at + 2]) |
                                        static_cast<uint8_t>(answers[at + 3]) << 8));
    uint32_t n = 0;
    for (int i = 3; i >= 0; i--) n = n << 8 | static_cast<uint8_t>(answers[at + 16 + i]);
    at += 24 + n;
  }
  return ops;
}

bool has_op(const std::string& answers, uint16_t op) {
  for (uint16_t o : opcodes(answers))
    if (o == op) return true;
  return false;
}

TEST(ServerSafety, PeerTriggerCommandIsRefused) {
  sites s;
  remote_server srv(s.srv);
  const std::string cmd = "touch " + s.out + "/pwned";
  std::string vtrigger;
  le(&vtrigger, cmd.size(), 2);
  std::string answers = peer_exchange(srv, frame(20, vtrigger + cmd));
  EXPECT_TRUE(has_op(answers, 20));  // the verify state still goes back
  EXPECT_TRUE(contains(answers,
                       "kiv: server refuses the trigger command from a client: it would run a "
                       "command (allow with --server-allow=exec)"));
  EXPECT_FALSE(exists(s.out + "/pwned"));
  expect_serves_good_client(srv, s.cli);
}

std::string jobline(const std::vector<std::string>& args) {
  std::string p;
  le(&p, args.size(), 2);
  le(&p, 1, 2);
  for (const std::string& a : args) {
    le(&p, a.size() + 1, 2);
    p += a + std::string(1, '\0');
  }
  return p;
}

// A job line carries job options; options that would open a path for the
// peer, widen the server or that the server does not know get no START.
TEST(ServerSafety, JobLineTakesJobOptionsAndRefusesTheRest) {
  sites s;
  remote_server srv(s.srv);
  const std::string job = peer_exchange(
      srv, frame(4, jobline({"kiv", "--name=j", "--filename=data", "--size=64k", "--rw=write"})));
  EXPECT_TRUE(has_op(job, 11)) << job;  // START
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"kiv", "--server-allow=all"}, "server refuses option --server-allow=all"},
      {{"kiv", "--output=" + s.out + "/o"}, "server refuses option --output="},
      {{"kiv", "-mo" + s.out + "/o"}, "server refuses option -mo"},
      {{"kiv", "--trigger=touch x"}, "server refuses option --trigger=touch x"},
      {{"kiv", "--name=j", "--exec_prerun=touch x"}, "server refuses exec_prerun"},
      {{"kiv", "--bogus-option=1"}, "unrecognized option '--bogus-option=1'"},
  };
  for (const auto& r : refused) {
    const std::string answers = peer_exchange(srv, frame(4, jobline(r.args)));
    EXPECT_FALSE(has_op(answers, 11)) << r.message;
    EXPECT_TRUE(has_op(answers, 1)) << r.message;  // QUIT
    EXPECT_TRUE(contains(answers, r.message)) << r.message << "\n" << answers;
  }
  EXPECT_FALSE(exists(s.out + "/o"));
  expect_serves_good_client(srv, s.cli);
}

// The JOB payload of kGoodJob.
std::string good_job_pdu() {
  std::string job;
  le(&job, 0, 4);
  le(&job, 1, 4);
  return job + kGoodJob + std::string(1, '\0');
}

// Options a peer changes after its job was accepted pass the same checks.
TEST(ServerSafety, UpdatedJobOptionsAreChecked) {
  sites s;
  remote_server srv(s.srv);
  const std::string job = good_job_pdu();
  std::string update;
  le(&update, 1, 4);  // job 1
  le(&update, 0, 4);
  std::string record(25816, '\0');
  record.replace(24256, 11, "touch pwned");  // exec_prerun
  const std::string answers = peer_exchange(srv, frame(3, job) + frame(18, update + record, 77));
  // The reply: tag 77, status EPERM.
  const size_t at = answers.find(frame(18, std::string("\x01\0\0\0", 4), 77));
  EXPECT_NE(std::string::npos, at);
  EXPECT_TRUE(contains(answers, "server refuses exec_prerun"));
  expect_serves_good_client(srv, s.cli);
}

// What the server sends on fd up to the first fragment of opcode until (or
// the end of the connection): the opcodes, and the text of its TEXT commands.
std::vector<uint16_t> ops_until(int fd, uint16_t until, std::string* texts) {
  std::vector<uint16_t> ops;
  uint16_t op;
  uint64_t tag;
  std::string payload;
  while (read_frame(fd, &op, &tag, &payload)) {
    ops.push_back(op);
    if (op == 5) *texts += payload;
    if (op == until) break;
  }
  return ops;
}

bool has(const std::vector<uint16_t>& ops, uint16_t op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// A start time far off is not waited for, and a QUIT ends a run that waits
// for its start.
TEST(ServerSafety, StartTimesAreBounded) {
  sites s;
  remote_server srv(s.srv);
  const std::string job = good_job_pdu();
  const auto wall_ns = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
  };
  const struct {
    uint64_t ahead_sec;
    bool quit;
  } cases[] = {{3600, false}, {3600 * 24 * 365, false}, {30, true}};
  for (const auto& c : cases) {
    int fd = connect_sock(srv.sock());
    ASSERT_GE(fd, 0);
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string at;
    le(&at, wall_ns() + c.ahead_sec * 1000000000ULL, 8);
    write_all(fd, frame(3, job) + frame(16, at) + (c.quit ? frame(1, "") : ""));
    std::string texts;
    const std::vector<uint16_t> ops = ops_until(fd, 12, &texts);  // STOP
    close(fd);
    EXPECT_TRUE(has(ops, 12)) << c.ahead_sec;
    // SERVER_START only when the run began.
    EXPECT_EQ(!c.quit, has(ops, 14)) << c.ahead_sec;
    EXPECT_EQ(!c.quit, contains(texts, "ms away from this server's clock; starting now"))
        << c.ahead_sec;
  }
  expect_serves_good_client(srv, s.cli);
}

// A 1 GiB job description is cut off after a few MiB.
TEST(ServerSafety, OversizedJobDescriptionIsRefused) {
  sites s;
  remote_server srv(s.srv);
  int fd = connect_sock(srv.sock());
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // One 1024-byte fragment of a JOB command that goes on.
  const std::string fragment = frame(3, std::string(2048, 'x')).substr(0, 24 + 1024);
  std::string batch;
  for (int i = 0; i < 64; i++) batch += fragment;
  size_t sent = 0;
  while (sent < (1ULL << 30) && write_all(fd, batch)) sent += batch.size();
  close(fd);
  EXPECT_LT(sent, 64u << 20);
  EXPECT_TRUE(contains(read_file(s.srv + "/server.log"), "kiv: JOB command too large"));
  expect_serves_good_client(srv, s.cli);
}

// Connections beyond --server-max-conn are refused with a message, and idle
// ones are closed after the time-out: none of 500 stays open.
TEST(ServerSafety, IdleConnectionsAreBoundedAndClosed) {
  sites s;
  remote_server srv(s.srv, {"--server-timeout=5"});
  std::vector<pollfd> fds;
  for (int i = 0; i < 500; i++) {
    int fd = connect_sock(srv.sock());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  std::vector<std::string> answers(fds.size());
  size_t open = fds.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (open && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        answers[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      open--;
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  EXPECT_EQ(0u, open);
  size_t busy = 0, idle = 0;
  for (const std::string& a : answers) {
    busy += contains(a, "kiv: server busy: it serves 16 connections");
    idle += contains(a, "kiv: closing a connection idle for 5000 ms (--server-timeout)");
  }
  EXPECT_GE(idle, 16u);
  EXPECT_EQ(answers.size(), busy + idle);
  expect_serves_good_client(srv, s.cli);
}

// A peer that asks and never reads its answers is dropped once a send has
// waited for the time-out.
TEST(ServerSafety, PeerThatStopsReadingIsDropped) {
  sites s;
  remote_server srv(s.srv, {"--server-timeout=5"});
  int fd = connect_sock(srv.sock());
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string probes;
  for (int i = 0; i < 256; i++) probes += frame(10, std::string(136, '\0'), 1);
  while (write_all(fd, probes)) {
  }
  const int err = errno;
  close(fd);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << strerror(err);
  EXPECT_TRUE(contains(read_file(s.srv + "/server.log"), "kiv: failed handling cmd PROBE"));
  expect_serves_good_client(srv, s.cli);
}

// An address of this machine other than loopback, or 0.
in_addr_t outside_address() {
  ifaddrs* list = nullptr;
  in_addr_t found = 0;
  if (getifaddrs(&list)) return 0;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(a) >> 24) != 127) found = a;
  }
  freeifaddrs(list);
  return found;
}

TEST(ServerSafety, ServerWithoutAnAddressListensOnLoopbackOnly) {
  sites s;
  // A port taken between the look-up and the server's bind is tried again.
  for (int attempt = 0; attempt < 5; attempt++) {
    const unsigned int port = static_cast<unsigned int>(free_ports());
    const std::string p = std::to_string(port);
    remote_server srv(s.srv, {}, "," + p);
    const std::string log = read_file(s.srv + "/server.log");
    if (!srv.alive() && contains(log, "Address already in use")) continue;
    ASSERT_TRUE(contains(log, "kiv: server listening on 127.0.0.1," + p)) << log;
    EXPECT_FALSE(contains(log, "0.0.0.0")) << log;
    if (const in_addr_t a = outside_address()) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = a;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
      close(fd);
    }
    expect_serves_good_client(srv, s.cli);
    return;
  }
  FAIL() << "no free port";
}

TEST(ServerSafety, LocalSocketIsTheOwnersOnly) {
  sites s;
  remote_server srv(s.srv);
  struct stat st;
  ASSERT_EQ(0, stat(srv.sock().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(ServerSafety, ServerThatCannotListenFails) {
  sites s;
  run_result r = run_kiv({"--server=sock:" + s.out + "/none/s.sock"}, s.srv);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.err + r.out, "kiv: bind: No such file or directory")) << r.err;
}

// --- the client side ---

TEST(ServerSafety, ClientSendsItsCommandLineJobToTheServer) {
  sites s;
  remote_server srv(s.srv);
  run_result r = run_kiv({srv.client_arg(), "--name=cl", "--filename=data", "--size=64k", "--rw",
                          "write", "--ioengine=psync"},
                         s.cli);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "cl: (groupid=0, jobs=1)")) << r.out;
  EXPECT_TRUE(exists(s.srv + "/data"));
  // Before any --client, no server would get them.
  r = run_kiv({"--name=cl", "--filename=data", srv.client_arg()}, s.cli);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.err, "kiv: job options before the first --client reach no server"))
      << r.err;
}

TEST(ServerSafety, ClientFailsWhenTheServerRefusesTheJobs) {
  sites s;
  remote_server srv(s.srv);
  run_result r = run_client(srv, s.cli, std::string(kJobHead) + "filename=data\nrw=sideways\n");
  EXPECT_EQ(1, r.status) << r.out << r.err;
  expect_serves_good_client(srv, s.cli);
}

// Ctrl-C on the client ends the servers' jobs; their results still arrive.
TEST(ServerSafety, InterruptedClientShowsWhatArrivedAndExitsWithTheSignal) {
  sites s;
  remote_server srv(s.srv);
  write_file(s.cli + "/job.kiv",
             std::string(kJobHead) + "filename=data\ntime_based=1\nruntime=60s\n");
  const auto start = std::chrono::steady_clock::now();
  run_result r = run_kiv({srv.client_arg(), s.cli + "/job.kiv"}, s.cli, 300, SIGINT);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(128 + SIGINT, r.status) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "a: (groupid=0, jobs=1)")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Run status group 0")) << r.out;
  EXPECT_LT(secs, 50);
  expect_serves_good_client(srv, s.cli);
}

}  // namespace
