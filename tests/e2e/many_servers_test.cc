// One client and 200 servers, each server in a network namespace of its own
// on this machine, joined by a bridge (scripts/netns-lab.sh): root only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

// Runs one client against 200 servers and checks the merged report and the client's CPU use. The
// lab creates the namespaces and yields one address per server; the test starts a server at each
// and lists them in a hosts file. The client is then forked into the hub namespace, with its
// output sent to files that are read back once it has exited. The namespaces have to outlast the
// servers and the client running in them.
const char kJob[] = "[j1]\nfilename=data\nsize=256k\nbs=4k\nrw=write\nioengine=psync\n";

// The namespaces of netns-lab.sh, removed at the end.
struct netns_lab {
  // The process id keeps the names of test processes running at the same time apart.
  std::string prefix = "kiv" + std::to_string(getpid());
  int n;
  std::vector<std::string> addrs;
  explicit netns_lab(int count) : n(count) {
    const std::string cmd =
        std::string(KIV_SCRIPTS "/netns-lab.sh up ") + prefix + " " + std::to_string(n);
    FILE* p = popen(cmd.c_str(), "r");
    // On failure addrs stays empty, which the test's check of the address count catches.
    if (!p) return;
    char line[64];
    while (fgets(line, sizeof(line), p)) addrs.push_back(std::string(line, strcspn(line, "\n")));
    pclose(p);
  }
  // Runs even when setup failed halfway, with the same prefix and count, so that a partial lab is
  // taken down too.
  ~netns_lab() {
    const std::string cmd =
        std::string(KIV_SCRIPTS "/netns-lab.sh down ") + prefix + " " + std::to_string(n);
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  // A negative i selects the hub, where the client runs; otherwise i is the server's index, so 7
  // gives prefix-7.
  std::vector<std::string> exec_in(int i) const {
    return {"ip", "netns", "exec", prefix + "-" + (i < 0 ? "hub" : std::to_string(i))};
  }
};

struct client_run {
  int status = -1;
  std::string out, err;
  double cpu_sec = 0, wall_sec = 0;
};

// The client in the hub namespace, with its CPU time; killed after limit_sec.
client_run run_client_in(const netns_lab& lab, const std::vector<std::string>& args,
                         const std::string& dir, int limit_sec) {
  client_run r;
  const std::string out = dir + "/client.out", err = dir + "/client.err";
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Redirected before the exec so that the new program inherits the files. _exit keeps a failed
    // child from running the test process's exit handlers.
    if (chdir(dir.c_str()) || !freopen(out.c_str(), "w", stdout) ||
        !freopen(err.c_str(), "w", stderr))
      _exit(127);
    std::vector<std::string> wrapper = lab.exec_in(-1);
    std::vector<char*> argv;
    // These pointers refer into wrapper and args, which stay alive until execvp replaces the
    // process.
    for (std::string& a : wrapper) argv.push_back(a.data());
    argv.push_back(const_cast<char*>(KIV_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  // Polls every 10 ms and fills ru when the child is reaped. The equality test sends the kill just
  // once: 150 s is reached at waited == 150000, and the loop then goes on until the child is
  // reaped.
  for (int waited = 0; wait4(pid, &status, WNOHANG, &ru) == 0; waited += 10) {
    if (waited == limit_sec * 1000) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.wall_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu_sec = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Death by a signal maps to 128 plus its number as in a shell, so the timeout's SIGKILL gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at++) n++;
  return n;
}

TEST(ManyServers, TwoHundredServersInNetworkNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  if (system("ip netns list > /dev/null 2>&1")) GTEST_SKIP() << "no ip netns here";
  const int n = 200;
  netns_lab lab(n);
  ASSERT_EQ(static_cast<size_t>(n), lab.addrs.size());
  temp_dir top;
  // Declared after lab and top, hence destroyed before them, also when an assertion returns early.
  std::vector<std::unique_ptr<remote_server>> servers;
  std::string hosts;
  for (int i = 0; i < n; i++) {
    const std::string dir = top.path() + "/s" + std::to_string(i);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    // The servers can share port 8765 because each has its own address and namespace.
    servers.push_back(std::make_unique<remote_server>(dir, std::vector<std::string>{},
                                                      lab.addrs[i] + ",8765", lab.exec_in(i)));
    ASSERT_TRUE(servers.back()->alive()) << read_file(dir + "/server.log");
    hosts += lab.addrs[i] + ",8765\n";
  }
  write_file(top.path() + "/hosts", hosts);
  write_file(top.path() + "/job.kiv", kJob);
  const client_run r = run_client_in(
      lab, {"--client=" + top.path() + "/hosts", top.path() + "/job.kiv"}, top.path(), 150);
  EXPECT_EQ(0, r.status) << r.err;
  // Every server's report, and their sum: 200 jobs of 256 KiB.
  EXPECT_EQ(static_cast<size_t>(n), count_of(r.out, "j1: (groupid=0, jobs=1)"));
  const size_t all = r.out.find("All clients: (groupid=0, jobs=200)");
  ASSERT_NE(std::string::npos, all) << r.out.substr(0, 2000) << r.err;
  // 200 * 256 KiB = 51200 KiB = 50.0 MiB. The search is limited to 400 characters from the
  // summary's heading, so that a server's own report further up cannot match.
  EXPECT_TRUE(contains(r.out.substr(all, 400), "(50.0MiB/")) << r.out.substr(all, 400);
  EXPECT_TRUE(contains(r.out, "over 200 servers")) << r.out.substr(r.out.size() - 300);
  // The client keeps up with 200 servers on less than one core.
  EXPECT_LT(r.cpu_sec, r.wall_sec);
  RecordProperty("client_cpu_per_wall", std::to_string(r.cpu_sec / r.wall_sec));
  printf("client: %.2f s of CPU in %.2f s\n", r.cpu_sec, r.wall_sec);
}

}  // namespace
