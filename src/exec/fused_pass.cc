#include "exec/fused_pass.h"

#include <cassert>
#include <cerrno>

#include "base/debug.h"
#include "engines/ioengines.h"
#include "exec/worker.h"
#include "files/file.h"
#include "io/buffers.h"
#include "io/fill_plan.h"
#include "io/io_u.h"
#include "io/io_u_fill.h"
#include "io/ioengine_ops.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "stats/sample_log.h"
#include "stats/stat.h"

bool fused_pass_off = false;

namespace {

// What a unit gets from __get_io_u when the requeue ring is empty and the
// free list is not, with no lock (no other thread touches the units).
inline io_u* take_free_unit(thread_data* td) {
  io_u_queue* q = &td->io_u_freelist;
  io_u* u = q->io_us[--q->nr];
  q->io_us[q->nr] = nullptr;
  u->file = nullptr;
  u->buflen = 0;
  u->resid = 0;
  u->end_io = nullptr;
  assert(u->flags & IO_U_F_FREE);
  u->flags &=
      ~(IO_U_F_FREE | IO_U_F_NO_FILE_PUT | IO_U_F_TRIMMED | IO_U_F_BARRIER | IO_U_F_VER_LIST);
  u->error = 0;
  u->acct_ddir = -1;
  td->cur_depth++;
  u->flags |= IO_U_F_IN_CUR_DEPTH;
  u->ipo = nullptr;
  return u;
}

// put_io_u of a unit without zone hooks on a job without parent or lock; the
// file reference the unit held is dropped in place unless it is the last.
inline void give_back_unit(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  if (f && !(u->flags & IO_U_F_NO_FILE_PUT)) {
    if ((f->flags & KIV_FILE_open) && f->references > 1)
      f->references--;
    else
      put_file_log(td, f);
  }
  u->file = nullptr;
  u->flags |= IO_U_F_FREE;
  if (u->flags & IO_U_F_IN_CUR_DEPTH) {
    u->flags &= ~IO_U_F_IN_CUR_DEPTH;
    td->cur_depth--;
  }
  // io_u_qpush: the unit came from this queue, so it has room.
  io_u_queue* q = &td->io_u_freelist;
  assert(q->nr < q->max);
  q->io_us[q->nr++] = u;
}

// kiv_gettime_ns with the source chosen once per pass: the clock source and
// the time thread's slot are set before any job runs.
struct pass_clock {
  bool cpu = kiv_clock_source == CS_CPUCLOCK && kiv_ts_shared == nullptr;
  uint64_t now() const { return kiv_likely(cpu) ? kiv_cpu_clock_ns() : kiv_gettime_ns_slow(); }
};

inline uint64_t ns_since(uint64_t s, uint64_t e) { return e > s ? e - s : 0; }

// The unit's stamps as the general code keeps them, for the general
// functions an unusual result goes to.
inline void store_stamps(io_u* u, uint64_t start_ns, uint64_t issue_ns, bool start, bool issue) {
  if (start) u->start_time = kiv_ns_timespec(start_ns);
  if (issue) u->issue_time = kiv_ns_timespec(issue_ns);
}

// What the loop keeps across its units: the unit it took back from its
// completion instead of the free list (with its file reference), and the
// completion time that is the worker's cached time once the loop ends.
struct fused_state {
  io_u* held = nullptr;
  uint64_t cache_ns = 0;
  bool cache_due = false;  // td->ts_cache is cache_ns, not yet stored
  int ddir = 0;
  // The issue and completion counts of the loop's units that are not yet in
  // the job's counters, which other threads read for the progress line,
  // periodic samples and steady state: they get them every
  // publish_every units and before any general code runs.
  uint64_t issues = 0, issue_bytes = 0, blocks = 0, bytes = 0;
  unsigned int until_publish = 1, publish_every = 1;
  // The last unit was filled from the plan and no general code ran since:
  // the job's file choice is as the plan found it.
  bool planned = false;
};

void publish_counts(thread_data* td, fused_state* st) {
  const int d = st->ddir;
  td->io_issues[d].add(st->issues);
  td->io_issue_bytes[d].add(st->issue_bytes);
  td->io_blocks[d].add(st->blocks);
  td->io_bytes[d].add(st->bytes);
  td->this_io_blocks[d].add(st->blocks);
  td->this_io_bytes[d].add(st->bytes);
  st->issues = st->issue_bytes = st->blocks = st->bytes = 0;
  st->until_publish = st->publish_every;
}

// Stores what the loop keeps to itself into the job record, as the general
// code would have it: the cached time of the last completion and the counts.
// Before any general code runs, and at the end.
inline void store_pending(thread_data* td, fused_state* st) {
  st->planned = false;
  if (st->cache_due) td->ts_cache = kiv_ns_timespec(st->cache_ns);
  st->cache_due = false;
  if (st->issues) publish_counts(td, st);
}

// Flags a completed unit of the loop never has; a held unit with one of
// them goes back to the free list.
constexpr unsigned int kNotHeld =
    IO_U_F_FREE | IO_U_F_NO_FILE_PUT | IO_U_F_TRIMMED | IO_U_F_BARRIER | IO_U_F_VER_LIST;

// The loop is compiled for the two commonest shapes with what they decide
// fixed, and once with every decision read from the job.
enum class loop_shape {
  any,
  reads_timed,    // reads, all three stamps, latencies recorded
  reads_untimed,  // reads, no stamp, nothing recorded per unit
};

template <loop_shape S>
bool fused_loop(thread_data* td, unsigned long long budget, uint64_t* bytes_issued,
                fused_state* st);

// The stamps and records of a pass, as account_io_completion and init_icd
// would take them.
struct unit_stamps {
  bool start, issue, completion, account;
};

unit_stamps stamps_of(const thread_data* td) {
  const thread_options* o = &td->o;
  return {!o->disable_lat, td->issue_time_wanted,
          (!o->disable_clat || !o->disable_slat || !o->disable_bw) && !o->gtod_reduce,
          !td->no_data_acct};
}

}  // namespace

