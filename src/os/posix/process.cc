/*
 * Wraps Linux calls on the current thread or process, mostly turning failures into -errno, and
 * adds helpers to run and quote shell commands and to reap or end child processes.
 */
#include "os/process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIV_LEAK_CHECK 1
#endif
#ifdef KIV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int kiv_gettid(void) { return static_cast<int>(syscall(SYS_gettid)); }

int kiv_setaffinity(const cpu_set_t* mask) {
  if (sched_setaffinity(0, sizeof(*mask), mask)) return -errno;
  return 0;
}

int kiv_setgid(int gid) { return setgid(static_cast<gid_t>(gid)) ? -errno : 0; }
int kiv_setuid(int uid) { return setuid(static_cast<uid_t>(uid)) ? -errno : 0; }

int kiv_nice(int inc) {
  // nice returns the new value, so -1 can be a success, as when 0 is lowered by 1. Only errno,
  // cleared beforehand, tells the two apart.
  errno = 0;
  int r = nice(inc);
  if (r == -1 && errno) return -errno;
  return 0;
}

int kiv_ioprio_set(unsigned int ioprio) {
  // IOPRIO_WHO_PROCESS with id 0: the calling thread.
  if (syscall(SYS_ioprio_set, 1, 0, static_cast<int>(ioprio))) return -errno;
  return 0;
}

int kiv_set_sched_idle(void) {
  sched_param p{};
  int ret = pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
  // pthread functions return the error number instead of setting errno.
  return ret ? -ret : 0;
}

int kiv_system(const char* cmd) {
  int r = system(cmd);
  if (r == -1) return -1;
  if (WIFEXITED(r)) return WEXITSTATUS(r);
  return -1;
}

// Each quote inside closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. A text of n bytes needs up to 4n + 3 bytes of out; less cuts off the end, closing
// quote included.
void kiv_shell_quote(const char* text, char* out, unsigned long outlen) {
  unsigned long o = 0;
  auto put = [&](char c) {
    if (o + 1 < outlen) out[o++] = c;
  };
  put('\'');
  for (const char* p = text; *p; p++) {
    if (*p == '\'') {
      put('\'');
      put('\\');
      put('\'');
      put('\'');
    } else {
      put(*p);
    }
  }
  put('\'');
  if (outlen) out[o < outlen ? o : outlen - 1] = '\0';
}

// Returns the child's pid, 0 if none has ended yet, or -1 if there is none.
int kiv_reap_child(int* status) { return waitpid(-1, status, WNOHANG); }

// The server forks for each connection here.
int kiv_conn_handoff(int) { return -ENOSYS; }
int kiv_conn_receive(const char*) { return -ENOSYS; }

void kiv_exit_child(int status) {
  // _exit does not flush stdio, so buffered output would be lost.
  fflush(stdout);
  fflush(stderr);
#ifdef KIV_LEAK_CHECK
  // Reports and ends the process with the sanitizer's status on a leak.
  __lsan_do_leak_check();
#endif
  _exit(status);
}
