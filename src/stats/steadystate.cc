#include "stats/steadystate.h"

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <new>

#include "base/debug.h"
#include "base/log.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "stats/stat.h"

bool steadystate_enabled;

int ss_ring::alloc(uint64_t n) {
  reset();
  v_ = new (std::nothrow) uint64_t[n]();
  return v_ ? 0 : -ENOMEM;
}

void ss_ring::reset() {
  delete[] v_;
  v_ = nullptr;
}

namespace {

// Microseconds a measurement waits past the ramp time, so that the first
// one covers a whole interval after it.
constexpr uint64_t kRampSlackUsec = 1000000;

bool ring_full(const steadystate_data* ss) {
  return (ss->state & KIV_SS_BUFFER_FULL) ||
         static_cast<int64_t>(ss->tail) - static_cast<int64_t>(ss->head) ==
             static_cast<int64_t>(ss->dur) - 1;
}

// The ring the criterion looks at.
const ss_ring& criterion_ring(const steadystate_data* ss) {
  return (ss->state & KIV_SS_IOPS) ? ss->iops_data : ss->bw_data;
}

// Moves to the next slot; the oldest entry goes once the ring is full.
void advance(steadystate_data* ss) {
  ss->tail = static_cast<uint32_t>((ss->tail + 1) % ss->dur);
  if (ss->tail <= ss->head) ss->head = static_cast<uint32_t>((ss->head + 1) % ss->dur);
}

bool slope_test(steadystate_data* ss, uint64_t newest) {
  const uint64_t n = ss->dur;
  const ss_ring& data = criterion_ring(ss);
  if (!(ss->state & KIV_SS_BUFFER_FULL)) {
    ss->sum_y = 0;
    ss->sum_xy = 0;
    for (uint64_t i = 0; i < n; i++) {
      const uint64_t y = data[(ss->head + i) % n];
      ss->sum_y += y;
      ss->sum_xy += i * y;
    }
    ss->state |= KIV_SS_BUFFER_FULL;
  } else {
    // Every remaining entry moves one step left and the newest enters at
    // x = n - 1.
    ss->sum_y = ss->sum_y - ss->oldest_y + newest;
    ss->sum_xy = ss->sum_xy + n * newest - ss->sum_y;
  }
  ss->oldest_y = data[ss->head];

  const double nd = static_cast<double>(n);
  const double sx = static_cast<double>(ss->sum_x);
  ss->slope = (static_cast<double>(ss->sum_xy) - sx * static_cast<double>(ss->sum_y) / nd) /
              (static_cast<double>(ss->sum_x_sq) - sx * sx / nd);
  if (ss->state & KIV_SS_PCT) {
    const uint64_t mean = ss->sum_y / n;
    // Nothing was done at all: a percentage of it means nothing.
    if (!mean) return false;
    ss->criterion = 100.0 * ss->slope / static_cast<double>(mean);
  } else {
    ss->criterion = ss->slope;
  }
  dprint(FD_STEADYSTATE, "sum_y: %llu, sum_xy: %llu, slope: %f, criterion: %f, limit: %f\n",
         static_cast<unsigned long long>(ss->sum_y), static_cast<unsigned long long>(ss->sum_xy),
         ss->slope, ss->criterion, ss->limit);
  return std::fabs(ss->criterion) < ss->limit;
}

bool deviation_test(steadystate_data* ss) {
  const uint64_t n = ss->dur;
  const ss_ring& data = criterion_ring(ss);
  if (!(ss->state & KIV_SS_BUFFER_FULL)) {
    ss->sum_y = 0;
    for (uint64_t i = 0; i < n; i++) ss->sum_y += data[i];
    ss->state |= KIV_SS_BUFFER_FULL;
  } else {
    ss->sum_y = ss->sum_y - ss->oldest_y + data[ss->tail];
  }
  ss->oldest_y = data[ss->head];

  const double mean = static_cast<double>(ss->sum_y) / static_cast<double>(n);
  double deviation = 0;
  for (uint64_t i = 0; i < n; i++) {
    const double diff = std::fabs(static_cast<double>(data[i]) - mean);
    if (diff > deviation) deviation = diff;
  }
  ss->deviation = deviation;
  if (ss->state & KIV_SS_PCT) {
    if (mean == 0) return false;  // as for the slope: no percentage of nothing
    ss->criterion = 100.0 * deviation / mean;
  } else {
    ss->criterion = deviation;
  }
  dprint(FD_STEADYSTATE, "sum_y: %llu, mean: %f, max diff: %f, objective: %f, limit: %f\n",
         static_cast<unsigned long long>(ss->sum_y), mean, deviation, ss->criterion, ss->limit);
  return ss->criterion < ss->limit;
}

// Whether any job with group_reporting after index i evaluates group gid
// instead of the job at i.
bool later_group_member(int i, int gid) {
  for (int j = i + 1; j < thread_number; j++) {
    const thread_data* t = tnumber_to_td(j);
    if (!t->ss.dur || !t->o.group_reporting) continue;
    return t->groupid == gid;
  }
  return false;
}

// Block and byte counters of the job over read, write and trim.
void read_counters(thread_data* td, uint64_t* blocks, uint64_t* bytes) {
  // Completions on other threads update the directions one by one; the lock
  // gives a sum of one moment.
  // A finishing job completes nothing more and may be destroying the lock
  // (the check holds the sampling lock, so a job seen below TD_FINISHING
  // keeps it).
  const bool lock =
      (td->flags & TD_F_NEED_LOCK) && td->io_u_lock_init && td->runstate < TD_FINISHING;
  if (lock) pthread_mutex_lock(&td->io_u_lock);
  *blocks = *bytes = 0;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    *blocks += td->io_blocks[d];
    *bytes += td->io_bytes[d];
  }
  if (lock) pthread_mutex_unlock(&td->io_u_lock);
}

