/*
 * Drives one or more servers over TCP or local sockets and merges what they report into one
 * output. The calls build on each other: add clients and their options, connect, send job files,
 * start, then stay in the receive loop until nr_clients falls to zero. Replies are dispatched by
 * opcode to handlers that fill the client's own buffers, the JSON tree and the running totals.
 * Requests that expect an answer wait in a per-client list, where age turns them into time-outs.
 * Failures and normal ends both go through one removal routine, which keeps the shared counts
 * right.
 */
#include "remote/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/buf_output.h"
#include "base/debug.h"
#include "base/globals.h"
#include "base/json.h"
#include "base/log.h"
#include "exec/backend.h"
#include "jobfile/init.h"
#include "os/gettime.h"
#include "os/sockets.h"
#include "os/wall_clock.h"
#include "remote/iolog_wire.h"
#include "remote/net_protocol.h"
#include "remote/server.h"
#include "remote/wire_du.h"
#include "remote/wire_stats.h"
#include "stats/diskutil.h"
#include "stats/eta.h"
#include "stats/stat.h"
#include "verify/verify.h"

// The order matters: show_all_clients_when_complete compares with less-than to find servers whose
// START has not come yet.
enum client_state {
  Client_created = 0,
  Client_connected = 1,
  Client_started = 2,
  Client_running = 3,
  Client_stopped = 4,
  Client_exited = 5,
};

// With remote set only the name travels to the server; otherwise this client reads the file and
// sends its text.
struct client_file {
  std::string file;
  bool remote;
};

struct client_eta;

// One server and all that is known about its run. client_list owns it, and removal only sets a
// flag, so raw pointers held in cookies, pending_opts or the poll loop stay valid.
struct kiv_client {
  std::string hostname;
  std::string name;  // reported by the probe
  std::string path;  // local socket
  bool is_sock = false;
  bool ipv6 = false;
  in_addr addr4{};
  in6_addr addr6{};
  unsigned int port = 0;
  // -1 whenever there is no open connection; drain_client and remove_client test for that.
  int fd = -1;
  int state = Client_created;
  // Opcode of the last command received. check_timeouts reads it to tell a server that went quiet
  // after a trigger from one that failed.
  int last_cmd = 0;
  // Set while the last text ended in mid-line, so that the next piece is printed without a new
  // host prefix.
  bool skip_newline = false;
  // A client that has no job sent and no request outstanding is dropped by the receive loop.
  bool sent_job = false;
  bool job_opts = false;  // the command line sent carries job options
  // Set by the first statistics record that decodes. While it is false, removal takes this
  // client's nr_stat out of the number of reports expected.
  bool did_stat = false;
  bool did_disk_stats = false;  // the "Disk stats" heading was printed
  bool removed = false;
  unsigned int jobs = 0;
  // Reports announced by the server's START; it is included in sum_stat_clients.
  unsigned int nr_stat = 0;
  int error = 0;
  int signal = 0;
  int type = KIV_CLIENT_TYPE_CLI;
  uint32_t thread_number = 0;
  uint32_t groupid = 0;
  // The ETA round this client still owes an answer to, or null. While set it stands for one count
  // in that round's pending.
  client_eta* eta_in_flight = nullptr;
  unsigned int eta_timeouts = 0;
  // Requests sent and not yet answered. A handler takes out the one whose tag matches, and
  // check_timeouts removes those that are too old.
  net_reply_list cmd_list;
  // Starts with the program name alone, so a size of 1 means that no option was added.
  std::vector<std::string> argv{"kiv"};
  std::vector<client_file> files;
  buf_output buf[KIV_OUTPUT_NR];
  std::vector<kiv_opt_list> opt_lists;
  std::set<std::string> logs_written;  // later logs of the same name append
  // Clocks, in wall-clock nanoseconds: the server's clock less this
  // client's (from the probe exchange that took least time), and when the
  // server's jobs began (on this client's clock).
  bool probed = false;  // the first probe's answer was shown
  bool has_offset = false;
  int64_t clock_offset_ns = 0;
  int64_t offset_rtt_ns = 0;  // of the exchange the offset came from
  bool has_start = false;
  int64_t started_ns = 0;

  // Falls back to the name given on adding until a probe answer has supplied one, so early
  // messages can carry a different name from later ones.
  const char* shown_name() const { return name.empty() ? hostname.c_str() : name.c_str(); }
};

// Combined ETA of all running clients, printed when the last answer arrives.
struct client_eta {
  // Answers still to come. Whoever brings it to 0 shows the sum and frees both the sum and this
  // record.
  unsigned int pending = 0;
  jobs_eta* eta = nullptr;
};

