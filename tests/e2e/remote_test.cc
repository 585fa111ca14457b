// Client/server runs: a server started as a child process in a temporary
// directory, clients run against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

const char kJob[] = "[j1]\nfilename=data\nsize=256k\nbs=4k\nrw=write\nioengine=psync\n";

TEST(Remote, ReportHasTheShapeOfALocalRun) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", kJob);
  remote_server srv(dir.path());
  run_result remote = run_kiv({srv.client_arg(), dir.path() + "/job.kiv"}, dir.path());
  EXPECT_EQ(0, remote.status) << remote.err;
  run_result local = run_kiv({dir.path() + "/job.kiv"}, dir.path());
  ASSERT_EQ(0, local.status) << local.err;
  for (const char* piece :
       {"j1: (groupid=0, jobs=1): err= 0", "  write: IOPS=", "Run status group 0", "io=256KiB"}) {
    EXPECT_TRUE(contains(local.out, piece)) << piece;
    EXPECT_TRUE(contains(remote.out, piece)) << piece << "\n" << remote.out;
  }
  // Text from the server carries its host name; the probe line comes first.
  EXPECT_TRUE(contains(remote.out, "hostname=")) << remote.out;
  EXPECT_TRUE(contains(remote.out, "> Starting 1 thread")) << remote.out;
}

// With only JSON asked for, the server's text lines go to the client's
// standard error and its standard output is the document alone.
TEST(Remote, JsonClientPrintsTheDocumentAlone) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", std::string(kJob) + "iodepth=8\n");
  remote_server srv(dir.path());
  run_result r =
      run_kiv({srv.client_arg(), "--output-format=json", dir.path() + "/job.kiv"}, dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(contains(r.err, "> note: both iodepth >= 1 and synchronous I/O engine")) << r.err;
  const size_t start = r.out.find_first_not_of(" \n");
  ASSERT_NE(std::string::npos, start) << r.out;
  EXPECT_EQ('{', r.out[start]) << r.out;
  EXPECT_EQ("\n}\n", r.out.substr(r.out.size() - 3)) << r.out;
  EXPECT_FALSE(contains(r.out, "> ")) << r.out;
}

TEST(Remote, TwoServersAreSummedOnce) {
  temp_dir a, b;
  write_file(a.path() + "/job.kiv", kJob);
  remote_server s1(a.path()), s2(b.path());
  const std::string job = a.path() + "/job.kiv";
  run_result r = run_kiv({s1.client_arg(), job, s2.client_arg(), job}, a.path());
  EXPECT_EQ(0, r.status) << r.err;
  size_t first = r.out.find("All clients: (groupid=0, jobs=2)");
  ASSERT_NE(std::string::npos, first) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("All clients", first + 1));
}

// An include in job text received over the network never opens the path.
TEST(Remote, IncludeInReceivedJobIsNotOpened) {
  temp_dir dir;
  write_file(dir.path() + "/inc.kiv", "rw=badvalue_from_include\n");
  write_file(dir.path() + "/job.kiv", std::string(kJob) + "include inc.kiv\n");
  remote_server srv(dir.path());
  run_result r = run_kiv({srv.client_arg(), dir.path() + "/job.kiv"}, dir.path());
  EXPECT_FALSE(contains(r.out + r.err, "badvalue_from_include")) << r.out << r.err;
  EXPECT_TRUE(srv.alive());
}

TEST(Remote, ConnectionErrors) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", kJob);
  struct {
    std::string arg;
    std::string msg;
  } cases[] = {
      {"--client=127.0.0.1,1", "kiv: connect: Connection refused"},
      {"--client=sock:" + dir.path() + "/none", "kiv: connect; No such file or directory"},
      {"--client=host.invalid", "kiv: failed to resolve <host.invalid>"},
      {"--client=127.0.0.1,70000", "kiv: bad server port 70000"},
  };
  for (const auto& c : cases) {
    run_result r = run_kiv({c.arg, dir.path() + "/job.kiv"}, dir.path());
    EXPECT_EQ(1, r.status) << c.arg;
    EXPECT_TRUE(contains(r.err, c.msg)) << c.arg << ": " << r.err;
  }
  run_result both = run_kiv({"--server=sock:x", "--client=127.0.0.1"}, dir.path());
  EXPECT_EQ(1, both.status);
  EXPECT_TRUE(contains(both.err, "kiv: can't be both client and server")) << both.err;
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at++) n++;
  return n;
}

