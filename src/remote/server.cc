#include "remote/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "exec/backend.h"
#include "job/output_ops.h"
#include "job/thread_data.h"
#include "jobfile/ini.h"
#include "jobfile/init.h"
#include "jobfile/options.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/sockets.h"
#include "os/wall_clock.h"
#include "remote/iolog_wire.h"
#include "remote/net_protocol.h"
#include "remote/server_policy.h"
#include "remote/wire_du.h"
#include "remote/wire_options.h"
#include "remote/wire_stats.h"
#include "stats/diskutil.h"
#include "stats/eta.h"
#include "verify/verify.h"

unsigned int kiv_net_port = KIV_NET_PORT;
server_cmdline_ops server_cmdline;

// One connection: the socket, the queue of outgoing commands and the pipe that
// wakes the connection loop when something is queued. A connection process
// has exactly one.
struct sk_out {
  int sk = -1;
  std::atomic<bool> broken{false};  // a send failed: output goes local again
  std::mutex lock;                  // guards list
  std::deque<struct sk_entry*> list;
  int wake[2] = {-1, -1};
  std::mutex xmit;  // held while one command is written
};

struct sk_entry {
  uint16_t opcode;
  uint64_t tag;
  std::vector<uint8_t> buf;
};

namespace {

std::string server_arg;
bool server_arg_set;
std::string job_dir_arg;
// Connection processes alive at once; the next connection is refused.
unsigned int max_conn = 16;
// A peer that sends nothing for this long while no jobs of it run (from its
// connection on, or since its last command), or that takes longer for one
// command, or that lets a send make no progress for this long, is dropped.
int peer_timeout_msec = 30000;
std::string internal_arg;
std::string bind_sock;
std::string me;  // the address text the client reached us under
sk_out* conn;
// The client's probe asked for compressed logs; read by the log writers.
std::atomic<bool> use_zlib{false};

// A job thread waiting for a state file from the client. Replies are matched
// by tag against this list; a tag from the peer is never dereferenced.
struct state_wait {
  uint64_t tag = 0;
  bool done = false;
  int error = 0;
  std::vector<uint8_t> data;
};
std::mutex wait_lock;  // guards waiters, next_wait_tag and the records
std::condition_variable wait_cv;
std::vector<state_wait*> waiters;
uint64_t next_wait_tag = 1;
// Largest state file the server takes: its header and the largest record.
constexpr size_t kMaxStateFile = VSTATE_HDR_SIZE + THREAD_IO_LIST_FIXED + VSTATE_MAX_COMPS * 16;
constexpr int kStateWaitMsec = 10000;

// The job thread started by RUN.
struct run_job {
  pthread_t thread{};
  bool active = false;
  std::atomic<bool> done{false};
  int exitval = 0;
  int64_t start_at = 0;             // wall-clock ns of this server; 0: at once
  std::atomic<bool> cancel{false};  // ended before it began
} job;

// A start time further than this from the server's clock is not waited for.
constexpr int64_t kMaxStartWaitNs = 60LL * 1000000000;
// The wait for a start time sleeps in steps of at most this.
constexpr int64_t kWaitStepNs = 10000000;

void wake_loop(sk_out* c) {
  char b = 1;
  if (c->wake[1] >= 0 && write(c->wake[1], &b, 1) < 0) {
    // A full pipe already wakes the loop.
  }
}

void send_entry(sk_out* c, sk_entry* e) {
  std::lock_guard<std::mutex> g(c->xmit);
  if (c->broken.load()) return;
  uint64_t tag = e->tag;
  if (kiv_net_send_cmd(c->sk, e->opcode, e->buf.data(), e->buf.size(), &tag, nullptr)) {
    // Not through log_err: that would queue another command on the broken
    // connection.
    c->broken = true;
    fprintf(stderr, "kiv: failed handling cmd %s\n", kiv_server_op(e->opcode));
  }
}

// Frees the connection's state once nothing queues on it any more: a served
// connection leaves no memory and no descriptor behind for a leak checker to
// find (or for the next connection of the same process to run out of).
void drop_conn(void) {
  sk_out* c = conn;
  conn = nullptr;
  for (int fd : c->wake)
    if (fd >= 0) close(fd);
  delete c;
}

void flush_queue(sk_out* c) {
  std::deque<sk_entry*> todo;
  {
    std::lock_guard<std::mutex> g(c->lock);
    todo.swap(c->list);
  }
  for (sk_entry* e : todo) {
    send_entry(c, e);
    delete e;
  }
}

// Queues a payload the caller hands over (no copy): large logs.
void kiv_net_queue_vec(uint16_t opcode, std::vector<uint8_t>&& buf, uint64_t tag) {
  sk_out* c = conn;
  if (!c || c->broken.load()) return;
  auto* e = new (std::nothrow) sk_entry;
  if (!e) return;
  e->opcode = opcode;
  e->tag = tag;
  e->buf = std::move(buf);
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->list.push_back(e);
  }
  wake_loop(c);
}

// Queues a command (or with inline_send writes it from the calling thread).
void kiv_net_queue_cmd(uint16_t opcode, const void* buf, size_t size, uint64_t tag,
                       bool inline_send = false) {
  std::vector<uint8_t> bytes;
  if (size) bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size);
  if (!inline_send) {
    kiv_net_queue_vec(opcode, std::move(bytes), tag);
    return;
  }
  sk_out* c = conn;
  if (!c || c->broken.load()) return;
  sk_entry e;
  e.opcode = opcode;
  e.tag = tag;
  e.buf = std::move(bytes);
  send_entry(c, &e);
}

void kiv_net_queue_quit(void) {
  dprint(FD_NET, "server: sending quit\n");
  kiv_net_queue_cmd(KIV_NET_CMD_QUIT, nullptr, 0, 0);
}

long log_sink(int level, const char* buf, size_t len) {
  return kiv_server_text_output(level, buf, len);
}

