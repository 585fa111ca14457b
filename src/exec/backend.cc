#include "exec/backend.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "exec/rate.h"
#include "exec/worker.h"
#include "files/file.h"
#include "io/buffers.h"
#include "io/io_u_fill.h"
#include "job/job_list.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "os/process.h"
#include "os/signals.h"
#include "stats/diskutil.h"
#include "stats/helper_thread.h"
#include "stats/idletime.h"
#include "stats/metrics.h"
#include "stats/stat.h"
#include "verify/verify.h"

kiv_sem* startup_sem;
runner_ops runner_hooks;
bool is_local_backend;

namespace {

// Set once an interrupt or terminate signal ended the run; 128 is added to
// the exit status at the end, on top of the jobs that failed.
bool terminated_by_signal;
int nr_thread, nr_process;

// Workers are joined after they have been reaped, before their records go.
std::vector<thread_data*> joinable;

uint64_t rate_sum(const unsigned long long* v) { return v[0] + v[1] + v[2]; }

// Sleeps up to msec on the runner, handling any signal that arrives meanwhile.
void runner_sleep(unsigned int msec) {
  int sig = kiv_signal_wait(msec);
  if (sig) kiv_handle_signal(sig);
}

void poll_requests(void) {
  check_for_running_stats();
  if (runner_hooks.check_trigger) runner_hooks.check_trigger();
}

void reap_threads(unsigned int* nr_running, uint64_t* t_rate, uint64_t* m_rate) {
  int cputhreads = 0, realthreads = 0, pending = 0;
  for_each_td(td) {
    if (td->o.ioengine && !strcmp(td->o.ioengine, "cpuio"))
      cputhreads++;
    else
      realthreads++;
    if (td->runstate == TD_REAPED) continue;
    if (!td->pid) {
      pending++;
      continue;
    }
    if (td->runstate != TD_EXITED) continue;

    td_set_runstate(td, TD_REAPED);
    joinable.push_back(td);
    (*nr_running)--;
    *m_rate -= rate_sum(td->o.ratemin);
    *t_rate -= rate_sum(td->o.rate);
    if (td->error) exit_value++;
    done_secs += mtime_since_now(&td->epoch) / 1000;
    profile_td_exit(td);
  }
  if (*nr_running == static_cast<unsigned int>(cputhreads) && !pending && realthreads)
    kiv_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
}

bool waitee_running(thread_data* me) {
  const char* name = me->o.wait_for;
  bool found = false;
  for_each_td(td) {
    if (td == me || !td->o.name || strcmp(td->o.name, name)) continue;
    found = true;
    if (td->runstate < TD_EXITED) {
      dprint(FD_PROCESS, "%s fenced by %s(%s)\n", me->o.name, td->o.name,
             runstate_to_name(td->runstate));
      dprint(FD_PROCESS, "%s: waiting for %s\n", me->o.name, name);
      return true;
    }
  }
  if (found) dprint(FD_PROCESS, "%s: %s completed, can run\n", me->o.name, name);
  return false;
}

void run_threads(sk_out* sk) {
  unsigned int nr_running = 0, nr_started = 0;
  uint64_t t_rate = 0, m_rate = 0;
  std::vector<thread_data*> cycle;

  if (kiv_gtod_offload && kiv_start_gtod_thread()) {
    // No job runs: every one of them counts as failed.
    exit_value += thread_number;
    return;
  }
  kiv_signals_install(is_backend);

  nr_thread = nr_process = 0;
  for_each_td(td) {
    if (td->o.use_thread)
      nr_thread++;
    else
      nr_process++;
  }

  // Writing to a device that holds a mounted file system would corrupt it:
  // nothing runs, and every job refused counts as failed.
  int refused = 0;
  for_each_td(td) {
    if (!td_write(td) || td->o.allow_mounted_write) continue;
    for (unsigned int i = 0; i < td->files_index; i++) {
      kiv_file* f = td->files[i];
      if (f->filetype != KIV_TYPE_BLOCK && f->filetype != KIV_TYPE_CHAR) continue;
      if (!device_is_mounted(f->file_name)) continue;
      log_err("kiv: %s appears mounted, and 'allow_mounted_write' isn't set. Aborting.\n",
              f->file_name);
      refused++;
      break;
    }
  }
  if (refused) {
    exit_value += refused;
    kiv_signals_restore();
    return;
  }

  if (output_format & KIV_OUTPUT_NORMAL) {
    std::string line = "Starting ";
    char buf[64];
    if (nr_thread) {
      snprintf(buf, sizeof(buf), "%d thread%s", nr_thread, nr_thread > 1 ? "s" : "");
      line += buf;
    }
    if (nr_process) {
      if (nr_thread) line += " and ";
      snprintf(buf, sizeof(buf), "%d process%s", nr_process, nr_process > 1 ? "es" : "");
      line += buf;
    }
    line += "\n";
    log_info("%s", line.c_str());
    log_info_flush();
  }

  int todo = thread_number;
  for_each_td(td) {
    print_status_init(td->thread_number - 1);
    // A job that checks against a saved state needs it before it starts,
    // whether or not its files are set up here.
    if (verify_load_state(td, verify_state_local_prefix().c_str())) {
      exit_value++;
      log_err("kiv: %s: failed to load the verify state\n", td->o.name ? td->o.name : "job");
      td_set_runstate(td, TD_REAPED);
      todo--;
      close_and_free_files(td);
      continue;
    }
    if (!td->o.create_serialize || td->terminate) continue;
    // Files are created here one job at a time; each worker opens its own.
    int failed = setup_files(td);
    // A signal that came during the layout stopped it; it ends every job,
    // including those whose files were not laid out yet.
    if (int sig = kiv_signal_wait(0)) kiv_handle_signal(sig);
    if (failed) {
      exit_value++;
      if (td->error)
        log_err("kiv: pid=%d, err=%d/%s\n", static_cast<int>(td->pid), td->error.load(),
                td->verror);
      td_set_runstate(td, TD_REAPED);
      todo--;
      // The job never runs: its worker would have freed its files.
      close_and_free_files(td);
      continue;
    }
    close_files(td);
  }

  kiv_idle_prof_init();
  kiv_idle_prof_start();
  set_genesis_time();

  while (todo > 0) {
    // Start pass.
    cycle.clear();
    for_each_td(td) {
      if (td->runstate != TD_NOT_CREATED) continue;
      if (td->terminate) {
        // Ended before it got to run: account for it once, as reaped.
        td_set_runstate(td, TD_REAPED);
        todo--;
        continue;
      }
      if (td->o.start_delay && utime_since_genesis() < td->o.start_delay) continue;
      if (td->o.stonewall && (nr_started || nr_running)) {
        dprint(FD_PROCESS, "%s: stonewall wait\n", td->o.name);
        break;
      }
      if (td->o.wait_for && *td->o.wait_for && waitee_running(td)) continue;

      td->rusage_sem = kiv_sem_init(KIV_SEM_LOCKED);
      td->update_rusage = 0;
      td_set_runstate(td, TD_CREATED);
      cycle.push_back(td);
      nr_started++;

      thread_main_arg* arg = new thread_main_arg{td, sk};
      int ret = pthread_create(&td->thread, nullptr, thread_main, arg);
      if (ret) {
        log_err("pthread_create: %s\n", strerror(ret));
        delete arg;
        td->thread = pthread_t{};
        break;
      }
      td->thread_created = true;

      if (kiv_sem_down_timeout(startup_sem, 10000)) {
        log_err("kiv: job startup hung? exiting.\n");
        kiv_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
        kiv_abort = true;
        break;
      }
    }

    // Wait pass: every job started in this cycle must reach its release point.
    timespec wait_start;
    kiv_gettime(&wait_start);
    for (;;) {
      for (size_t i = 0; i < cycle.size();) {
        thread_data* td = cycle[i];
        int state = td->runstate;
        if (state == TD_INITIALIZED || state >= TD_EXITED) {
          if (state >= TD_EXITED) {
            todo--;
            nr_running++;
            nr_started--;
          }
          cycle.erase(cycle.begin() + static_cast<long>(i));
        } else {
          i++;
        }
      }
      if (cycle.empty()) break;
      if (kiv_abort || mtime_since_now(&wait_start) > 5000) {
        int left = static_cast<int>(cycle.size());
        log_err("kiv: %d job%s failed to start\n", left, left > 1 ? "s" : "");
        for (thread_data* td : cycle) {
          exit_value++;
          kiv_mark_td_terminate(td);
          if (td->thread_created) {
            // The worker will see the request at its release point and end;
            // wait for it like for a running job.
            kiv_sem_up(td->sem);
            nr_running++;
          }
        }
        goto reap;
      }
      poll_requests();
      runner_sleep(100);
    }

    // Release pass.
    for_each_td(td) {
      if (td->runstate != TD_INITIALIZED) continue;
      td_set_runstate(td, in_ramp_time(td) ? TD_RAMP : TD_RUNNING);
      nr_running++;
      m_rate += rate_sum(td->o.ratemin);
      t_rate += rate_sum(td->o.rate);
      todo--;
      nr_started--;
      kiv_sem_up(td->sem);
    }

    reap_threads(&nr_running, &t_rate, &m_rate);

    if (todo > 0) {
      poll_requests();
      runner_sleep(100);
    }
  }

reap:
  while (nr_running) {
    reap_threads(&nr_running, &t_rate, &m_rate);
    poll_requests();
    if (nr_running) runner_sleep(10);
  }
  kiv_idle_prof_stop();
  kiv_signals_restore();
}

}  // namespace