namespace {

constexpr unsigned int kEtaMsec = 900;
// A synchronised start lies this far after the servers' clocks are known:
// time for every server to get its RUN and be waiting, on a busy machine.
constexpr int64_t kStartMarginNs = 500000000;
constexpr int64_t kStartMarginPerServerNs = 2000000;
// These come on top of the probe sent on connecting, so up to four exchanges compete for the
// shortest round trip.
constexpr int kClockProbes = 3;
// Bytes reserved behind jobs_eta for the run string; request_etas allocates them and sum_eta
// writes within them.
constexpr size_t kEtaRunStrMax = 20480;

std::vector<std::unique_ptr<kiv_client>> client_list;
// Clients added back to back without options of their own share later ones.
std::vector<kiv_client*> pending_opts;
// Reports expected from all clients together: START adds to it, and losing a server that has not
// reported lowers it.
int sum_stat_clients;
int sum_stat_nr;
bool all_clients_shown;
// Running sum over the servers' reports, created by the first report when more than one is
// expected, null until then.
thread_stat* client_ts;
group_run_stats client_gs;
// Set only when JSON output was asked for. It owns the two arrays below, which are therefore freed
// with it and must not be used afterwards.
json_object* root;
json_array* clients_array;
json_array* disk_util_array;
// Set on removal of a client with an error, so a server lost before the receive loop starts still
// affects the exit status.
bool any_failed;
// The interrupt or terminate signal received, 0 before one; QUIT then goes
// to every server from the event loop, not from the handler, which could
// cut into a command being written.
volatile sig_atomic_t client_got_signal;
bool sent_quits;
// The "All clients" report, printed after every client's own output.
buf_output all_out[KIV_OUTPUT_NR];

// Indexed by the number in the probe answer, so entries cannot be reordered. Entry 0 is a
// placeholder that handle_probe treats as unknown.
const char* const os_names[] = {"",       "Linux",   "AIX",     "FreeBSD", "HP-UX",   "OSX",
                                "NetBSD", "OpenBSD", "Solaris", "Windows", "Android", "DragonFly"};
const char* const arch_names[] = {"",     "x86-64", "x86",   "ppc",     "ia64",
                                  "s390", "alpha",  "sparc", "sparc64", "arm",
                                  "sh",   "hppa",   "mips",  "aarch64", "generic"};

// Reports are collected per client and written in one go, which keeps the output of different
// servers from mixing. The buffers are initialised again after being freed, so a later write still
// finds them usable.
void print_client_output(kiv_client* c) {
  for (buf_output& b : c->buf) {
    if (b.buflen) log_report_buf(b.buf, b.buflen);
    buf_output_free(&b);
    buf_output_init(&b);
  }
  log_info_flush();
}

void release_eta_share(kiv_client* c);

void handle_text(kiv_client* c, const kiv_net_cmd* cmd);

// What a server sent before it went is shown: often the reason it went.
void drain_client(kiv_client* c) {
  // The poll time-out of 0 takes just what has already arrived, and the limit of 1024 commands
  // keeps a server that goes on sending from holding up its removal. Commands other than text are
  // read and dropped.
  for (int i = 0; i < 1024 && c->fd >= 0 && kiv_server_poll_fd(c->fd, POLLIN, 0); i++) {
    std::unique_ptr<kiv_net_cmd> cmd = kiv_net_recv_cmd(c->fd, false);
    if (!cmd) break;
    if (cmd->opcode == KIV_NET_CMD_TEXT) handle_text(c, cmd.get());
  }
}

void print_all_clients(void);

// The sum is shown once every report still expected has arrived: a server
// lost on the way is no longer waited for.
void show_all_clients_when_complete(void) {
  // Tried after each summed report and each removal. With three servers announcing 2 reports each,
  // 6 are expected; if one goes before reporting, 4 are enough, and either the fourth report or
  // that removal triggers the output.
  if (all_clients_shown || !client_ts || sum_stat_nr < sum_stat_clients) return;
  // A server whose START has not come yet will expect more reports.
  for (const auto& up : client_list)
    if (!up->removed && up->state < Client_started) return;
  all_clients_shown = true;
  print_all_clients();
}

// Takes a client out of the run, whether it ended well or failed; callers set c->error first. A
// second call does nothing, so nr_clients is lowered once per client.
void remove_client(kiv_client* c) {
  if (c->removed) return;
  dprint(FD_NET, "client: removed <%s>\n", c->hostname.c_str());
  // Has to come before the close below, as it still reads from the socket.
  drain_client(c);
  c->removed = true;
  // Without this an ETA round would keep waiting for an answer that can no longer come.
  release_eta_share(c);
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  if (!c->did_stat) sum_stat_clients -= static_cast<int>(c->nr_stat);
  if (c->error) any_failed = true;
  print_client_output(c);
  nr_clients--;
  // Last, because this client may have been the one waited for: the flag and the lowered total
  // must already be in place.
  show_all_clients_when_complete();
}

// Returns 0 or -1. c->fd is set on success alone, so after a failure removal finds nothing to
// drain or close. The connect itself blocks; the socket is switched to non-blocking only
// afterwards.
int connect_client(kiv_client* c) {
  dprint(FD_NET, "client: connect to host %s\n", c->hostname.c_str());
  int fd;
  if (c->is_sock) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      log_err("kiv: socket: %s\n", strerror(errno));
      return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", c->path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
      log_err("kiv: connect; %s\n", strerror(errno));
      close(fd);
      return -1;
    }
  } else {
    fd = socket(c->ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      log_err("kiv: socket: %s\n", strerror(errno));
      return -1;
    }
    sockaddr_storage addr;
    const socklen_t len = kiv_server_sockaddr(c->ipv6, c->addr4, c->addr6, c->port, &addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
      log_err("kiv: connect: %s\n", strerror(errno));
      log_err("kiv: failed to connect to %s:%u\n", c->hostname.c_str(), c->port);
      close(fd);
      return -1;
    }
  }
  // Sends then wait for room with a time-out: a server that stops reading
  // cannot hold the client for ever.
  if (kiv_fd_set_nonblock(fd)) log_err("kiv: socket: %s\n", strerror(errno));
  c->fd = fd;
  return 0;
}

// Asks the server who it is and, by the time of sending kept as the tag, measures its clock. The
// request goes on cmd_list, so an unanswered probe runs into the time-out.
int send_probe(kiv_client* c) {
  dprint(FD_NET, "client: send probe\n");
  uint8_t pdu[KIV_CLIENT_PROBE_PDU_SIZE];
  memset(pdu, 0, sizeof(pdu));
  put_u64(pdu, KIV_PROBE_FLAG_ZLIB);
  put_str(pdu + 8, 128, c->is_sock ? "sock" : c->hostname.c_str());
  // The request's own record keeps when it left.
  uint64_t tag = static_cast<uint64_t>(kiv_wall_clock_ns());
  return kiv_net_send_cmd(c->fd, KIV_NET_CMD_PROBE, pdu, sizeof(pdu), &tag, &c->cmd_list);
}

int send_cmdline(kiv_client* c) {
  dprint(FD_NET, "client: send cmdline %d\n", static_cast<int>(c->argv.size()));
  std::vector<uint8_t> pdu;
  if (encode_line_pdu(c->argv, static_cast<uint16_t>(c->type), &pdu)) return 1;
  uint64_t tag = 0;
  // No reply list is passed: the server's reaction arrives as ordinary commands such as START, and
  // check_timeouts does not watch this one.
  return kiv_net_send_cmd(c->fd, KIV_NET_CMD_JOBLINE, pdu.data(), pdu.size(), &tag, nullptr);
}

// Sends the text of a job file read here. Returns 0 or a negative errno, which
// kiv_clients_send_ini turns positive again for c->error.
int send_local_ini(kiv_client* c, const char* filename) {
  dprint(FD_NET, "send ini %s to %s\n", filename, c->hostname.c_str());
  FILE* f = fopen(filename, "r");
  if (!f) {
    log_err("kiv: job file <%s> open: %s\n", filename, strerror(errno));
    return -errno;
  }
  struct stat st;
  if (fstat(fileno(f), &st) < 0) {
    int err = errno;
    log_err("kiv: job file stat: %s\n", strerror(err));
    fclose(f);
    return -err;
  }
  // The slack lets the file grow a little between fstat and reading. A file of 1000 bytes gives a
  // cap of 9192, which holds up to 9191 bytes of text and the closing zero.
  const size_t cap = static_cast<size_t>(st.st_size) + 8192;
  std::string text;
  char line[8192];
  int ret = 0;
  // A line longer than the array comes in several pieces; appending them restores it, so line
  // length has no limit of its own.
  while (fgets(line, sizeof(line), f)) {
    if (text.size() + strlen(line) + 1 > cap) {
      log_err("kiv: no space left to read data\n");
      ret = -ENOSPC;
      break;
    }
    text += line;
  }
  // fgets returns null both at the end of the file and on a read error, and only ferror tells them
  // apart. A half-read job file must not be sent.
  if (!ret && ferror(f)) ret = -EIO;
  fclose(f);
  if (ret) {
    log_err("kiv: failed reading job file %s\n", filename);
    return ret;
  }
  // The server refuses more; its buffer size (file size + 8192) is the part
  // the payload sends.
  const size_t buf_len = std::min(cap, KIV_NET_MAX_JOB_PDU - 8);
  if (text.size() + 1 > buf_len) {
    log_err("kiv: job file %s is larger than the %zu KiB a server takes\n", filename,
            KIV_NET_MAX_JOB_PDU >> 10);
    return -EFBIG;
  }
  std::vector<uint8_t> pdu = encode_job_pdu(text.c_str(), buf_len, static_cast<uint32_t>(c->type));
  uint64_t tag = 0;
  return kiv_net_send_cmd(c->fd, KIV_NET_CMD_JOB, pdu.data(), pdu.size(), &tag, nullptr) ? -EIO : 0;
}

