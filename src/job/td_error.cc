/*
 * Records job errors and sorts them into the classes that decide whether a job may go on. Every
 * recording function ends in set_error, which fills the job's error slot under one lock, and then
 * the parent's in a separate step. td_clear_error empties both slots, so that a later error can be
 * recorded.
 */
#include "job/td_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "job/thread_data.h"

namespace {

const char* base_name(const char* file) {
  const char* base = strrchr(file, '/');
  return base ? base + 1 : file;
}

// The submission threads of an offloading job record errors into it, and
// clear them, at once; errors are rare, so one lock orders them all.
std::mutex error_lock;

void set_error(thread_data* td, int err, const char* func, const char* file, int line,
               const char* text = nullptr) {
  std::lock_guard<std::mutex> hold(error_lock);
  if (td->error) return;
  td->error = err;
  // first_error outlives td_clear_error, so once an error has been counted the text keeps
  // describing an earlier one, even when a new code is stored.
  if (!td->first_error)
    snprintf(td->verror, sizeof(td->verror), "file:%s:%d, func=%s, error=%s", base_name(file), line,
             func, text ? text : strerror(err));
}

}  // namespace

void __record_job_error(thread_data* td, int err, const char* func, const char* file, int line) {
  set_error(td, err, func, file, line);
  // set_error takes the lock itself and the mutex is not recursive, so these calls must not be
  // made with it held.
  if (td->parent) set_error(td->parent, err, func, file, line);
}

void __record_job_error_text(thread_data* td, int err, const char* func, const char* text,
                             const char* file, int line) {
  set_error(td, err, func, file, line, text);
  if (td->parent) set_error(td->parent, err, func, file, line, text);
}

void __record_file_error(thread_data* td, int err, const char* call, const char* path,
                         const char* file, int line) {
  const size_t room = sizeof(td->verror) - 1;
  // Measures the message with an empty path; what is left of the room is the path's share.
  const int rest = snprintf(nullptr, 0, "file:%s:%d, func=%s(), error=%s", base_name(file), line,
                            call, strerror(err));
  std::string shown = path ? path : "";
  const size_t fits = rest > 0 && static_cast<size_t>(rest) < room ? room - rest : 0;
  // With 127 bytes of room and a rest of 100, 27 fit: a 40-byte path becomes "..." and its last 24
  // bytes. With 3 or fewer left, the path is dropped.
  if (shown.size() > fits) shown = fits > 3 ? "..." + shown.substr(shown.size() - (fits - 3)) : "";
  const std::string step = std::string(call) + "(" + shown + ")";
  __record_job_error(td, err, step.c_str(), file, line);
}

void update_error_count(thread_data* td, int err) {
  td->total_err_count++;
  if (td->total_err_count == 1) td->first_error = err;
}

int td_error_type(int ddir, int err) {
  // Tested before the direction, so a verify failure found by a read is not classed as a read
  // error.
  if (err == EILSEQ) return ERROR_TYPE_VERIFY;
  // Every direction but DDIR_READ, trims included, counts as a write here.
  return ddir == DDIR_READ ? ERROR_TYPE_READ : ERROR_TYPE_WRITE;
}

namespace {

int class_index(int etype) {
  switch (etype) {
    case ERROR_TYPE_READ:
      return 0;
    case ERROR_TYPE_WRITE:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

bool td_non_fatal_error(thread_data* td, int etype, int err) {
  // A class whose list was never given ignores EIO and EILSEQ.
  static const int default_list[] = {EIO, EILSEQ};
  int i = class_index(etype);
  const thread_options* o = &td->o;
  const int* list = o->ignore_error[i] ? o->ignore_error[i] : default_list;
  unsigned int nr = o->ignore_error[i] ? o->ignore_error_nr[i] : 2;
  // The class must be enabled and its list non-empty; a list given with length 0 ignores nothing.
  // With reads enabled and no list given, EIO passes and ENOSPC does not.
  if (!(o->continue_on_error & etype) || !nr) return false;
  for (unsigned int k = 0; k < nr; k++)
    if (list[k] == err) return true;
  return false;
}

// Only the error codes are reset; the text, first_error and the error count stay for the final
// report.
void td_clear_error(thread_data* td) {
  std::lock_guard<std::mutex> hold(error_lock);
  td->error = 0;
  if (td->parent) td->parent->error = 0;
}
