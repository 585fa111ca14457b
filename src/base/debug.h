// Debug output by category. A category is enabled by its bit in kiv_debug; the
// test at each call site is one load and one branch, so disabled categories cost
// nothing measurable on the I/O path.
#pragma once

#include "lib/compiler.h"

enum kiv_debug_type {
  FD_PROCESS = 0,
  FD_FILE,
  FD_IO,
  FD_MEM,
  FD_BLKTRACE,
  FD_VERIFY,
  FD_RANDOM,
  FD_PARSE,
  FD_DISKUTIL,
  FD_JOB,
  FD_MUTEX,
  FD_PROFILE,
  FD_TIME,
  FD_NET,
  FD_RATE,
  FD_COMPRESS,
  FD_STEADYSTATE,
  FD_HELPERTHREAD,
  FD_ZBD,
  FD_DEBUG_MAX,
};

struct debug_level {
  const char* name;
  const char* help;
  unsigned long shift;
};

// Indexed by kiv_debug_type; terminated by an entry with a null name.
extern const debug_level debug_levels[FD_DEBUG_MAX + 1];

extern unsigned long kiv_debug;
extern unsigned int kiv_debug_jobno;

void __dprint(int type, const char* fmt, ...) KIV_PRINTF(2, 3);

#define dprint(type, ...)                                                         \
  do {                                                                            \
    if (kiv_unlikely(kiv_debug & (1UL << (type)))) __dprint((type), __VA_ARGS__); \
  } while (0)