// Reports the server will send for the defined jobs: one per job with
// statistics, jobs of a reporting group sharing one.
uint32_t stat_outputs(void) {
  uint32_t nr = 0;
  int last_gid = -1;
  for_each_td(td) {
    if (!td->o.stats) continue;
    if (nr == 0 || !td->o.group_reporting || td->groupid != last_gid) nr++;
    last_gid = td->groupid;
  }
  return nr;
}

void queue_start(void) {
  uint8_t pdu[KIV_START_PDU_SIZE];
  put_u32(pdu, static_cast<uint32_t>(thread_number));
  put_u32(pdu + 4, stat_outputs());
  for_each_td(td) kiv_server_send_add_job(td);
  kiv_net_queue_cmd(KIV_NET_CMD_START, pdu, sizeof(pdu), 0);
}

void queue_stop(int error, int signal) {
  dprint(FD_NET, "server: sending stop (%d, %d)\n", error, signal);
  uint8_t pdu[KIV_END_PDU_SIZE];
  put_u32(pdu, static_cast<uint32_t>(error));
  put_u32(pdu + 4, static_cast<uint32_t>(signal));
  kiv_net_queue_cmd(KIV_NET_CMD_STOP, pdu, sizeof(pdu), 0);
  kiv_net_queue_quit();
}

// The wait goes in short steps, so that a QUIT ends the run before it
// began, and wakes promptly, for the servers to begin together.
int64_t wait_start(int64_t at, const std::atomic<bool>* cancel) {
  kiv_prompt_wake prompt;
  kiv_prompt_wake_begin(&prompt);
  while (!cancel->load()) {
    const int64_t now = kiv_wall_clock_ns();
    if (now >= at) break;
    kiv_sleep_until_wall_clock_ns(std::min(at, now + kWaitStepNs));
  }
  const int64_t began = kiv_wall_clock_ns();
  kiv_prompt_wake_end(&prompt);
  return began;
}

int read_job_file(const char* name, int type) { return parse_jobs_ini(name, false, 0, type); }

void* run_job_thread(void*) {
  const int64_t began =
      job.start_at ? server_run.wait_start(job.start_at, &job.cancel) : kiv_wall_clock_ns();
  if (job.start_at)
    dprint(FD_NET, "server: jobs began %lld ns after the start time\n",
           static_cast<long long>(began - job.start_at));
  if (!job.cancel.load()) {
    // When the jobs began, on this server's clock: the client measures how
    // far apart its servers began.
    uint8_t pdu[KIV_TIME_PDU_SIZE];
    put_u64(pdu, static_cast<uint64_t>(began));
    kiv_net_queue_cmd(KIV_NET_CMD_SERVER_START, pdu, sizeof(pdu), 0);
    job.exitval = server_run.run_jobs(conn);
  }
  job.done = true;
  if (conn) wake_loop(conn);
  return nullptr;
}

// Ends the run's jobs, or its wait for the start time.
void end_run(void) {
  job.cancel = true;
  if (thread_number) kiv_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
}

void finish_job(void) {
  pthread_join(job.thread, nullptr);
  if (job.exitval) log_info("thread (tid=%u) exited with %x\n", 0U, job.exitval);
  dprint(FD_NET, "tid %u exited, sig=%u, exitval=%d\n", 0U, 0U, job.exitval);
  job.active = false;
  queue_stop(job.exitval, 0);
}

// A job file the client asks the server to read from its own file system:
// only names below the working directory.
bool local_path_allowed(const char* name) {
  if (!*name || name[0] == '/') return false;
  for (const char* p = name; *p;) {
    const char* slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!slash) break;
    p = slash + 1;
  }
  return true;
}

int handle_job_text(const uint8_t* pdu, uint32_t len) {
  if (len < 8) return 1;
  const uint32_t type = get_u32(pdu + 4);
  // The text ends at the payload's end at the latest (the receiver's NUL).
  // Buffer mode: an include in the text never opens a path the peer names.
  return parse_jobs_ini(reinterpret_cast<const char*>(pdu + 8), true, 0, static_cast<int>(type));
}

int handle_jobline(const uint8_t* pdu, uint32_t len) {
  std::vector<std::string> args;
  uint16_t type = 0;
  if (decode_line_pdu(pdu, len, &args, &type)) {
    log_err("kiv: bad command line payload\n");
    return 1;
  }
  dprint(FD_NET, "server: %d command line args\n", static_cast<int>(args.size()));
  std::vector<char*> argv;
  for (size_t i = 0; i < args.size(); i++) {
    dprint(FD_NET, "server: %d: %s\n", static_cast<int>(i), args[i].c_str());
    if (i && kiv_server_arg_refused(args[i].c_str())) {
      std::string msg = "kiv: server refuses option " + args[i] + " from a client\n";
      kiv_net_log_err_both(msg.c_str());
      return 1;
    }
    argv.push_back(args[i].data());
  }
  if (argv.empty()) return 0;
  argv.push_back(nullptr);
  if (!server_cmdline.parse_cmd_line) return 1;
  const int ret = server_cmdline.parse_cmd_line(static_cast<int>(args.size()), argv.data(), type);
  // Names left over are job files of the client's side, never read here.
  ini_file.clear();
  return ret < 0 ? 1 : 0;
}

int handle_load_file(const uint8_t* pdu, uint32_t len) {
  if (len < 5) return 1;
  const uint16_t name_len = get_u16(pdu);
  const uint16_t type = get_u16(pdu + 2);
  if (!name_len || name_len > len - 4 || pdu[4 + name_len - 1] != '\0') return 1;
  const char* name = reinterpret_cast<const char*>(pdu + 4);
  dprint(FD_NET, "server: loading local file %s\n", name);
  if (!local_path_allowed(name)) {
    log_err("kiv: server refuses job file path %s\n", name);
    return 1;
  }
  return server_run.read_job_file(name, type);
}