// The payload is a 16-bit length that counts the closing zero, the 16-bit client type and the
// name. For a.kiv the length is 6 and the payload 10 bytes.
int send_remote_ini(kiv_client* c, const char* filename) {
  dprint(FD_NET, "send remote ini %s to %s\n", filename, c->hostname.c_str());
  const size_t n = strlen(filename) + 1;
  // The length has to fit its 16-bit field; a longer name is refused, not cut.
  if (n > UINT16_MAX) return -E2BIG;
  std::vector<uint8_t> pdu(4 + n, 0);
  put_u16(pdu.data(), static_cast<uint16_t>(n));
  put_u16(pdu.data() + 2, static_cast<uint16_t>(c->type));
  memcpy(pdu.data() + 4, filename, n);
  uint64_t tag = 0;
  return kiv_net_send_cmd(c->fd, KIV_NET_CMD_LOAD_FILE, pdu.data(), pdu.size(), &tag, nullptr)
             ? -EIO
             : 0;
}

// --- replies ---

void handle_text(kiv_client* c, const kiv_net_cmd* cmd) {
  uint32_t level;
  std::string text;
  if (decode_text_pdu(cmd->pdu(), cmd->pdu_len, &level, &text)) return;
  std::string out;
  if (!c->skip_newline && !(output_format & KIV_OUTPUT_TERSE))
    out = std::string("<") + c->shown_name() + "> ";
  out += text;
  if (level == KIV_LOG_ERR)
    log_err("%s", out.c_str());
  else
    log_info_buf(out.data(), out.size());
  // A newline anywhere in the text counts as the end of the line. After a bare "abc" the next text
  // follows directly, without the host prefix; after "abc" with a newline it gets one.
  c->skip_newline = text.find('\n') == std::string::npos;
}

void print_all_clients(void) {
  if (!client_ts) return;
  snprintf(client_ts->name, sizeof(client_ts->name), "All clients");
  json_object* obj = show_thread_status(client_ts, &client_gs, nullptr, all_out);
  // An object added to the array belongs to the JSON tree from then on; with no array to take it,
  // it is freed here.
  if (obj && clients_array) {
    json_object_add_value_string(obj, "hostname", "All clients");
    json_object_add_value_int(obj, "port", 0);
    json_array_add_value_object(clients_array, obj);
  } else if (obj) {
    json_free_object(obj);
  }
}

// Handles one report three ways: it is formatted into the client's buffers, added to the JSON
// array if there is one, and merged into the sum over all servers. A record that does not decode
// marks the client as failed but leaves it connected.
void handle_ts(kiv_client* c, const kiv_net_cmd* cmd) {
  received_ts r;
  if (decode_ts_pdu(cmd->pdu(), cmd->pdu_len, &r)) {
    log_err("kiv: client <%s>: bad statistics record\n", c->shown_name());
    c->error = EINVAL;
    return;
  }
  const kiv_opt_list* opts = nullptr;
  // Thread numbers start at 1 and the lists at 0, so thread 1 takes opt_lists[0]. A number outside
  // the lists shows the report without options.
  if (r.ts->thread_number >= 1 && r.ts->thread_number <= c->opt_lists.size())
    opts = &c->opt_lists[r.ts->thread_number - 1];
  json_object* obj = show_thread_status(r.ts, &r.rs, opts, c->buf);
  if (obj && clients_array) {
    json_object_add_value_string(obj, "hostname", c->shown_name());
    json_object_add_value_int(obj, "port", c->port);
    json_array_add_value_object(clients_array, obj);
  } else if (obj) {
    json_free_object(obj);
  }
  c->did_stat = true;
  // With a single report expected, a sum would only repeat it.
  if (sum_stat_clients <= 1) return;
  // The first report decides how the sum is presented: percentile list, precision and units are
  // copied from it, not merged from later ones.
  if (!client_ts) {
    client_ts = alloc_thread_stat();
    if (!client_ts) return;
    init_group_run_stat(&client_gs);
    client_ts->groupid = 0;
    client_ts->unified_rw_rep = r.ts->unified_rw_rep;
    client_ts->clat_percentiles = r.ts->clat_percentiles;
    client_ts->lat_percentiles = r.ts->lat_percentiles;
    client_ts->slat_percentiles = r.ts->slat_percentiles;
    client_ts->percentile_precision = r.ts->percentile_precision;
    memcpy(client_ts->percentile_list, r.ts->percentile_list, sizeof(client_ts->percentile_list));
    client_ts->sig_figs = r.ts->sig_figs;
    client_ts->kb_base = r.ts->kb_base;
    client_ts->unit_base = r.ts->unit_base;
  }
  sum_thread_stats(client_ts, r.ts);
  client_ts->members++;
  sum_group_stats(&client_gs, &r.rs);
  // Units and digits cannot be added up, so the latest report's values stand.
  client_gs.kb_base = r.rs.kb_base;
  client_gs.unit_base = r.rs.unit_base;
  client_gs.sig_figs = r.rs.sig_figs;
  client_gs.unified_rw_rep = r.rs.unified_rw_rep;
  sum_stat_nr++;
  show_all_clients_when_complete();
}

void handle_gs(kiv_client* c, const kiv_net_cmd* cmd) {
  if (cmd->pdu_len < GROUP_RUN_STATS_PACK_SIZE) return;
  group_run_stats rs;
  convert_group_stats_to_cpu(&rs, cmd->pdu());
  // Group totals are shown only in the normal output.
  if (output_format & KIV_OUTPUT_NORMAL) show_group_stats(&rs, &c->buf[__KIV_OUTPUT_NORMAL]);
}

// Handles one disk's record. Unlike the other reports it is not summed over servers, only shown
// under its own host.
void handle_du(kiv_client* c, const kiv_net_cmd* cmd) {
  if (cmd->pdu_len < CMD_DU_PDU_SIZE) {
    log_err("kiv: client <%s>: bad disk utilisation record\n", c->shown_name());
    c->error = EINVAL;
    return;
  }
  disk_util_stat dus;
  disk_util_agg agg;
  convert_du_to_cpu(&dus, &agg, cmd->pdu());
  if (disk_util_array) {
    json_object* obj = disk_util_json(&dus, &agg);
    json_object_add_value_string(obj, "hostname", c->shown_name());
    json_object_add_value_int(obj, "port", c->port);
    json_array_add_value_object(disk_util_array, obj);
  }
  if (output_format & KIV_OUTPUT_NORMAL) {
    buf_output* out = &c->buf[__KIV_OUTPUT_NORMAL];
    // The heading goes before the first disk of each client; did_disk_stats, set at the end,
    // suppresses it for the rest.
    if (!c->did_disk_stats) __log_buf(out, "\nDisk stats (read/write):\n");
    print_disk_util(&dus, &agg, 0, out);
  }
  if ((output_format & KIV_OUTPUT_TERSE) && terse_version >= 3) {
    print_disk_util(&dus, &agg, 1, &c->buf[__KIV_OUTPUT_TERSE]);
    __log_buf(&c->buf[__KIV_OUTPUT_TERSE], "\n");
  }
  c->did_disk_stats = true;
}

