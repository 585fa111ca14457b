/*
 * Runs kiv as a child process and gives the tests what they need around it: files, sockets, ports
 * and devices. The run_kiv variants share one routine that forks, redirects the standard streams
 * to unlinked temporary files, waits for the child and reads the files back. A remote_server
 * instead keeps its child running and finds out through a log file when it listens. The protocol
 * helpers build and read frames with a 24-byte header, and temp_dir, loop_device and remote_server
 * release in their destructors what their constructors set up.
 */
#include "e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Reads a file from its start, whatever the current offset.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  // The child wrote through the same open file, so the shared offset stands at the end of its
  // output; without the rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Whether the file behind fd holds text, read without moving the offset that
// a child writing through the same open file shares.
bool fd_holds(int fd, const std::string& text) {
  std::string s;
  char buf[4096];
  ssize_t n;
  // The amount read so far is the next offset, so pread walks the file while the child goes on
  // appending at its own offset.
  while ((n = pread(fd, buf, sizeof(buf), static_cast<off_t>(s.size()))) > 0)
    s.append(buf, static_cast<size_t>(n));
  return s.find(text) != std::string::npos;
}

// Creates or empties the file, then extends it to size, so that it reads as zeros. Returns 0 on
// success and -1 on failure.
int truncate_file(const std::string& path, unsigned long long size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  int r = ftruncate(fd, static_cast<off_t>(size));
  close(fd);
  return r;
}

// The name is removed at once; the file lives on while a descriptor is open, so nothing is left
// behind even if the test dies.
int temp_fd() {
  char name[] = "/tmp/kiv-e2e-out.XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

}  // namespace

const std::vector<std::string>& kiv_command() {
  // Worked out on the first call and kept, so a later change of the environment has no effect.
  static const std::vector<std::string> cmd = [] {
    std::vector<std::string> words;
    const char* env = getenv("KIV_E2E_COMMAND");
    // An empty variable counts as unset. A set one is split at whitespace with no quoting, so no
    // word can contain a blank.
    if (env && *env) {
      std::istringstream in(env);
      for (std::string w; in >> w;) words.push_back(w);
    } else {
      // The built-in path stays one word, even with blanks in it.
      words.emplace_back(KIV_BINARY, strlen(KIV_BINARY));
    }
    return words;
  }();
  return cmd;
}

bool kiv_is_windows_build() {
  // The last word is the program itself; words before it, such as "wine", only launch it.
  const std::string& last = kiv_command().back();
  return last.size() > 4 && last.compare(last.size() - 4, 4, ".exe") == 0;
}

