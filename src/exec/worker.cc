#include "exec/worker.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "exec/backend.h"
#include "exec/flow.h"
#include "exec/fused_pass.h"
#include "exec/job_devices.h"
#include "exec/rate.h"
#include "exec/rate_submit.h"
#include "files/file.h"
#include "io/buffers.h"
#include "io/io_u.h"
#include "io/io_u_fill.h"
#include "io/trace_log.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "lib/rand.h"
#include "options/option_set.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "os/memalign.h"
#include "os/process.h"
#include "os/pshared.h"
#include "os/smalloc.h"
#include "stats/sample_log.h"
#include "stats/stat.h"
#include "verify/iolog.h"
#include "verify/verify.h"

namespace {

constexpr unsigned int kStatSemTries = 5002;
constexpr size_t kIoUAlign = 128;  // cache line of the units

// Serves a pending request for fresh usage figures (the status dump waits on
// rusage_sem for it).
inline void check_update_rusage(thread_data* td) {
  if (kiv_unlikely(td->update_rusage.load())) {
    td->update_rusage = 0;
    update_rusage_stat(td);
    kiv_sem_up(td->rusage_sem);
  }
}

uint64_t sum3(const shared_word<uint64_t>* v) { return v[0] + v[1] + v[2]; }

// The end of a pass waits for the units in flight. The engine may stop
// waiting once the job is told to end; what it still holds gets a second
// (10 ms steps, 1 s at most), and a unit that never completes is then
// cancelled, so that the pass ends with every unit accounted.
void quiesce_or_cancel(thread_data* td) {
  io_u_quiesce(td);
  for (int step = 0; td->io_u_in_flight && step < 100; step++)
    if (io_u_queued_complete(td, 0) <= 0) usec_sleep_until(nullptr, 10000);
  if (td->io_u_in_flight) cleanup_pending_aio(td);
}
// Submission threads add to these counters while the worker reads them.
uint64_t sum3(const uint64_t* v) {
  return __atomic_load_n(&v[0], __ATOMIC_RELAXED) + __atomic_load_n(&v[1], __ATOMIC_RELAXED) +
         __atomic_load_n(&v[2], __ATOMIC_RELAXED);
}

unsigned long long io_limit(const thread_data* td) {
  return td->o.io_size ? td->o.io_size : td->o.size;
}

bool number_ios_reached(const thread_data* td) {
  if (!td->o.number_ios) return false;
  // Read before the completed units (see rate_update_acct).
  const uint64_t offloaded = td->offload_pending;
  uint64_t done = sum3(td->io_blocks) + td->io_u_queued + td->io_u_in_flight + offloaded;
  return done >= td->o.number_ios * td->loops;
}

bool keep_running(thread_data* td) {
  if (td->done || td->terminate) return false;
  if (td->o.time_based) return true;
  if (td->o.loops) {
    td->o.loops--;
    return true;
  }
  if (number_ios_reached(td)) return false;
  unsigned long long limit = io_limit(td);
  if (limit == ~0ULL) return false;
  uint64_t done = sum3(td->io_bytes);
  if (done >= limit) return false;
  if (limit - done < max_bs_all(td)) return false;
  if (kiv_files_done(td) && !td->o.io_size) return false;
  return true;
}

// The issued-bytes limit of a pass: the directions that count, against
// io_size (or size) times the loop count, or the unit-count limit.
[[gnu::always_inline]] inline bool io_issue_bytes_exceeded(const thread_data* td) {
  // A replayed trace ends with its last entry, which may be a sync after the
  // bytes are all issued.
  if (td->flags & TD_F_READ_IOLOG) return false;
  uint64_t bytes;
  if (td_rw(td))
    bytes = td->io_issue_bytes[DDIR_READ] + td->io_issue_bytes[DDIR_WRITE];
  else if (td_write(td))
    bytes = td->io_issue_bytes[DDIR_WRITE];
  else if (td_read(td))
    bytes = td->io_issue_bytes[DDIR_READ];
  else
    bytes = td->io_issue_bytes[DDIR_TRIM];
  if (number_ios_reached(td)) return true;
  return bytes >= io_limit(td) * td->loops;
}

// The sync that the last write made due is issued before the pass ends. Out
// of line: asked only once the pass's limit is reached.
[[gnu::cold, gnu::noinline]] bool sync_due(const thread_data* td) {
  return due_sync_ddir(td) != DDIR_INVAL;
}

// Whether a pass whose limit io_issue_bytes_exceeded found reached goes on:
// for the sync its last write made due, or because an offloaded unit was
// counted twice while a submission thread handed its counts over (the count
// is exact once the threads are idle). Out of line for the same reason.
[[gnu::cold, gnu::noinline]] bool pass_goes_on(thread_data* td) {
  if (sync_due(td)) return true;
  if (!td->io_wq || !number_ios_reached(td)) return false;
  rate_submit_flush(td);
  return !io_issue_bytes_exceeded(td);
}

void set_run_or_ramp(thread_data* td) {
  // Once per unit: without a ramp time only a state change costs a call.
  if (kiv_likely(!td->o.ramp_time)) {
    if (kiv_unlikely(td->runstate != TD_RUNNING)) td_set_runstate(td, TD_RUNNING);
    return;
  }
  if (!td->ramp_time_over) ramp_time_over(td);
  td_set_runstate(td, in_ramp_time(td) ? TD_RAMP : TD_RUNNING);
}

// The final syncs of a pass that wrote: every file, opened for it if needed.
void sync_all_files(thread_data* td) {
  td_set_runstate(td, TD_FSYNCING);
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    bool opened = false;
    if (!(f->flags & KIV_FILE_open)) {
      if (td_io_open_file(td, f)) {
        log_err("kiv: end_fsync failed for file %s\n", f->file_name);
        continue;
      }
      opened = true;
    }
    if (kiv_io_sync(td, f)) log_err("kiv: end_fsync failed for file %s\n", f->file_name);
    if (opened) td_io_close_file(td, f);
  }
}

}  // namespace