void handle_probe(kiv_client* c, const kiv_net_cmd* cmd) {
  // Read before any other work, so that decoding does not lengthen the measured round trip.
  const int64_t now = kiv_wall_clock_ns();
  std::unique_ptr<kiv_net_cmd_reply> req = kiv_net_take_reply(&c->cmd_list, cmd->tag);
  if (!req)
    log_err("kiv: client: unable to find matching tag (%llx)\n",
            static_cast<unsigned long long>(cmd->tag));
  cmd_probe_reply_pdu r;
  if (decode_probe_reply(cmd->pdu(), cmd->pdu_len, &r)) return;
  const int64_t sent = req ? static_cast<int64_t>(req->saved_tag) : 0;
  // Keeps the fastest exchange, since a short round trip leaves less room for error. Sent at 1000
  // and answered at 1400 with a server clock of 5200, the middle is 1200 and the offset 4000, with
  // a round trip of 400. A later exchange that takes 600 changes nothing.
  if (r.has_clock && sent && (!c->has_offset || now - sent < c->offset_rtt_ns)) {
    // The server read its clock about half way through the exchange.
    c->clock_offset_ns = r.clock_ns - (sent / 2 + now / 2);
    c->offset_rtt_ns = now - sent;
    c->has_offset = true;
  }
  // Later probes only measure the clock.
  if (c->probed) return;
  c->probed = true;
  // Both numbers must lie inside their tables and not be 0; if either fails, system and
  // architecture are both shown as unknown.
  const bool known = r.os && r.os < sizeof(os_names) / sizeof(os_names[0]) && r.arch &&
                     r.arch < sizeof(arch_names) / sizeof(arch_names[0]);
  char bits[16];
  // The server gives its pointer size in bytes: 8 is shown as 64-bit.
  snprintf(bits, sizeof(bits), "%d-bit", r.bpp * 8);
  if (output_format & KIV_OUTPUT_NORMAL)
    log_info("hostname=%s, be=%u, %s, os=%s, arch=%s, kiv=%s, flags=%lx\n", r.hostname, r.bigendian,
             bits, known ? os_names[r.os] : "unknown", known ? arch_names[r.arch] : "unknown",
             r.kiv_version, static_cast<unsigned long>(r.flags));
  if (c->name.empty()) c->name = r.hostname;
}

// Gives up a client's part in the current ETA round, after an answer, a time-out or removal. With
// three clients asked, two answers and one lost server bring pending to 0, and the last of these
// calls shows the sum of the two.
void release_eta_share(kiv_client* c) {
  client_eta* e = c->eta_in_flight;
  if (!e) return;
  // Cleared before anything is freed, so a repeated call returns early and cannot count the client
  // twice.
  c->eta_in_flight = nullptr;
  if (--e->pending) return;
  if (!(output_format & KIV_OUTPUT_JSON)) display_thread_status(e->eta);
  free_jobs_eta(e->eta);
  delete e;
}

// Adds one server's progress to the round. Counts and rates add up, while units, digits and the
// run string are simply those of the last server to answer.
void sum_eta(jobs_eta* dst, const jobs_eta* je) {
  dst->nr_running += je->nr_running;
  dst->nr_ramp += je->nr_ramp;
  dst->nr_pending += je->nr_pending;
  dst->nr_setting_up += je->nr_setting_up;
  dst->files_open += je->files_open;
  for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
    dst->rate[i] += je->rate[i];
    dst->t_rate[i] += je->t_rate[i];
    dst->m_rate[i] += je->m_rate[i];
    dst->iops[i] += je->iops[i];
    dst->t_iops[i] += je->t_iops[i];
    dst->m_iops[i] += je->m_iops[i];
  }
  dst->elapsed_sec += je->elapsed_sec;
  dst->nr_threads += je->nr_threads;
  // The whole run lasts as long as its slowest server: 30 and 45 seconds left give 45, not 75.
  if (je->eta_sec > dst->eta_sec) dst->eta_sec = je->eta_sec;
  dst->is_pow2 = je->is_pow2;
  dst->unit_base = je->unit_base;
  dst->sig_figs = je->sig_figs;
  snprintf(reinterpret_cast<char*>(dst->run_str), kEtaRunStrMax, "%s",
           reinterpret_cast<const char*>(je->run_str));
}

void handle_eta(kiv_client* c, const kiv_net_cmd* cmd) {
  auto reply = kiv_net_take_reply(&c->cmd_list, cmd->tag);
  if (!reply) {
    log_err("kiv: client: unable to find matching tag (%llx)\n",
            static_cast<unsigned long long>(cmd->tag));
    return;
  }
  // An answer under another request's tag is not counted into the sum.
  if (reply->opcode != KIV_NET_CMD_SEND_ETA || !c->eta_in_flight ||
      reinterpret_cast<uintptr_t>(c->eta_in_flight) != reply->saved_tag) {
    log_err("kiv: client <%s>: ETA reply for another request\n", c->shown_name());
    return;
  }
  // Only time-outs in a row count towards giving up on a server.
  c->eta_timeouts = 0;
  jobs_eta* je = decode_eta_pdu(cmd->pdu(), cmd->pdu_len);
  // An answer that does not decode adds nothing, but the share below is released all the same: its
  // request has already left cmd_list, so no time-out would do it later.
  if (je) {
    sum_eta(c->eta_in_flight->eta, je);
    free_jobs_eta(je);
  }
  release_eta_share(c);
}

// Takes the job and report counts from the server's description of its jobs and makes room for
// their options.
void handle_start(kiv_client* c, const kiv_net_cmd* cmd) {
  if (cmd->pdu_len < KIV_START_PDU_SIZE) return;
  c->state = Client_started;
  // A second description (command line, then job file) replaces the counts.
  sum_stat_clients -= static_cast<int>(c->nr_stat);
  c->jobs = get_u32(cmd->pdu());
  c->nr_stat = get_u32(cmd->pdu() + 4);
  // One option list per job, for at most as many jobs as a server can hold.
  c->opt_lists.assign(std::min<unsigned int>(c->jobs, REAL_MAX_JOBS), kiv_opt_list{});
  // If 2 reports were announced first and 3 now, the total has gone from 2 to 0 and ends at 3, not
  // 5.
  sum_stat_clients += static_cast<int>(c->nr_stat);
}

void handle_stop(kiv_client* c, const kiv_net_cmd* cmd) {
  // Set before the length check: even a short STOP counts as a regular end, and the close that
  // follows is not reported as a lost server.
  c->state = Client_stopped;
  if (cmd->pdu_len < KIV_END_PDU_SIZE) return;
  c->error = static_cast<int>(get_u32(cmd->pdu()));
  c->signal = static_cast<int>(get_u32(cmd->pdu() + 4));
  if (c->error) log_info("client <%s>: exited with error %d\n", c->shown_name(), c->error);
  // A run without jobs (every section dropped) fails, as a local one does.
  if (!c->error && !c->jobs && !parse_dryrun()) {
    log_err("client <%s>: no job(s) defined on the server\n", c->shown_name());
    c->error = EINVAL;
  }
}