void handle_probe(const kiv_net_cmd* cmd) {
  // While jobs run, their threads read me and use_zlib: a probe then only
  // gets its answer.
  if (cmd->pdu_len >= KIV_CLIENT_PROBE_PDU_SIZE && !job.active) {
    char text[128];
    get_str_array(cmd->pdu() + 8, 128, text, sizeof(text));
    me = text;
    use_zlib = (get_u64(cmd->pdu()) & KIV_PROBE_FLAG_ZLIB) != 0;
  }
  cmd_probe_reply_pdu r{};
  gethostname(r.hostname, sizeof(r.hostname));
  r.hostname[sizeof(r.hostname) - 1] = 0;
  r.bigendian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  snprintf(r.kiv_version, sizeof(r.kiv_version), "%s", kiv_version_string);
  r.os = 1;  // os_linux
#if defined(__x86_64__)
  r.arch = 1;
#elif defined(__aarch64__)
  r.arch = 13;
#else
  r.arch = 14;
#endif
  r.bpp = sizeof(void*);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  r.cpus = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
  r.flags = use_zlib ? KIV_PROBE_FLAG_ZLIB : 0;
  r.has_clock = true;
  r.clock_ns = kiv_wall_clock_ns();
  uint8_t out[KIV_PROBE_REPLY_CLOCK_SIZE];
  encode_probe_reply(r, out);
  dprint(FD_NET, "server: sending probe reply\n");
  kiv_net_queue_cmd(KIV_NET_CMD_PROBE, out, sizeof(out), cmd->tag);
}

void handle_update_job(const kiv_net_cmd* cmd) {
  uint8_t status[4];
  uint32_t ret = ENODEV;
  if (cmd->pdu_len >= CMD_ADD_JOB_PDU_SIZE) {
    const uint32_t tnum = get_u32(cmd->pdu());
    if (tnum >= 1 && tnum <= static_cast<uint32_t>(thread_number)) {
      // Options of a running job are not changed under its worker.
      if (job.active) {
        ret = EBUSY;
      } else {
        dprint(FD_NET, "server: updating options for job %u\n", tnum);
        auto top = std::make_unique<thread_options_pack>();
        memcpy(top->b, cmd->pdu() + 8, sizeof(top->b));
        thread_data* td = tnumber_to_td(static_cast<int>(tnum) - 1);
        // The new options pass the checks the job's own options passed.
        auto next = std::make_unique<thread_options>();
        convert_thread_options_to_cpu(next.get(), top.get());
        const bool refused =
            server_policy_check_options(&kiv_server_policy, td, next.get(), td->o.name);
        convert_thread_options_free(next.get());
        if (refused) {
          ret = EPERM;
        } else {
          convert_thread_options_to_cpu(&td->o, top.get());
          ret = 0;
        }
      }
    }
  }
  put_u32(status, ret);
  kiv_net_queue_cmd(KIV_NET_CMD_UPDATE_JOB, status, sizeof(status), cmd->tag);
}

// The client's answer to a state request: size, error, then the file.
void handle_sendfile(const kiv_net_cmd* cmd) {
  int error = 0;
  uint32_t size = 0;
  if (cmd->pdu_len < KIV_SENDFILE_REPLY_HDR) {
    error = EINVAL;
  } else {
    size = get_u32(cmd->pdu());
    error = static_cast<int>(get_u32(cmd->pdu() + 4));
    if (!error && (size != cmd->pdu_len - KIV_SENDFILE_REPLY_HDR || size > kMaxStateFile))
      error = EINVAL;
    // An error number beyond the system's is not one to pass on.
    if (error < 0 || error > 4095) error = EINVAL;
  }
  std::lock_guard<std::mutex> g(wait_lock);
  for (state_wait* w : waiters) {
    if (w->tag != cmd->tag || w->done) continue;
    w->error = error;
    if (!error) w->data.assign(cmd->pdu() + KIV_SENDFILE_REPLY_HDR, cmd->pdu() + cmd->pdu_len);
    w->done = true;
    wait_cv.notify_all();
    return;
  }
  log_err("kiv: file reply (tag %llx) answers no request\n",
          static_cast<unsigned long long>(cmd->tag));
}

// Sends the verify state of all jobs, ends them, then runs the command.
void handle_vtrigger(const kiv_net_cmd* cmd) {
  std::string command;
  if (cmd->pdu_len >= KIV_VTRIGGER_PDU_HDR) {
    size_t n = get_u16(cmd->pdu());
    if (n > cmd->pdu_len - KIV_VTRIGGER_PDU_HDR) n = cmd->pdu_len - KIV_VTRIGGER_PDU_HDR;
    const char* text = reinterpret_cast<const char*>(cmd->pdu() + KIV_VTRIGGER_PDU_HDR);
    command.assign(text, strnlen(text, n));
  }
  size_t size = 0;
  uint8_t* list = get_all_io_list(-1, &size);
  if (list) {
    kiv_net_queue_cmd(KIV_NET_CMD_VTRIGGER, list, size, cmd->tag);
    free(list);
  } else {
    uint8_t none[8] = {};
    kiv_net_queue_cmd(KIV_NET_CMD_VTRIGGER, none, sizeof(none), cmd->tag);
  }
  flush_queue(conn);
  end_run();
  if (job.active) finish_job();
  if (command.empty() || server_policy_check_command(&kiv_server_policy, "the trigger command"))
    return;
  server_run.run_trigger(command.c_str());
}