// queue_full, under io_u_lock when other threads (verifiers) return units.
bool units_full(thread_data* td) {
  if (!(td->flags & TD_F_NEED_LOCK)) return queue_full(td);
  pthread_mutex_lock(&td->io_u_lock);
  bool full = queue_full(td);
  pthread_mutex_unlock(&td->io_u_lock);
  return full;
}

// Reaps completions per the depth settings after a unit was submitted.
// With rate checking, *comp_time becomes the time of the reaping.
int wait_for_completions(thread_data* td, timespec* comp_time) {
  // A full per-unit log chunk is replaced once nothing is in flight.
  if (kiv_unlikely(td->regrow_logs_wanted)) {
    const int r = io_u_quiesce(td);
    regrow_logs(td);
    return r;
  }
  bool full = units_full(td);
  unsigned int min_evts = td->o.iodepth_batch_complete_min;
  if (min_evts > td->cur_depth) min_evts = td->cur_depth;
  if ((!min_evts && full) || !td->o.iodepth_batch_complete_min) min_evts = 1;
  if (comp_time && (td->flags & TD_F_CHECK_RATE)) kiv_gettime(comp_time);
  int ret;
  do {
    ret = io_u_queued_complete(td, static_cast<int>(min_evts));
    if (ret < 0) break;
  } while (full && td->cur_depth > td->o.iodepth_low);
  return ret;
}