void mark_attained(thread_data* td) {
  td->ss.state |= KIV_SS_ATTAINED;
  if (!td->terminate) kiv_mark_td_terminate(td);
}

}  // namespace

void steadystate_data_init(steadystate_data* ss, uint64_t dur, double limit, uint64_t ramp_time,
                           uint32_t state) {
  *ss = steadystate_data{};
  ss->dur = dur;
  ss->limit = limit;
  ss->ramp_time = ramp_time;
  ss->state = state;
  if (!ramp_time) ss->state |= KIV_SS_RAMP_OVER;
  ss->sum_x = dur * (dur - 1) / 2;
  ss->sum_x_sq = dur * (dur - 1) * (2 * dur - 1) / 6;
}

bool steadystate_add_sample(steadystate_data* ss, uint64_t iops, uint64_t bw) {
  ss->iops_data[ss->tail] = iops;
  ss->bw_data[ss->tail] = bw;
  bool met = false;
  if (ring_full(ss))
    met = (ss->state & KIV_SS_SLOPE) ? slope_test(ss, (ss->state & KIV_SS_IOPS) ? iops : bw)
                                     : deviation_test(ss);
  if (!met) advance(ss);
  return met;
}

int td_steadystate_init(thread_data* td) {
  const thread_options* o = &td->o;
  steadystate_data* ss = &td->ss;

  *ss = steadystate_data{};
  if (o->ss_dur) {
    steadystate_enabled = true;
    // The option keeps the user's microseconds; a clone copied from this
    // job converts them again for itself.
    const uint64_t dur = o->ss_dur / 1000000;
    // A line through fewer than two points has no slope, and a window
    // without a point has no measurement at all.
    const uint64_t min_dur = (o->ss_state & KIV_SS_SLOPE) ? 2 : 1;
    if (dur < min_dur) {
      log_err("kiv: %s: steadystate_duration must be at least %llu s for this criterion\n",
              o->name ? o->name : "job", static_cast<unsigned long long>(min_dur));
      return 1;
    }
    steadystate_data_init(ss, dur, o->ss_limit, o->ss_ramp_time, o->ss_state);
  }

  // A group that reports as one is also evaluated as one, by its last job,
  // so all its jobs must agree. Jobs that report alone are judged alone.
  if (!o->group_reporting) return 0;
  for_each_td(other) {
    if (other == td || other->groupid != td->groupid || !other->o.group_reporting) continue;
    const steadystate_data* s2 = &other->ss;
    if (s2->dur != ss->dur || s2->limit != ss->limit || s2->ramp_time != ss->ramp_time ||
        s2->state != ss->state || s2->sum_x != ss->sum_x || s2->sum_x_sq != ss->sum_x_sq) {
      record_job_error(td, EINVAL,
                       "job rejected: steadystate options must be consistent within reporting "
                       "groups");
      return 1;
    }
  }
  return 0;
}