// 0 to go on, -1 to end the loop with an error, 1 to end it.
int handle_command(const kiv_net_cmd* cmd) {
  dprint(FD_NET, "server: got op [%s], pdu=%u, tag=%llx\n", kiv_server_op(cmd->opcode),
         cmd->pdu_len, static_cast<unsigned long long>(cmd->tag));
  switch (cmd->opcode) {
    case KIV_NET_CMD_QUIT:
      end_run();
      return 0;
    case KIV_NET_CMD_EXIT:
      exit_backend = true;
      return -1;
    case KIV_NET_CMD_JOB:
    case KIV_NET_CMD_JOBLINE:
    case KIV_NET_CMD_LOAD_FILE: {
      if (job.active) {
        log_err("kiv: jobs are running; job description ignored\n");
        return 0;
      }
      server_policy_take_refusals();
      int ret = cmd->opcode == KIV_NET_CMD_JOB       ? handle_job_text(cmd->pdu(), cmd->pdu_len)
                : cmd->opcode == KIV_NET_CMD_JOBLINE ? handle_jobline(cmd->pdu(), cmd->pdu_len)
                                                     : handle_load_file(cmd->pdu(), cmd->pdu_len);
      if (server_policy_take_refusals()) ret = 1;
      if (ret) {
        kiv_net_queue_quit();
        return 1;
      }
      queue_start();
      return 0;
    }
    case KIV_NET_CMD_SEND_ETA: {
      dprint(FD_NET, "server sending status\n");
      size_t size = 0;
      jobs_eta* je = job.active ? get_jobs_eta(true, &size) : nullptr;
      std::vector<uint8_t> pdu = encode_eta_pdu(je);
      free_jobs_eta(je);
      kiv_net_queue_cmd(KIV_NET_CMD_ETA, pdu.data(), pdu.size(), cmd->tag);
      return 0;
    }
    case KIV_NET_CMD_PROBE:
      handle_probe(cmd);
      return 0;
    case KIV_NET_CMD_RUN: {
      if (job.active) return 0;
      job.done = false;
      job.cancel = false;
      job.start_at = 0;
      if (cmd->pdu_len >= KIV_TIME_PDU_SIZE) {
        const int64_t at = static_cast<int64_t>(get_u64(cmd->pdu()));
        // A peer's time may be anything: the difference saturates.
        int64_t away;
        if (__builtin_sub_overflow(at, kiv_wall_clock_ns(), &away))
          away = at < 0 ? INT64_MIN : INT64_MAX;
        if (away > kMaxStartWaitNs || away < -kMaxStartWaitNs)
          log_err("kiv: start time %lld ms away from this server's clock; starting now\n",
                  static_cast<long long>(away / 1000000));
        else
          job.start_at = at;
      }
      int err = pthread_create(&job.thread, nullptr, run_job_thread, nullptr);
      if (err) {
        log_err("pthread_create: %s\n", strerror(err));
        return -1;
      }
      job.active = true;
      dprint(FD_NET, "server: forked off job job (tid=%u)\n", 0U);
      return 0;
    }
    case KIV_NET_CMD_UPDATE_JOB:
      handle_update_job(cmd);
      return 0;
    case KIV_NET_CMD_VTRIGGER:
      handle_vtrigger(cmd);
      return 0;
    case KIV_NET_CMD_SENDFILE:
      handle_sendfile(cmd);
      return 0;
    default:
      log_err("kiv: unknown opcode: %s\n", kiv_server_op(cmd->opcode));
      return -1;
  }
}

int resolve(const char* host, int family, void* out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int ret = getaddrinfo(host, nullptr, &hints, &res);
  if (ret || !res) {
    log_err("kiv: failed to resolve <%s> (%s)\n", host, gai_strerror(ret));
    return 1;
  }
  if (family == AF_INET)
    *static_cast<in_addr*>(out) = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  else
    *static_cast<in6_addr*>(out) = reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr;
  freeaddrinfo(res);
  return 0;
}

bool parse_port(const char* s, unsigned int* port) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (!*s || *end || errno || v == 0 || v > 65535) {
    log_err("kiv: bad server port %u\n", static_cast<unsigned int>(v > UINT_MAX ? UINT_MAX : v));
    return false;
  }
  *port = static_cast<unsigned int>(v);
  return true;
}

void sigint_unlink(int) {
  if (!bind_sock.empty()) unlink(bind_sock.c_str());
  exit_backend = true;
}

int listen_on(int sk, const char* text) {
  if (listen(sk, 4) < 0) {
    log_err("kiv: listen: %s\n", strerror(errno));
    close(sk);
    return -1;
  }
  // Said once the socket takes connections, so that a client started on
  // this line is not refused.
  log_info("kiv: server listening on %s\n", text);
  return sk;
}

// A local stream socket at path, which only the server's user may connect to.
int listen_local(const std::string& path) {
  int sk = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sk < 0) {
    log_err("kiv: socket: %s\n", strerror(errno));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    log_err("kiv: bind: %s\n", strerror(ENAMETOOLONG));
    close(sk);
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  int ret = kiv_sock_set_mode(sk, 0600);
  if (!ret && bind(sk, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) ret = -errno;
  // A file-creation mask may have taken the owner's bits too.
  if (!ret) ret = kiv_chmod(path.c_str(), 0600);
  if (ret) {
    log_err("kiv: bind: %s\n", strerror(-ret));
    close(sk);
    return -1;
  }
  return listen_on(sk, path.c_str());
}

// A TCP socket on the address; with optional, a system without that address
// (no IPv6 loopback) is no failure: -2 without a message.
int listen_inet(bool ipv6, const in_addr& a4, const in6_addr& a6, unsigned int port,
                bool optional) {
  int sk = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sk < 0) {
    if (optional && errno == EAFNOSUPPORT) return -2;
    log_err("kiv: socket: %s\n", strerror(errno));
    return -1;
  }
  int opt = 1;
  if (setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof(opt)) < 0) {
    log_err("kiv: setsockopt(REUSEADDR): %s\n", strerror(errno));
    close(sk);
    return -1;
  }
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, ipv6 ? static_cast<const void*>(&a6) : &a4, text,
            sizeof(text));
  sockaddr_storage addr;
  const socklen_t len = kiv_server_sockaddr(ipv6, a4, a6, port, &addr);
  if (bind(sk, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    const int err = errno;
    close(sk);
    if (optional && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) return -2;
    log_err("kiv: bind: %s\n", strerror(err));
    log_err("kiv: failed with IPv%c %s\n", ipv6 ? '6' : '4', text);
    return -1;
  }
  const std::string where = std::string(text) + "," + std::to_string(port);
  return listen_on(sk, where.c_str());
}

