// What both builds must do alike: the synchronous engines, the asynchronous
// engine (windowsaio, io_uring under that name on Linux), verification, the
// three report formats, job files with includes, a client and server on
// loopback, the net engine's pairs and the exec engine. ./test.sh also runs this suite against the
// Windows build under wine (KIV_E2E_COMMAND), and compares its report layouts with the Linux
// build's (KIV_E2E_REFERENCE).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

struct engine_case {
  const char* name;
  std::vector<std::string> args;
  double mib;         // the job's size
  bool windows_only;  // engine options that only the completion-port engine has
};

// Every engine moves the whole size and reports no error.
TEST(Portable, EveryEngineMovesTheWholeSize) {
  const std::vector<engine_case> cases = {
      {"psync", {"--ioengine=psync", "--rw=randread", "--size=4m"}, 4, false},
      {"sync", {"--ioengine=sync", "--rw=write", "--size=4m"}, 4, false},
      {"null", {"--ioengine=null", "--rw=randrw", "--size=64m"}, 64, false},
      {"aio1", {"--ioengine=windowsaio", "--iodepth=1", "--rw=randwrite", "--size=4m"}, 4, false},
      {"aio32",
       {"--ioengine=windowsaio", "--iodepth=32", "--rw=randread", "--size=16m"},
       16,
       false},
      {"aio32big",
       {"--ioengine=windowsaio", "--iodepth=32", "--rw=randread", "--size=64m", "--bs=64k"},
       64,
       false},
      {"aio32nothread",
       {"--ioengine=windowsaio", "--iodepth=32", "--rw=randread", "--size=16m",
        "--no_completion_thread"},
       16,
       true},
  };
  temp_dir dir;
  for (const engine_case& c : cases) {
    if (c.windows_only && !kiv_is_windows_build()) continue;
    std::vector<std::string> args = {std::string("--name=") + c.name,
                                     "--filename=" + dir.path() + "/" + c.name,
                                     "--output-format=json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run_kiv(args, dir.path());
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    const double moved =
        json_number(r.out, "read", "io_bytes") + json_number(r.out, "write", "io_bytes");
    EXPECT_EQ(moved, c.mib * 1024 * 1024) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "\"error\" : 0")) << c.name << "\n" << r.out;
  }
}

// An interrupt ends a job whose asynchronous units are in flight: the job
// reports what it did and the program ends with 128, well before the run
// time (the engine's completions are reaped or cancelled, not waited out).
TEST(Portable, AnInterruptEndsAJobWithUnitsInFlight) {
  temp_dir dir;
  // Laid out beforehand: on a slow or loaded machine the interrupt must find
  // the job doing I/O, not still writing its file.
  write_file(dir.path() + "/t", std::string(16 << 20, 'k'));
  run_result r =
      run_kiv({"--name=t", "--ioengine=windowsaio", "--iodepth=32", "--rw=randread", "--size=16m",
               "--filename=" + dir.path() + "/t", "--time_based", "--runtime=120"},
              dir.path(), 1000, SIGINT);
  EXPECT_EQ(r.status, 128) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "kiv: terminating on signal 2")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "t: (groupid=0, jobs=1): err= 0")) << r.out;
}

// A Linux-only engine is absent from the Windows build, and a name that is no
// engine is refused on both, with the list of what there is.
TEST(Portable, AnEngineThatIsNotBuiltIsRefusedWithTheList) {
  temp_dir dir;
  std::vector<std::string> names = {"nosuchengine"};
  if (kiv_is_windows_build()) names.insert(names.end(), {"io_uring", "libaio", "posixaio"});
  for (const std::string& n : names) {
    run_result r =
        run_kiv({"--name=x", "--ioengine=" + n, "--size=1m", "--filename=" + dir.path() + "/x"},
                dir.path());
    EXPECT_NE(r.status, 0) << n;
    EXPECT_TRUE(contains(r.err, "kiv: engine " + n + " not found; available: ")) << n << r.err;
    EXPECT_TRUE(contains(r.err, "kiv: failed to load engine")) << n << r.err;
  }
}