bool fused_pass_possible(const thread_data* td) {
  const thread_options* o = &td->o;
  if (fused_pass_off || !td->simple_fill || !(td->simple_acct || td->no_data_acct)) return false;
  if (!td_ioengine_flagged(td, KIV_SYNCIO) || o->iodepth != 1) return false;
  if (td->parent || td->io_wq || td->flow || td->iolog_f) return false;
  if (td->flags & (TD_F_NEED_LOCK | TD_F_CHILD | TD_F_VER_BACKLOG | TD_F_READ_IOLOG |
                   TD_F_CHECK_RATE | TD_F_DO_VERIFY))
    return false;
  if (o->verify != VERIFY_NONE || o->thinktime || o->latency_target || o->serialize_overlap ||
      o->number_ios || o->ramp_time || o->file_lock_mode != FILE_LOCK_NONE)
    return false;
  // Both zero would reap after every unit.
  if (!o->iodepth_batch_complete_min && !o->iodepth_batch_complete_max) return false;
  // The unit path's trace lines come from the general code.
  const unsigned long traced = (1UL << FD_IO) | (1UL << FD_FILE) | (1UL << FD_RANDOM);
  return !(kiv_debug & traced);
}

bool run_fused_pass(thread_data* td, unsigned long long budget, uint64_t* bytes_issued) {
  if (!fused_pass_possible(td)) return false;
  fused_state st;
  const unit_stamps k = stamps_of(td);
  bool over;
  if (td_read(td) && k.start && k.issue && k.completion && k.account)
    over = fused_loop<loop_shape::reads_timed>(td, budget, bytes_issued, &st);
  else if (td_read(td) && !k.start && !k.issue && !k.completion && !k.account)
    over = fused_loop<loop_shape::reads_untimed>(td, budget, bytes_issued, &st);
  else
    over = fused_loop<loop_shape::any>(td, budget, bytes_issued, &st);
  if (st.held) give_back_unit(td, st.held);
  store_pending(td, &st);
  return over;
}