void steadystate_setup(void) {
  steadystate_enabled = false;
  for_each_td(td) if (td->ss.dur) steadystate_enabled = true;
  if (!steadystate_enabled) return;

  for (int i = 0; i < thread_number; i++) {
    thread_data* td = tnumber_to_td(i);
    steadystate_data* ss = &td->ss;
    if (!ss->dur) continue;
    if (td->o.group_reporting && later_group_member(i, td->groupid)) continue;
    if (ss->iops_data.alloc(ss->dur) || ss->bw_data.alloc(ss->dur)) {
      ss->iops_data.reset();
      ss->bw_data.reset();
      log_err("kiv: %s: no memory for steady state samples, the job runs to its end\n",
              td->o.name ? td->o.name : "job");
      continue;
    }
    ss->state |= KIV_SS_DATA;
  }
}

namespace {

int steadystate_check_locked(void) {
  timespec now;
  kiv_gettime(&now);

  uint64_t group_bw = 0, group_iops = 0;
  unsigned int group_past_ramp = 0;
  int prev_groupid = -1;

  for_each_td(td) {
    steadystate_data* ss = &td->ss;
    if (!ss->dur || !ss->state || (ss->state & KIV_SS_ATTAINED)) continue;
    // The acquire of the published epoch and of a running state makes the
    // worker's epoch (also the one reset when its ramp time ended) visible.
    if (!td->epoch_published) continue;
    const int runstate = td->runstate;
    if (runstate <= TD_SETTING_UP || runstate >= TD_EXITED) continue;

    if (!td->o.group_reporting || td->groupid != prev_groupid) {
      group_bw = group_iops = 0;
      group_past_ramp = 0;
    }
    prev_groupid = td->groupid;

    if (!ss->started) {
      ss->start = td->epoch;
      ss->prev_time = td->epoch;
      ss->started = true;
    }
    if (!(ss->state & KIV_SS_RAMP_OVER) &&
        utime_since(&ss->start, &now) >= ss->ramp_time + kRampSlackUsec)
      ss->state |= KIV_SS_RAMP_OVER;

    uint64_t blocks, bytes;
    read_counters(td, &blocks, &bytes);
    const uint64_t rate_time = mtime_since(&ss->prev_time, &now);
    // Measured over less than a millisecond: wait for a longer interval.
    if (rate_time) {
      // The job's counters restart from zero when its statistics are reset
      // (end of its ramp time, final latency-target run): what it did since
      // then is all that counts.
      if (blocks < ss->prev_iops || bytes < ss->prev_bytes) ss->prev_iops = ss->prev_bytes = 0;
      if (ss->state & KIV_SS_RAMP_OVER) {
        group_bw += (bytes - ss->prev_bytes) * 1000 / rate_time;
        group_iops += (blocks - ss->prev_iops) * 1000 / rate_time;
        group_past_ramp++;
      }
      ss->prev_time = now;
      ss->prev_iops = blocks;
      ss->prev_bytes = bytes;
    }

    if (!(ss->state & KIV_SS_DATA) || !group_past_ramp) continue;

    dprint(FD_STEADYSTATE,
           "steadystate_check() thread: %d, groupid: %u, rate_msec: %ld, iops: %llu, bw: %llu, "
           "head: %d, tail: %d\n",
           td->thread_number, static_cast<unsigned int>(td->groupid), static_cast<long>(rate_time),
           static_cast<unsigned long long>(group_iops), static_cast<unsigned long long>(group_bw),
           static_cast<int>(ss->head), static_cast<int>(ss->tail));

    if (!steadystate_add_sample(ss, group_iops, group_bw)) continue;
    if (!td->o.group_reporting) {
      mark_attained(td);
      continue;
    }
    for_each_td(member) {
      if (member->groupid == td->groupid && member->o.group_reporting) mark_attained(member);
    }
  }
  return 0;
}

}  // namespace

int steadystate_check(void) {
  stat_sampling_lock();
  const int ret = steadystate_check_locked();
  stat_sampling_unlock();
  return ret;
}

namespace {

uint64_t ring_mean(const uint64_t* ring, uint64_t dur) {
  if (!ring || !dur) return 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < dur; i++) sum += ring[i];
  return sum / dur;
}

}  // namespace

uint64_t steadystate_bw_mean(const thread_stat* ts) {
  return ring_mean(ts->ss_bw_data, ts->ss_dur);
}

uint64_t steadystate_iops_mean(const thread_stat* ts) {
  return ring_mean(ts->ss_iops_data, ts->ss_dur);
}

void steadystate_free(thread_data* td) {
  td->ss.iops_data.reset();
  td->ss.bw_data.reset();
  td->ss.state &= ~KIV_SS_DATA;
}