namespace {

// Whether the job's writes enter the write history for a verification pass.
inline bool logs_history(const thread_data* td) {
  return td_write(td) && td->o.do_verify && td->o.verify != VERIFY_NONE &&
         !td->o.experimental_verify;
}

void do_io(thread_data* td) {
  uint64_t bytes_issued = 0;
  unsigned long long budget = td->o.size;
  // Completion time of the last reaped units, for the minimum-rate check.
  timespec comp_time{};

  set_run_or_ramp(td);
  lat_target_init(td);
  choose_unit_paths(td);

  if (td_write(td) && td_random(td) && td->o.norandommap && td->o.io_size > budget)
    budget = td->o.io_size;
  if (td->o.verify != VERIFY_NONE && td_write(td) && td->o.verify_backlog) budget += td->o.size;
  // The trims of a trim backlog count as issued bytes as well.
  if (td->flags & TD_F_TRIM_BACKLOG) budget += td->o.size;
  if (td_trim(td) && td_write(td)) budget += td->total_io_size;
  if (td->flags & TD_F_READ_IOLOG) budget = ~0ULL;

  // The common job shapes run their pass in one loop, which hands the rest
  // of the pass to this one where it meets anything else.
  const bool fused_done = run_fused_pass(td, budget, &bytes_issued);
  while (!fused_done &&
         (td->o.time_based || !io_issue_bytes_exceeded(td) || kiv_unlikely(pass_goes_on(td)))) {
    int ret = 0;
    check_update_rusage(td);
    if (td->terminate || td->done) break;

    // A completion just stamped ts_cache with the time it read: that is now,
    // and saves a clock read per unit.
    if (td->ts_cache_fresh)
      td->ts_cache_fresh = false;
    else if (((++td->ts_cache_nr) & td->ts_cache_mask) == td->ts_cache_mask)
      kiv_gettime(&td->ts_cache);
    if (td->o.timeout && !in_ramp_time(td) &&
        utime_since(&td->epoch, &td->ts_cache) >= td->o.timeout) {
      kiv_gettime(&td->ts_cache);
      if (utime_since(&td->epoch, &td->ts_cache) >= td->o.timeout) {
        kiv_mark_td_terminate(td);
        break;
      }
    }

    // Over its share of the flow group: try again once the others caught up.
    if (kiv_unlikely(td->flow) && flow_threshold_exceeded(td)) continue;

    if (bytes_issued >= budget && (!td->o.time_based || td->o.verify != VERIFY_NONE) &&
        !sync_due(td))
      break;

    int think_ddir = DDIR_INVAL;
    io_u* u = get_io_u(td);
    if (!u) {
      // The open-files limit: reap, which closes files, and try again.
      if (td->get_io_u_err == EBUSY) {
        // Offloaded units give their file references back only once the
        // submission threads are drained.
        if (kiv_unlikely(td->io_wq)) {
          rate_submit_flush(td);
          continue;
        }
        ret = KIV_Q_BUSY;
        goto reap;
      }
      if (td->o.latency_target) goto reap;
      break;
    }

    // Reads of written blocks (from the history, or every read of a job
    // that does not also write) are checked when they complete.
    if (kiv_unlikely(td->o.verify != VERIFY_NONE) && u->ddir == DDIR_READ &&
        ((u->flags & IO_U_F_VER_LIST) || !td_rw(td))) {
      if (verify_state_should_stop(td, u)) {
        put_io_u(td, u);
        break;
      }
      u->end_io = td->o.verify_async ? verify_io_u_async : verify_io_u;
      td_set_runstate(td, TD_VERIFYING);
    } else {
      set_run_or_ramp(td);
    }
    // The rest of a partly done write belongs to the entry of its start.
    if (logs_history(td) && u->ddir == DDIR_WRITE && u->xfer_buf == u->buf) log_io_piece(td, u);

    {
      int ddir = u->ddir;
      const int acct_ddir = io_u_acct_ddir(u);
      think_ddir = ddir;
      if (kiv_unlikely(td->io_wq)) {
        // Offloaded: a submission thread issues it; the issue and the pace
        // are counted here, where the rate wait reads them.
        if (td->error) {
          put_io_u(td, u);
          break;
        }
        if (ddir_data(acct_ddir)) {
          td->io_issues[acct_ddir].fetch_add(1);
          td->io_issue_bytes[acct_ddir].fetch_add(u->xfer_buflen);
          __atomic_fetch_add(&td->rate_io_issue_bytes[acct_ddir], u->xfer_buflen, __ATOMIC_RELAXED);
          if (td->flags & TD_F_CHECK_RATE) {
            u->due_usec = td->rate_next_io_time[acct_ddir];
            td->rate_next_io_time[acct_ddir] = usec_for_io(td, acct_ddir);
            kiv_gettime(&comp_time);
          }
        }
        bytes_issued += u->xfer_buflen;
        rate_submit_enqueue(td, u);
        ret = KIV_Q_QUEUED;
        goto offloaded;
      }
      if (td->o.serialize_overlap && td->io_u_in_flight > 1 &&
          in_flight_overlap(&td->io_u_all, u)) {
        ret = KIV_Q_BUSY;
      } else {
        ret = td_io_queue(td, u);
        // A busy unit was not issued: it must not move the due time. A unit
        // completed in queue() is accounted after this, so it still learns
        // the due time it went for.
        if ((td->flags & TD_F_CHECK_RATE) && ret != KIV_Q_BUSY && ddir_data(acct_ddir)) {
          u->due_usec = td->rate_next_io_time[acct_ddir];
          td->rate_next_io_time[acct_ddir] = usec_for_io(td, acct_ddir);
        }
      }
      if (io_queue_event(td, u, &ret, ddir, &bytes_issued, 0, &comp_time)) break;
    }

    if (units_full(td) || (ret == KIV_Q_BUSY && td->cur_depth) ||
        (!td->o.iodepth_batch_complete_min && !td->o.iodepth_batch_complete_max)) {
    reap:
      ret = wait_for_completions(td, &comp_time);
    }
  offloaded:
    if (ret < 0) break;

    if (td->o.thinktime && ddir_data(think_ddir)) handle_thinktime(td, think_ddir, &comp_time);

    // No verdict on rates or latencies before anything completed.
    if (!sum3(td->bytes_done) && !td_ioengine_flagged(td, KIV_NOIO)) continue;

    if ((td->flags & TD_F_CHECK_RATE) && !in_ramp_time(td) && check_min_rate(td, &comp_time)) {
      if (exitall_on_terminate || td->o.exitall_error)
        kiv_terminate_threads(td->groupid, td->o.exit_what);
      record_job_error(td, EIO, "check_min_rate");
      break;
    }
    if (td->o.latency_target && !in_ramp_time(td)) lat_target_check(td);
  }

  check_update_rusage(td);

  if (td->o.fill_device && (td->error == ENOSPC || td->error == EIO)) {
    td_clear_error(td);
    kiv_mark_td_terminate(td);
  }

  if (!td->error) {
    if (kiv_unlikely(td->io_wq))
      rate_submit_flush(td);
    else if (td->cur_depth)
      quiesce_or_cancel(td);
    if (td->o.fill_device && (td->error == ENOSPC || td->error == EIO)) {
      td_clear_error(td);
      kiv_mark_td_terminate(td);
    }
    if (!td->last_was_sync && (td_write(td) || td->o.override_sync) &&
        (td->o.end_fsync || td->o.fsync_on_close))
      sync_all_files(td);
  } else {
    rate_submit_flush(td);
    cleanup_pending_aio(td);
  }

  if (!sum3(td->this_io_bytes)) td->done = true;
}

// The run-time limit of the I/O pass, for the verification pass.
bool verify_runtime_over(thread_data* td) {
  if (((++td->ts_cache_nr) & td->ts_cache_mask) == td->ts_cache_mask) kiv_gettime(&td->ts_cache);
  if (!td->o.timeout || in_ramp_time(td) || utime_since(&td->epoch, &td->ts_cache) < td->o.timeout)
    return false;
  kiv_gettime(&td->ts_cache);
  return utime_since(&td->epoch, &td->ts_cache) >= td->o.timeout;
}

// The next read of the verification pass, or null when there is none. With
// experimental_verify the offset generator runs again and its writes become
// reads of what they wrote. *busy is set when the open-files limit needs a
// reap first.
io_u* next_verify_unit(thread_data* td, uint64_t verify_bytes, bool* busy) {
  *busy = false;
  if (!td->o.experimental_verify) {
    io_u* u = __get_io_u(td);
    if (!u) return nullptr;
    if (get_next_verify(td, u) || td_io_prep(td, u)) {
      put_io_u(td, u);
      return nullptr;
    }
    return u;
  }
  for (;;) {
    if (td->bytes_verified + td->o.rw_min_bs > verify_bytes) return nullptr;
    io_u* u = get_io_u(td);
    if (!u) {
      *busy = td->get_io_u_err == EBUSY;
      return nullptr;
    }
    if (u->ddir == DDIR_READ) {
      td->io_issues[DDIR_READ].add(1);
      put_io_u(td, u);
      continue;
    }
    if (u->ddir == DDIR_TRIM) {
      u->ddir = DDIR_READ;
      io_u_set_flags(td, u, IO_U_F_TRIMMED);
      return u;
    }
    if (u->ddir != DDIR_WRITE) {
      put_io_u(td, u);
      continue;
    }
    u->ddir = DDIR_READ;
    u->numberio = static_cast<uint16_t>(td->verify_read_issues++);
    // The expected contents give the unit the seed and sequence number the
    // write had.
    if (populate_verify_io_u(td, u)) {
      put_io_u(td, u);
      return nullptr;
    }
    return u;
  }
}

// The verification pass: reads back what the pass wrote and checks each
// block when its read completes.
void do_verify(thread_data* td, uint64_t verify_bytes) {
  dprint(FD_VERIFY, "starting loop\n");
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (!(f->flags & KIV_FILE_open)) continue;
    if (kiv_io_sync(td, f) || file_invalidate_cache(td, f)) break;
  }
  check_update_rusage(td);
  if (td->error) return;