// Linux features are refused before the run on Windows, as a missing engine is.
TEST(Portable, LinuxOnlyFeaturesAreRefusedOnWindows) {
  if (!kiv_is_windows_build()) GTEST_SKIP() << "the Linux build has them";
  temp_dir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--prioclass=1", "prio/prioclass (I/O priorities)"},
      {"--ioscheduler=none", "ioscheduler"},
  };
  for (const auto& [arg, what] : cases) {
    run_result r =
        run_kiv({"--name=x", arg, "--size=1m", "--filename=" + dir.path() + "/x"}, dir.path());
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_TRUE(contains(r.err, "kiv: x: " + what + " is not available on this platform\n"))
        << arg << r.err;
  }
}

void flip_byte(const std::string& path, long at) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  fseek(f, at, SEEK_SET);
  int c = fgetc(f);
  fseek(f, at, SEEK_SET);
  fputc(c ^ 0xff, f);
  fclose(f);
}

// Written blocks verify, on the synchronous and the asynchronous engine; a
// byte changed behind kiv's back is caught when the file is read again.
TEST(Portable, WrittenBlocksVerifyAndACorruptByteIsCaught) {
  temp_dir dir;
  for (const char* engine : {"psync", "windowsaio"}) {
    const std::string file = dir.path() + "/" + engine + ".dat";
    const std::vector<std::string> common = {
        "--name=v",          std::string("--ioengine=") + engine,
        "--iodepth=8",       "--bs=4k",
        "--size=1m",         "--verify=crc32c",
        "--filename=" + file};
    std::vector<std::string> write = common;
    write.push_back("--rw=randwrite");
    run_result w = run_kiv(write, dir.path());
    ASSERT_EQ(w.status, 0) << engine << w.out << w.err;
    EXPECT_TRUE(contains(w.out, "err= 0")) << engine << w.out;

    std::vector<std::string> check = common;
    check.push_back("--rw=read");
    run_result ok = run_kiv(check, dir.path());
    EXPECT_EQ(ok.status, 0) << engine << ok.out << ok.err;

    flip_byte(file, 7 * 4096 + 100);
    run_result bad = run_kiv(check, dir.path());
    EXPECT_EQ(bad.status, 1) << engine << bad.out << bad.err;
    EXPECT_TRUE(contains(bad.err, "crc32c: verify failed at file " + file + " offset 28672"))
        << engine << bad.err;
  }
}

std::string run_formats(const std::vector<std::string>& cmd, const std::string& dir,
                        const std::string& format, int* status) {
  std::string line;
  for (const std::string& w : cmd) line += "'" + w + "' ";
  line += "--name=f --ioengine=null --rw=randrw --size=8m --output-format=" + format;
  return shell("cd '" + dir + "' && " + line, status);
}

// The layout of a report, without its figures: JSON keys in order; the
// number of terse fields; the label of every line of the normal report
// that does not list a figure-dependent set of buckets.
std::string layout(const std::string& format, const std::string& out) {
  std::string r;
  if (format == "json") {
    static const std::regex key("\"([^\"]+)\" :");
    for (std::sregex_iterator i(out.begin(), out.end(), key), e; i != e; ++i)
      r += (*i)[1].str() + "\n";
  } else if (format == "terse") {
    for (char c : out)
      if (c == ';') r += ';';
  } else {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (contains(l, "lat (") && contains(l, "%")) continue;
      r += l.substr(0, l.find_first_of(":=0123456789")) + "\n";
    }
  }
  return r;
}

// The three formats each say what they must; against a reference build
// (the Linux binary, when the Windows build is the one under test) every
// format has the same layout.
TEST(Portable, TheThreeReportFormatsHaveTheSameLayoutOnBothBuilds) {
  temp_dir dir;
  const char* ref = getenv("KIV_E2E_REFERENCE");
  for (const char* name : {"normal", "terse", "json"}) {
    const std::string format = name;
    run_result r = run_kiv(
        {"--name=f", "--ioengine=null", "--rw=randrw", "--size=8m", "--output-format=" + format},
        dir.path());
    ASSERT_EQ(r.status, 0) << format << r.out << r.err;
    if (format == "normal") {
      EXPECT_TRUE(contains(r.out, "Run status group 0 (all jobs):")) << r.out;
    } else if (format == "terse") {
      EXPECT_EQ(r.out.rfind("3;kiv-", 0), 0U) << r.out;
    } else {
      EXPECT_EQ(json_number(r.out, "read", "io_bytes") + json_number(r.out, "write", "io_bytes"),
                8.0 * 1024 * 1024);
    }
    EXPECT_FALSE(contains(r.out, "\r")) << format;
    if (!ref || !*ref) continue;
    int status = -1;
    const std::string theirs = run_formats({ref}, dir.path(), format, &status);
    ASSERT_EQ(status, 0) << theirs;
    EXPECT_FALSE(layout(format, r.out).empty()) << format;
    EXPECT_EQ(layout(format, r.out), layout(format, theirs)) << format;
  }
}