namespace {

template <loop_shape S>
bool fused_loop(thread_data* td, unsigned long long budget, uint64_t* bytes_issued,
                fused_state* st) {
  const thread_options* o = &td->o;
  constexpr bool fixed = S != loop_shape::any, timed = S == loop_shape::reads_timed;
  const int ddir = fixed || td_read(td) ? DDIR_READ : DDIR_WRITE;
  const unsigned long long limit = (o->io_size ? o->io_size : o->size) * td->loops;
  const bool time_based = o->time_based;
  const unit_stamps k = stamps_of(td);
  const bool stamp_start = fixed ? timed : k.start;
  const bool stamp_issue = fixed ? timed : k.issue;
  const bool stamp_completion = fixed ? timed : k.completion;
  const bool account = fixed ? timed : k.account;
  const bool count_calls = !td->io_ops->commit;
  // The engine and the unit's priority are the pass's.
  int (*const prep)(thread_data*, io_u*) = td->io_ops->prep;
  kiv_q_status (*const queue)(thread_data*, io_u*) = td->io_ops->queue;
  const auto ioprio = static_cast<uint16_t>(o->ioprio_class << 13 | o->ioprio);
  const bool lat_hist = o->lat_percentiles, clat_hist = o->clat_percentiles;
  const pass_clock clock;
  timespec comp_time{};
  st->ddir = ddir;
  const uint64_t timeout_at = o->timeout ? utime_reached_ns(&td->epoch, o->timeout) : 0;
  // A steady-state job judges every unit's counts.
  st->publish_every = st->until_publish = o->ss_dur ? 1 : 32;
  // Made after the first unit, which opens the file.
  fill_plan plan;
  bool plan_tried = false;

  for (;;) {
    // __get_io_u would take a requeued unit first, or find none; a held
    // unit would be on the free list.
    if (!st->held && (td->io_u_requeues.head != td->io_u_requeues.tail || !td->io_u_freelist.nr))
      return false;
    if (!time_based && td->io_issue_bytes[ddir] + st->issue_bytes >= limit) return true;

    if (kiv_unlikely(td->update_rusage.load())) {
      store_pending(td, st);
      td->update_rusage = 0;
      update_rusage_stat(td);
      kiv_sem_up(td->rusage_sem);
    }
    if (td->terminate || td->done) return true;

    if (td->ts_cache_fresh) {
      td->ts_cache_fresh = false;
    } else if (((++td->ts_cache_nr) & td->ts_cache_mask) == td->ts_cache_mask) {
      st->cache_due = false;
      kiv_gettime(&td->ts_cache);
    }
    if (o->timeout &&
        (st->cache_due ? st->cache_ns : kiv_timespec_ns(&td->ts_cache)) >= timeout_at) {
      st->cache_due = false;
      kiv_gettime(&td->ts_cache);
      if (utime_since(&td->epoch, &td->ts_cache) >= o->timeout) {
        kiv_mark_td_terminate(td);
        return true;
      }
    }
    if (*bytes_issued >= budget && !time_based) return true;

    // get_io_u
    td->get_io_u_err = 0;
    if (td->stop_io) return true;
    // The held unit stands for the one get_io_u would take back from the
    // free list: the same unit, file reference and depth.
    io_u* u = st->held;
    st->held = nullptr;
    bool has_file = false;
    if (u) {
      // Only the general loop's verification and write history set these.
      assert(!u->end_io && !u->ipo);
      has_file = !(u->flags & kNotHeld) &&
                 (st->planned ? fill_plan_file_holds(&plan, u) : fill_plan_holds(td, &plan, u));
      if (!has_file) {
        give_back_unit(td, u);
        u = take_free_unit(td);
      }
    } else {
      u = take_free_unit(td);
    }
    int ret;
    st->planned = has_file || fill_plan_holds(td, &plan, u);
    if (st->planned) {
      ret = fill_io_u_planned(td, u, &plan, has_file);
    } else {
      ret = fill_io_u_untraced(td, u);
      if (!plan_tried) {
        plan_tried = true;
        make_fill_plan(td, &plan);
      }
    }
    if (ret) {
      if (ret == -EBUSY) td->get_io_u_err = EBUSY;
      give_back_unit(td, u);
      if (td->get_io_u_err != EBUSY) return true;
      // The open-files limit: reap, which closes files, and go on in the
      // general loop.
      store_pending(td, st);
      if (wait_for_completions(td, &comp_time) < 0) return true;
      return false;
    }
    kiv_file* f = u->file;
    if (!u->buflen) {
      give_back_unit(td, u);
      return true;
    }
    f->last_start[ddir] = u->offset;
    f->last_pos[ddir] = u->offset + u->buflen;
    bool scramble = false;
    if (ddir == DDIR_WRITE) {
      if (td->buf_write_action == BUF_WRITE_REFILL)
        io_u_fill_buffer(td, u, o->min_bs[DDIR_WRITE], u->buflen);
      else
        scramble = td->buf_write_action == BUF_WRITE_SCRAMBLE;
    } else {
      u->buf_filled_len = 0;
    }
    u->xfer_buf = u->buf;
    u->xfer_buflen = u->buflen;
    u->ioprio = ioprio;
    u->clat_prio_index = 0;
    if (prep && prep(td, u)) {
      give_back_unit(td, u);
      return true;
    }
    const uint64_t start_ns = stamp_start ? clock.now() : 0;
    if (scramble) {
      store_stamps(u, start_ns, 0, stamp_start, false);
      io_u_scramble(u);
    }
    if (kiv_unlikely(td->runstate != TD_RUNNING)) {
      store_pending(td, st);
      td_set_runstate(td, TD_RUNNING);
    }

    // td_io_queue
    const unsigned long long buflen = u->xfer_buflen;
    u->flags |= IO_U_F_FLIGHT;
    u->error = 0;
    u->resid = 0;
    const uint64_t issue_ns = stamp_issue ? clock.now() : 0;
    st->issues++;
    st->issue_bytes += buflen;
    td->rate_io_issue_bytes[ddir] += buflen;
    kiv_q_status q = queue(td, u);
    if (kiv_unlikely(q != KIV_Q_COMPLETED || u->error || u->resid)) {
      // Anything but a whole completion: the general code from here, and
      // the general loop from the next unit.
      store_pending(td, st);
      store_stamps(u, start_ns, issue_ns, stamp_start, stamp_issue);
      int r = td_io_queue_settle(td, u, q, buflen);
      if (io_queue_event(td, u, &r, ddir, bytes_issued, 0, &comp_time)) return true;
      if (units_full(td) || (r == KIV_Q_BUSY && td->cur_depth))
        r = wait_for_completions(td, &comp_time);
      return r < 0;
    }
    if (count_calls) {
      io_u_mark_submit(td, 1);
      io_u_mark_complete(td, 1);
    }
    td->io_u_map[io_u_depth_bucket(td->cur_depth)]++;
    td->io_u_total[ddir]++;

    // io_queue_event of a completed unit: io_u_sync_complete
    const unsigned long long done = u->xfer_buflen;
    *bytes_issued += done;
    uint64_t comp_ns = 0;
    if (stamp_completion) {
      comp_ns = clock.now();
      st->cache_ns = comp_ns;
      st->cache_due = true;
      td->ts_cache_fresh = true;
    }
    assert(u->flags & IO_U_F_FLIGHT);
    u->flags &= ~(IO_U_F_FLIGHT | IO_U_F_BUSY_OK);
    td->last_was_sync = false;
    td->last_ddir = ddir;
    st->blocks++;
    st->bytes += done;
    if (!--st->until_publish) publish_counts(td, st);
    if (ddir == DDIR_WRITE) log_write(td, f, u->offset, done);
    if (account && (td->runstate == TD_RUNNING || td->runstate == TD_VERIFYING))
      add_lat_clat_to(&td->ts, lat_hist, clat_hist, ddir, ns_since(start_ns, comp_ns),
                      ns_since(issue_ns, comp_ns));
    // put_io_u, but the unit stays with the loop.
    st->held = u;
    if (td->runstate == TD_VERIFYING)
      td->bytes_verified += ddir == DDIR_READ ? done : 0;
    else
      td->bytes_done[ddir] += done;

    if (kiv_unlikely(td->regrow_logs_wanted)) {
      store_pending(td, st);
      regrow_logs(td);
    }
    int r = 0;
    if (kiv_unlikely(td->error)) {
      give_back_unit(td, st->held);
      st->held = nullptr;
      store_pending(td, st);
      if (io_queue_verdict(td, &r, ddir, 0)) return true;
    }
  }
}

}  // namespace