namespace {

// A job whose ramp time ends starts its statistics and counters afresh.
void ramp_over_reset(thread_data* td) {
  reset_all_stats(td);
  reset_io_stats(td);
}

const bool ramp_hook_installed =
    (job_state_hooks.ramp_over = ramp_over_reset, job_state_hooks.reset_stats = reset_all_stats,
     job_state_hooks.io_threads_running = kiv_running_or_pending_io_threads, true);

}  // namespace

void exec_trigger(const char* cmd) {
  if (!cmd || !*cmd) return;
  if (kiv_system(cmd) == -1) log_err("kiv: failed executing %s trigger\n", cmd);
}

void kiv_handle_signal(int sig) {
  if (sig == SIGUSR1) {
    show_running_run_stats();
    return;
  }
  if (!nr_segments) return;
  if (sig == SIGPIPE && !is_backend) return;
  log_info("\nkiv: terminating on signal %d\n", sig);
  log_info_flush();
  terminated_by_signal = true;
  kiv_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
}

void kiv_terminate_threads(int group_id, int terminate) {
  pid_t self = getpid();
  dprint(FD_PROCESS, "terminate group_id=%d\n", group_id);
  for_each_td(td) {
    bool selected = (terminate == TERMINATE_GROUP && group_id == TERMINATE_ALL) ||
                    (terminate == TERMINATE_GROUP && group_id == td->groupid) ||
                    (terminate == TERMINATE_STONEWALL && td->runstate >= TD_RUNNING) ||
                    terminate == TERMINATE_ALL;
    if (!selected || td->terminate) continue;
    dprint(FD_PROCESS, "setting terminate on %s/%d\n", td->o.name, static_cast<int>(td->pid));
    kiv_mark_td_terminate(td);
    // A job still waiting for its start is dropped by the start pass, which
    // sees terminate; a running one notices it at its next unit. An engine
    // blocked in the kernel is woken through its terminate hook.
    int pid = td->pid;
    if (pid && pid != self && td->runstate >= TD_RAMP && td->io_ops && td->io_ops->terminate)
      td->io_ops->terminate(td);
  }
}

