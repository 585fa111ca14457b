/*
 * Starts kiv once per process and turns fuzz input into text, jobs or a scratch file. Jobs live in
 * global state that outlasts a call, so a target that uses fuzz_job ends each input with
 * fuzz_drop_jobs.
 */
#include "fuzz_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "front/kiv.h"
#include "job/thread_data.h"
#include "jobfile/ini.h"
#include "jobfile/init.h"

void fuzz_init_once(void) {
  static bool done = false;
  if (done) return;
  done = true;
  static char* envp[] = {nullptr};
  if (initialize_kiv(envp)) abort();
  kiv_init_options();
  FILE* null = fopen("/dev/null", "w");
  if (!null) abort();
  f_out = null;
  f_err = null;
  if (!freopen("/dev/null", "w", stdout)) abort();
}

std::string fuzz_text(const uint8_t* data, size_t size) {
  const void* nul = memchr(data, 0, size);
  // The bytes a, b, NUL, c give a size of 2 and the text "ab".
  if (nul) size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
  return std::string(reinterpret_cast<const char*>(data), size);
}

thread_data* fuzz_job(const std::string& text) {
  fuzz_init_once();
  if (parse_jobs_ini(text.c_str(), true, 0, KIV_CLIENT_TYPE_CLI)) return nullptr;
  return thread_number ? tnumber_to_td(0) : nullptr;
}

void fuzz_drop_jobs(void) {
  free_threads_shm();
  reset_kiv_state();
}

const std::string& fuzz_file(const uint8_t* data, size_t size) {
  static std::string path;
  if (path.empty()) {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-fuzz-" + std::to_string(getpid());
    // Registered after path is constructed, so at exit it runs before path is destroyed.
    atexit([] { unlink(path.c_str()); });
  }
  // Opening with "wb" truncates, so a shorter input keeps no tail of the previous one.
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  return path;
}