namespace {

// With sig set, sends it signal_after_ms after the output (or the error
// output) holds ready.
run_result run_with_input(const std::vector<std::string>& args, const std::string& dir,
                          int signal_after_ms, int sig, int in, const std::string& ready) {
  run_result r;
  // Files rather than pipes: the child can't block on a full pipe while the parent waits for it,
  // and the output can be searched during the run.
  int out = temp_fd(), err = temp_fd();
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit so that it runs none of the test process's exit handlers; 127 is
    // also what a shell reports for a command it can't find.
    if (!dir.empty() && chdir(dir.c_str())) _exit(127);
    if (in < 0) in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The pointers borrow from args and from the static command, both of which outlive the call to
    // execvp.
    std::vector<char*> argv;
    for (const std::string& w : kiv_command()) argv.push_back(const_cast<char*>(w.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  bool reaped = false;
  if (sig) {
    // The delay counts from the ready text (the start line follows the
    // installation of the signal handlers): on a loaded machine start-up
    // alone can take seconds.
    for (int waited = 0; waited < 60000; waited += 10) {
      // A child that ends before printing the text is reaped here, with its status kept, and no
      // signal is sent to a number that is no longer its own.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      if (fd_holds(out, ready) || fd_holds(err, ready)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      // Also reached when the 60 s run out without the text: the signal then goes out anyway, so a
      // run can't wait for the text forever.
      std::this_thread::sleep_for(std::chrono::milliseconds(signal_after_ms));
      kill(pid, sig);
    }
  }
  // A child may be waited for only once; after an early end the status is already in place.
  if (!reaped) waitpid(pid, &status, 0);
  // Follows the shell's convention: a child killed by SIGINT (2) gives 130.
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  r.out = slurp_fd(out);
  r.err = slurp_fd(err);
  close(out);
  close(err);
  return r;
}

}  // namespace

run_result run_kiv(const std::vector<std::string>& args, const std::string& dir,
                   int signal_after_ms, int sig, const std::string& ready) {
  return run_with_input(args, dir, signal_after_ms, sig, -1, ready);
}

run_result run_kiv_signal_on(const std::vector<std::string>& args, const std::string& dir,
                             const std::string& text, int sig) {
  return run_with_input(args, dir, 0, sig, -1, text);
}

run_result run_kiv_stdin(const std::vector<std::string>& args, const std::string& stdin_text,
                         const std::string& dir) {
  // The text goes into a file, which the child sees end after the last byte.
  int in = temp_fd();
  ssize_t w = write(in, stdin_text.data(), stdin_text.size());
  (void)w;
  // The write left the offset at the end, and the child inherits that offset.
  lseek(in, 0, SEEK_SET);
  run_result r = run_with_input(args, dir, 0, 0, in, "");
  close(in);
  return r;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

temp_dir::temp_dir() {
  char name[] = "/tmp/kiv-e2e.XXXXXX";
  // On failure path_ stays empty, which the destructor takes as nothing to remove.
  if (mkdtemp(name)) path_ = name;
}

temp_dir::~temp_dir() {
  if (path_.empty()) return;
  std::string cmd = "rm -rf '" + path_ + "'";
  int r = system(cmd.c_str());
  (void)r;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

double json_number(const std::string& out, const std::string& section, const std::string& key) {
  size_t at = out.find("\"" + section + "\" : {");
  if (at == std::string::npos) return -1;
  at = out.find("\"" + key + "\" : ", at);
  if (at == std::string::npos) return -1;
  // The 5 skips the opening quote and the four characters after the key, so strtod starts at the
  // number and stops at whatever follows it.
  return std::strtod(out.c_str() + at + key.size() + 5, nullptr);
}

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    n++;
  return n;
}

// A file that can't be opened gives "", the same as an empty one; the wait in the remote_server
// constructor relies on this before the log exists.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<queued_unit> queued_units(const std::string& out) {
  std::vector<queued_unit> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t q = line.find(" queue: io_u ");
    if (q == std::string::npos) continue;
    queued_unit u;
    char file[4096] = {};
    // Offset and length are in hexadecimal. The name ends at the first whitespace or after 4095
    // characters, which leaves room for the NUL. A line that does not yield all four fields is
    // skipped.
    if (sscanf(line.c_str() + line.find("off=", q), "off=0x%llx,len=0x%llx,ddir=%d,file=%4095s",
               &u.offset, &u.len, &u.ddir, file) != 4)
      continue;
    u.file = file;
    v.push_back(u);
  }
  return v;
}

// Lets a failed comparison print units: direction 1, offset 4096 and length 1024 in file f appear
// as "1:4096+1024@f".
std::ostream& operator<<(std::ostream& os, const queued_unit& u) {
  return os << u.ddir << ":" << u.offset << "+" << u.len << "@" << u.file;
}

// where_ is built from sock_, so sock_ must stay declared before it in the class.
remote_server::remote_server(const std::string& dir, const std::vector<std::string>& extra,
                             const std::string& where, const std::vector<std::string>& wrapper)
    : sock_(dir + "/s.sock"), where_(where.empty() ? "sock:" + sock_ : where) {
  const std::string log = dir + "/server.log";
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(dir.c_str())) _exit(127);
    std::string arg = "--server=" + where_;
    // Both output streams go to the log, which the parent polls below. alive() in that poll ends
    // the wait early when the child has died.
    if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    for (const std::string& w : kiv_command()) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(arg.data());
    for (const std::string& a : extra) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The line comes once the socket takes connections.
  for (int i = 0; i < 3000 && alive() && !contains(read_file(log), "server listening on"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

remote_server::~remote_server() {
  // pid_ is -1 after kill_now() or once alive() has reaped the child, and then there is nothing to
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void remote_server::kill_now() {
  if (!alive()) return;
  const std::string id = std::to_string(pid_);
  // The list must be read while the server still exists: once it is gone, its /proc entry goes and
  // the children belong to another parent.
  std::ifstream children("/proc/" + id + "/task/" + id + "/children");
  for (int child; children >> child;) kill(child, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool remote_server::alive() const {
  if (pid_ <= 0) return false;
  // Zero means still running. Any other answer means the child has just been reaped or can't be
  // waited for, so this const method also updates the mutable pid_.
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;  // reaped: its number may be another process's now
  return false;
}

int connect_sock(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays
  // NUL-terminated; a longer path is cut.
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// CRC-16/ARC, bit by bit: start value 0, lowest bit first, reflected polynomial 0xa001. The single
// byte 0x01 gives 0xc0c1.
uint16_t crc16_arc(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  return crc;
}

}  // namespace

void le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

std::string frame(uint16_t opcode, const std::string& payload, uint64_t tag) {
  std::string out;
  size_t at = 0;
  // The body runs at least once, so an empty payload still yields one header. A payload of 2500
  // bytes becomes fragments of 1024, 1024 and 452, whose continuation flags are 1, 1 and 0.
  do {
    const size_t n = std::min<size_t>(1024, payload.size() - at);
    const bool more = at + n < payload.size();
    std::string h;
    le(&h, 97, 2);
    le(&h, opcode, 2);
    le(&h, more ? 1 : 0, 4);
    le(&h, tag, 8);
    le(&h, n, 4);
    const auto* hp = reinterpret_cast<const uint8_t*>(h.data());
    // Covers the 20 bytes appended so far (2 + 2 + 4 + 8 + 4). The two checksums bring the header
    // to the 24 bytes read_frame() expects.
    le(&h, crc16_arc(hp, 20), 2);
    le(&h, n ? crc16_arc(reinterpret_cast<const uint8_t*>(payload.data()) + at, n) : 0, 2);
    out += h + payload.substr(at, n);
    at += n;
  } while (at < payload.size());
  return out;
}

// A stream may deliver fewer bytes than asked for, hence the loop. End of stream or an error
// before n bytes gives false, with buf possibly partly filled.
bool read_exact(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Takes apart the layout frame() writes. Fragments are not joined: a longer command takes one call
// for each.
bool read_frame(int fd, uint16_t* op, uint64_t* tag, std::string* payload) {
  uint8_t h[24];
  if (!read_exact(fd, h, sizeof(h))) return false;
  *op = static_cast<uint16_t>(h[2] | h[3] << 8);
  *tag = 0;
  // Goes from the highest byte (15) down to 8 because the tag is little-endian.
  for (int i = 7; i >= 0; i--) *tag = *tag << 8 | h[8 + i];
  // The top byte is widened to unsigned first, since shifting it by 24 as an int could reach the
  // sign bit. Bytes 00 04 00 00 give 1024.
  const uint32_t n = h[16] | h[17] << 8 | h[18] << 16 | static_cast<uint32_t>(h[19]) << 24;
  payload->assign(n, '\0');
  return !n || read_exact(fd, payload->data(), n);
}

bool write_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    // With MSG_NOSIGNAL a peer that has closed makes send fail instead of raising SIGPIPE, which
    // would end the test process.
    ssize_t w = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (w <= 0) return false;
    at += static_cast<size_t>(w);
  }
  return true;
}

std::string fixed(const std::string& text, size_t size) {
  // Keeps at most size - 1 characters so that a NUL always follows: "abcdef" in 4 bytes becomes
  // "abc" and one NUL.
  std::string f = text.substr(0, size - 1);
  f.resize(size, '\0');
  return f;
}

std::string shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // pclose returns a wait status, not an exit code; a shell ended by a signal is reported as -1,
  // like a failed popen.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string traced_run(const std::string& dir, const std::string& calls, const std::string& job) {
  // Tries strace on a trivial command first. Any message or a non-zero status makes the output
  // differ from "0\n".
  if (shell("strace -o /dev/null true 2>&1; echo $?") != "0\n") return "";
  const std::string trace = dir + "/strace.out";
  // The trace goes to its own file, apart from kiv's discarded output, and -f follows child
  // processes and threads as well.
  shell("cd '" + dir + "' && strace -f -e trace=" + calls + " -o '" + trace + "' " + KIV_BINARY +
        " '" + job + "' >/dev/null 2>&1");
  return read_file(trace);
}

// Each failing step records its reason and returns with path_ empty, so ok() is false and the
// destructor detaches nothing.
loop_device::loop_device(const std::string& dir, unsigned long long size) {
  if (geteuid() != 0) {
    why_ = "needs root to set up a loop device";
    return;
  }
  const std::string img = dir + "/loop.img";
  if (truncate_file(img, size)) {
    why_ = "cannot create the loop device's backing file";
    return;
  }
  int st = 0;
  // Error output is merged so that a failure message ends up in skip_reason(); on success the text
  // is the device path.
  std::string out = shell("losetup --find --show '" + img + "' 2>&1", &st);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (st != 0 || out.compare(0, 9, "/dev/loop") != 0) {
    why_ = "losetup failed: " + out;
    return;
  }
  path_ = out;
}

loop_device::~loop_device() {
  if (path_.empty()) return;
  shell("losetup -d '" + path_ + "' 2>&1");
}

disk_ios read_disk_ios(const std::string& name) {
  disk_ios d;
  std::ifstream f("/sys/block/" + name + "/stat");
  // The zeros remain when the file can't be read, so an unknown device counts no I/O.
  unsigned long long v[5] = {};
  for (unsigned long long& x : v) f >> x;
  d.reads = v[0];
  d.writes = v[4];
  return d;
}

namespace {

// Whether port is free for both TCP and UDP on the loopback addresses.
bool port_free(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to the wildcard address also fails when only one local address has the port in use.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::string net_pair_job(const std::string& proto, const std::string& host,
                         const std::string& where, int kib, const std::string& global) {
  // The prefix test takes in each protocol whose name begins with "tcp"; only those make the
  // receiver listen.
  const bool local = proto == "unix", tcp = proto.rfind("tcp", 0) == 0;
  std::string job = "[global]\nioengine=net\nbs=1k\nsize=" + std::to_string(kib) +
                    "k\nprotocol=" + proto + "\n" + global;
  // This line comes right after global, still in the [global] section, so a non-empty global must
  // end with a newline.
  job += (local ? "filename=" : "port=") + where + "\n";
  job += "[rx]\nrw=read\n";
  if (tcp) job += "listen\n";
  job += "[tx]\nrw=write\n";
  if (!local) job += "hostname=" + host + "\n";
  return job;
}

// The first of n consecutive free ports, from a port the kernel picked.
int free_ports(int n) {
  for (int tries = 0; tries < 100; tries++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Closed before the probing below, which would otherwise find the base port taken by this very
    // socket. The ports returned are not held either.
    close(fd);
    const int base = ntohs(a.sin_port);
    // A run that would pass the top of the port range is dropped and another base is asked for.
    if (base + n > 65535) continue;
    bool all = true;
    for (int i = 0; i < n && all; i++) all = port_free(base + i);
    if (all) return base;
  }
  return -1;
}