// One of ten servers dies while its job runs, after the other nine have
// reported: they are summed, the lost one is named, and the client fails.
TEST(Remote, ServerLostAmongTenIsNamedAndTheRestSummed) {
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::unique_ptr<remote_server>> servers;
  temp_dir cli;
  write_file(cli.path() + "/short.kiv", kJob);
  write_file(cli.path() + "/long.kiv", std::string(kJob) + "time_based=1\nruntime=120s\n");
  const std::string out = cli.path() + "/out.txt";
  std::vector<std::string> args{"--output=" + out};
  for (int i = 0; i < 10; i++) {
    dirs.push_back(std::make_unique<temp_dir>());
    servers.push_back(std::make_unique<remote_server>(dirs.back()->path()));
    args.push_back(servers.back()->client_arg());
    args.push_back(cli.path() + (i == 3 ? "/long.kiv" : "/short.kiv"));
  }
  // Server 3 is killed once the client has shown the nine other reports
  // (it shows a server's output when that server is done).
  std::thread killer([&] {
    for (int i = 0; i < 6000 && count_of(read_file(out), "j1: (groupid=0, jobs=1)") < 9; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    servers[3]->kill_now();
  });
  run_result r = run_kiv(args, cli.path());
  killer.join();
  const std::string text = read_file(out);
  EXPECT_NE(0, r.status);
  EXPECT_TRUE(contains(
      text + r.err, "kiv: client <" + args[7].substr(9) + ">: server lost before its jobs ended"))
      << text << r.err;
  EXPECT_EQ(1u, count_of(text, "All clients: (groupid=0, jobs=9)")) << text;
  EXPECT_EQ(0u, count_of(text, "All clients: (groupid=0, jobs=10)"));
  EXPECT_EQ(9u, count_of(text, "j1: (groupid=0, jobs=1)"));
}

// Several servers start their jobs together, at a time the client gives on
// each server's clock; how far apart they began is shown and in the JSON.
TEST(Remote, ServersStartTogether) {
  temp_dir cli;
  write_file(cli.path() + "/job.kiv", kJob);
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::unique_ptr<remote_server>> servers;
  std::vector<std::string> args{"--output-format=normal,json"};
  for (int i = 0; i < 3; i++) {
    dirs.push_back(std::make_unique<temp_dir>());
    servers.push_back(std::make_unique<remote_server>(dirs.back()->path()));
    args.push_back(servers.back()->client_arg());
    args.push_back(cli.path() + "/job.kiv");
  }
  run_result r = run_kiv(args, cli.path());
  EXPECT_EQ(0, r.status) << r.out << r.err;
  double ms = -1;
  unsigned int n = 0;
  const size_t at = r.out.find("Start spread: ");
  ASSERT_NE(std::string::npos, at) << r.out;
  ASSERT_EQ(2, sscanf(r.out.c_str() + at, "Start spread: %lf ms over %u servers", &ms, &n));
  EXPECT_EQ(3u, n);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);  // generous: the servers share this machine's clock
  EXPECT_TRUE(contains(r.out, "\"start_spread\" : {")) << r.out;
  // One server needs no common start.
  r = run_kiv({servers[0]->client_arg(), cli.path() + "/job.kiv"}, cli.path());
  EXPECT_EQ(0, r.status);
  EXPECT_FALSE(contains(r.out, "Start spread")) << r.out;
}