// Stores one option of a job for handle_ts to show with that job's report. The record holds the
// job index at byte 4, the name in 64 bytes from 8 and the value in 128 bytes from 72.
void handle_job_opt(kiv_client* c, const kiv_net_cmd* cmd) {
  if (cmd->pdu_len < KIV_JOB_OPTION_SIZE) return;
  const uint8_t* p = cmd->pdu();
  char name[64], value[128];
  get_str_array(p + 8, 64, name, sizeof(name));
  get_str_array(p + 72, 128, value, sizeof(value));
  const uint32_t gid = get_u32(p + 4);
  // The index is checked against the lists that START created, so options that come before START
  // find none and are dropped.
  if (get_u16(p) || gid >= c->opt_lists.size()) return;
  // The last member says whether there is a value, so an option without one can be told from one
  // with text.
  c->opt_lists[gid].push_back(print_option{name, value, value[0] != 0});
}

// A finished log of the server: written as "<log name>.<host name>" in the
// working directory. A name that is not a plain file name is refused.
void handle_iolog(kiv_client* c, const kiv_net_cmd* cmd) {
  received_iolog r;
  if (decode_iolog_pdu(cmd->pdu(), cmd->pdu_len, &r)) {
    c->error = EINVAL;
    return;
  }
  if (net_plain_file_name(r.name.c_str())) {
    log_err("kiv: client <%s>: refusing log file name %s\n", c->shown_name(), r.name.c_str());
    c->error = EINVAL;
    return;
  }
  std::string host = c->shown_name();
  // A host given as a path would otherwise add directories to the file name: /tmp/x becomes
  // _tmp_x.
  for (char& ch : host)
    if (ch == '/') ch = '_';
  const std::string path = r.name + "." + host;
  const bool append = c->logs_written.count(path) != 0;
  if (write_received_iolog(r, path.c_str(), append)) {
    c->error = EIO;
    return;
  }
  // Recorded only after a successful write, so a failed first log does not make the next one
  // append.
  c->logs_written.insert(path);
}

// Largest file the client sends: a state file header and the largest record.
constexpr size_t kMaxSendFile = VSTATE_HDR_SIZE + THREAD_IO_LIST_FIXED + VSTATE_MAX_COMPS * 16;

bool is_state_file_name(const std::string& name) {
  static const char kSuffix[] = "-verify.state";
  const size_t n = sizeof(kSuffix) - 1;
  // The name must be longer than the suffix, so the bare suffix is not accepted.
  return name.size() > n && !name.compare(name.size() - n, n, kSuffix);
}

