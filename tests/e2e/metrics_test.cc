// The live metrics endpoint, scraped with a plain HTTP client while a job
// runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

// The whole response to request sent to 127.0.0.1:port; "" when no
// connection could be made.
std::string http(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) {
    close(fd);
    return "";
  }
  write_all(fd, request);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string get(int port, const std::string& path = "/metrics") {
  return http(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// The value of the sample whose name and labels are given; -1 when absent.
double sample(const std::string& page, const std::string& series) {
  const size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return strtod(page.c_str() + at + series.size() + 2, nullptr);
}

// A job run with the endpoint on a free port; ~running_job waits for it.
struct running_job {
  explicit running_job(const std::string& dir, const std::vector<std::string>& args)
      : port(free_ports()) {
    std::vector<std::string> all = {"--metrics-port=" + std::to_string(port),
                                    "--output-format=json"};
    all.insert(all.end(), args.begin(), args.end());
    thread = std::thread([this, all, dir] {
      result = run_kiv(all, dir);
      done = true;
    });
  }
  ~running_job() {
    if (thread.joinable()) thread.join();
  }
  // Whether the endpoint answered before the run ended (within 60 s).
  bool listening() {
    for (int i = 0; i < 6000 && !done; i++) {
      if (!get(port).empty()) return true;
      usleep(10 * 1000);
    }
    return false;
  }
  int port;
  std::thread thread;
  std::atomic<bool> done{false};
  run_result result;
};

}  // namespace

TEST(Metrics, CountersRiseDuringTheRunAndMatchTheReport) {
  temp_dir dir;
  // A rate-limited job of a known block size, long enough for several
  // samples: the verdicts below count events, not time.
  running_job job(dir.path(), {"--name=m", "--ioengine=null", "--rw=read", "--bs=4k", "--size=1g",
                               "--rate_iops=2000", "--runtime=4", "--time_based"});
  ASSERT_TRUE(job.listening()) << job.result.err;
  const int port = job.port;
  const std::string bytes = R"(kiv_io_bytes_total{job="m",jobid="1",direction="read"})";
  const std::string ios = R"(kiv_io_total{job="m",jobid="1",direction="read"})";
  std::vector<double> seen;
  std::string page;
  while (!job.done) {
    const std::string resp = get(port);
    if (resp.empty()) break;  // the run is over
    ASSERT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    ASSERT_TRUE(contains(resp, "Content-Type: application/openmetrics-text; version=1.0.0"));
    page = resp.substr(resp.find("\r\n\r\n") + 3);
    ASSERT_TRUE(page.size() >= 6 && page.compare(page.size() - 6, 6, "# EOF\n") == 0) << page;
    const double b = sample(page, bytes), n = sample(page, ios);
    ASSERT_GE(b, 0) << page;
    // The two counters are read one after the other while the worker
    // counts on: they may be a few units apart, never more.
    EXPECT_LE(std::fabs(b - n * 4096), 4096.0 * 32) << page;
    if (seen.empty() || b != seen.back()) seen.push_back(b);
    usleep(100 * 1000);
  }
  for (size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_GE(seen.size(), 2u) << "the counters never rose";
  EXPECT_TRUE(contains(page, "# TYPE kiv_io_bytes counter\n"));
  EXPECT_TRUE(contains(page, R"(kiv_job_state{job="m",jobid="1",kiv_job_state="RUNNING"} )"));
  EXPECT_TRUE(contains(
      page, R"(kiv_latency_seconds{job="m",jobid="1",direction="read",quantile="0.99"} )"));
  EXPECT_GE(sample(page, R"(kiv_iops{job="m",jobid="1",direction="read"})"), 0);

  job.thread.join();
  ASSERT_EQ(job.result.status, 0) << job.result.err;
  EXPECT_TRUE(contains(job.result.err,
                       "kiv: metrics at http://127.0.0.1:" + std::to_string(port) + "/metrics\n"));
  const std::string& report = job.result.out;
  const double final_bytes = json_number(report, "read", "io_bytes");
  ASSERT_GT(final_bytes, 0) << report;
  EXPECT_LE(seen.back(), final_bytes);
}

TEST(Metrics, EndpointRefusesOtherRequests) {
  temp_dir dir;
  running_job job(dir.path(), {"--name=m", "--ioengine=null", "--size=1g", "--rate_iops=500",
                               "--runtime=3", "--time_based"});
  ASSERT_TRUE(job.listening()) << job.result.err;
  const int port = job.port;
  struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(8192, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      // A request that never ends is cut off, and the endpoint goes on serving.
      {"GET /metrics HTTP/1.1\r\n", "HTTP/1.1 408 "},
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    const std::string resp = http(port, c.request);
    if (resp.empty() && job.done) GTEST_SKIP() << "the run ended before every case was tried";
    EXPECT_EQ(resp.rfind(c.status, 0), 0u) << c.request.substr(0, 40) << "\n" << resp;
  }
}

// An endpoint that was asked for and cannot be served fails the run before
// any job starts.
TEST(Metrics, UnservableEndpointFailsTheRun) {
  // A port taken by another listener.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string taken = std::to_string(ntohs(sa.sin_port));
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--metrics-port=70000"}, "kiv: bad metrics port 70000\n"},
      {{"--metrics-port=x1"}, "kiv: bad metrics port x1\n"},
      {{"--metrics-port=0", "--metrics-address=bogus"},
       "kiv: metrics endpoint bogus port 0: Invalid argument\n"},
      {{"--metrics-port=" + taken},
       "kiv: metrics endpoint 127.0.0.1 port " + taken + ": Address already in use\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--name=x", "--ioengine=null", "--size=1m"});
    run_result r = run_kiv(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_FALSE(contains(r.out, "Starting ")) << c.err;
  }
  close(busy);
}