// Garbage and an oversized frame close that connection only.
TEST(Remote, BadFramesDropTheConnectionOnly) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", kJob);
  remote_server srv(dir.path());
  std::string garbage(24, '\x5a');
  // A valid-looking header whose payload length is far beyond a fragment.
  unsigned char big[24] = {97, 0, 3, 0};
  big[16] = 0xff;
  big[17] = 0xff;
  big[18] = 0xff;
  big[19] = 0x7f;
  for (const std::string& bytes : {garbage, std::string(reinterpret_cast<char*>(big), 24)}) {
    int fd = connect_sock(srv.sock());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(24, write(fd, bytes.data(), bytes.size()));
    // The server may still send its error text, then closes the connection.
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
    }
    EXPECT_EQ(0, n);
    close(fd);
  }
  EXPECT_TRUE(srv.alive());
  run_result r = run_kiv({srv.client_arg(), dir.path() + "/job.kiv"}, dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(contains(r.out, "Run status group 0")) << r.out;
  EXPECT_TRUE(contains(read_file(dir.path() + "/server.log"), "server bad crc on command"))
      << read_file(dir.path() + "/server.log");
}

// A 288-byte IOLOG header followed by data.
std::string iolog(uint64_t nr, uint32_t compressed, const std::string& name,
                  const std::string& data) {
  std::string p;
  le(&p, nr, 8);
  le(&p, 1, 4);  // thread number
  le(&p, 4, 4);  // bandwidth log
  le(&p, compressed, 4);
  le(&p, 0, 4);
  le(&p, 0, 4);
  le(&p, 0, 4);
  return p + fixed(name, 256) + data;
}

