// A job record's hold on one of its sample logs; the logs themselves, and
// the release of a held log, are in stats/sample_log.h.
#pragma once

struct io_log;

// A job's reference to one of its logs. A copied job record (a clone, or a
// job made from the global defaults) does not inherit it; a record that is
// overwritten or destroyed frees the log it still holds.
class td_log_ref {
 public:
  td_log_ref() = default;
  td_log_ref(const td_log_ref&) {}
  td_log_ref& operator=(const td_log_ref& other) {
    if (this != &other) reset(nullptr);
    return *this;
  }
  ~td_log_ref() { reset(nullptr); }
  operator io_log*() const { return log_; }  // NOLINT: reads like the plain pointer it is
  io_log* operator->() const { return log_; }
  // Frees the log held, if any, and holds l.
  void reset(io_log* l);
  // Forgets the log without freeing it.
  void release() { log_ = nullptr; }

 private:
  io_log* log_ = nullptr;
};
