#include "os/process.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kiv_posix.h"

int kiv_gettid(void) { return static_cast<int>(GetCurrentThreadId()); }

int kiv_setaffinity(const cpu_set_t* mask) {
  return kiv_setaffinity_tid(GetCurrentThreadId(), mask) ? -EINVAL : 0;
}

int kiv_setgid(int gid) { return setgid(gid) ? -errno : 0; }
int kiv_setuid(int uid) { return setuid(uid) ? -errno : 0; }

int kiv_nice(int inc) { return nice(inc); }

// I/O priorities are a Linux feature.
int kiv_ioprio_set(unsigned int) { return -ENOSYS; }

int kiv_set_sched_idle(void) {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE))
    return -win_to_posix_error(GetLastError());
  return 0;
}

// The command interpreter's result is the command's exit status.
int kiv_system(const char* cmd) { return system(cmd); }

// One argument for the command interpreter: in double quotes, a quote inside
// doubled.
void kiv_shell_quote(const char* text, char* out, unsigned long outlen) {
  unsigned long o = 0;
  auto put = [&](char c) {
    if (o + 1 < outlen) out[o++] = c;
  };
  put('"');
  for (const char* p = text; *p; p++) {
    if (*p == '"') put('"');
    put(*p);
  }
  put('"');
  if (outlen) out[o < outlen ? o : outlen - 1] = '\0';
}

// No process here is a clone of its parent (connections are handed to a new
// process), so nothing shared needs sparing: the usual flush, then out.
void kiv_exit_child(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