// A zlib stream of one stored block holding data (at most 65535 bytes).
std::string zlib_stored(const std::string& data) {
  std::string z = "\x78\x01";
  z.push_back('\x01');
  le(&z, data.size(), 2);
  le(&z, ~data.size() & 0xffff, 2);
  z += data;
  uint32_t a = 1, b = 0;
  for (unsigned char ch : data) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = b << 16 | a;
  for (int i = 3; i >= 0; i--) z.push_back(static_cast<char>(adler >> (8 * i)));
  return z;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string host_name() {
  char h[256] = "";
  gethostname(h, sizeof(h) - 1);
  return h;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Logs of a server run are written by the client, in its directory, plain
// (deflated on the wire) or as the stored compressed stream.
TEST(Remote, LogsOfAServerRunAreWrittenByTheClient) {
  temp_dir srv_dir, cli_dir;
  // j1 is paced so that several histogram windows pass.
  write_file(
      cli_dir.path() + "/job.kiv",
      "[global]\nsize=256k\nbs=4k\nrw=write\nioengine=psync\n"
      "[j1]\nfilename=data\nwrite_bw_log=bwl\nwrite_hist_log=h\nlog_hist_msec=1\nrate_iops=4000\n"
      "[j2]\nfilename=data2\nwrite_lat_log=z\nlog_compression=8k\n"
      "log_store_compressed=1\ndisable_slat=1\ndisable_lat=1\n");
  remote_server srv(srv_dir.path());
  run_result r = run_kiv({srv.client_arg(), cli_dir.path() + "/job.kiv"}, cli_dir.path());
  ASSERT_EQ(0, r.status) << r.out << r.err;

  const std::string bw = cli_dir.path() + "/bwl_bw.1.log." + host_name();
  ASSERT_TRUE(exists(bw)) << r.out << r.err;
  EXPECT_FALSE(exists(srv_dir.path() + "/bwl_bw.1.log"));
  std::vector<std::string> lines = lines_of(read_file(bw));
  ASSERT_EQ(64u, lines.size());  // one sample per 4 KiB write
  for (const std::string& l : lines) EXPECT_TRUE(contains(l, ", 1, 4096, 0")) << l;

  // The stored compressed latency log arrives as it was deflated.
  const std::string clat = cli_dir.path() + "/z_clat.2.log.fz." + host_name();
  ASSERT_TRUE(exists(clat));
  run_result inf = run_kiv({"--inflate-log=" + clat});
  EXPECT_EQ(0, inf.status) << inf.err;
  EXPECT_EQ(64u, lines_of(inf.out).size()) << inf.out;

  const std::string hist = cli_dir.path() + "/h_clat_hist.1.log." + host_name();
  ASSERT_TRUE(exists(hist));
  lines = lines_of(read_file(hist));
  ASSERT_FALSE(lines.empty());
  unsigned long long total = 0;
  for (const std::string& l : lines) {
    std::vector<unsigned long long> v;
    std::istringstream in(l);
    for (std::string f; std::getline(in, f, ',');) v.push_back(std::stoull(f));
    ASSERT_EQ(3u + 1856, v.size());
    for (size_t i = 3; i < v.size(); i++) total += v[i];
  }
  // Each line holds the completions of its window only.
  EXPECT_LE(total, 64u);
  EXPECT_GT(total, 0u);
}

// The remote trigger: the server sends its verify state, ends its jobs and
// runs the command in its own directory (when its operator allows clients to
// run commands); the client saves the state.
TEST(Remote, RemoteTriggerRunsOnTheServer) {
  temp_dir srv_dir, cli_dir;
  write_file(cli_dir.path() + "/job.kiv",
             "[j1]\nfilename=data\nsize=256k\nbs=4k\nrw=write\nioengine=psync\n"
             "verify=crc32c\ndo_verify=0\ntime_based=1\nruntime=20s\n");
  remote_server srv(srv_dir.path(), {"--server-allow=exec"});
  const auto start = std::chrono::steady_clock::now();
  run_result r = run_kiv({"--trigger-timeout=1", "--trigger-remote=touch triggered",
                          srv.client_arg(), cli_dir.path() + "/job.kiv"},
                         cli_dir.path());
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The trigger ends the 60 s job after about a second.
  EXPECT_LT(secs, 30) << r.out << r.err;
  EXPECT_TRUE(exists(srv_dir.path() + "/triggered")) << r.out << r.err;
  EXPECT_FALSE(exists(cli_dir.path() + "/triggered"));
  const std::string state = read_file(cli_dir.path() + "/sock-j1-0-verify.state");
  ASSERT_GE(state.size(), 24u + 152) << r.out << r.err;
  EXPECT_EQ(3, state[0]);
  EXPECT_EQ("j1", std::string(state.c_str() + 24 + 88));
}

// A job of a server run with verify_state_load gets its state file from the
// client.
TEST(Remote, VerifyStateIsSentToTheServer) {
  temp_dir srv_dir, cli_dir;
  const std::string job = "[sv]\nfilename=data\nsize=256k\nbs=4k\nioengine=psync\nverify=crc32c\n";
  write_file(cli_dir.path() + "/w.kiv", job + "rw=write\ndo_verify=0\n");
  write_file(cli_dir.path() + "/r.kiv", job + "rw=read\nverify_state_load=1\n");
  remote_server srv(srv_dir.path());
  run_result r = run_kiv({srv.client_arg(), cli_dir.path() + "/w.kiv"}, cli_dir.path());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // The server's job saved its state where it runs; the client keeps it.
  const std::string saved = srv_dir.path() + "/local-sv-0-verify.state";
  ASSERT_TRUE(exists(saved));
  const std::string state = cli_dir.path() + "/sock-sv-0-verify.state";
  ASSERT_EQ(0, rename(saved.c_str(), state.c_str()));

  r = run_kiv({srv.client_arg(), cli_dir.path() + "/r.kiv"}, cli_dir.path());
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "failed to load")) << r.out << r.err;

  std::string bad = read_file(state);
  bad[24 + 100] ^= 1;
  write_file(state, bad);
  r = run_kiv({srv.client_arg(), cli_dir.path() + "/r.kiv"}, cli_dir.path());
  EXPECT_NE(0, r.status);
  EXPECT_TRUE(contains(r.out + r.err, "verify state is corrupt")) << r.out << r.err;

  unlink(state.c_str());
  r = run_kiv({srv.client_arg(), cli_dir.path() + "/r.kiv"}, cli_dir.path());
  EXPECT_NE(0, r.status);
  EXPECT_TRUE(
      contains(r.out + r.err, "kiv: failure on receiving state file sock-sv-0-verify.state"))
      << r.out << r.err;
  EXPECT_TRUE(srv.alive());
}