int kiv_running_or_pending_io_threads(void) {
  int nr_io_threads = 0;
  for_each_td(td) {
    if (td->io_ops_init && td_ioengine_flagged(td, KIV_NOIO)) continue;
    nr_io_threads++;
    if (td->runstate < TD_EXITED) return 1;
  }
  return nr_io_threads ? 0 : -1;
}

void clear_io_state(thread_data* td, int all) {
  if (all) {
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
      td->stat_io_bytes[d] = 0;
      td->stat_io_blocks[d] = 0;
      td->rate_next_io_time[d] = 0;
      td->last_rate_check_bytes[d] = 0;
      td->last_rate_check_blocks[d] = 0;
      td->rate_io_issue_bytes[d] = 0;
      td->last_usec[d] = 0;
      td->this_io_blocks[d] = 0;
      td->this_io_bytes[d] = 0;
      td->bytes_done[d] = 0;
    }
  }
  td->zone_bytes = 0;
  td->last_was_sync = false;
  td->rwmix_issues = 0;
  if (all < 0) return;  // reset_all_stats: files are left alone
  if (td->o.time_based || td->loops > 1 || td->o.do_verify) td->nr_done_files = 0;
  close_files(td);
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    f->flags &= ~KIV_FILE_done;
    f->file_offset = get_start_offset(td, f);
  }
  // Every pass repeats the same random sequences.
  if (td->o.rand_repeatable) td_fill_rand_seeds(td);
}

