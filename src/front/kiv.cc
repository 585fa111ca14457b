/*
 * Starts the program, turns the command line and job files into jobs, and then runs them here,
 * hands them to remote clients, or exits early. kiv_main calls initialize_kiv first and
 * parse_options second, then picks the client loop or kiv_backend from the globals that parsing
 * left behind. Clean-up comes in two stages: deinitialize_kiv on the way out of kiv_main, then the
 * atexit handler.
 */
#include "front/kiv.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "exec/backend.h"
#include "files/filehash.h"
#include "front/cmdline.h"
#include "job/thread_data.h"
#include "jobfile/ini.h"
#include "jobfile/init.h"
#include "jobfile/options.h"
#include "options/keywords.h"
#include "os/filelock.h"
#include "os/gettime.h"
#include "os/process.h"
#include "os/smalloc.h"
#include "profiles/profile.h"
#include "remote/client.h"
#include "remote/server.h"
#include "remote/wire_options.h"
#include "verify/verify.h"

bool parse_dryrun(void) { return dump_cmdline || parse_only; }

int initialize_kiv(char** envp) {
  (void)envp;
  kiv_arch_init();
  // sinit precedes the file hash and file lock set-up; free_at_exit mirrors this by calling
  // scleanup after both have been shut down.
  sinit();
  file_hash_init();
  if (kiv_filelock_init()) {
    log_err("kiv: failed to create the file locks\n");
    return 1;
  }

  // If en_US is not installed, setlocale fails and the current locale stays in force.
  if (!getenv("LC_NUMERIC")) setlocale(LC_NUMERIC, "en_US");

  long ps = sysconf(_SC_PAGESIZE);
  if (ps < 0) {
    log_err("Failed to get page size\n");
    return 1;
  }
  page_size = static_cast<unsigned int>(ps);
  // Works because page sizes are powers of two: 4096 gives 0xfff, the offset bits within a page.
  page_mask = page_size - 1;

  kiv_keywords_init();
  // The runner calls back through these pointers, so they are set before any job can start.
  runner_hooks.check_trigger = check_trigger_file;
  runner_hooks.load_profile = load_profile;
  server_cmdline = {parse_cmd_line, cmd_optstr, l_opts};
  return 0;
}

void deinitialize_kiv(void) { kiv_keywords_exit(); }

namespace {

void free_at_exit(void) {
  free_shm();
  kiv_stop_gtod_thread();
  file_hash_exit();
  kiv_filelock_exit();
  scleanup();
}

}  // namespace

void kiv_init_options(void) {
  f_out = stdout;
  f_err = stderr;
  build_cmd_optstr();
  // Their options become job options, for the command line too.
  register_builtin_profiles();
  kiv_options_dup_and_init(l_opts);
  // Registered here, so a failed initialize_kiv exits without this handler.
  atexit(free_at_exit);
  prepare_def_thread();
}

int parse_options(int argc, char* argv[]) {
  kiv_init_options();
  if (kiv_test_cconv(&def_thread.o)) log_err("kiv: failed internal cconv test\n");

  int nr = parse_cmd_line(argc, argv, KIV_CLIENT_TYPE_CLI);
  // An error in client mode, or a server that could not start or failed.
  if (nr < 0) return 1;
  for (int i = 0; i < nr; i++) {
    // kiv_init_options prepared the defaults for the first file; each later file needs a fresh
    // set, or it would inherit the previous file's global options.
    if (i) prepare_def_thread();
    if (is_backend) continue;
    if (nr_clients) {
      if (kiv_clients_send_ini(ini_file[i].c_str())) return 1;
      continue;
    }
    // Every job file after the first starts a new group with its first job.
    if (parse_jobs_ini(ini_file[i].c_str(), false, i, KIV_CLIENT_TYPE_CLI)) return 1;
  }
  // Clients were named but no job file was, so a null file name is sent once.
  if (nr_clients && nr <= 0) {
    prepare_def_thread();
    if (kiv_clients_send_ini(nullptr)) return 1;
  }
  ini_file.clear();
  // A dry run is a check of the job files: a dropped section fails it.
  if (parse_dryrun() && ini_sections_dropped()) return 1;

  // Having no jobs is an error only if nothing else was asked for.
  if (!thread_number) {
    if (dump_cmdline || parse_only || !exec_profile.empty() || is_backend || nr_clients || did_arg)
      return 0;
    log_err("No job(s) defined\n\n");
    usage(argv[0]);
    return 1;
  }
  if (output_format & KIV_OUTPUT_NORMAL) log_info("%s\n", kiv_version_string);
  return 0;
}

void check_trigger_file(void) {
  bool fire = false;
  if (!trigger_file.empty() && access(trigger_file.c_str(), F_OK) == 0) {
    // Removing the file keeps the next poll from firing again; the trigger still fires if the
    // removal fails.
    if (unlink(trigger_file.c_str()))
      log_err("kiv: failed to unlink %s: %s\n", trigger_file.c_str(), strerror(errno));
    fire = true;
  } else if (trigger_timeout && static_cast<int64_t>(time_since_genesis()) >= trigger_timeout) {
    // Zero disarms the time-out, so it fires once.
    trigger_timeout = 0;
    fire = true;
  }
  if (!fire) return;
  if (nr_clients) {
    kiv_clients_send_trigger(trigger_remote_cmd.c_str());
    return;
  }
  // The verify state is saved and the jobs are told to stop before the command runs.
  verify_save_state(-1);
  kiv_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
  exec_trigger(trigger_cmd.c_str());
}

int kiv_main(int argc, char* argv[], char** envp) {
  // No deinitialize_kiv here: both failures return before the keywords are set up.
  if (initialize_kiv(envp)) return 1;

  if (parse_options(argc, argv)) {
    deinitialize_kiv();
    return 1;
  }

  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (nr_clients > 0) {
    kiv_time_init();
    set_genesis_time();
    int ret = kiv_start_all_clients() ? 1 : kiv_handle_clients();
    deinitialize_kiv();
    return ret;
  }
  // Nothing to run (a dry run, or only actions): skip the clock calibration.
  if (!thread_number && exec_profile.empty()) {
    deinitialize_kiv();
    return 0;
  }
  kiv_time_init();

  int ret = kiv_backend(nullptr);
  deinitialize_kiv();
  return ret;
}
