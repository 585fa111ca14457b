// Running the kiv binary from end-to-end tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The command that runs kiv: KIV_BINARY, or the words of the environment's
// KIV_E2E_COMMAND when set (as "wine build/windows/kiv.exe", to run the
// tests that apply to Windows against the Windows build).
const std::vector<std::string>& kiv_command();
// Whether that command runs the Windows build (kiv.exe).
bool kiv_is_windows_build();

struct run_result {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs kiv with args in dir; stdin is /dev/null. When sig is non-zero, sends
// it to kiv signal_after_ms milliseconds after it printed ready
// (by default its start line, which only the normal format has) on standard
// output or standard error.
run_result run_kiv(const std::vector<std::string>& args, const std::string& dir = "",
                   int signal_after_ms = 0, int sig = 0, const std::string& ready = "Starting ");

// Runs kiv with args in dir and sends it sig as soon as its standard output
// or standard error holds text (at most 60 s after the start).
run_result run_kiv_signal_on(const std::vector<std::string>& args, const std::string& dir,
                             const std::string& text, int sig);

// The same with stdin_text as standard input.
run_result run_kiv_stdin(const std::vector<std::string>& args, const std::string& stdin_text,
                         const std::string& dir = "");

// Writes text to path (replacing it).
void write_file(const std::string& path, const std::string& text);

// A fresh temporary directory, removed by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool contains(const std::string& hay, const std::string& needle);

// The number after "key" : in the first "section" object of a JSON report
// (the first job's when several have one); -1 when it is not there.
double json_number(const std::string& out, const std::string& section, const std::string& key);
// How many times needle occurs in hay (overlapping occurrences count).
size_t occurrences(const std::string& hay, const std::string& needle);
std::string read_file(const std::string& path);

// A unit handed to the engine, as "--debug=io" traces it.
struct queued_unit {
  int ddir;
  unsigned long long offset;
  unsigned long long len;
  std::string file;
  bool operator==(const queued_unit& o) const {
    return ddir == o.ddir && offset == o.offset && len == o.len && file == o.file;
  }
};

std::ostream& operator<<(std::ostream& os, const queued_unit& u);

// The units of a "--debug=io" trace, in the order they were queued.
std::vector<queued_unit> queued_units(const std::string& out);

// A "kiv --server=sock:..." child started in dir with the extra arguments
// (its output in dir/server.log), killed at the end of the test; with where,
// "--server=" + where instead (a TCP address); with wrapper, run by that
// command ("ip netns exec NAME", which becomes kiv). The constructor waits up
// to 30 s for the server to listen, or to end: a loaded machine can take
// long to start a sanitized kiv.
class remote_server {
 public:
  explicit remote_server(const std::string& dir, const std::vector<std::string>& extra = {},
                         const std::string& where = "",
                         const std::vector<std::string>& wrapper = {});
  ~remote_server();
  remote_server(const remote_server&) = delete;
  remote_server& operator=(const remote_server&) = delete;
  bool alive() const;
  // Kills the server at once, its connection processes first, as a crash
  // of its host would end it.
  void kill_now();
  std::string client_arg() const { return "--client=" + where_; }
  const std::string& sock() const { return sock_; }

 private:
  std::string sock_;
  std::string where_;
  mutable int pid_ = -1;  // -1 once reaped
};

// --- the client/server protocol, written here independently of the
// program's own code ---

// A connected local stream socket, or -1.
int connect_sock(const std::string& path);
// Appends v little-endian in bytes bytes.
void le(std::string* out, uint64_t v, int bytes);
// One command, cut into fragments of at most 1024 bytes.
std::string frame(uint16_t opcode, const std::string& payload, uint64_t tag = 0);
bool read_exact(int fd, void* buf, size_t n);
// The next fragment: opcode, tag and payload. False at the end of stream.
bool read_frame(int fd, uint16_t* op, uint64_t* tag, std::string* payload);
// Writes all of s; false when a write fails.
bool write_all(int fd, const std::string& s);
// text as a NUL-filled field of size bytes.
std::string fixed(const std::string& text, size_t size);
// The output of a shell command (its standard output), and its exit status
// in *status when given.
std::string shell(const std::string& cmd, int* status = nullptr);

// Runs kiv on the job file job (a name in dir) in dir under strace, tracing
// the system calls calls ("a,b"); the trace, or "" when strace cannot trace
// here.
std::string traced_run(const std::string& dir, const std::string& calls, const std::string& job);

// A loop device over a file of size bytes in dir, attached when the test runs
// as root (and losetup works), detached by the destructor; the file goes with
// dir. skip_reason() says why there is none.
class loop_device {
 public:
  loop_device(const std::string& dir, unsigned long long size);
  ~loop_device();
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }     // /dev/loopN
  std::string name() const { return path_.substr(5); }  // loopN
  std::string sysfs() const { return "/sys/block/" + name(); }
  const std::string& skip_reason() const { return why_; }

 private:
  std::string path_;
  std::string why_;
};

// The reads and writes of /sys/block/<name>/stat (fields 1 and 5).
struct disk_ios {
  unsigned long long reads = 0, writes = 0;
};
disk_ios read_disk_ios(const std::string& name);

// The first of n consecutive ports free for TCP and UDP on the loopback
// addresses, from a port the kernel picked; -1 when none was found.
int free_ports(int n = 1);
// Whether this host has an IPv6 loopback address to bind to.
bool ipv6_loopback();
// The job file of a net pair of one run: a receiver "rx" and a sender "tx"
// to host that move kib KiB in units of 1 KiB over proto. where is the
// port, or the socket's path for a local socket; global holds more lines
// for both jobs.
std::string net_pair_job(const std::string& proto, const std::string& host,
                         const std::string& where, int kib, const std::string& global = "");