// Whether the "--server" argument names no address: then the server listens
// on the loopback addresses of both families.
bool names_no_address(const std::string& arg) {
  return arg.empty() || arg[0] == ',' || arg[0] == ':';
}

// Tells a connection beyond --server-max-conn why it is closed.
void refuse_connection(int sk) {
  char msg[160];
  snprintf(msg, sizeof(msg),
           "kiv: server busy: it serves %u connections, the most --server-max-conn allows\n",
           max_conn);
  log_err("%s", msg);
  if (kiv_fd_set_nonblock(sk)) return;
  std::vector<uint8_t> pdu = encode_text_pdu(KIV_LOG_ERR, msg, strlen(msg));
  if (!kiv_net_send_cmd(sk, KIV_NET_CMD_TEXT, pdu.data(), pdu.size(), nullptr, nullptr))
    kiv_net_send_quit(sk);
}

// Closes a connection so that what was sent last reaches the peer: a close
// with unread input would reset the connection and could discard it (the
// RUN a client sent behind a refused job). What the peer still sends is read
// and dropped for a moment, a bounded amount.
void linger_close(int sk) {
  shutdown(sk, SHUT_WR);
  uint8_t buf[4096];
  for (int i = 0; i < 16 && kiv_server_poll_fd(sk, POLLIN, 100); i++)
    if (recv(sk, buf, sizeof(buf), 0) <= 0) break;
  close(sk);
}

// The most a peer may send in one command of each kind.
size_t max_peer_pdu(uint16_t opcode) {
  switch (opcode) {
    case KIV_NET_CMD_JOB:
    case KIV_NET_CMD_JOBLINE:
    case KIV_NET_CMD_LOAD_FILE:
      return KIV_NET_MAX_JOB_PDU;
    case KIV_NET_CMD_SENDFILE:
      return KIV_SENDFILE_REPLY_HDR + kMaxStateFile;
    default:
      // The largest other request is a trigger command of 65535 bytes.
      return 128 << 10;
  }
}

}  // namespace

server_run_ops server_run = {wait_start, kiv_backend, exec_trigger, read_job_file};

socklen_t kiv_server_sockaddr(bool ipv6, const in_addr& a4, const in6_addr& a6, unsigned int port,
                              sockaddr_storage* out) {
  *out = sockaddr_storage{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_addr = a6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(*a);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_addr = a4;
  a->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof(*a);
}

bool kiv_server_poll_fd(int fd, short events, int timeout_ms) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    const int r = poll(&pfd, 1, timeout_ms);
    if (r > 0) return (pfd.revents & events) != 0;
    if (r == 0) return false;
    if (errno != EINTR) {
      log_err("kiv: poll: %s\n", strerror(errno));
      return false;
    }
  }
}

void kiv_server_set_arg(const char* arg) {
  server_arg_set = arg != nullptr;
  server_arg = arg ? arg : "";
}

void kiv_server_internal_set(const char* arg) { internal_arg = arg ? arg : ""; }

int kiv_server_set_allow(const char* list) {
  return server_policy_parse_allow(list, &kiv_server_policy.allow);
}

int kiv_server_set_limits(const char* list) {
  return server_policy_parse_limits(list, &kiv_server_policy.limits);
}

int kiv_server_set_dir(const char* dir) {
  job_dir_arg = dir ? dir : "";
  return 0;
}

int kiv_server_set_max_conn(const char* nr) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(nr, &end, 10);
  if (!*nr || *end || errno || v == 0 || v > 65536) {
    log_err("kiv: --server-max-conn: bad number %s (1 to 65536)\n", nr);
    return 1;
  }
  max_conn = static_cast<unsigned int>(v);
  return 0;
}

int kiv_server_set_timeout(const char* t) {
  long long usec;
  if (check_str_time(t, &usec, true) || usec < 1000 || usec / 1000 > INT_MAX) {
    log_err("kiv: --server-timeout: bad time %s (1ms or more)\n", t);
    return 1;
  }
  peer_timeout_msec = static_cast<int>(usec / 1000);
  return 0;
}

bool kiv_server_connected(void) { return conn && !conn->broken.load(); }

int kiv_server_parse_host(const char* host, bool ipv6, in_addr* addr4, in6_addr* addr6) {
  if (!host || !*host) {
    if (ipv6)
      *addr6 = in6addr_loopback;
    else
      addr4->s_addr = htonl(INADDR_LOOPBACK);
    return 0;
  }
  if (ipv6 ? inet_pton(AF_INET6, host, addr6) == 1 : inet_pton(AF_INET, host, addr4) == 1) return 0;
  return resolve(host, ipv6 ? AF_INET6 : AF_INET, ipv6 ? static_cast<void*>(addr6) : addr4);
}

int kiv_server_parse_string(const char* str, std::string* path, bool* is_sock, unsigned int* port,
                            in_addr* addr4, in6_addr* addr6, bool* ipv6) {
  *port = kiv_net_port;
  *is_sock = false;
  *ipv6 = false;
  path->clear();
  if (!strncmp(str, "sock:", 5)) {
    *path = str + 5;
    *is_sock = true;
    return 0;
  }
  const char* host = str;
  if (!strncmp(str, "ip:", 3)) {
    host = str + 3;
  } else if (!strncmp(str, "ip4:", 4)) {
    host = str + 4;
  } else if (!strncmp(str, "ip6:", 4)) {
    host = str + 4;
    *ipv6 = true;
  } else if (str[0] == ':') {
    if (!parse_port(str + 1, port)) return 1;
    return kiv_server_parse_host("", false, addr4, addr6);
  }
  std::string h = host;
  size_t comma = h.find(',');
  if (comma != std::string::npos) {
    if (!parse_port(h.c_str() + comma + 1, port)) return 1;
    h.resize(comma);
  }
  return kiv_server_parse_host(h.c_str(), *ipv6, addr4, addr6);
}