// Reads a whole regular file of at most kMaxSendFile bytes; 0 or an errno.
int read_send_file(const char* name, std::vector<uint8_t>* data) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The checks are made on the open descriptor, so they hold for the very file that is read below.
  struct stat st;
  if (fstat(fd, &st) < 0) {
    int err = errno;
    close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSendFile) {
    close(fd);
    return S_ISREG(st.st_mode) ? EFBIG : EINVAL;
  }
  data->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data->size()) {
    ssize_t r = read(fd, data->data() + got, data->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  // Fewer bytes than fstat promised, because the file shrank or a read failed, gives an error so
  // that no partial state goes out.
  return got == data->size() ? 0 : EAGAIN;
}

// The server asks for a verify state file: only a state file name in the
// working directory is answered with data.
void handle_sendfile(kiv_client* c, const kiv_net_cmd* cmd) {
  // One byte longer than the field, so a name that fills it completely still has its closing zero.
  char name[KIV_SENDFILE_SIZE + 1] = "";
  uint32_t error = 0;
  std::vector<uint8_t> data;
  if (cmd->pdu_len < KIV_SENDFILE_SIZE) {
    error = EINVAL;
  } else {
    get_str_array(cmd->pdu(), KIV_SENDFILE_SIZE, name, sizeof(name));
    if (net_plain_file_name(name) || !is_state_file_name(name)) {
      log_err("kiv: client <%s>: refusing to send file %s\n", c->shown_name(), name);
      error = EINVAL;
    } else {
      error = static_cast<uint32_t>(read_send_file(name, &data));
    }
  }
  // A failed read may leave bytes behind. The reply is sent in any case, then with length 0 and
  // the error number, so the server is not left waiting.
  if (error) data.clear();
  std::vector<uint8_t> pdu(KIV_SENDFILE_REPLY_HDR + data.size());
  put_u32(pdu.data(), static_cast<uint32_t>(data.size()));
  put_u32(pdu.data() + 4, error);
  if (!data.empty()) memcpy(pdu.data() + KIV_SENDFILE_REPLY_HDR, data.data(), data.size());
  // The server's own tag goes back with the data so that it can match the answer to its request.
  uint64_t tag = cmd->tag;
  if (kiv_net_send_cmd(c->fd, KIV_NET_CMD_SENDFILE, pdu.data(), pdu.size(), &tag, nullptr))
    c->error = EIO;
}

// Whether a received all_io_list is made of whole, consistent records.
bool io_list_ok(const uint8_t* p, size_t len) {
  if (len < 8) return false;
  const uint64_t threads = get_u64(p);
  // Dividing the space left avoids the overflow a multiplication with a huge count could cause,
  // and it bounds the loop below.
  if (threads > (len - 8) / THREAD_IO_LIST_FIXED) return false;
  size_t pos = 8;
  for (uint64_t t = 0; t < threads; t++) {
    if (len - pos < THREAD_IO_LIST_FIXED) return false;
    // Widened to 64 bits first, so the product of two 32-bit numbers cannot wrap round and pass
    // the limit.
    const uint64_t slots = static_cast<uint64_t>(get_u32(p + pos + 8)) * get_u32(p + pos + 12);
    if (slots > VSTATE_MAX_COMPS) return false;
    const uint64_t rl = THREAD_IO_LIST_FIXED + slots * 16;
    // pos never exceeds len, so this subtraction cannot wrap; adding rl to pos instead would need
    // a check of its own.
    if (rl > len - pos) return false;
    thread_io_list tmp;
    if (decode_thread_io_list(p + pos, static_cast<size_t>(rl), &tmp)) return false;
    pos += static_cast<size_t>(rl);
  }
  // Bytes left over after the last record make the whole list invalid.
  return pos == len;
}

// The server's verify state after a remote trigger: saved under the address
// the server was reached at, then the local trigger command runs.
void handle_vtrigger(kiv_client* c, const kiv_net_cmd* cmd) {
  if (!io_list_ok(cmd->pdu(), cmd->pdu_len)) {
    log_err("kiv: client <%s>: bad verify state from server\n", c->shown_name());
    c->error = EINVAL;
  } else if (get_u64(cmd->pdu())) {
    std::string prefix = c->is_sock ? "sock" : c->hostname;
    for (char& ch : prefix)
      if (ch == '/') ch = '_';
    __verify_save_state(cmd->pdu(), cmd->pdu_len, prefix.c_str());
  }
  // Runs in every case; a refused or empty state affects only the saving above.
  exec_trigger(trigger_cmd.c_str());
}

// 1 when a command was handled, 0 when the connection is gone.
int handle_client(kiv_client* c) {
  std::unique_ptr<kiv_net_cmd> cmd = kiv_net_recv_cmd(c->fd, false);
  if (!cmd) return 0;
  dprint(FD_NET, "client: got cmd op %s from %s (pdu=%u)\n", kiv_server_op(cmd->opcode),
         c->hostname.c_str(), cmd->pdu_len);
  c->last_cmd = cmd->opcode;
  switch (cmd->opcode) {
    case KIV_NET_CMD_QUIT:
      // A server that ends before it reports the end of a run dropped or
      // refused the jobs.
      if (c->state != Client_stopped && !c->error) c->error = ECONNABORTED;
      // The connection is closed by this, yet 1 is returned below, so serve_client does not report
      // a disconnect on top of a regular QUIT.
      remove_client(c);
      break;
    case KIV_NET_CMD_TEXT:
      handle_text(c, cmd.get());
      break;
    case KIV_NET_CMD_TS:
      handle_ts(c, cmd.get());
      break;
    case KIV_NET_CMD_GS:
      handle_gs(c, cmd.get());
      break;
    case KIV_NET_CMD_ETA:
      handle_eta(c, cmd.get());
      break;
    case KIV_NET_CMD_PROBE:
      handle_probe(c, cmd.get());
      break;
    case KIV_NET_CMD_START:
      handle_start(c, cmd.get());
      break;
    case KIV_NET_CMD_STOP:
      handle_stop(c, cmd.get());
      break;
    case KIV_NET_CMD_SERVER_START:
      c->state = Client_running;
      if (c->has_offset && cmd->pdu_len >= KIV_TIME_PDU_SIZE) {
        // Converts the server's time to this client's clock: a start at 5200 with an offset of
        // 4000 lies at 1200. Without a measured offset the time could not be compared and is not
        // kept.
        c->started_ns = static_cast<int64_t>(get_u64(cmd->pdu())) - c->clock_offset_ns;
        c->has_start = true;
      }
      break;
    case KIV_NET_CMD_ADD_JOB:
      if (cmd->pdu_len >= 8) {
        c->thread_number = get_u32(cmd->pdu());
        c->groupid = get_u32(cmd->pdu() + 4);
      }
      break;
    case KIV_NET_CMD_JOB_OPT:
      handle_job_opt(c, cmd.get());
      break;
    case KIV_NET_CMD_UPDATE_JOB:
      // An acknowledgement has to match a request still on the list; one that does not marks the
      // client as failed.
      if (!kiv_net_take_reply(&c->cmd_list, cmd->tag)) {
        log_err("kiv: client: unable to find matching tag (%llx)\n",
                static_cast<unsigned long long>(cmd->tag));
        c->error = EINVAL;
      }
      break;
    case KIV_NET_CMD_IOLOG:
      handle_iolog(c, cmd.get());
      break;
    case KIV_NET_CMD_SENDFILE:
      handle_sendfile(c, cmd.get());
      break;
    case KIV_NET_CMD_VTRIGGER:
      handle_vtrigger(c, cmd.get());
      break;
    case KIV_NET_CMD_DU:
      handle_du(c, cmd.get());
      break;
    default:
      log_err("kiv: unknown client op: %s\n", kiv_server_op(cmd->opcode));
      break;
  }
  return 1;
}

// Handles one command of c, or its loss.
void serve_client(kiv_client* c) {
  if (handle_client(c)) return;
  log_info("client: host=%s disconnected\n", c->hostname.c_str());
  // A connection gone before the server reported its end is a failure.
  if (c->state != Client_stopped) {
    log_err("kiv: client <%s>: server lost before its jobs ended\n", c->hostname.c_str());
    // An error noted earlier says more than the lost connection and is kept.
    if (!c->error) c->error = ECONNRESET;
  }
  remove_client(c);
}

// True until handle_probe or a time-out takes the request off the list.
bool awaits_probe(const kiv_client* c) {
  for (const auto& r : c->cmd_list)
    if (r->opcode == KIV_NET_CMD_PROBE) return true;
  return false;
}

// A synchronised start needs every server's clock. Probes go to one server
// at a time, so that an answer is read as soon as it comes, not behind the
// answers of others; of kClockProbes exchanges the shortest gives the offset.
// Each answer is awaited for at most the time-out of a request.
void measure_clocks(void) {
  for (auto& up : client_list) {
    kiv_client* c = up.get();
    // Round 0 only waits, rounds 1 to 3 send and wait. serve_client handles whatever command
    // arrives, not just probe answers, and may remove the client, which is why removed is tested
    // again and again.
    for (int k = 0; k <= kClockProbes && !c->removed; k++) {
      // The first round waits for the probe sent on connecting.
      if (k && send_probe(c)) break;
      timespec start, now;
      kiv_get_mono_time(&start);
      for (now = start; !c->removed && awaits_probe(c) && !exit_backend.load() &&
                        !client_got_signal && mtime_since(&start, &now) < KIV_NET_CLIENT_TIMEOUT;
           kiv_get_mono_time(&now))
        if (kiv_server_poll_fd(c->fd, POLLIN, 100)) serve_client(c);
      // A server that left a probe unanswered gets no more of them; an offset from an earlier
      // exchange stays in use.
      if (awaits_probe(c)) break;
    }
  }
}

// How far apart the servers' jobs began, on this client's clock: shown
// after the results and in the JSON output.
void show_start_spread(void) {
  int64_t first = 0, last = 0;
  unsigned int servers = 0;
  for (const auto& up : client_list) {
    if (!up->has_start) continue;
    dprint(FD_NET, "client <%s>: clock offset %lld ns (probe %lld ns), jobs began at %lld\n",
           up->hostname.c_str(), static_cast<long long>(up->clock_offset_ns),
           static_cast<long long>(up->offset_rtt_ns), static_cast<long long>(up->started_ns));
    // The first server sets both ends, here through the old value of servers and below through its
    // new value 1, so the initial zeros never count. Starts at 100, 130 and 90 give first 90, last
    // 130 and a spread of 40.
    if (!servers++ || up->started_ns < first) first = up->started_ns;
    if (servers == 1 || up->started_ns > last) last = up->started_ns;
  }
  if (servers < 2) return;
  const int64_t spread = last - first;
  if (output_format & KIV_OUTPUT_NORMAL)
    log_info("\nStart spread: %.3f ms over %u servers\n", static_cast<double>(spread) / 1e6,
             servers);
  if (root) {
    json_object* o = json_create_object();
    json_object_add_value_int(o, "servers", servers);
    // Whole microseconds, rounded down: 1234567 ns gives 1234 here and 1.235 ms in the text line.
    json_object_add_value_int(o, "usec", spread / 1000);
    json_object_add_value_object(root, "start_spread", o);
  }
}

// Opens one ETA round shared by the clients that can be asked. Its record lives until the last of
// them releases its share.
void request_etas(void) {
  auto* e = new client_eta;
  // Zeroed, so that sum_eta can add to it from the first answer on.
  e->eta = static_cast<jobs_eta*>(calloc(1, sizeof(jobs_eta) + kEtaRunStrMax));
  if (!e->eta) {
    delete e;
    return;
  }
  unsigned int skipped = 0;
  for (auto& up : client_list) {
    if (up->removed) continue;
    // Everyone present is counted first, and those not asked are taken off after the loop: 4
    // clients, of which 1 is still busy with the last round and 1 fails to send, leave 2.
    e->pending++;
    kiv_client* c = up.get();
    // A client takes part in one round at a time, because eta_in_flight can hold only one.
    if (c->eta_in_flight || c->state != Client_running) {
      skipped++;
      continue;
    }
    // The round's address serves as the tag, which lets handle_eta check that an answer belongs to
    // the round the client is in.
    uint64_t tag = reinterpret_cast<uintptr_t>(e);
    if (kiv_net_send_cmd(c->fd, KIV_NET_CMD_SEND_ETA, nullptr, 0, &tag, &c->cmd_list)) {
      skipped++;
      continue;
    }
    c->eta_in_flight = e;
  }
  dprint(FD_NET, "client: request eta (%u)\n", e->pending);
  e->pending -= skipped;
  if (!e->pending) {
    // Nobody to ask: nothing to show.
    free_jobs_eta(e->eta);
    delete e;
  }
}

// Ages the unanswered requests of each client. A late ETA answer is tolerated for a while; other
// late answers count against the server at once.
void check_timeouts(void) {
  timespec now;
  kiv_gettime(&now);
  for (auto& up : client_list) {
    kiv_client* c = up.get();
    if (c->removed) continue;
    bool fatal = false;
    for (auto it = c->cmd_list.begin(); it != c->cmd_list.end();) {
      if (mtime_since(&(*it)->ts, &now) < KIV_NET_CLIENT_TIMEOUT) {
        ++it;
        continue;
      }
      if ((*it)->opcode == KIV_NET_CMD_SEND_ETA) {
        log_err("client <%s>: timeout on SEND_ETA\n", c->hostname.c_str());
        // The old value is compared, so six time-outs in a row are tolerated and the seventh is
        // fatal.
        if (c->eta_timeouts++ > 5) fatal = true;
        it = c->cmd_list.erase(it);
        // The round goes on without this client and is shown once the others have answered.
        release_eta_share(c);
        continue;
      }
      log_err("kiv: client %s, timeout on cmd %s\n", c->hostname.c_str(),
              kiv_server_op((*it)->opcode));
      fatal = true;
      it = c->cmd_list.erase(it);
    }
    // The client goes only when nothing else is outstanding; a request still within its time keeps
    // it for now.
    if (fatal && c->cmd_list.empty()) {
      log_err("kiv: client %s timed out\n", c->hostname.c_str());
      // Silence after a trigger is expected, so the client is removed without an error and does
      // not spoil the exit status.
      if (c->last_cmd != KIV_NET_CMD_VTRIGGER)
        c->error = ETIMEDOUT;
      else
        log_err("kiv: ignoring timeout due to vtrigger\n");
      remove_client(c);
    }
  }
}

// Runs as a signal handler and therefore only sets flags; the loops that wait on servers look at
// them.
void client_signal(int sig) {
  // A second signal stops waiting for the servers.
  if (client_got_signal) exit_backend = true;
  client_got_signal = sig;
}

// After a signal: every server is asked once to end its jobs.
void quit_servers(void) {
  if (!client_got_signal || sent_quits) return;
  sent_quits = true;
  dprint(FD_NET, "client: got signal %d\n", static_cast<int>(client_got_signal));
  dprint(FD_NET, "client: terminate clients\n");
  for (auto& up : client_list)
    if (!up->removed && up->fd >= 0) kiv_net_send_quit(up->fd);
}

}  // namespace

