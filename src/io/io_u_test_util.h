// Test helpers for the unit layer and the engines: a job record with its
// unit pool built the way the worker builds it, and a capture of log output.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "io/io_u.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"

// A job on engine ops with depth units of bs-byte buffers; the engine's
// init has run (td_io_init). Not started by the runner: the test drives it.
inline thread_data* make_unit_job(ioengine_ops* ops, unsigned int depth, unsigned long long bs,
                                  unsigned int td_ddir = TD_DDIR_RW) {
  thread_data* td = new thread_data{};
  td->o.iodepth = depth;
  td->o.iodepth_batch = 1;
  td->o.iodepth_batch_complete_min = 1;
  td->o.iodepth_batch_complete_max = depth;
  td->o.td_ddir = td_ddir;
  td->runstate = TD_RUNNING;
  td->io_ops = ops;
  td->flags = static_cast<unsigned long>(static_cast<unsigned int>(ops->flags))
              << TD_ENG_FLAG_SHIFT;
  if (td_io_init(td)) return td;
  io_u_rinit(&td->io_u_requeues, depth);
  io_u_qinit(&td->io_u_freelist, depth);
  io_u_qinit(&td->io_u_all, depth);
  td->orig_buffer = static_cast<char*>(calloc(depth, bs ? bs : 1));
  td->orig_buffer_size = depth * bs;
  for (unsigned int i = 0; i < depth; i++) {
    io_u* u = static_cast<io_u*>(calloc(1, sizeof(io_u)));
    u->index = i;
    u->flags = IO_U_F_FREE;
    u->buf = td->orig_buffer + i * bs;
    io_u_qpush(&td->io_u_all, u);
    io_u_qpush(&td->io_u_freelist, u);
  }
  return td;
}

inline void free_unit_job(thread_data* td) {
  if (td->io_ops && td->io_ops->cleanup && td->io_ops_init) td->io_ops->cleanup(td);
  for (unsigned int i = 0; i < td->io_u_all.nr; i++) free(td->io_u_all.io_us[i]);
  io_u_qexit(&td->io_u_all);
  io_u_qexit(&td->io_u_freelist);
  io_u_rexit(&td->io_u_requeues);
  free(td->orig_buffer);
  delete td;
}

// Takes a unit from the pool and gives it a request, as the generator would.
inline io_u* take_unit(thread_data* td, int ddir, unsigned long long offset, unsigned long long len,
                       kiv_file* f = nullptr) {
  io_u* u = __get_io_u(td);
  if (!u) return nullptr;
  u->ddir = ddir;
  u->offset = offset;
  u->buflen = len;
  u->file = f;
  if (f) u->flags |= IO_U_F_NO_FILE_PUT;
  u->xfer_buf = u->buf;
  u->xfer_buflen = len;
  return u;
}

// Collects everything logged while it lives.
class log_capture {
 public:
  log_capture() : prev_(kiv_log_sink) {
    text().clear();
    kiv_log_sink = sink;
  }
  ~log_capture() { kiv_log_sink = prev_; }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;
  const std::string& str() const { return text(); }

 private:
  static std::string& text() {
    static std::string s;
    return s;
  }
  static long sink(int, const char* buf, size_t len) {
    text().append(buf, len);
    return static_cast<long>(len);
  }
  log_text_sink prev_;
};