  if (!td->o.rand_repeatable) td_fill_verify_state_seed(td);
  td_set_runstate(td, TD_VERIFYING);
  td->verify_pass = true;

  while (!td->terminate) {
    int ret = 0;
    check_update_rusage(td);
    if (verify_runtime_over(td)) {
      kiv_mark_td_terminate(td);
      break;
    }

    if (kiv_unlikely(td->flow) && flow_threshold_exceeded(td)) continue;

    bool busy;
    io_u* u = next_verify_unit(td, verify_bytes, &busy);
    if (!u) {
      if (!busy) break;
      ret = KIV_Q_BUSY;
      goto reap;
    }
    if (verify_state_should_stop(td, u)) {
      put_io_u(td, u);
      break;
    }
    u->end_io = td->o.verify_async ? verify_io_u_async : verify_io_u;
    if (!td->o.disable_slat) kiv_gettime(&u->start_time);

    {
      int ddir = u->ddir;
      if (td->o.serialize_overlap && td->io_u_in_flight > 1 &&
          in_flight_overlap(&td->io_u_all, u)) {
        ret = KIV_Q_BUSY;
      } else {
        ret = td_io_queue(td, u);
      }
      if (io_queue_event(td, u, &ret, ddir, nullptr, 1, nullptr)) break;
    }

    if (units_full(td) || (ret == KIV_Q_BUSY && td->cur_depth) ||
        (!td->o.iodepth_batch_complete_min && !td->o.iodepth_batch_complete_max)) {
    reap:
      ret = wait_for_completions(td);
    }
    if (ret < 0) break;
  }

  check_update_rusage(td);
  if (td->error)
    cleanup_pending_aio(td);
  else if (td->cur_depth)
    quiesce_or_cancel(td);
  td->verify_pass = false;
  td_set_runstate(td, TD_RUNNING);
  dprint(FD_VERIFY, "exiting loop\n");
}

// "verify_only" for a writing job: the writes are generated, logged and
// completed without any I/O, so that the verification pass reads back what
// an earlier run wrote.
void do_dry_run(thread_data* td) {
  td_set_runstate(td, TD_RUNNING);
  for (;;) {
    uint64_t done;
    if (td_rw(td))
      done = td->io_bytes[DDIR_READ] + td->io_bytes[DDIR_WRITE];
    else if (td_write(td))
      done = td->io_bytes[DDIR_WRITE];
    else if (td_read(td))
      done = td->io_bytes[DDIR_READ];
    else
      done = td->io_bytes[DDIR_TRIM];
    if (number_ios_reached(td) || done >= io_limit(td) * td->loops) break;
    if (td->terminate || td->done) break;

    io_u* u = get_io_u(td);
    if (!u) break;
    io_u_set_flags(td, u, IO_U_F_FLIGHT);
    u->error = 0;
    u->resid = 0;
    const int ddir = io_u_acct_ddir(u);
    if (ddir_data(ddir)) {
      td->io_issues[ddir].add(1);
      td->io_issue_bytes[ddir].add(u->xfer_buflen);
      io_u_mark_depth(td, 1);
      td->io_u_total[ddir]++;
    }
    if (logs_history(td) && u->ddir == DDIR_WRITE) log_io_piece(td, u);
    if (io_u_sync_complete(td, u) < 0) break;
  }
}

// Takes stat_sem without blocking for long, serving usage requests while
// trying; false when it stayed taken for about five seconds.
bool grab_stat_sem(thread_data* td) {
  for (unsigned int i = 0; i < kStatSemTries; i++) {
    check_update_rusage(td);
    if (!kiv_sem_down_trylock(stat_sem)) return true;
    usleep(1000);
  }
  return false;
}

void update_runtimes(thread_data* td, uint64_t* elapsed_us) {
  for (int d = DDIR_READ; d <= DDIR_TRIM; d++)
    if (td_does_ddir(td, d) && td->io_bytes[d]) update_runtime(td, elapsed_us, d);
}

int exec_string(thread_data* td, const char* cmd, const char* kind) {
  char quoted[1024];
  char outname[600];
  snprintf(outname, sizeof(outname), "%s.%s.txt", td->o.name, kind);
  log_info("%s : Saving output of %s in %s\n", td->o.name, kind, outname);
  // The command is the user's to run; the output file name only says where
  // its output goes, so it is quoted and cannot change the command.
  kiv_shell_quote(outname, quoted, sizeof(quoted));
  size_t len = strlen(cmd) + strlen(quoted) + 16;
  char* full = static_cast<char*>(malloc(len));
  if (!full) return -1;
  snprintf(full, len, "%s > %s 2>&1", cmd, quoted);
  int ret = kiv_system(full);
  if (ret == -1) log_err("kiv: exec of cmd <%s> failed\n", cmd);
  free(full);
  return ret;
}

void io_u_all_push(thread_data* td, io_u* u) {
  td->io_u_all.io_us[td->io_u_all.nr++] = u;
  td->io_u_freelist.io_us[td->io_u_freelist.nr++] = u;
}

// Submission threads of other jobs look at this job's units while it runs;
// it leaves the states they look at under their check, before it frees them.
void leave_overlap_checks(thread_data* td) {
  if (!units_in_overlap_checks(td)) return;
  overlap_check_lock();
  td->units_in_overlap_view = false;
  const int state = td->runstate;
  if (state > TD_SETTING_UP && state <= TD_FSYNCING) td_set_runstate(td, TD_FINISHING);
  overlap_check_release();
}

// The units are built: the other jobs' checks may look at them from now on
// (the runner marks a job running before its worker has set itself up).
void show_units_to_overlap_checks(thread_data* td) {
  if (!units_in_overlap_checks(td)) return;
  overlap_check_lock();
  td->units_in_overlap_view = true;
  overlap_check_release();
}

int setup_units(thread_data* td) {
  unsigned int depth = td->o.iodepth ? td->o.iodepth : 1;
  bool shared = units_in_overlap_checks(td);
  if (!io_u_rinit(&td->io_u_requeues, depth) || !io_u_qinit(&td->io_u_freelist, depth) ||
      !io_u_qinit(&td->io_u_all, depth, shared)) {
    log_err("kiv: failed setting up IO queues\n");
    return 1;
  }
  for (unsigned int i = 0; i < depth; i++) {
    if (td->terminate) return -1;
    void* mem = nullptr;
    if (shared)
      mem = __kiv_memalign(kIoUAlign, sizeof(io_u), smalloc);
    else
      mem = __kiv_memalign(kIoUAlign, sizeof(io_u), malloc);
    if (!mem) {
      log_err("kiv: unable to allocate aligned memory\n");
      return 1;
    }
    io_u* u = static_cast<io_u*>(mem);
    memset(u, 0, sizeof(*u));
    u->index = i;
    u->flags = IO_U_F_FREE;
    io_u_all_push(td, u);
    if (td->io_ops->io_u_init) {
      int ret = td->io_ops->io_u_init(td, u);
      if (ret) {
        log_err("kiv: failed to init engine data: %d\n", ret);
        return 1;
      }
    }
  }
  return 0;
}

// The per-file tables of the last completed writes, for saving the verify
// state; iodepth entries each.
int alloc_write_comp(thread_data* td) {
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    f->last_write_comp = static_cast<uint64_t*>(scalloc(td->o.iodepth, sizeof(uint64_t)));
    f->last_write_idx = 0;
    if (!f->last_write_comp) {
      for (unsigned int k = 0; k < i; k++) {
        sfree(td->files[k]->last_write_comp);
        td->files[k]->last_write_comp = nullptr;
      }
      log_err("kiv: failed to alloc write comp data\n");
      return 1;
    }
  }
  return 0;
}

void free_units(thread_data* td) {
  bool shared = units_in_overlap_checks(td);
  for (unsigned int i = 0; i < td->io_u_all.nr; i++) {
    io_u* u = td->io_u_all.io_us[i];
    if (td->io_ops && td->io_ops->io_u_free) td->io_ops->io_u_free(td, u);
    __kiv_memfree(u, sizeof(io_u), shared ? sfree : free);
  }
  io_u_qexit(&td->io_u_all, shared);
  io_u_qexit(&td->io_u_freelist);
  io_u_rexit(&td->io_u_requeues);
  free_io_mem(td);
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files ? td->files[i] : nullptr;
    if (!f || !f->last_write_comp) continue;
    sfree(f->last_write_comp);
    f->last_write_comp = nullptr;
  }
  kiv_unpin_memory(td);
}