// A server that names paths outside the client's directory, or sends a log
// that inflates beyond what it announced, is refused.
TEST(Remote, ClientRefusesPathsAndOversizedLogsFromAServer) {
  temp_dir top;
  const std::string dir = top.path() + "/cli";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  write_file(dir + "/job.kiv", kJob);
  write_file(top.path() + "/secret-verify.state", "secret");
  const std::string path = top.path() + "/fake.sock";
  int lsk = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(0, bind(lsk, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(lsk, 1));

  std::vector<std::string> replies;
  std::thread fake([&] {
    int fd = accept(lsk, nullptr, nullptr);
    if (fd < 0) return;
    uint16_t op;
    uint64_t tag;
    std::string p;
    while (read_frame(fd, &op, &tag, &p) && op != 16) {
    }
    std::string start;
    le(&start, 1, 4);
    le(&start, 0, 4);
    write_all(fd, frame(11, start));
    write_all(fd, frame(17, iolog(0, 0, "../evil.log", "")));
    write_all(fd, frame(17, iolog(0, 0, "/tmp/evil.log", "")));
    // One sample announced, 40000 bytes inside.
    write_all(fd, frame(17, iolog(1, 1, "big.log", zlib_stored(std::string(40000, 'x')))));
    write_all(fd, frame(21, fixed("../secret-verify.state", 256), 7));
    write_all(fd, frame(21, fixed("job.kiv", 256), 8));
    for (int i = 0; i < 2 && read_frame(fd, &op, &tag, &p); i++) replies.push_back(p);
    std::string stop(8, '\0');
    write_all(fd, frame(12, stop));
    write_all(fd, frame(1, ""));
    close(fd);
  });
  run_result r = run_kiv({"--client=sock:" + path, dir + "/job.kiv"}, dir);
  fake.join();
  close(lsk);
  EXPECT_EQ(1, r.status);
  for (const char* msg :
       {"refusing log file name ../evil.log", "refusing log file name /tmp/evil.log",
        "inflates beyond its 32 bytes", "kiv: failed converting IO log",
        "refusing to send file ../secret-verify.state", "refusing to send file job.kiv"})
    EXPECT_TRUE(contains(r.err, msg)) << msg << "\n" << r.err;
  EXPECT_FALSE(exists(top.path() + "/evil.log." + "sock:" + path));
  ASSERT_EQ(2u, replies.size());
  for (const std::string& p : replies) {
    // size 0, error EINVAL (22), no data
    ASSERT_EQ(8u, p.size());
    EXPECT_EQ(0, p[0]);
    EXPECT_EQ(22, p[4]);
  }
}

// A client that sends bad file replies, a trigger whose length runs past its
// payload or a job file path outside the server's directory: the server
// refuses them and keeps serving.
TEST(Remote, ServerRefusesBadRequestsAndKeepsRunning) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", kJob);
  remote_server srv(dir.path());
  std::string name = "../job.kiv";
  std::string load;
  le(&load, name.size() + 1, 2);
  le(&load, 1, 2);
  load += name + std::string(1, '\0');
  std::string reply;
  le(&reply, 1000, 4);  // more bytes than follow
  le(&reply, 0, 4);
  std::string vtrigger;
  le(&vtrigger, 65535, 2);
  const std::string sends[] = {frame(21, reply, 12345), frame(20, vtrigger), frame(19, load)};
  // What the server answers (its messages come as text).
  std::string answers;
  for (const std::string& bytes : sends) {
    int fd = connect_sock(srv.sock());
    ASSERT_GE(fd, 0);
    write_all(fd, bytes);
    shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) answers.append(buf, static_cast<size_t>(n));
    close(fd);
  }
  EXPECT_TRUE(srv.alive());
  EXPECT_TRUE(contains(answers, "answers no request"));
  EXPECT_TRUE(contains(answers, "server refuses job file path ../job.kiv"));
  run_result r = run_kiv({srv.client_arg(), dir.path() + "/job.kiv"}, dir.path());
  EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace
