// One file or device of a job, and the job's file operations.
#pragma once

#include <cstdint>

enum kiv_filetype {
  KIV_TYPE_FILE = 1,
  KIV_TYPE_BLOCK,
  KIV_TYPE_CHAR,
  KIV_TYPE_PIPE,
};

struct kiv_file {
  kiv_filetype filetype;
  int fd;
  char* file_name;
  uint64_t real_file_size;
  uint64_t file_offset;  // start of the I/O region
  uint64_t io_size;      // length of the I/O region
  uint64_t engine_pos;   // descriptor position as the sync engines left it
  unsigned int flags;
};

struct thread_data;

// File operations that the engines install as their hooks; 0 or 1 (the job's
// error is then recorded).
int generic_open_file(thread_data* td, kiv_file* f);
int generic_close_file(thread_data* td, kiv_file* f);
int generic_get_file_size(thread_data* td, kiv_file* f);