// The setup steps that can fail; a failure records the error and returns
// non-zero, and the worker goes straight to its teardown.
int worker_setup(thread_data* td) {
  thread_options* o = &td->o;
  int ret;

  iolog_init(td);

  if ((ret = mutex_cond_init_pshared(&td->io_u_lock, &td->free_cond))) {
    record_job_error(td, ret, "mutex_cond_init_pshared");
    return 1;
  }
  if ((ret = cond_init_pshared(&td->verify_cond))) {
    pthread_mutex_destroy(&td->io_u_lock);
    pthread_cond_destroy(&td->free_cond);
    record_job_error(td, ret, "mutex_cond_pshared");
    return 1;
  }
  td->io_u_lock_init = true;

  td_set_runstate(td, TD_INITIALIZED);
  dprint(FD_MUTEX, "up startup_sem\n");
  kiv_sem_up(startup_sem);
  dprint(FD_MUTEX, "wait on td->sem\n");
  kiv_sem_down(td->sem);
  dprint(FD_MUTEX, "done waiting on td->sem\n");

  if (o->gid != -1 && (ret = kiv_setgid(o->gid))) {
    record_job_error(td, -ret, "setgid");
    return 1;
  }
  if (o->uid != -1 && (ret = kiv_setuid(o->uid))) {
    record_job_error(td, -ret, "setuid");
    return 1;
  }

  if (iolog_compress_init(td, nullptr)) return 1;

  if (o->gtod_cpu) CPU_CLR(o->gtod_cpu, &o->cpumask);
  if (o->cpumask_set) {
    if (o->cpus_allowed_policy == KIV_CPUS_SPLIT) {
      int n = CPU_COUNT(&o->cpumask);
      if (!n) {
        log_err("kiv: no CPUs set\n");
        log_err("kiv: Try increasing number of available CPUs\n");
        record_job_error(td, EINVAL, "cpus_split");
        return 1;
      }
      int want = (td->thread_number - 1) % n, seen = 0;
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &o->cpumask)) continue;
        if (seen++ == want) {
          CPU_SET(cpu, &one);
          break;
        }
      }
      o->cpumask = one;
    }
    if ((ret = kiv_setaffinity(&o->cpumask))) {
      record_job_error(td, -ret, "cpu_set_affinity");
      return 1;
    }
  }

  if (o->lockmem && kiv_pin_memory(td)) {
    record_job_error(td, ENOMEM, "kiv_pin_memory");
    return 1;
  }
  if (!init_iolog(td)) return 1;

  if (td_io_init(td)) {
    if (!td->error) record_job_error(td, EINVAL, "td_io_init");
    return 1;
  }
  if (td_ioengine_flagged(td, KIV_SYNCIO) && o->iodepth > 1)
    log_info(
        "note: both iodepth >= 1 and synchronous I/O engine are selected, queue depth will be "
        "capped at 1\n");

  // A job told to stop while it builds its units just ends; that is not an error.
  if ((ret = setup_units(td))) {
    if (ret > 0 && !td->error) record_job_error(td, ENOMEM, "init_io_u");
    return 1;
  }
  show_units_to_overlap_checks(td);
  if (init_io_u_buffers(td)) {
    if (!td->error) record_job_error(td, ENOMEM, "init_iomem");
    return 1;
  }
  if (o->verify != VERIFY_NONE && o->verify_state_save && alloc_write_comp(td)) {
    record_job_error(td, ENOMEM, "init_iomem");
    return 1;
  }

  if (td->io_ops->post_init && (ret = td->io_ops->post_init(td))) {
    record_job_error(td, ret < 0 ? -ret : ret, "post_init");
    return 1;
  }
  if (verify_async_init(td)) {
    if (!td->error) record_job_error(td, EAGAIN, "verify_async_init");
    return 1;
  }

  if (o->cgroup && *o->cgroup) {
    record_job_error(td, EINVAL, "cgroup_setup");
    return 1;
  }
  if (o->nice && (ret = kiv_nice(o->nice))) {
    record_job_error(td, -ret, "nice");
    return 1;
  }
  if (td_set_ioprio(td)) return 1;

  // The runner already set the files up for a job with create_serialize.
  if (!o->create_serialize && setup_files(td)) {
    if (!td->error) record_job_error(td, EINVAL, "setup_files");
    return 1;
  }
  if (td_switch_ioscheduler(td)) return 1;
  td_init_disk_util(td);
  if (!init_random_map(td)) {
    if (!td->error) record_job_error(td, ENOMEM, "init_random_map");
    return 1;
  }

  if (o->exec_prerun && *o->exec_prerun && exec_string(td, o->exec_prerun, "prerun")) {
    record_job_error(td, EINVAL, "exec_prerun");
    return 1;
  }

  if (o->pre_read && !pre_read_files(td)) {
    if (!td->error) record_job_error(td, EIO, "pre_read");
    return 1;
  }

  kiv_verify_init(td);

  set_epoch_time(td, o->log_unix_epoch | o->log_alternate_epoch,
                 static_cast<clockid_t>(o->log_alternate_epoch_clock_id));
  clear_rusage_stat(td);
  td->bw_sample_time = td->epoch;
  td->iops_sample_time = td->epoch;
  td->ss_prev_time = td->epoch;
  td->last_thinktime = td->epoch;
  td->thinktime_blocks_counter =
      o->thinktime_blocks_type == THINKTIME_BLOCKS_TYPE_ISSUE ? td->io_issues : td->io_blocks;
  td->last_thinktime_blocks = 0;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++)
    if (o->ratemin[d]) {
      for (int k = 0; k < DDIR_RWDIR_CNT; k++) td->last_rate_check_time[k] = td->epoch;
      break;
    }
  // After the epoch: the submission threads' copies of the job take it.
  if (rate_submit_init(td, nullptr)) return 1;
  td->epoch_published = true;
  return 0;
}

// The pass loop; non-zero when the job must end through the error path.
int worker_run(thread_data* td) {
  uint64_t elapsed_us[DDIR_RWDIR_CNT] = {};
  bool first = true;

  while (keep_running(td)) {
    kiv_gettime(&td->start);
    td->ts_cache = td->start;

    if (!first) {
      clear_io_state(td, 0);
      if (td->o.unlink_each_loop && unlink_all_files(td)) {
        if (!td->error) record_job_error(td, EIO, "unlink_all_files");
        break;
      }
    }
    first = false;

    // Every pass writes its own history.
    prune_io_piece_log(td);

    uint64_t verify_bytes;
    if (td->o.verify_only && td_write(td)) {
      do_dry_run(td);
      verify_bytes = td->bytes_done[DDIR_WRITE] + td->bytes_done[DDIR_TRIM];
    } else {
      uint64_t before[DDIR_RWDIR_CNT];
      memcpy(before, td->bytes_done, sizeof(before));
      do_io(td);
      if (sum3(td->bytes_done) == sum3(before)) kiv_mark_td_terminate(td);
      verify_bytes = td->bytes_done[DDIR_WRITE] - before[DDIR_WRITE] + td->bytes_done[DDIR_TRIM] -
                     before[DDIR_TRIM];
    }

    if (td->runstate >= TD_EXITED) break;

    if (!grab_stat_sem(td)) {
      log_err("kiv seems to be stuck grabbing stat_sem, forcibly exiting\n");
      td->error = EDEADLK;
      return 1;
    }
    update_runtimes(td, elapsed_us);
    kiv_gettime(&td->start);
    kiv_sem_up(stat_sem);

    if (td->error || td->terminate) break;

    if (td->o.do_verify && td->o.verify != VERIFY_NONE && !td_ioengine_flagged(td, KIV_UNIDIR)) {
      clear_io_state(td, 0);
      kiv_gettime(&td->start);
      const uint64_t trimmed = td->io_bytes[DDIR_TRIM];
      do_verify(td, verify_bytes);
      check_update_rusage(td);
      kiv_sem_down(stat_sem);
      update_runtime(td, elapsed_us, DDIR_READ);
      // The pass trims the blocks chosen for it before it reads.
      if (td->io_bytes[DDIR_TRIM] != trimmed) update_runtime(td, elapsed_us, DDIR_TRIM);
      kiv_gettime(&td->start);
      kiv_sem_up(stat_sem);
      if (td->error || td->terminate) break;
    }
    if (td->done) break;
  }
  return 0;
}

