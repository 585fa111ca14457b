// The server ("--server"): listens on TCP (IPv4 or IPv6) or a local stream
// socket, serves every accepted connection in a forked process of its own, and
// there runs the job descriptions the client sends with the ordinary runner,
// sending all output, results and progress back as protocol commands.
//
// In a connection process the job threads, the report and the logging
// functions queue commands (kiv_net_queue_cmd, any thread); only the
// connection loop and inline senders write to the socket, one command at a
// time under the connection's transmit lock.
#pragma once

#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options/parse.h"

struct io_log;
struct thread_data;
struct thread_stat;
struct group_run_stats;
struct sk_out;

extern unsigned int kiv_net_port;

void kiv_server_set_arg(const char* arg);
void kiv_server_internal_set(const char* arg);
// The server settings of the command line: "--server-allow",
// "--server-limits", "--server-dir", "--server-max-conn" and
// "--server-timeout". 0, or 1 after a logged error.
int kiv_server_set_allow(const char* list);
int kiv_server_set_limits(const char* list);
int kiv_server_set_dir(const char* dir);
int kiv_server_set_max_conn(const char* nr);
int kiv_server_set_timeout(const char* t);
// Runs the server (as a daemon writing pidfile when it is not null); the
// process's exit value: 0, or -1 after a start-up or accept failure.
int kiv_start_server(const char* pidfile);
int kiv_server(void);

// Address syntax shared with the client: "sock:PATH", "ip:HOST[,PORT]",
// "ip4:HOST[,PORT]", "ip6:HOST[,PORT]", "HOST[,PORT]" or ":PORT"; an empty
// host is the loopback address of the family (any address must be named:
// 0.0.0.0 or ::). 0 on success, 1 after a logged error.
int kiv_server_parse_string(const char* str, std::string* path, bool* is_sock, unsigned int* port,
                            in_addr* addr4, in6_addr* addr6, bool* ipv6);
int kiv_server_parse_host(const char* host, bool ipv6, in_addr* addr4, in6_addr* addr6);

// Set in the value of a program option that is also passed on to the current
// remote server.
#define CLIENT_FORWARD_FLAG 0x10000

// The front end's command-line parser, installed at start-up: a server
// parses the options a client forwards with it, and refuses some by name.
struct server_cmdline_ops {
  int (*parse_cmd_line)(int argc, char* argv[], int client_type);
  const char* optstr;       // the short-option letters
  const option* long_opts;  // the long options, ended by a null name
};
extern server_cmdline_ops server_cmdline;

// The socket address of a4 (or a6 with ipv6) and port; its length.
socklen_t kiv_server_sockaddr(bool ipv6, const in_addr& a4, const in6_addr& a6, unsigned int port,
                              sockaddr_storage* out);
// Whether one of events is pending on fd within timeout_ms.
bool kiv_server_poll_fd(int fd, short events, int timeout_ms);

// True in a connection process whose client is still connected.
bool kiv_server_connected(void);

// Senders used while serving; each queues its command on the connection.
long kiv_server_text_output(int level, const char* buf, size_t len);
void kiv_server_send_ts(const thread_stat* ts, const group_run_stats* rs);
void kiv_server_send_gs(const group_run_stats* rs);
// One DISK_UTIL record per tracked disk.
void kiv_server_send_du(void);
void kiv_server_send_job_options(const kiv_opt_list* opt_list, unsigned int gid);
void kiv_server_send_add_job(const thread_data* td);
void kiv_server_got_signal(int signal);
// Sends a finished log to the client instead of writing it (the log's writer
// thread). 0, or 1 when the payload could not be built.
int kiv_send_iolog(thread_data* td, io_log* log, const char* name);
// Asks the client for the verify state file of job index threadnumber (from
// 0) and waits up to 10 s for it: 0 with the checked record (without its
// header) in *record, or an error number (ETIMEDOUT, the client's error,
// EILSEQ for a state that fails its header check). Job thread only: the
// connection loop must be free to receive the answer.
int kiv_server_get_verify_state(const char* name, int threadnumber, std::vector<uint8_t>* record);

// What serving a connection does beyond its socket: the job thread's wait
// for the run's start time and its run of the jobs, a trigger's command, and
// reading a job file of the server's own file system. The fuzzer replaces
// them, so that commands are served without running or opening anything.
struct server_run_ops {
  // Returns at the wall-clock time at (ns), or sooner once cancel is set:
  // the wall-clock time then.
  int64_t (*wait_start)(int64_t at, const std::atomic<bool>* cancel);
  int (*run_jobs)(sk_out* c);  // the jobs' exit value
  void (*run_trigger)(const char* cmd);
  // name is below the server's directory; 0, or 1 after a logged error.
  int (*read_job_file)(const char* name, int type);
};
extern server_run_ops server_run;

// The connection process's loop on an accepted socket; its exit value.
int kiv_server_serve_connection(int sk);

// Whether a JOBLINE argument is one the server refuses. A peer may give job
// and engine options and the program options a client passes on, except
// those that open a path the peer names ("--output", "--inflate-log") or,
// within the ceilings, widen the memory pools ("--alloc-size"); every other
// program option (the server's own, triggers, "--aux-path", ...) and any
// argument that is not an option is refused.
bool kiv_server_arg_refused(const char* arg);
