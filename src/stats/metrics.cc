/*
 * Turns the counters and latency histograms of the jobs into one page of text and hands that page
 * to HTTP clients. metrics_sample() compares a job with what job_prev kept from the previous call,
 * derives the rates and percentiles of the interval and then replaces the page; metrics_serve()
 * just sends the page as it stands, so a request costs no sampling. Both work on the one
 * metrics_state, which exists from metrics_open() to metrics_close() and has no lock of its own,
 * so they must not run at the same time. While it is null, the other calls return at once.
 */
#include "stats/metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "os/sockets.h"
#include "stats/stat.h"

namespace {

// A request larger than this, or slower than kRequestMs, is refused; the
// helper thread has its own timers to keep.
constexpr size_t kMaxRequest = 4096;
// Counted from the accept and covering the whole request: a wait gets what is left of it, so a
// client that sends one byte at a time gains nothing.
constexpr unsigned int kRequestMs = 500;
constexpr unsigned int kSendMs = 1000;
// Connections answered per wake-up, so that a flood cannot hold the helper.
constexpr int kMaxPerWake = 4;

const double kQuantiles[] = {0.5, 0.9, 0.99, 0.999};
constexpr int kNrQuantiles = sizeof(kQuantiles) / sizeof(kQuantiles[0]);

// What the previous sample saw of one job, for the interval figures.
struct job_prev {
  uint64_t ios[DDIR_RWDIR_CNT] = {};
  uint64_t bytes[DDIR_RWDIR_CNT] = {};
  // The cumulative histogram at the previous sample. Empty stands for all zeros, before the first
  // snapshot and after a reset.
  std::vector<uint64_t> plat[DDIR_RWDIR_CNT];
  // Interval figures, kept once the job no longer has live snapshots.
  double iops[DDIR_RWDIR_CNT] = {};
  double bw[DDIR_RWDIR_CNT] = {};
  double lat[DDIR_RWDIR_CNT][kNrQuantiles] = {};
  bool have_lat[DDIR_RWDIR_CNT] = {};
};

struct metrics_state {
  int fd = -1;
  std::string page;
  // Indexed like the jobs and never shrunk, so a job keeps its baseline from one sample to the
  // next.
  std::vector<job_prev> prev;
  timespec last{};
  bool sampled = false;
};

metrics_state* state;

const char* const kDirNames[DDIR_RWDIR_CNT] = {"read", "write", "trim"};

std::string label_value(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; p++) {
    if (*p == '\\' || *p == '"')
      out += '\\', out += *p;
    else if (*p == '\n')
      out += "\\n";
    else
      out += *p;
  }
  return out;
}

// A negative ddir leaves the direction out, as the run state needs. Job 1 named job1 gives
// job="job1",jobid="1",direction="read" for reads.
std::string labels(thread_data* td, int ddir) {
  char num[32];
  snprintf(num, sizeof(num), "%d", td->thread_number);
  std::string l = "job=\"" + label_value(td->o.name) + "\",jobid=\"" + num + "\"";
  if (ddir >= 0) l += std::string(",direction=\"") + kDirNames[ddir] + "\"";
  return l;
}

// The latency (seconds) below which fraction q of the interval's I/Os fell.
double delta_quantile(const uint64_t* now, const std::vector<uint64_t>& before, uint64_t total,
                      double q) {
  // Rounded to the nearest whole I/O: 10 I/Os give rank 5 for 0.5 and rank 10 for 0.99.
  const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total) + 0.5);
  uint64_t seen = 0;
  for (unsigned int i = 0; i < KIV_IO_U_PLAT_NR; i++) {
    seen += now[i] - (before.empty() ? 0 : before[i]);
    // Without the test of seen, a rank of 0 would stop at the first bucket even if it is empty.
    if (seen >= rank && seen) return static_cast<double>(plat_idx_to_val(i)) / 1e9;
  }
  return static_cast<double>(plat_idx_to_val(KIV_IO_U_PLAT_NR - 1)) / 1e9;
}

// The histogram a job keeps: completion latency unless it asked for total
// latency only.
const uint64_t* job_histogram(const thread_stat* ts, int ddir) {
  if (!ts->clat_percentiles && ts->lat_percentiles) return ts->io_u_plat[KIV_LAT][ddir];
  return ts->io_u_plat[KIV_CLAT][ddir];
}