void worker_teardown(thread_data* td) {
  thread_options* o = &td->o;

  // The verifiers and submission threads finish their units before the
  // job's figures are final.
  leave_overlap_checks(td);
  rate_submit_exit(td);
  verify_async_exit(td);
  stat_stop_sampling(td, true);
  timespec end;
  kiv_gettime(&end);
  stat_last_samples(td, &end);
  td->total_run_time = mtime_since_now(&td->epoch);
  update_rusage_stat(td);
  stat_fold_job_counters(td);
  td->ts.total_run_time = td->total_run_time;

  // The mark stays out of the flag word, which the helper thread reads while
  // the job ends.
  if (o->verify_state_save && !td->verify_state_saved && o->verify != VERIFY_NONE && td_write(td)) {
    verify_save_state(td->thread_number);
    td->verify_state_saved = true;
  }

  td_writeout_logs(td, true);
  iolog_compress_exit(td);

  if (o->exec_postrun && *o->exec_postrun) exec_string(td, o->exec_postrun, "postrun");

  if (exitall_on_terminate || (td->o.exitall_error && td->error))
    kiv_terminate_threads(td->groupid, o->exit_what);
}

}  // namespace

void update_runtime(thread_data* td, uint64_t* elapsed_us, int ddir) {
  if (ddir == DDIR_WRITE && td_write(td) && td->o.verify_only) return;
  uint64_t rt = td->runtime[ddir];
  rt -= (elapsed_us[ddir] + 999) / 1000;
  elapsed_us[ddir] += utime_since_now(&td->start);
  rt += (elapsed_us[ddir] + 999) / 1000;
  td->runtime[ddir] = rt;
}

bool in_flight_overlap(const io_u_queue* q, const io_u* u) {
  for (unsigned int i = 0; i < q->nr; i++) {
    const io_u* x = q->io_us[i];
    if (x == u || !(x->flags & IO_U_F_FLIGHT)) continue;
    if (u->offset < x->offset + x->buflen && x->offset < u->offset + u->buflen) {
      dprint(FD_IO, "in-flight overlap: %llu/%llu, %llu/%llu\n", x->offset, x->buflen, u->offset,
             u->buflen);
      return true;
    }
  }
  return false;
}

namespace {

// Nothing of the unit moved: a read past the end of a file that is shorter
// than the job expects (removed and re-created meanwhile, for example), or a
// write that the file took none of. Says so, with the file and the lengths,
// rather than leaving a bare EIO, and returns the unit.
[[gnu::cold, gnu::noinline]] void nothing_transferred(thread_data* td, io_u* u, int from_verify) {
  if (!from_verify) unlog_io_piece(td, u);
  const char* ddir = io_u_ddir_name(u->ddir);
  log_err("kiv: short %s%s%s: offset=%llu, buflen=%llu, 0 bytes transferred\n", ddir,
          u->file ? " on file " : "", u->file ? u->file->file_name : "", u->offset, u->xfer_buflen);
  char step[32];
  snprintf(step, sizeof(step), "short %s", ddir);
  record_job_error(td, EIO, step);
  clear_io_u(td, u);
}

}  // namespace

int io_queue_event(thread_data* td, io_u* u, int* ret, int ddir, uint64_t* bytes_issued,
                   int from_verify, timespec* comp_time) {
  switch (*ret) {
    case KIV_Q_QUEUED:
      if (!td->io_ops->commit) io_u_queued(td, u);
      if (bytes_issued) *bytes_issued += u->xfer_buflen;
      break;
    case KIV_Q_BUSY:
      if (!from_verify) unlog_io_piece(td, u);
      requeue_io_u(td, &u);
      td_io_commit(td);
      break;
    case KIV_Q_COMPLETED:
      if (u->error) {
        *ret = -static_cast<int>(u->error);
        // The write did not happen: its history entry would stay in flight
        // and end the verification early.
        if (!from_verify) unlog_io_piece(td, u);
        clear_io_u(td, u);
      } else if (u->resid) {
        unsigned long long bytes = u->xfer_buflen - u->resid;
        if (bytes_issued) *bytes_issued += bytes;
        if (!bytes) {
          nothing_transferred(td, u, from_verify);
          break;
        }
        // The rest goes out again as the same request: the history entry
        // stays whole and is settled now, as the unit comes back from the
        // requeue ring without it (and the rest is not logged again).
        if (!from_verify && u->ipo) settle_io_piece(td, u);
        u->xfer_buflen = u->resid;
        u->xfer_buf = static_cast<char*>(u->xfer_buf) + bytes;
        u->offset += bytes;
        td->io_short[ddir]++;
        requeue_io_u(td, &u);
      } else {
        // A unit done in queue() counts as submitted in full.
        if (bytes_issued) *bytes_issued += u->xfer_buflen;
        if (comp_time && (td->flags & TD_F_CHECK_RATE)) kiv_gettime(comp_time);
        *ret = io_u_sync_complete(td, u);
        if (*ret < 0) break;
      }
      break;
    default:
      if (*ret < 0) {
        record_job_error(td, -*ret, "td_io_queue");
        break;
      }
      log_err("kiv: internal error: *ret < 0\n");
      abort();
  }

  if (kiv_unlikely(td->regrow_logs_wanted)) regrow_logs(td);
  return io_queue_verdict(td, ret, ddir, from_verify);
}