// Adds a server to the list. On entry *cookie is the client added before, or null; on success it
// becomes the new one. If the host string does not parse, neither the list nor *cookie changes.
int kiv_client_add(const char* hostname, kiv_client** cookie) {
  auto c = std::make_unique<kiv_client>();
  c->hostname = hostname;
  if (kiv_server_parse_string(hostname, &c->path, &c->is_sock, &c->port, &c->addr4, &c->addr6,
                              &c->ipv6))
    return -1;
  for (buf_output& b : c->buf) buf_output_init(&b);
  kiv_client* prev = *cookie;
  // A previous client without options is queued in pending_opts, from where add_option also
  // reaches it.
  if (prev && prev->argv.size() == 1) {
    if (std::find(pending_opts.begin(), pending_opts.end(), prev) == pending_opts.end())
      pending_opts.push_back(prev);
  } else {
    pending_opts.clear();
  }
  dprint(FD_NET, "client: added <%s>\n", hostname);
  *cookie = c.get();
  client_list.push_back(std::move(c));
  nr_clients++;
  return 0;
}

namespace {

void add_option(kiv_client* client, const char* opt, bool job) {
  if (!client) return;
  client->argv.push_back(opt);
  // Remembered so that kiv_clients_send_ini can accept a client that has options describing a job
  // but no job file.
  client->job_opts |= job;
  dprint(FD_NET, "client: add cmd %d: %s\n", static_cast<int>(client->argv.size()) - 1, opt);
  for (kiv_client* c : pending_opts) {
    if (c == client) continue;
    c->argv.push_back(opt);
    c->job_opts |= job;
  }
  pending_opts.clear();
}

}  // namespace

void kiv_client_add_cmd_option(kiv_client* client, const char* opt) {
  add_option(client, opt, false);
}

void kiv_client_add_job_option(kiv_client* client, const char* opt) {
  add_option(client, opt, true);
}

int kiv_client_add_ini_file(kiv_client* client, const char* file, bool remote) {
  if (!client) return 1;
  dprint(FD_NET, "client <%s>: add ini %s\n", client->hostname.c_str(), file);
  client->files.push_back(client_file{file, remote});
  return 0;
}

// Connects to each server and sends the probe, then the command line if there are options. A
// server that fails is removed and the others go on; the result is 0 as long as one is left.
int kiv_clients_connect(void) {
  signal(SIGINT, client_signal);
  signal(SIGTERM, client_signal);
  signal(SIGHUP, client_signal);
  // Writing to a connection the server has closed then returns an error to the sender instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  int connected = 0;
  for (auto& up : client_list) {
    kiv_client* c = up.get();
    if (c->removed) continue;
    if (connect_client(c)) {
      c->error = ECONNREFUSED;
      remove_client(c);
      continue;
    }
    c->state = Client_connected;
    if (send_probe(c)) {
      c->error = EIO;
      remove_client(c);
      continue;
    }
    if (c->argv.size() > 1 && send_cmdline(c)) {
      c->error = EIO;
      remove_client(c);
      continue;
    }
    connected++;
  }
  return connected ? 0 : 1;
}

// Gives each client its jobs: its own files if it has any, otherwise the shared file, otherwise
// the options already sent. Returns 0 while at least one client is left.
int kiv_clients_send_ini(const char* filename) {
  int left = 0;
  for (auto& up : client_list) {
    kiv_client* c = up.get();
    if (c->removed) continue;
    if (!c->files.empty()) {
      int ret = 0;
      for (const client_file& f : c->files) {
        ret = f.remote ? send_remote_ini(c, f.file.c_str()) : send_local_ini(c, f.file.c_str());
        if (ret) break;
      }
      // Emptied so that another call does not send the same files twice; such a client is then
      // only counted, thanks to sent_job.
      c->files.clear();
      if (ret) {
        c->error = -ret;
        remove_client(c);
        continue;
      }
      c->sent_job = true;
    } else if (!c->sent_job) {
      if (!filename && c->job_opts) {
        // The job went with the command line.
      } else if (!filename) {
        log_err("kiv: client <%s>: no job file and no job options to send\n", c->hostname.c_str());
        c->error = EINVAL;
        remove_client(c);
        continue;
      } else if (send_local_ini(c, filename)) {
        c->error = EINVAL;
        remove_client(c);
        continue;
      }
      c->sent_job = true;
    }
    left++;
  }
  return left ? 0 : 1;
}

