#include "exec/rate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/debug.h"
#include "base/log.h"
#include "exec/backend.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "lib/rand.h"
#include "options/option_set.h"
#include "os/gettime.h"
#include "stats/stat.h"

namespace {

// No minimum-rate verdict in the first two seconds of a pass.
constexpr uint64_t kMinRateGraceMsec = 2000;
// Successes just below the upper bound before the search probes above it.
constexpr unsigned int kLatStableWindows = 3;

uint64_t completed_units(const thread_data* td) {
  return td->io_blocks[DDIR_READ] + td->io_blocks[DDIR_WRITE] + td->io_blocks[DDIR_TRIM];
}

uint64_t poisson_gap(thread_data* td, int ddir) {
  const uint64_t bps = td->rate_bps[ddir];
  const uint64_t min_bs = td->o.min_bs[ddir] ? td->o.min_bs[ddir] : 1;
  const uint64_t iops = bps / min_bs;
  const uint64_t usec_per_io = iops ? 1000000 / iops : 0;
  // u in (0, 1]: -ln(u) is never infinite.
  const double u = (__rand32(&td->poisson_state[ddir].state32) + 1.0) / 4294967296.0;
  uint64_t gap;
  if (usec_per_io) {
    gap = static_cast<uint64_t>(static_cast<float>(-std::log(u)) * static_cast<float>(usec_per_io));
  } else {
    // The mean gap is below a microsecond or above a second: take it exact
    // and carry the fraction, or the rate would not be limited at all.
    const double g = -std::log(u) * (1e6 * static_cast<double>(min_bs) / static_cast<double>(bps)) +
                     td->rate_usec_frac[ddir];
    gap = static_cast<uint64_t>(g);
    td->rate_usec_frac[ddir] = g - static_cast<double>(gap);
  }
  if (gap) dprint(FD_RATE, "poisson rate iops=%llu, ddir=%d\n", 1000000ULL / gap, ddir);
  return gap;
}

// One direction of check_min_rate; true when its minimum was not met.
bool __check_min_rate(thread_data* td, const timespec* now, int ddir) {
  const thread_options* o = &td->o;
  if (!o->ratemin[ddir] && !o->rate_iops_min[ddir]) return false;
  if (mtime_since(&td->start, now) < kMinRateGraceMsec) return false;

  const uint64_t bytes = td->this_io_bytes[ddir];
  const uint64_t blocks = td->this_io_blocks[ddir];
  // A sample from before the counters were reset is no sample.
  const bool have_sample = (td->last_rate_check_bytes[ddir] || td->last_rate_check_blocks[ddir]) &&
                           bytes >= td->last_rate_check_bytes[ddir] &&
                           blocks >= td->last_rate_check_blocks[ddir];
  if (have_sample) {
    const uint64_t spent = mtime_since(&td->last_rate_check_time[ddir], now);
    if (spent < o->ratecycle || !spent) return false;
    if (o->ratemin[ddir]) {
      const uint64_t rate = (bytes - td->last_rate_check_bytes[ddir]) * 1000 / spent;
      if (rate < o->ratemin[ddir]) {
        log_err("%s: rate_min=%lluB/s not met, got %lluB/s\n", o->name, o->ratemin[ddir],
                static_cast<unsigned long long>(rate));
        return true;
      }
    } else {
      const uint64_t iops = (blocks - td->last_rate_check_blocks[ddir]) * 1000 / spent;
      if (iops < o->rate_iops_min[ddir]) {
        log_err("%s: rate_iops_min=%u not met, got %llu IOPS\n", o->name, o->rate_iops_min[ddir],
                static_cast<unsigned long long>(iops));
        return true;
      }
    }
  }
  td->last_rate_check_bytes[ddir] = bytes;
  td->last_rate_check_blocks[ddir] = blocks;
  td->last_rate_check_time[ddir] = *now;
  return false;
}

void lat_new_cycle(thread_data* td) {
  kiv_gettime(&td->latency_ts);
  td->latency_ios = completed_units(td);
  td->latency_failed = 0;
}

// Waits for the units in flight; their latencies belong to the old depth
// and are not judged.
void lat_drain(thread_data* td) {
  td->latency_quiesce = true;
  io_u_quiesce(td);
  td->latency_quiesce = false;
}

// Halves the way down to the lower bound, which drops by one when it is
// the depth that failed.
void lat_ramp_down(thread_data* td) {
  td->latency_qd_high = td->latency_qd;
  if (td->latency_qd_low == td->latency_qd) td->latency_qd_low--;
  td->latency_stable_count = 0;
  td->latency_qd = (td->latency_qd + td->latency_qd_low) / 2;
  dprint(FD_RATE, "Ramped down: %d %d %d\n", td->latency_qd_low, td->latency_qd,
         td->latency_qd_high);
}

void lat_target_success(thread_data* td) {
  const thread_options* o = &td->o;
  const unsigned int qd = td->latency_qd;

  td->latency_qd_low = qd;
  if (qd + 1 == td->latency_qd_high && ++td->latency_stable_count >= kLatStableWindows) {
    td->latency_stable_count = 0;
    td->latency_qd_high++;
  }
  if (td->latency_qd_high == o->iodepth)
    td->latency_qd = qd * 2;
  else
    td->latency_qd = (qd + td->latency_qd_high) / 2;
  if (td->latency_qd > o->iodepth) td->latency_qd = o->iodepth;
  dprint(FD_RATE, "Ramped up: %d %d %d\n", td->latency_qd_low, td->latency_qd, td->latency_qd_high);

  if (!o->latency_run && qd == td->latency_qd) {
    if (td->latency_end_run) {
      dprint(FD_RATE, "We are done\n");
      td->done = true;
    } else {
      // One more window at the found depth, measured from a clean slate.
      dprint(FD_RATE, "Quiesce and final run\n");
      lat_drain(td);
      td->latency_end_run = true;
      reset_all_stats(td);
      reset_io_stats(td);
    }
  }
  lat_new_cycle(td);
}

}  // namespace

int setup_rate(thread_data* td) {
  thread_options* o = &td->o;
  td->check_latency = o->latency_target != 0;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    if (o->max_latency[d]) td->check_latency = true;
    td->rate_bps[d] = 0;
    if (!o->rate[d] && !o->rate_iops[d]) continue;
    const uint64_t bps = o->rate[d] ? o->rate[d] : o->rate_iops[d] * o->min_bs[d];
    if (!bps) {
      log_err("rate lower than supported\n");
      return -1;
    }
    td->rate_bps[d] = bps;
    td->rate_next_io_time[d] = 0;
    td->rate_io_issue_bytes[d] = 0;
    td->last_usec[d] = 0;
    td->rate_usec_frac[d] = 0;
    // Due-time latencies are taken at completion: the batch's time must exist.
    if (o->due_lat && !o->gtod_reduce && (!o->disable_clat || !o->disable_slat || !o->disable_bw))
      td->ts.due_lat = 1;
  }
  return 0;
}

uint64_t usec_for_io(thread_data* td, int ddir) {
  if (td->flags & TD_F_CHILD) {
    log_err("kiv: internal error: !(td->flags & TD_F_CHILD)\n");
    abort();
  }
  const uint64_t bps = td->rate_bps[ddir];
  if (!bps) return 0;
  if (td->o.rate_process == RATE_PROCESS_POISSON) {
    td->last_usec[ddir] += poisson_gap(td, ddir);
    return td->last_usec[ddir];
  }
  const uint64_t issued = td->rate_io_issue_bytes[ddir];
  return (issued / bps) * 1000000 + ((issued % bps) * 1000000) / bps;
}

bool check_min_rate(thread_data* td, const timespec* now) {
  bool failed = false;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++)
    // Submission threads add to bytes_done while the worker checks.
    if (__atomic_load_n(&td->bytes_done[d], __ATOMIC_RELAXED))
      failed |= __check_min_rate(td, now, d);
  return failed;
}