int io_queue_verdict(thread_data* td, int* ret, int ddir, int from_verify) {
  if (from_verify && *ret >= 0) return 0;

  if (*ret < 0 || td->error) {
    int err = td->error;
    if (*ret < 0 && !err) err = -*ret;
    int etype = td_error_type(ddir, err);
    if (!(td->o.continue_on_error & etype)) return 1;
    if (td_non_fatal_error(td, etype, err)) {
      update_error_count(td, err);
      td_clear_error(td);
      *ret = 0;
      return 0;
    }
    if (td->o.fill_device && (err == ENOSPC || err == EIO)) {
      td_clear_error(td);
      kiv_mark_td_terminate(td);
      return 1;
    }
    update_error_count(td, err);
    return 1;
  }
  return 0;
}

// A failed unit among those reaped here does not stop the clean-up: every
// unit still in flight is cancelled or reaped, so none is left unaccounted.
void cleanup_pending_aio(thread_data* td) {
  io_u_queued_complete(td, 0);
  if (td->io_ops->cancel) {
    for (unsigned int i = 0; i < td->io_u_all.nr; i++) {
      io_u* u = td->io_u_all.io_us[i];
      if ((u->flags & IO_U_F_FLIGHT) && !td->io_ops->cancel(td, u)) io_u_sync_complete(td, u);
    }
  }
  if (td->cur_depth) io_u_queued_complete(td, static_cast<int>(td->cur_depth));
}

bool kiv_io_sync(thread_data* td, kiv_file* f) {
  io_u* u = __get_io_u(td);
  if (!u) return true;
  u->ddir = DDIR_SYNC;
  u->file = f;
  u->flags |= IO_U_F_NO_FILE_PUT;
  if (td_io_prep(td, u)) {
    put_io_u(td, u);
    return true;
  }
  for (;;) {
    int ret = td_io_queue(td, u);
    if (ret == KIV_Q_QUEUED) {
      td_io_commit(td);
      return io_u_queued_complete(td, 1) < 0;
    }
    if (ret == KIV_Q_BUSY) {
      td_io_commit(td);
      continue;
    }
    if (ret == KIV_Q_COMPLETED) {
      if (u->error) {
        record_job_error(td, static_cast<int>(u->error), "td_io_queue");
        put_io_u(td, u);
        return true;
      }
      return io_u_sync_complete(td, u) < 0;
    }
    return false;
  }
}

namespace {

// A block that failed verification makes the job fail, also when
// continue_on_error let it go on past the failure.
void note_verify_failures(thread_data* td) {
  const uint64_t failed = td->verify_failures;
  if (!failed || td->error) return;
  record_job_error(td, EILSEQ, "verify");
  if (!td->verror[0])
    snprintf(td->verror, sizeof(td->verror), "%llu blocks failed verification",
             static_cast<unsigned long long>(failed));
}

}  // namespace

void* thread_main(void* arg) {
  thread_main_arg* a = static_cast<thread_main_arg*>(arg);
  thread_data* td = a->td;
  delete a;

  td->pid = kiv_gettid();
  kiv_local_clock_init();
  dprint(FD_PROCESS, "jobs pid=%d started\n", static_cast<int>(td->pid));

  if (!worker_setup(td) && !worker_run(td)) worker_teardown(td);

  // Every unit handed to the verifiers is checked before the job's result
  // is final.
  verify_async_exit(td);
  note_verify_failures(td);
  // Jobs that failed before their teardown still stop their compression.
  iolog_compress_exit(td);

  // The error path: set-up failures and a stuck stat_sem come here directly.
  if (td->error)
    log_info("kiv: pid=%d, err=%d/%s\n", static_cast<int>(td->pid), td->error.load(), td->verror);

  stat_stop_sampling(td, false);
  leave_overlap_checks(td);
  rate_submit_exit(td);
  verify_state_close(td);
  close_and_free_files(td);
  free_units(td);
  close_ioengine(td);
  prune_io_piece_log(td);
  // After the files: their closes are the trace's last lines.
  write_iolog_close(td);
  read_iolog_close(td);
  verify_free_state(td);
  if (td->io_u_lock_init) {
    pthread_cond_destroy(&td->verify_cond);
    pthread_cond_destroy(&td->free_cond);
    pthread_mutex_destroy(&td->io_u_lock);
    td->io_u_lock_init = false;
  }

  // The group's other jobs must not wait for a job that does no more I/O.
  flow_exit_job(td);
  td_set_runstate(td, TD_EXITED);
  // A request that came too late for the last check point: the final
  // record is complete, and a reader that saw EXITED reads it, so only the
  // waiter is released.
  if (td->update_rusage.load()) {
    td->update_rusage = 0;
    kiv_sem_up(td->rusage_sem);
  }
  return nullptr;
}