void append(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Job names have no length limit: a line is never cut.
void append(std::string* out, const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // Measuring uses up ap, so the second pass needs its own copy.
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(out->data() + at, static_cast<size_t>(n) + 1, fmt, again);
    out->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

int metrics_open(void) {
  if (metrics_port < 0) return 0;
  int port = 0;
  int fd = kiv_tcp_listen(metrics_address.c_str(), metrics_port, &port);
  if (fd < 0) {
    log_err("kiv: metrics endpoint %s port %d: %s\n", metrics_address.c_str(), metrics_port,
            strerror(-fd));
    return 1;
  }
  state = new metrics_state;
  state->fd = fd;
  // A colon marks an IPv6 address, which a URL puts in brackets to keep it apart from the port.
  const bool v6 = metrics_address.find(':') != std::string::npos;
  log_err("kiv: metrics at http://%s%s%s:%d/metrics\n", v6 ? "[" : "", metrics_address.c_str(),
          v6 ? "]" : "", port);
  return 0;
}

void metrics_close(void) {
  if (!state) return;
  kiv_close_fd(state->fd);
  delete state;
  state = nullptr;
}

int metrics_fd(void) { return state ? state->fd : -1; }

void metrics_sample(void) {
  if (!state) return;
  timespec now;
  kiv_get_mono_time(&now);
  // 0 on the first call: there is no interval yet, so the rates stay at their initial 0.
  const double secs =
      state->sampled ? static_cast<double>(utime_since(&state->last, &now)) / 1e6 : 0.0;
  state->last = now;
  state->sampled = true;
  if (state->prev.size() < static_cast<size_t>(thread_number))
    state->prev.resize(static_cast<size_t>(thread_number));

  // One string per metric, since OpenMetrics wants the lines of a metric together while the loop
  // goes job by job.
  std::string ios, bytes, iops, bw, lat, run;
  kiv_sem_down(stat_sem);
  std::vector<thread_stat*> snaps = running_stat_snapshots();
  for_each_td(td) {
    job_prev& p = state->prev[static_cast<size_t>(__td_i)];
    // Read once, so that the choice of snapshot, the rates and the state lines agree even if the
    // job moves on meanwhile.
    const int rs = td->runstate;
    // Jobs that are finishing free what the snapshot would copy; their
    // counters stay readable.
    thread_stat* snap =
        rs > TD_CREATED && rs < TD_FINISHING ? snaps[static_cast<size_t>(__td_i)] : nullptr;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
      if (!td_does_ddir(td, d)) continue;
      const uint64_t n = td->io_blocks[d], b = td->io_bytes[d];
      const std::string l = labels(td, d);
      append(&ios, "kiv_io_total{%s} %llu\n", l.c_str(), static_cast<unsigned long long>(n));
      append(&bytes, "kiv_io_bytes_total{%s} %llu\n", l.c_str(),
             static_cast<unsigned long long>(b));
      // Counters restart after the ramp time: no negative rate then.
      if (secs > 0 && rs < TD_FINISHING) {
        // 1500 I/Os now and 1000 before, 2 seconds apart, give 250 per second.
        p.iops[d] = n >= p.ios[d] ? static_cast<double>(n - p.ios[d]) / secs : 0;
        p.bw[d] = b >= p.bytes[d] ? static_cast<double>(b - p.bytes[d]) / secs : 0;
      } else if (rs >= TD_FINISHING) {
        // Rates drop to 0 once a job is finishing, while its last latencies stay on the page.
        p.iops[d] = p.bw[d] = 0;
      }
      append(&iops, "kiv_iops{%s} %.3f\n", l.c_str(), p.iops[d]);
      append(&bw, "kiv_bandwidth_bytes_per_second{%s} %.3f\n", l.c_str(), p.bw[d]);
      if (snap) {
        const uint64_t* h = job_histogram(snap, d);
        uint64_t total = 0;
        for (unsigned int i = 0; i < KIV_IO_U_PLAT_NR; i++) total += h[i];
        uint64_t before = 0;
        for (uint64_t v : p.plat[d]) before += v;
        // A histogram that shrank was reset (the ramp time ended).
        if (total < before) p.plat[d].clear(), before = 0;
        // An interval without I/Os has no percentiles: the lines vanish until new ones complete.
        p.have_lat[d] = total > before;
        for (int q = 0; q < kNrQuantiles && p.have_lat[d]; q++)
          p.lat[d][q] = delta_quantile(h, p.plat[d], total - before, kQuantiles[q]);
        // Becomes the new baseline after the quantiles are worked out, as they need the old one.
        p.plat[d].assign(h, h + KIV_IO_U_PLAT_NR);
      }
      for (int q = 0; q < kNrQuantiles && p.have_lat[d]; q++)
        append(&lat, "kiv_latency_seconds{%s,quantile=\"%g\"} %.9f\n", l.c_str(), kQuantiles[q],
               p.lat[d][q]);
      p.ios[d] = n;
      p.bytes[d] = b;
    }
    for (int s = TD_NOT_CREATED; s < TD_LAST; s++)
      append(&run, "kiv_job_state{%s,kiv_job_state=\"%s\"} %d\n", labels(td, -1).c_str(),
             runstate_to_name(s), s == rs ? 1 : 0);
  }
  for (thread_stat* snap : snaps) free(snap);
  kiv_sem_up(stat_sem);

  std::string& page = state->page;
  page.clear();
  // OpenMetrics leaves _total out of a counter's TYPE line and requires it on its samples.
  page += "# TYPE kiv_io counter\n# HELP kiv_io I/Os completed.\n" + ios;
  page +=
      "# TYPE kiv_io_bytes counter\n# UNIT kiv_io_bytes bytes\n"
      "# HELP kiv_io_bytes Bytes transferred.\n" +
      bytes;
  page += "# TYPE kiv_iops gauge\n# HELP kiv_iops I/Os per second over the last interval.\n" + iops;
  page +=
      "# TYPE kiv_bandwidth_bytes_per_second gauge\n"
      "# HELP kiv_bandwidth_bytes_per_second Bytes per second over the last interval.\n" +
      bw;
  page +=
      "# TYPE kiv_latency_seconds gauge\n# UNIT kiv_latency_seconds seconds\n"
      "# HELP kiv_latency_seconds Latency percentiles of the last interval's I/Os.\n" +
      lat;
  page += "# TYPE kiv_job_state stateset\n# HELP kiv_job_state Run state of each job.\n" + run;
  // The format demands this last line; a reader can tell from it that the page is complete.
  page += "# EOF\n";
}

std::string metrics_response(const std::string& request, const std::string& page) {
  auto reply = [](const char* status, const char* type, const std::string& body) {
    char head[256];
    snprintf(head, sizeof(head),
             "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
             status, type, body.size());
    return head + body;
  };
  const size_t eol = request.find("\r\n");
  const std::string line = request.substr(0, eol);
  // For "GET /metrics HTTP/1.1", sp1 is 3 and sp2 is 12, so the target is the 8 characters
  // between. A missing first space is caught by the test below.
  const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (eol == std::string::npos || sp1 == std::string::npos || sp2 == std::string::npos ||
      line.compare(sp2 + 1, 5, "HTTP/"))
    return reply("400 Bad Request", "text/plain", "bad request\n");
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET") return reply("405 Method Not Allowed", "text/plain", "only GET\n");
  // rfind() from 0 returns 0 for a match at the start: a query string is accepted and ignored, but
  // /metricsfoo is not found.
  if (target != "/metrics" && target.rfind("/metrics?", 0))
    return reply("404 Not Found", "text/plain", "not found: try /metrics\n");
  return reply("200 OK", "application/openmetrics-text; version=1.0.0; charset=utf-8",
               page.empty() ? std::string("# EOF\n") : page);
}

void metrics_serve(void) {
  if (!state) return;
  for (int i = 0; i < kMaxPerWake; i++) {
    int fd = kiv_tcp_accept(state->fd);
    if (fd < 0) return;
    std::string req;
    timespec start;
    kiv_get_mono_time(&start);
    std::string resp;
    // Up to the end of the headers, within the size and time bounds.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const uint64_t spent = kiv_mono_msec_since(&start);
      // Tested before room is worked out, so that room is at least 1.
      if (req.size() >= kMaxRequest) {
        resp = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
        break;
      }
      if (spent >= kRequestMs) {
        resp = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
        break;
      }
      char buf[1024];
      const size_t room = std::min(sizeof(buf), kMaxRequest - req.size());
      long n = kiv_recv_wait(fd, buf, room, static_cast<unsigned int>(kRequestMs - spent));
      // Back to the checks above, which turn a used-up budget into the 408.
      if (n == -ETIMEDOUT) continue;
      // The client closed or the read failed: the connection is closed without a reply.
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    if (resp.empty() && req.find("\r\n\r\n") != std::string::npos)
      resp = metrics_response(req, state->page);
    if (!resp.empty()) kiv_send_all_wait(fd, resp.data(), resp.size(), kSendMs);
    kiv_close_fd(fd);
  }
}
