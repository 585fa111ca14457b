// Tests: collects what is logged while a captured_log lives, by level
// (out: information, err: errors) and all of it in order (text).
#pragma once

#include <string>

#include "front/log.h"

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