long kiv_server_text_output(int level, const char* buf, size_t len) {
  if (!kiv_server_connected()) return -1;
  std::vector<uint8_t> pdu = encode_text_pdu(static_cast<uint32_t>(level), buf, len);
  kiv_net_queue_cmd(KIV_NET_CMD_TEXT, pdu.data(), pdu.size(), 0);
  return static_cast<long>(len);
}

void kiv_server_send_ts(const thread_stat* ts, const group_run_stats* rs) {
  dprint(FD_NET, "server sending end stats\n");
  std::vector<uint8_t> pdu = encode_ts_pdu(ts, rs);
  kiv_net_queue_cmd(KIV_NET_CMD_TS, pdu.data(), pdu.size(), 0);
}

void kiv_server_send_gs(const group_run_stats* rs) {
  dprint(FD_NET, "server sending group run stats\n");
  uint8_t pdu[GROUP_RUN_STATS_PACK_SIZE];
  convert_group_stats_to_net(pdu, rs);
  kiv_net_queue_cmd(KIV_NET_CMD_GS, pdu, sizeof(pdu), 0);
}

void kiv_server_send_du(void) {
  const std::vector<disk_util_report> reports = disk_util_reports();
  for (size_t i = 0; i < reports.size(); i++) {
    dprint(FD_NET, "server: sending disk_util %d\n", static_cast<int>(i));
    uint8_t pdu[CMD_DU_PDU_SIZE];
    convert_du_to_net(pdu, &reports[i].dus, &reports[i].agg);
    kiv_net_queue_cmd(KIV_NET_CMD_DU, pdu, sizeof(pdu), 0);
  }
}

void kiv_server_send_job_options(const kiv_opt_list* opt_list, unsigned int gid) {
  if (!opt_list) return;
  for (const print_option& po : *opt_list) {
    uint8_t pdu[KIV_JOB_OPTION_SIZE];
    memset(pdu, 0, sizeof(pdu));
    const bool global = gid == UINT_MAX;
    put_u16(pdu, global ? 1 : 0);
    put_u16(pdu + 2, po.name.size() > 63 || po.value.size() > 127 ? 1 : 0);
    put_u32(pdu + 4, global ? 0 : gid);
    put_str(pdu + 8, 64, po.name.c_str());
    put_str(pdu + 72, 128, po.has_value ? po.value.c_str() : "");
    kiv_net_queue_cmd(KIV_NET_CMD_JOB_OPT, pdu, sizeof(pdu), 0);
  }
}

void kiv_server_send_add_job(const thread_data* td) {
  auto pdu = std::make_unique<uint8_t[]>(CMD_ADD_JOB_PDU_SIZE);
  encode_add_job_pdu(pdu.get(), static_cast<uint32_t>(td->thread_number),
                     static_cast<uint32_t>(td->groupid), &td->o);
  kiv_net_queue_cmd(KIV_NET_CMD_ADD_JOB, pdu.get(), CMD_ADD_JOB_PDU_SIZE, 0);
}

int kiv_send_iolog(thread_data* td, io_log* log, const char* name) {
  std::vector<uint8_t> pdu;
  const uint32_t tnum = td ? static_cast<uint32_t>(td->thread_number) : 0;
  if (encode_iolog_pdu(log, tnum, name, use_zlib.load(), &pdu)) {
    log_err("kiv: failed sending log %s; the server writes it\n", name);
    return 1;
  }
  kiv_net_queue_vec(KIV_NET_CMD_IOLOG, std::move(pdu), 0);
  return 0;
}

int kiv_server_get_verify_state(const char* name, int threadnumber, std::vector<uint8_t>* record) {
  dprint(FD_NET, "server: request verify state\n");
  std::string path = verify_state_file_name(me.c_str(), name, threadnumber);
  if (path.size() > KIV_SENDFILE_SIZE - 1) path.resize(KIV_SENDFILE_SIZE - 1);
  state_wait w;
  {
    std::lock_guard<std::mutex> g(wait_lock);
    w.tag = next_wait_tag++;
    waiters.push_back(&w);
  }
  uint8_t pdu[KIV_SENDFILE_SIZE];
  put_str(pdu, sizeof(pdu), path.c_str());
  kiv_net_queue_cmd(KIV_NET_CMD_SENDFILE, pdu, sizeof(pdu), w.tag);
  std::unique_lock<std::mutex> g(wait_lock);
  wait_cv.wait_for(g, std::chrono::milliseconds(kStateWaitMsec),
                   [&] { return w.done || !kiv_server_connected(); });
  waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
  g.unlock();
  if (!w.done) {
    log_err("kiv: timed out waiting for reply\n");
    return ETIMEDOUT;
  }
  if (w.error) {
    log_err("kiv: failure on receiving state file %s: %s\n", path.c_str(), strerror(w.error));
    return w.error;
  }
  if (w.data.size() < VSTATE_HDR_SIZE) {
    log_err("kiv: failed reading verify state header\n");
    return EILSEQ;
  }
  struct verify_state_hdr hdr;
  hdr.version = get_u64(w.data.data());
  hdr.size = get_u64(w.data.data() + 8);
  hdr.crc = get_u64(w.data.data() + 16);
  if (verify_state_hdr(&hdr, w.data.data() + VSTATE_HDR_SIZE, w.data.size() - VSTATE_HDR_SIZE))
    return EILSEQ;
  record->assign(w.data.begin() + VSTATE_HDR_SIZE, w.data.end());
  return 0;
}

void kiv_server_got_signal(int signal) {
  if (signal) {
    log_info("\nkiv: terminating on signal %d\n", signal);
    exit_backend = true;
  } else if (conn) {
    conn->broken = true;
  }
}