// A job file takes its global options from an included file.
TEST(Portable, AJobFileWithAnIncludeRunsWithTheIncludedOptions) {
  temp_dir dir;
  write_file(dir.path() + "/common.inc", "bs=8k\nsize=2m\nioengine=psync\n");
  write_file(
      dir.path() + "/main.kiv",
      "[global]\ninclude common.inc\n[inc]\nrw=randwrite\nfilename=" + dir.path() + "/inc.dat\n");
  run_result r = run_kiv({"main.kiv"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "bs=(R) 8192B-8192B, (W) 8192B-8192B")) << r.out;
  EXPECT_TRUE(contains(r.out, "ioengine=psync")) << r.out;
  EXPECT_TRUE(contains(r.out, "io=2048KiB")) << r.out;
}

struct net_pair_case {
  const char* name;
  const char* proto;
  const char* host;  // "" for a local socket: its path is the job's file
  bool v6;
  const char* extra;  // job file lines of both sides
};

// A listener and a sender, two jobs of one run, move the whole size and
// each reports it, also with every unit answered (pingpong); the sender
// retries until the listener is there. Local
// stream sockets are not offered on Windows: both jobs are refused there,
// by the protocol's name.
TEST(Portable, ANetPairInOneRunMovesTheWholeSizeOnBothSides) {
  const std::vector<net_pair_case> cases = {
      {"tcp", "tcp", "127.0.0.1", false, ""},
      {"tcp_nodelay_window", "tcp", "127.0.0.1", false, "nodelay=1\nwindow_size=128k\n"},
      {"tcp_pingpong", "tcp", "127.0.0.1", false, "pingpong\n"},
      {"udp", "udp", "127.0.0.1", false, ""},
      {"udp_pingpong", "udp", "127.0.0.1", false, "pingpong\n"},
      {"tcpv6", "tcpv6", "::1", true, ""},
      {"udpv6", "udpv6", "::1", true, ""},
      {"unix", "unix", "", false, ""},
  };
  temp_dir dir;
  for (const net_pair_case& c : cases) {
    if (c.v6 && !ipv6_loopback()) continue;
    const std::string proto = c.proto;
    const bool local = proto == "unix", udp = proto.rfind("udp", 0) == 0;
    // Datagrams that find the receiver's buffer full are lost: a UDP pair
    // moves no more than that buffer holds.
    const int kib = udp ? 64 : 256;
    std::string where = dir.path() + "/" + c.name + ".sock";
    if (!local) {
      const int port = free_ports();
      ASSERT_GT(port, 0);
      where = std::to_string(port);
    }
    write_file(dir.path() + "/pair.kiv", net_pair_job(proto, c.host, where, kib, c.extra));
    run_result r = run_kiv({"--output-format=json", "pair.kiv"}, dir.path());
    if (local && kiv_is_windows_build()) {
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_EQ(
          occurrences(r.err,
                      "kiv: protocol unix (local stream sockets) is not available on Windows\n"),
          2u)
          << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(json_number(r.out, "read", "io_bytes"), kib * 1024) << c.name << "\n" << r.out;
    const size_t tx = r.out.find("\"jobname\" : \"tx\"");
    ASSERT_NE(tx, std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(json_number(r.out.substr(tx), "write", "io_bytes"), kib * 1024) << c.name << "\n"
                                                                              << r.out;
    EXPECT_EQ(occurrences(r.out, "\"error\" : 0,"), 2u) << c.name << "\n" << r.out;
    if (udp) {
      EXPECT_EQ(json_number(r.out, "read", "drop_ios"), 0) << c.name << "\n" << r.out;
    }
  }
}

// An interrupt ends a net receiver blocked in a receive from a peer that
// holds its connection open and sends nothing more: the engine wakes the
// call. (Before, on Windows, the job went on until the peer closed.)
TEST(Portable, AnInterruptEndsANetReceiverBlockedInAReceive) {
  temp_dir dir;
  const int port = free_ports();
  ASSERT_GT(port, 0);
  std::atomic<bool> ended{false};
  int held = -1;
  // Connects as soon as the receiver listens, sends one byte, and keeps
  // the connection until kiv has ended.
  std::thread peer([&] {
    while (!ended) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s >= 0 && !connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) &&
          write(s, "x", 1) == 1) {
        held = s;
        return;
      }
      if (s >= 0) close(s);
      usleep(10000);
    }
  });
  run_result r = run_kiv({"--name=rx", "--ioengine=net", "--listen", "--rw=read", "--bs=4k",
                          "--size=1m", "--port=" + std::to_string(port)},
                         dir.path(), 2000, SIGINT);
  ended = true;
  peer.join();
  if (held >= 0) close(held);
  EXPECT_EQ(r.status, 128) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "kiv: terminating on signal 2")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "rx: (groupid=0, jobs=1): err= 0")) << r.out;
}

