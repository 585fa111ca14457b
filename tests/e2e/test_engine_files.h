// The file operations of the test engines: a regular file opened (and
// created) read-write, closed, and sized by stat. Header only, because each
// engine is a library of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "files/file.h"
#include "job/thread_data.h"

inline int test_engine_open_file(thread_data* td, kiv_file* f) {
  f->fd = open(f->file_name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (f->fd >= 0) return 0;
  if (!td->error) td->error = errno;
  return 1;
}

inline int test_engine_close_file(thread_data*, kiv_file* f) {
  int ret = close(f->fd) ? errno : 0;
  f->fd = -1;
  return ret;
}

inline int test_engine_get_file_size(thread_data*, kiv_file* f) {
  struct stat sb;
  f->real_file_size = stat(f->file_name, &sb) ? 0 : static_cast<uint64_t>(sb.st_size);
  return 0;
}
