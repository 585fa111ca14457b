/*
 * Formats messages and routes them to a sink, to the configured streams or to the terminal. The
 * printf-style calls first build one complete string, and emit_to then picks the destination in a
 * fixed order: the sink, the report-only rule, and last the level. Debug lines travel as
 * informational ones, with a category and thread id in front. The streams are looked up at each
 * write, so a change to f_out or f_err takes effect with the next message.
 */
#include "base/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"

FILE* f_out = nullptr;
FILE* f_err = nullptr;
log_text_sink kiv_log_sink = nullptr;
bool kiv_log_report_only = false;

unsigned long kiv_debug = 0;
unsigned int kiv_debug_jobno = 0xffffffffU;

// __dprint finds the name by position, so an entry out of enum order would label lines with the
// wrong category.
const debug_level debug_levels[FD_DEBUG_MAX + 1] = {
    {"process", "Process creation/exit logging", FD_PROCESS},
    {"file", "File related action logging", FD_FILE},
    {"io", "IO and IO engine action logging (offsets, queue, completions, etc)", FD_IO},
    {"mem", "Memory allocation/freeing logging", FD_MEM},
    {"blktrace", "blktrace action logging", FD_BLKTRACE},
    {"verify", "IO verification action logging", FD_VERIFY},
    {"random", "Random generation logging", FD_RANDOM},
    {"parse", "Parser logging", FD_PARSE},
    {"diskutil", "Disk utility logging actions", FD_DISKUTIL},
    {"job", "Logging related to creating/destroying jobs", FD_JOB},
    {"mutex", "Mutex logging", FD_MUTEX},
    {"profile", "Logging related to profiles", FD_PROFILE},
    {"time", "Logging related to time keeping functions", FD_TIME},
    {"net", "Network logging", FD_NET},
    {"rate", "Rate logging", FD_RATE},
    {"compress", "Log compression logging", FD_COMPRESS},
    {"steadystate", "Steady state detection logging", FD_STEADYSTATE},
    {"helperthread", "Helper thread logging", FD_HELPERTHREAD},
    {"zbd", "Zoned Block Device logging", FD_ZBD},
    {nullptr, nullptr, 0},
};

namespace {

FILE* out_stream() { return f_out ? f_out : stdout; }
FILE* err_stream() { return f_err ? f_err : stderr; }

// Formats into a string; messages are short, so one heap string per message is
// fine here (logging is never on the per-I/O path unless a debug category is on).
std::string vformat(const char* fmt, va_list args) {
  // Text of up to 1023 characters takes one pass. At 1024 the terminator no longer fits, and a
  // second pass reads args, still unused because the first worked on a copy.
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (len < 0) return std::string();
  if (static_cast<size_t>(len) < sizeof(small)) return std::string(small, len);
  std::string big(static_cast<size_t>(len) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, args);
  // Drops the byte that was only there for the terminator.
  big.resize(len);
  return big;
}

size_t write_to(FILE* f, const char* buf, size_t len) {
  if (len == 0) return 0;
  return fwrite(buf, len, 1, f);
}

// A report is written at the info level but never moved off the output.
size_t emit_to(int level, bool report, const char* buf, size_t len) {
  if (kiv_log_sink) {
    long r = kiv_log_sink(level, buf, len);
    // Zero counts as delivered; only a negative result falls through to the local streams.
    if (r >= 0) return static_cast<size_t>(r);
  }
  // A machine-read report keeps its stream, or its "--output" file, to
  // itself, so that it parses as it stands: notes and errors go to the
  // terminal.
  if (!report && kiv_log_report_only) return write_to(stderr, buf, len);
  if (level == KIV_LOG_ERR) {
    // With "--output" the errors also reach the terminal.
    if (err_stream() != stderr) write_to(stderr, buf, len);
    return write_to(err_stream(), buf, len);
  }
  return write_to(out_stream(), buf, len);
}

size_t emit(int level, const char* buf, size_t len) { return emit_to(level, false, buf, len); }

}  // namespace

size_t log_valist(const char* fmt, va_list args) {
  std::string s = vformat(fmt, args);
  return emit(KIV_LOG_INFO, s.data(), s.size());
}

size_t log_info(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return emit(KIV_LOG_INFO, s.data(), s.size());
}

size_t log_err(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return emit(KIV_LOG_ERR, s.data(), s.size());
}

size_t log_info_buf(const char* buf, size_t len) {
  if (!buf) return 0;
  return emit(KIV_LOG_INFO, buf, len);
}

// Sets the report flag, which skips the report-only redirection; a sink still gets the text first.
size_t log_report_buf(const char* buf, size_t len) {
  if (!buf) return 0;
  return emit_to(KIV_LOG_INFO, true, buf, len);
}

int log_info_flush(void) {
  if (kiv_log_sink) return 0;
  return fflush(out_stream());
}

const char* log_get_level(int level) {
  // The position is the level, so 1 gives Debug and 3 gives Error; 0 and values out of range give
  // Unknown.
  static const char* const names[] = {"Unknown", "Debug", "Info", "Error"};
  if (level < 0 || level > KIV_LOG_ERR) return names[0];
  return names[level];
}

void __dprint(int type, const char* fmt, ...) {
  // type is used as an index below, and the entry at FD_DEBUG_MAX has a null name, so that value
  // is refused as well.
  if (type < 0 || type >= FD_DEBUG_MAX) {
    log_err("kiv: internal error: type < FD_DEBUG_MAX\n");
    abort();
  }
  va_list args;
  va_start(args, fmt);
  std::string msg = vformat(fmt, args);
  va_end(args);
  char prefix[64];
  // Pads the name to 8 columns and the id to 5 so that short ones line up; a longer name such as
  // steadystate is not cut but pushes the rest to the right.
  snprintf(prefix, sizeof(prefix), "%-8s %-5u ", debug_levels[type].name,
           static_cast<unsigned>(syscall(SYS_gettid)));
  // Joined before writing so that prefix and message leave in one call and no other thread's line
  // can come between them.
  std::string line = prefix + msg;
  emit(KIV_LOG_INFO, line.data(), line.size());
}
