// Client/server runs: a server started as a child process in a temporary
// directory, clients run against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "e2e_util.h"

namespace {

// A "kiv --server=sock:..." child, killed at the end of the test.
class remote_server {
 public:
  explicit remote_server(const std::string& dir) : sock_(dir + "/s.sock") {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str())) _exit(127);
      std::string arg = "--server=sock:" + sock_;
      std::string log = dir + "/server.log";
      if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(127);
      execl(KIV_BINARY, KIV_BINARY, arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && access(sock_.c_str(), F_OK); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~remote_server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string client_arg() const { return "--client=sock:" + sock_; }
  const std::string& sock() const { return sock_; }

 private:
  std::string sock_;
  pid_t pid_ = -1;
};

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

int connect_sock(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
    close(fd);
    return -1;
  }
  return fd;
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

}  // namespace