// A sender whose receiver never comes gives up after its retries and
// fails with the system's text for the refusal, on both builds.
TEST(Portable, ASenderWithNoReceiverFailsNamingTheRefusal) {
  temp_dir dir;
  const int port = free_ports();
  ASSERT_GT(port, 0);
  run_result r = run_kiv({"--name=tx", "--ioengine=net", "--rw=write", "--bs=1k", "--size=8k",
                          "--hostname=127.0.0.1", "--port=" + std::to_string(port)},
                         dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "func=connect, error=Connection refused")) << r.out;
}

// The exec engine runs its program where a process can be started; the
// Windows build, which cannot clone one, fails the job at once with the
// platform layer's message, which names the call.
TEST(Portable, TheExecEngineRunsItsProgramOrFailsTheJobNamingTheCall) {
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=x", "--ioengine=exec", "--program=echo", "--arguments=ran %n", "--runtime=60"},
      dir.path());
  if (kiv_is_windows_build()) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(occurrences(r.err, "fork is not implemented\n"), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "kiv: forking failed Function not implemented \n"), 1u) << r.err;
    EXPECT_TRUE(contains(r.out, "x: (groupid=0, jobs=1): err=")) << r.out;
    EXPECT_TRUE(contains(r.out, "func=fork, error=Function not implemented")) << r.out;
  } else {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir.path() + "/x.stdout"), "ran x\n");
    EXPECT_TRUE(contains(r.out, "x : program echo exited with status 0\n")) << r.out;
  }
}

// A client runs a job on a server over TCP on the loopback; the server
// serves the connection in a process of its own and goes on listening.
TEST(Portable, AClientRunsJobsOnALoopbackServer) {
  temp_dir srv_dir, cli_dir;
  // A port another program holds ends the server at once: the next one then.
  std::unique_ptr<remote_server> srv;
  for (int i = 0; i < 5 && !(srv && srv->alive()); i++) {
    const int port = 20000 + static_cast<int>((getpid() + 997 * i) % 20000);
    srv.reset();
    srv = std::make_unique<remote_server>(srv_dir.path(), std::vector<std::string>{},
                                          "127.0.0.1," + std::to_string(port));
  }
  ASSERT_TRUE(srv->alive()) << read_file(srv_dir.path() + "/server.log");
  write_file(cli_dir.path() + "/r.kiv",
             "[r]\nioengine=psync\nrw=randread\nsize=1m\nfilename=" + srv_dir.path() + "/r.dat\n");
  for (int i = 0; i < 2; i++) {
    run_result r = run_kiv({srv->client_arg(), "r.kiv"}, cli_dir.path());
    EXPECT_EQ(r.status, 0) << i << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "r: (groupid=0, jobs=1): err= 0")) << i << r.out;
    EXPECT_TRUE(contains(r.out, "io=1024KiB")) << i << r.out;
  }
  EXPECT_TRUE(srv->alive());
}

}  // namespace