void handle_thinktime(thread_data* td, int ddir, timespec* time) {
  const thread_options* o = &td->o;
  const shared_word<uint64_t>* counter =
      td->thinktime_blocks_counter ? td->thinktime_blocks_counter : td->io_blocks;
  const uint64_t b = counter[DDIR_READ] + counter[DDIR_WRITE] + counter[DDIR_TRIM];
  timespec now{};
  bool by_time = false;

  if (o->thinktime_iotime) {
    kiv_gettime(&now);
    if (utime_since(&td->last_thinktime, &now) >=
        static_cast<uint64_t>(o->thinktime) + o->thinktime_iotime)
      by_time = true;
    else if (!kiv_option_is_set(o, thinktime_blocks))
      // Its default of 1 would think after every unit.
      return;
  }
  if (!by_time && b < td->last_thinktime_blocks + o->thinktime_blocks) return;

  io_u_quiesce(td);

  uint64_t total = 0;
  if (o->thinktime_spin) total = usec_spin(o->thinktime_spin);
  // The spin may overshoot a think time that is all spin.
  if (o->thinktime > total) total += usec_sleep(td, o->thinktime - total);

  const uint64_t bps = td->rate_bps[ddir];
  if (o->rate_ign_think && total && bps) {
    // Credit the time spent thinking to the rate, so that it does not lower
    // the achieved rate; one unit less when a whole unit fits in it.
    const uint64_t min_bs = td->o.min_bs[ddir];
    const int64_t missed = static_cast<int64_t>(bps * total / 1000000);
    const uint64_t usperop = min_bs * 1000000 / bps;
    const int64_t over = usperop <= total ? static_cast<int64_t>(min_bs) : 0;
    int64_t issued = static_cast<int64_t>(td->rate_io_issue_bytes[ddir]) + missed - over;
    td->rate_io_issue_bytes[ddir] = issued > 0 ? static_cast<uint64_t>(issued) : 0;
    td->last_usec[ddir] += total;
  }

  if (td->flags & TD_F_CHECK_RATE) kiv_gettime(time);

  td->last_thinktime_blocks = b;
  if (o->thinktime_iotime) td->last_thinktime = now;
}

void lat_target_init(thread_data* td) {
  const thread_options* o = &td->o;
  td->latency_end_run = false;
  td->latency_quiesce = false;
  if (o->latency_target) {
    dprint(FD_RATE, "Latency target=%llu\n", o->latency_target);
    td->latency_qd = 1;
    td->latency_qd_low = 1;
    td->latency_qd_high = o->iodepth;
    td->latency_stable_count = 0;
    lat_new_cycle(td);
  } else {
    td->latency_qd = o->iodepth;
  }
}

void lat_target_reset(thread_data* td) {
  if (!td->latency_end_run) lat_target_init(td);
}

void lat_target_check(thread_data* td) {
  const thread_options* o = &td->o;

  if (td->latency_quiesce) {
    // A completion lowered the depth: drain, then judge the new depth alone.
    lat_drain(td);
    lat_new_cycle(td);
    return;
  }
  if (utime_since_now(&td->latency_ts) < o->latency_window) return;

  const uint64_t done = completed_units(td);
  if (done < td->latency_ios) {
    lat_new_cycle(td);
    return;
  }
  const uint64_t ios = done - td->latency_ios;
  // Nothing completed in the window yet: no verdict.
  if (!ios) return;
  const uint64_t failed = td->latency_failed < ios ? td->latency_failed : ios;
  const double success = 100.0 * static_cast<double>(ios - failed) / static_cast<double>(ios);
  dprint(FD_RATE, "Success rate: %.2f%% (target %.2f%%)\n", success, o->latency_percentile);

  if (success >= o->latency_percentile) {
    lat_target_success(td);
  } else if (td->latency_qd > 1) {
    lat_ramp_down(td);
    lat_drain(td);
    lat_new_cycle(td);
  }
}

void lat_fatal(thread_data* td, io_u* u, io_completion_data* icd, uint64_t tnsec,
               uint64_t max_nsec) {
  if (!td->error) {
    log_err("kiv: latency of %llu nsec exceeds specified max (%llu nsec): %s %s %llu %llu\n",
            static_cast<unsigned long long>(tnsec), static_cast<unsigned long long>(max_nsec),
            u->file ? u->file->file_name : "", io_u_ddir_name(u->ddir), u->offset, u->buflen);
    record_job_error(td, ETIME, "max latency exceeded");
  }
  if (!icd->error) icd->error = ETIME;
}

void lat_check_completion(thread_data* td, io_u* u, io_completion_data* icd, int ddir,
                          uint64_t tnsec) {
  const thread_options* o = &td->o;
  if (o->max_latency[ddir] && tnsec > o->max_latency[ddir]) {
    lat_fatal(td, u, icd, tnsec, o->max_latency[ddir]);
    return;
  }
  if (!o->latency_target || tnsec <= o->latency_target) return;
  if (o->latency_percentile != 100.0) {
    td->latency_failed++;
    return;
  }
  // Units issued before the last ramp down say nothing about the new depth.
  if (td->latency_quiesce) return;
  if (td->latency_qd == 1) {
    lat_fatal(td, u, icd, tnsec, o->latency_target);
    return;
  }
  lat_ramp_down(td);
  td->latency_quiesce = true;
}

namespace {

// Completions reach the latency checks through the unit layer's hook.
const bool lat_hook_installed = (unit_hooks.lat_check_completion = lat_check_completion, true);

}  // namespace