namespace {

// Whether a peer may give the option of table entry o on a job line.
bool peer_may_give(const option* o) {
  if (o->val == OPT_MARK_JOB || o->val == OPT_MARK_ENGINE) return true;
  if (!(o->val & CLIENT_FORWARD_FLAG)) return false;
  switch (o->val & 0xff) {
    case 'o':  // --output
    case 'X':  // --inflate-log
      return false;
    case 'a':  // --alloc-size
      return server_policy_allows_pool_size(&kiv_server_policy);
    default:
      return true;
  }
}

}  // namespace

bool kiv_server_arg_refused(const char* arg) {
  if (arg[0] != '-') return true;  // job files of the client's side
  if (!server_cmdline.optstr || !server_cmdline.long_opts) return true;
  const char* name = arg;
  bool dash2 = false;
  while (*name == '-') {
    dash2 = name != arg;
    name++;
  }
  std::string n(name, strcspn(name, "="));
  if (n.empty()) return false;
  // A lone letter of the short-option string is that short option, never an
  // abbreviation of a long one (as the option scanner reads it).
  if (!dash2 && n.size() == 1 && strchr(server_cmdline.optstr + 1, n[0])) {
    for (const option* o = server_cmdline.long_opts; o->name; o++)
      if (o->val > 0 && (o->val & 0xff) == n[0] && (o->val & ~0xff & ~CLIENT_FORWARD_FLAG) == 0)
        return !peer_may_give(o);
    return true;
  }
  // The option the long-option scanner would take: exact name, else the one
  // the name abbreviates (an ambiguous abbreviation is refused).
  const option* match = nullptr;
  int matches = 0;
  for (const option* o = server_cmdline.long_opts; o->name; o++) {
    if (n == o->name) {
      match = o;
      matches = 1;
      break;
    }
    if (!strncmp(o->name, n.c_str(), n.size())) {
      match = o;
      matches++;
    }
  }
  if (matches == 1) return !peer_may_give(match);
  if (matches > 1) return true;
  // No option of the table yet: an option of an engine that a later option
  // loads, which the scanner refuses if it is none. A single dash would start
  // a group of short options, which a client never sends.
  return !dash2;
}