void reset_all_stats(thread_data* td) {
  // -1: the counters only; the files stay open and where they are.
  clear_io_state(td, -1);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    td->io_issues[d] = 0;
    td->io_blocks[d] = 0;
    td->io_bytes[d] = 0;
    td->runtime[d] = 0;
    td->io_u_total[d] = 0;
  }
  // Counted from the issued writes, which start again from 0.
  td->sync_issued_writes = 0;
  // The helper thread reads these times while it takes the samples, under
  // the sampling lock.
  stat_sampling_lock();
  set_epoch_time(td, td->o.log_unix_epoch | td->o.log_alternate_epoch,
                 static_cast<clockid_t>(td->o.log_alternate_epoch_clock_id));
  td->start = td->epoch;
  td->bw_sample_time = td->epoch;
  td->iops_sample_time = td->epoch;
  td->ss_prev_time = td->epoch;
  stat_sampling_unlock();
  lat_target_reset(td);
  clear_rusage_stat(td);
  helper_reset();
}

int kiv_backend(sk_out* sk) {
  if (!exec_profile.empty()) {
    if (!runner_hooks.load_profile) {
      log_err("kiv: profile '%s' not found\n", exec_profile.c_str());
      return 1;
    }
    if (runner_hooks.load_profile(exec_profile.c_str())) return 1;
    exec_profile.clear();
  }
  if (!thread_number) return 0;
  if (init_global_dedupe_working_set_seeds()) {
    log_err("kiv: failed to initialize global dedupe working set\n");
    return 1;
  }

  // Asked-for metrics that cannot be served fail the run before it starts.
  if (metrics_open()) return 1;
  terminated_by_signal = false;
  startup_sem = kiv_sem_init(KIV_SEM_LOCKED);
  is_local_backend = sk == nullptr;
  if (!startup_sem) {
    metrics_close();
    return 1;
  }

  set_genesis_time();
  stat_init();
  if (helper_thread_create(startup_sem, sk)) log_err("kiv: failed to create helper thread\n");

  run_threads(sk);

  helper_thread_exit();

  // Every worker has ended (or never got a thread); wait for the threads
  // themselves before their records and semaphores go away.
  for (thread_data* td : joinable) {
    if (td->thread_created) pthread_join(td->thread, nullptr);
    td->thread_created = false;
  }
  joinable.clear();
  for_each_td(td) {
    if (td->thread_created) {
      pthread_detach(td->thread);
      td->thread_created = false;
    }
  }

  // The last sample of the disks, once no job does I/O any more.
  update_io_ticks();
  if (!kiv_abort) __show_run_stats();
  disk_util_free();
  kiv_idle_prof_cleanup();

  for_each_td(td) {
    if (td->rusage_sem) kiv_sem_remove(td->rusage_sem);
    td->rusage_sem = nullptr;
  }

  helper_thread_destroy();
  kiv_sem_remove(startup_sem);
  startup_sem = nullptr;
  stat_exit();

  if (terminated_by_signal) exit_value += 128;
  if (exit_value > 255) exit_value = 255;
  return exit_value;
}
