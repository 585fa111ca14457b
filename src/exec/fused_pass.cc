#include "exec/fused_pass.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "base/debug.h"
#include "engines/ioengines.h"
#include "exec/fused_common.h"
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

// KIV_FUSED_OFF in the environment at start-up sends every pass to the
// general loop, so that a run of the binary can be compared with the fused
// loops (the end-to-end tests do).
bool fused_pass_off = getenv("KIV_FUSED_OFF") != nullptr;

namespace {

template <loop_shape S>
bool fused_loop(thread_data* td, unsigned long long budget, uint64_t* bytes_issued,
                fused_state* st);

}  // namespace

bool fused_shape_possible(const thread_data* td) {
  const thread_options* o = &td->o;
  if (fused_pass_off || !td->simple_fill || !(td->simple_acct || td->no_data_acct)) return false;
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

namespace {

bool sync_pass_possible(const thread_data* td) {
  return td_ioengine_flagged(td, KIV_SYNCIO) && td->o.iodepth == 1 && fused_shape_possible(td);
}

}  // namespace

bool fused_pass_possible(const thread_data* td) {
  return sync_pass_possible(td) || async_pass_possible(td);
}

bool run_fused_pass(thread_data* td, unsigned long long budget, uint64_t* bytes_issued) {
  if (!sync_pass_possible(td)) return run_async_pass(td, budget, bytes_issued);
  fused_state st;
  bool over;
  switch (shape_of(td)) {
    case loop_shape::reads_timed:
      over = fused_loop<loop_shape::reads_timed>(td, budget, bytes_issued, &st);
      break;
    case loop_shape::reads_untimed:
      over = fused_loop<loop_shape::reads_untimed>(td, budget, bytes_issued, &st);
      break;
    default:
      over = fused_loop<loop_shape::any>(td, budget, bytes_issued, &st);
  }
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
  const unit_stamps k = stamps_of(td);
  const bool stamp_start = fixed ? timed : k.start;
  const bool stamp_issue = fixed ? timed : k.issue;
  const bool stamp_completion = fixed ? timed : k.completion;
  const bool account = fixed ? timed : k.account;
  const auto ioprio = static_cast<uint16_t>(o->ioprio_class << 13 | o->ioprio);
  const bool lat_hist = o->lat_percentiles, clat_hist = o->clat_percentiles;
  st->ddir = ddir;
  const uint64_t timeout_at = o->timeout ? utime_reached_ns(&td->epoch, o->timeout) : 0;
  st->publish_every = st->until_publish = o->ss_dur ? 1 : 32;
  const bool time_based = o->time_based;
  const bool count_calls = !td->io_ops->commit;
  // The engine is the pass's.
  int (*const prep)(thread_data*, io_u*) = td->io_ops->prep;
  kiv_q_status (*const queue)(thread_data*, io_u*) = td->io_ops->queue;
  const pass_clock clock;
  timespec comp_time{};
  // Made after the first unit, which opens the file.
  fill_plan plan;
  bool plan_tried = false;

  for (;;) {
    // __get_io_u would take a requeued unit first, or find none; a held
    // unit would be on the free list.
    if (!st->held && (td->io_u_requeues.head != td->io_u_requeues.tail || !td->io_u_freelist.nr))
      return false;
    if (!time_based && td->io_issue_bytes[ddir] + st->issue_bytes >= limit) return true;

    if (pass_over_at_top(td, st, timeout_at, time_based, *bytes_issued, budget)) return true;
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
    bool scramble;
    const unit_prep up =
        prepare_unit(td, st, u, &plan, &plan_tried, has_file, ddir, ioprio, prep, &scramble);
    if (kiv_unlikely(up != unit_prep::ready)) return up == unit_prep::pass_over;
    kiv_file* f = u->file;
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
    const unsigned long long buflen = start_issue(td, st, u, ddir);
    const uint64_t issue_ns = stamp_issue ? clock.now() : 0;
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