int kiv_server_serve_connection(int sk) {
  log_info("server enter accept loop.  ProcessID %d\n", static_cast<int>(getpid()));
  conn = new sk_out;
  conn->sk = sk;
  if (pipe2(conn->wake, O_NONBLOCK | O_CLOEXEC)) {
    log_err("kiv: pipe: %s\n", strerror(errno));
    drop_conn();
    return -1;
  }
  sockaddr_storage addr{};
  socklen_t alen = sizeof(addr);
  if (getsockname(sk, reinterpret_cast<sockaddr*>(&addr), &alen) < 0) {
    log_err("kiv: getsockname: %s\n", strerror(errno));
  } else if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
    char text[INET6_ADDRSTRLEN];
    const void* a = addr.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr)
                        : &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
    if (!inet_ntop(addr.ss_family, a, text, sizeof(text)))
      log_err("inet_ntop: failed to convert addr to string\n");
    else
      dprint(FD_NET, "kiv server bound to addr %s\n", text);
  }
  kiv_log_sink = log_sink;
  reset_kiv_state();
  server_policy_install();
  // Sends wait for room with a time-out instead of blocking for ever.
  if (kiv_fd_set_nonblock(sk)) log_err("kiv: socket: %s\n", strerror(errno));

  int ret = 0;
  // The peer's last command, or the end of its last run.
  timespec last;
  kiv_get_mono_time(&last);
  while (!exit_backend.load()) {
    flush_queue(conn);
    if (conn->broken.load()) break;
    pollfd pfd[2] = {{sk, POLLIN, 0}, {conn->wake[0], POLLIN, 0}};
    if (job.active && job.done.load()) {
      finish_job();
      kiv_get_mono_time(&last);
      continue;
    }
    int timeout = job.active ? 100 : 1000;
    if (!job.active) {
      timespec now;
      kiv_get_mono_time(&now);
      const uint64_t idle = mtime_since(&last, &now);
      if (idle >= static_cast<uint64_t>(peer_timeout_msec)) {
        char msg[128];
        snprintf(msg, sizeof(msg), "kiv: closing a connection idle for %d ms (--server-timeout)\n",
                 peer_timeout_msec);
        kiv_net_log_err_both(msg);
        break;
      }
      timeout = static_cast<int>(std::min<uint64_t>(timeout, peer_timeout_msec - idle));
    }
    int pr = poll(pfd, 2, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      log_err("kiv: poll: %s\n", strerror(errno));
      break;
    }
    if (pfd[1].revents & POLLIN) {
      char drain[64];
      while (read(conn->wake[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (pfd[0].revents & POLLIN) {
      std::unique_ptr<kiv_net_cmd> cmd =
          kiv_net_recv_cmd_bounded(sk, max_peer_pdu, peer_timeout_msec);
      if (!cmd) {
        ret = -1;
        break;
      }
      kiv_get_mono_time(&last);
      int r = handle_command(cmd.get());
      if (r) {
        if (r < 0) ret = -1;
        break;
      }
    } else if (pfd[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      break;
    }
  }

  // A client that went away leaves running jobs without a reader.
  if (job.active) {
    end_run();
    pthread_join(job.thread, nullptr);
    job.active = false;
  }
  flush_queue(conn);
  kiv_log_sink = nullptr;
  drop_conn();
  linger_close(sk);
  return ret;
}

int kiv_server(void) {
  std::string path;
  bool is_sock = false, ipv6 = false;
  unsigned int port = kiv_net_port;
  in_addr a4{};
  in6_addr a6{};
  a4.s_addr = htonl(INADDR_LOOPBACK);
  a6 = in6addr_loopback;
  const bool both_loopbacks = !server_arg_set || names_no_address(server_arg);
  if (server_arg_set && !server_arg.empty() &&
      kiv_server_parse_string(server_arg.c_str(), &path, &is_sock, &port, &a4, &a6, &ipv6))
    return -1;
  if (server_policy_set_dir(&kiv_server_policy, job_dir_arg.c_str())) return -1;
  if (!internal_arg.empty()) {
    // A child the listener started for one connection (no process cloning).
    const int sk = kiv_conn_receive(internal_arg.c_str());
    if (sk == -ENOSYS) log_err("kiv: %s is not available in this build yet\n", "--server-internal");
    if (sk < 0) return -1;
    int err = kiv_chdir(kiv_server_policy.job_dir.c_str());
    if (err) {
      log_err("kiv: job directory %s: %s\n", kiv_server_policy.job_dir.c_str(), strerror(-err));
      return -1;
    }
    kiv_net_stall_msec = peer_timeout_msec;
    return kiv_server_serve_connection(sk) ? -1 : 0;
  }
  if (is_sock) {
    // Kept absolute: the server moves to its job directory.
    std::string cwd;
    bind_sock = path;
    if (path[0] != '/' && !kiv_resolve_path(".", &cwd)) bind_sock = cwd + "/" + path;
  }
  signal(SIGINT, sigint_unlink);
  signal(SIGTERM, sigint_unlink);
  signal(SIGPIPE, SIG_IGN);
  kiv_net_stall_msec = peer_timeout_msec;

  std::vector<pollfd> lsks;
  auto add_listener = [&](int sk) {
    if (sk >= 0) lsks.push_back(pollfd{sk, POLLIN, 0});
    return sk;
  };
  int r;
  if (is_sock) {
    r = add_listener(listen_local(path));
  } else if (both_loopbacks) {
    r = add_listener(listen_inet(false, a4, a6, port, false));
    if (r >= 0 && add_listener(listen_inet(true, a4, a6, port, true)) == -1) r = -1;
  } else {
    r = add_listener(listen_inet(ipv6, a4, a6, port, false));
  }
  int ret = r < 0 ? -1 : 0;
  if (!ret) {
    int err = kiv_chdir(kiv_server_policy.job_dir.c_str());
    if (err) {
      log_err("kiv: job directory %s: %s\n", kiv_server_policy.job_dir.c_str(), strerror(-err));
      ret = -1;
    }
  }
  fflush(stdout);

  unsigned int children = 0;
  auto reap = [&children]() {
    int status;
    pid_t pid;
    while ((pid = kiv_reap_child(&status)) > 0) {
      children--;
      dprint(FD_PROCESS, "process %u exited with %d\n", static_cast<unsigned>(pid),
             WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  };
  while (!ret && !exit_backend.load()) {
    reap();
    int pr = poll(lsks.data(), lsks.size(), children ? 100 : 1000);
    if (pr < 0) {
      if (errno == EINTR) continue;
      log_err("kiv: poll: %s\n", strerror(errno));
      break;
    }
    for (const pollfd& l : lsks) {
      if (!(l.revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t plen = sizeof(peer);
      int sk = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (sk < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        log_err("kiv: accept: %s\n", strerror(errno));
        ret = -1;
        break;
      }
      dprint(FD_NET, "server: connect from %s\n", is_sock ? "sock" : "peer");
      reap();
      if (children >= max_conn) {
        refuse_connection(sk);
        close(sk);
        continue;
      }
      fflush(stdout);
      fflush(stderr);
#ifdef _WIN32
      // No process cloning: the program is started again and takes the socket.
      if (kiv_conn_handoff(sk) >= 0) children++;
      close(sk);
      continue;
#endif
      pid_t pid = fork();
      if (pid == 0) {
        for (const pollfd& other : lsks) close(other.fd);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        bind_sock.clear();
        int cr = kiv_server_serve_connection(sk);
        // Not exit(): its clean-up would tear down the shared memory pools
        // that this process shares with the listener and its other children.
        kiv_exit_child(cr ? 1 : 0);
      }
      if (pid < 0)
        log_err("kiv: failed server fork: %s\n", strerror(errno));
      else
        children++;
      close(sk);
    }
  }
  for (const pollfd& l : lsks) close(l.fd);
  if (!bind_sock.empty()) unlink(bind_sock.c_str());
  bind_sock.clear();
  server_arg.clear();
  return ret;
}

int kiv_start_server(const char* pidfile) {
  if (!pidfile) return kiv_server();
  FILE* f = fopen(pidfile, "r");
  if (f) {
    char buf[16] = "";
    bool readable = fgets(buf, sizeof(buf), f) != nullptr;
    fclose(f);
    pid_t pid = static_cast<pid_t>(atoi(buf));
    if (!readable || pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) {
      log_err("kiv: pidfile %s exists and server appears alive\n", pidfile);
      return -1;
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    log_err("kiv: failed server fork: %s\n", strerror(errno));
    return -1;
  }
  if (pid) {
    FILE* pf = fopen(pidfile, "w");
    if (!pf) {
      log_err("kiv: failed opening pid file %s\n", pidfile);
      return -1;
    }
    fprintf(pf, "%u\n", static_cast<unsigned>(pid));
    fclose(pf);
    fflush(stdout);
    // The daemon shares the memory pools; exit() would tear them down.
    _exit(0);
  }
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  int ret = kiv_server();
  unlink(pidfile);
  return ret;
}

namespace {

// While a client is connected, reports, logs and verify states go to it.
const output_ops server_output = {
    .remote = kiv_server_connected,
    .send_job_options = kiv_server_send_job_options,
    .send_ts = kiv_server_send_ts,
    .send_gs = kiv_server_send_gs,
    .send_du = kiv_server_send_du,
    .send_iolog = kiv_send_iolog,
    .get_verify_state = kiv_server_get_verify_state,
};

const bool server_output_installed = (kiv_output = &server_output, true);

}  // namespace
