// Tests: collects what is logged while a captured_log lives, by level
// (out: information, err: errors) and all of it in order (text); and what
// was written to a report file.
#pragma once

#include <cstdio>
#include <string>

#include "base/log.h"

struct captured_log {
  inline static std::string out, err, text;
  static long sink(int level, const char* buf, size_t len) {
    (level == KIV_LOG_ERR ? err : out).append(buf, len);
    text.append(buf, len);
    return static_cast<long>(len);
  }
  captured_log() {
    out.clear();
    err.clear();
    text.clear();
    kiv_log_sink = sink;
  }
  ~captured_log() { kiv_log_sink = nullptr; }
  captured_log(const captured_log&) = delete;
  captured_log& operator=(const captured_log&) = delete;
};

// Everything written so far to f (a tmpfile standing for the report output).
inline std::string written_text(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  return text;
}