// Sets up the JSON tree if needed and sends RUN to each client. Returns true when no client is
// left, so true means there is nothing to wait for.
bool kiv_start_all_clients(void) {
  dprint(FD_NET, "client: start all\n");
  if (output_format & (KIV_OUTPUT_JSON | KIV_OUTPUT_JSON_PLUS)) {
    root = json_create_object();
    json_object_add_value_string(root, "kiv version", kiv_version_string);
    time_t now = time(nullptr);
    json_object_add_value_int(root, "timestamp", static_cast<long long>(now));
    char tbuf[64];
    ctime_r(&now, tbuf);
    // ctime_r ends its text with a newline, which does not belong in the JSON string.
    tbuf[strcspn(tbuf, "\n")] = 0;
    json_object_add_value_string(root, "time", tbuf);
    json_object_add_value_object(root, "global options", json_create_object());
    clients_array = json_create_array();
    json_object_add_value_array(root, "client_stats", clients_array);
    disk_util_array = json_create_array();
    json_object_add_value_array(root, "disk_util", disk_util_array);
  }
  // Several servers start together, at a moment a little after the last
  // RUN has gone out, each told it on its own clock. A server that gave no
  // clock starts at once.
  int64_t start_ns = 0;
  if (nr_clients > 1) {
    measure_clocks();
    // Taken after the measuring, which may last a while and may lose servers. With 4 servers left
    // the start lies 508 ms ahead.
    start_ns = kiv_wall_clock_ns() + kStartMarginNs + kStartMarginPerServerNs * nr_clients;
  }
  for (auto& up : client_list) {
    kiv_client* c = up.get();
    if (c->removed) continue;
    dprint(FD_NET, "client: start %s\n", c->hostname.c_str());
    uint8_t at[KIV_TIME_PDU_SIZE];
    // Moves the moment to the server's clock, the reverse of what SERVER_START undergoes: 1200
    // here with an offset of 4000 is 5200 there.
    put_u64(at, static_cast<uint64_t>(start_ns + c->clock_offset_ns));
    // With a single server start_ns is 0, and RUN goes out with an empty payload.
    const bool timed = start_ns && c->has_offset;
    uint64_t tag = 0;
    if (kiv_net_send_cmd(c->fd, KIV_NET_CMD_RUN, timed ? at : nullptr, timed ? sizeof(at) : 0, &tag,
                         nullptr)) {
      c->error = EIO;
      remove_client(c);
    }
  }
  return nr_clients <= 0;
}

// Sends the trigger command to each connected server. A null command is sent as an empty one, with
// length 0.
void kiv_clients_send_trigger(const char* cmd) {
  const size_t n = cmd ? strlen(cmd) : 0;
  // A command cut to the length field would run something else.
  if (n > UINT16_MAX) {
    log_err("kiv: remote trigger command too long (%zu bytes)\n", n);
    return;
  }
  std::vector<uint8_t> pdu(KIV_VTRIGGER_PDU_HDR + n);
  put_u16(pdu.data(), static_cast<uint16_t>(n));
  if (n) memcpy(pdu.data() + KIV_VTRIGGER_PDU_HDR, cmd, n);
  for (auto& up : client_list) {
    kiv_client* c = up.get();
    if (c->removed) continue;
    dprint(FD_NET, "client: send vtrigger: %u\n", static_cast<unsigned>(n));
    uint64_t tag = 0;
    if (kiv_net_send_cmd(c->fd, KIV_NET_CMD_VTRIGGER, pdu.data(), pdu.size(), &tag, nullptr)) {
      c->error = EIO;
      remove_client(c);
    }
  }
}

// Receives until each client is gone, then prints what was collected. Returns 0 or 1, or 128 plus
// the signal number after an interrupt.
int kiv_handle_clients(void) {
  int ret = 0;
  sum_stat_nr = 0;
  all_clients_shown = false;
  for (buf_output& b : all_out) buf_output_init(&b);
  const unsigned int eta_msec = std::max(eta_interval_msec, 100U);
  timespec last_eta;
  kiv_gettime(&last_eta);
  while (nr_clients > 0 && !exit_backend.load()) {
    quit_servers();
    std::vector<pollfd> pfds;
    std::vector<kiv_client*> owners;
    for (auto& up : client_list) {
      kiv_client* c = up.get();
      if (c->removed) continue;
      // A client that was only probed is finished once the answer is in.
      if (!c->sent_job && c->cmd_list.empty()) {
        remove_client(c);
        continue;
      }
      // Rebuilt on each pass, as clients drop out; owners has the client for the descriptor at the
      // same index.
      pfds.push_back(pollfd{c->fd, POLLIN, 0});
      owners.push_back(c);
    }
    if (pfds.empty()) break;
    int pr;
    // Repeats while nothing arrives. Each turn lasts at most 100 ms, so ETA rounds, time-outs and
    // the trigger check still run when the servers are silent.
    do {
      // A round is due slightly early, to make up for the coarse steps of the poll: after 950 ms
      // for an interval of 1000.
      if (eta_print != KIV_ETA_NEVER && mtime_since_now(&last_eta) >= eta_msec * 95 / 100) {
        request_etas();
        kiv_gettime(&last_eta);
        check_timeouts();
      }
      if (runner_hooks.check_trigger) runner_hooks.check_trigger();
      pr = poll(pfds.data(), pfds.size(), static_cast<int>(std::min(kEtaMsec, 100U)));
      if (pr < 0) {
        if (errno != EINTR) {
          log_err("kiv: poll clients: %s\n", strerror(errno));
          break;
        }
        // A signal: the servers are told, and the loop goes on receiving.
        pr = 0;
        quit_servers();
      }
    } while (pr == 0 && !exit_backend.load());
    if (pr < 0) break;
    for (size_t i = 0; i < pfds.size(); i++) {
      kiv_client* c = owners[i];
      // check_timeouts may have removed a client after the arrays were built; its closed
      // descriptor must not be served.
      if (c->removed || !pfds[i].revents) continue;
      serve_client(c);
      if (c->error) ret = 1;
    }
  }
  // Clients left after an early exit are removed here, which prints their output and can still
  // complete the sum. It has to come before all_out is written.
  for (auto& up : client_list)
    if (!up->removed) remove_client(up.get());
  for (buf_output& b : all_out) {
    if (b.buflen) log_report_buf(b.buf, b.buflen);
    buf_output_free(&b);
  }
  // Must run before the tree is printed, because it adds the spread to it.
  show_start_spread();
  if (root) {
    buf_output out;
    buf_output_init(&out);
    __log_buf(&out, "\n");
    json_print_object(root, &out);
    __log_buf(&out, "\n");
    log_report_buf(out.buf, out.buflen);
    buf_output_free(&out);
    json_free_object(root);
    root = nullptr;
    clients_array = nullptr;
    disk_util_array = nullptr;
  }
  free_thread_stat(client_ts);
  client_ts = nullptr;
  log_info_flush();
  // The signal takes precedence over failures: an interrupt, signal 2, gives 130.
  if (client_got_signal) return 128 + client_got_signal;
  // ret covers errors seen while serving, any_failed also those of clients removed elsewhere, such
  // as a refused connection or a time-out.
  return ret || any_failed ? 1 : 0;
}
