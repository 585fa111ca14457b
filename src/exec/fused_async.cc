// The fused loop of an engine that queues, commits and reaps (io_uring,
// libaio, the null engine deeper than 1), for the job shapes of the
// synchronous one. An iteration is the general loop's: the tests at its
// start, the unit's fill and preparation, queue() and the commit of a full
// batch, and, once no free unit is left, the reaps that wait_for_completions
// and io_u_queued_complete would make, with the same minimum and maximum.
// The engine's own calls (queue, commit, getevents, event) are the general
// code's, so the batching and the depth, submit and complete histograms are
// theirs too; what the loop does itself is the unit's trip to and from the
// free list and the completion of a whole unit.
//
// A unit the engine was too busy for takes the general code's requeue and
// reap and comes back at the next iteration as get_io_u would hand it out;
// any other unusual result (an error, a short or partial transfer, a unit
// the engine completed in queue()) takes the general code from there and
// hands the rest of the pass to the general loop once that iteration is
// over. A reaped batch with such a unit in it is completed from that unit
// on by io_u_complete_events, as io_u_queued_complete would.
//
// Called by the job's worker only.
#include <cerrno>
#include <cstdint>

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
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "stats/sample_log.h"
#include "stats/stat.h"

namespace {

// Whether io_completed would do more for a reaped unit than complete it
// whole in the pass's direction.
inline bool unusual_completion(const io_u* u, int ddir) {
  return u->error || u->resid || u->ddir != ddir || u->ipo || u->end_io ||
         (u->flags & (IO_U_F_VER_LIST | IO_U_F_NO_FILE_PUT)) || u->zbd_put_io;
}

template <loop_shape S>
bool async_loop(thread_data* td, unsigned long long budget, uint64_t* bytes_issued,
                fused_state* st) {
  const thread_options* o = &td->o;
  const auto [ddir, limit, stamp_start, timed_issue, stamp_completion, account, lat_hist, clat_hist,
              ioprio, timeout_at, time_based] = pass_decisions<S>(td, st);
  // As queue() returns, unless the engine stamps the issue (at commit).
  const bool stamp_issue = timed_issue && !td_ioengine_flagged(td, KIV_ASYNCIO_SETS_ISSUE_TIME);
  // The engine and the depth settings are the pass's.
  int (*const prep)(thread_data*, io_u*) = td->io_ops->prep;
  kiv_q_status (*const queue)(thread_data*, io_u*) = td->io_ops->queue;
  io_u* (*const event)(thread_data*, int) = td->io_ops->event;
  const unsigned int batch = o->iodepth_batch, low = o->iodepth_low;
  const unsigned int complete_min = o->iodepth_batch_complete_min;
  const unsigned int complete_max = o->iodepth_batch_complete_max;
  const pass_clock clock;
  timespec comp_time{};
  // Made after the first unit, which opens the file.
  fill_plan plan;
  bool plan_tried = false;

  for (;;) {
    const bool requeued = td->io_u_requeues.head != td->io_u_requeues.tail;
    if (!requeued && !td->io_u_freelist.nr) return false;
    if (!time_based && td->io_issue_bytes[ddir] + st->issue_bytes >= limit) return true;
    if (pass_over_at_top(td, st, timeout_at, time_based, *bytes_issued, budget)) return true;

    io_u* u;
    if (kiv_unlikely(requeued)) {
      // get_io_u of a unit the engine was busy for: handed out as it was,
      // file, offset and length included.
      store_pending(td, st);
      u = __get_io_u(td);
      if (td_io_prep(td, u)) {
        put_io_u(td, u);
        return true;
      }
      if (stamp_start) u->start_time = kiv_ns_timespec(clock.now());
    } else {
      u = take_free_unit(td);
      bool scramble;
      const unit_prep up =
          prepare_unit(td, st, u, &plan, &plan_tried, false, ddir, ioprio, prep, &scramble);
      if (kiv_unlikely(up != unit_prep::ready)) return up == unit_prep::pass_over;
      // The engine's commit takes the submission latency from it.
      if (stamp_start) u->start_time = kiv_ns_timespec(clock.now());
      if (scramble) io_u_scramble(u);
    }
    if (kiv_unlikely(td->runstate != TD_RUNNING)) {
      store_pending(td, st);
      td_set_runstate(td, TD_RUNNING);
    }

    // td_io_queue
    const unsigned long long buflen = start_issue(td, st, u, ddir);
    const kiv_q_status q = queue(td, u);
    if (stamp_issue) u->issue_time = kiv_ns_timespec(clock.now());
    if (kiv_unlikely(q != KIV_Q_QUEUED || u->error)) {
      store_pending(td, st);
      int r = td_io_queue_settle(td, u, q, buflen);
      if (io_queue_event(td, u, &r, ddir, bytes_issued, 0, &comp_time)) return true;
      if (units_full(td) || (r == KIV_Q_BUSY && td->cur_depth))
        r = wait_for_completions(td, &comp_time);
      if (r < 0) return true;
      // A busy unit is on the requeue ring for the next iteration; anything
      // else goes on in the general loop.
      if (q == KIV_Q_BUSY) continue;
      return false;
    }
    td->io_u_queued++;
    td->io_u_total[ddir]++;
    if (td->io_u_queued >= batch) td_io_commit(td);
    // io_queue_event of a queued unit
    *bytes_issued += u->xfer_buflen;
    if (kiv_unlikely(td->regrow_logs_wanted)) {
      store_pending(td, st);
      regrow_logs(td);
    }
    if (kiv_unlikely(td->error)) {
      store_pending(td, st);
      int r = KIV_Q_QUEUED;
      if (io_queue_verdict(td, &r, ddir, 0)) return true;
    }
    if (td->io_u_freelist.nr) continue;

    // wait_for_completions with every unit taken
    if (kiv_unlikely(td->regrow_logs_wanted)) {
      store_pending(td, st);
      if (wait_for_completions(td, &comp_time) < 0) return true;
      continue;
    }
    unsigned int min_evts = complete_min < td->cur_depth ? complete_min : td->cur_depth;
    if (!min_evts) min_evts = 1;
    do {
      // io_u_queued_complete
      const unsigned int min = min_evts < td->cur_depth ? min_evts : td->cur_depth;
      const int n = td_io_getevents(td, min, complete_max, nullptr);
      if (n < 0) {
        store_pending(td, st);
        record_job_error(td, -n, "td_io_getevents");
        return true;
      }
      if (!n) continue;
      uint64_t comp_ns = 0;
      if (stamp_completion) {
        comp_ns = clock.now();
        st->cache_ns = comp_ns;
        st->cache_due = true;
        td->ts_cache_fresh = true;
      }
      const bool accounted =
          account && (td->runstate == TD_RUNNING || td->runstate == TD_VERIFYING);
      unsigned long long done = 0;
      int i = 0;
      for (; i < n; i++) {
        io_u* c = event(td, i);
        if (kiv_unlikely(unusual_completion(c, ddir))) break;
        // io_completed of a whole unit, and put_io_u
        c->flags &= ~(IO_U_F_FLIGHT | IO_U_F_BUSY_OK);
        const unsigned long long before =
            reinterpret_cast<uintptr_t>(c->xfer_buf) - reinterpret_cast<uintptr_t>(c->buf);
        const unsigned long long total = before + c->xfer_buflen;
        st->blocks++;
        st->bytes += total;
        if (!--st->until_publish) publish_counts(td, st);
        if (ddir == DDIR_WRITE) log_write(td, c->file, c->offset - before, total);
        if (accounted)
          add_lat_clat_to(&td->ts, lat_hist, clat_hist, ddir,
                          ns_since(kiv_timespec_ns(&c->start_time), comp_ns),
                          ns_since(kiv_timespec_ns(&c->issue_time), comp_ns));
        done += total;
        give_back_unit(td, c);
      }
      if (i) {
        td->last_was_sync = false;
        td->last_ddir = ddir;
      }
      if (kiv_unlikely(i < n)) {
        // The general completion from that unit on, with the batch's time
        // and the bytes of the units before it; then the rest of the reap
        // and of the pass in the general code.
        store_pending(td, st);
        io_completion_data icd{};
        icd.nr = n;
        icd.bytes_done[ddir] = done;
        if (stamp_completion) icd.time = kiv_ns_timespec(comp_ns);
        int r = io_u_complete_events(td, &icd, i);
        while (r >= 0 && td->cur_depth > low)
          r = io_u_queued_complete(td, static_cast<int>(min_evts));
        return r < 0;
      }
      // credit_bytes
      if (td->runstate == TD_VERIFYING)
        td->bytes_verified += ddir == DDIR_READ ? done : 0;
      else
        td->bytes_done[ddir] += done;
    } while (td->cur_depth > low);
  }
}

}  // namespace

bool async_pass_possible(const thread_data* td) {
  const ioengine_ops* e = td->io_ops;
  return !td_ioengine_flagged(td, KIV_SYNCIO) && e->commit && e->getevents && e->event &&
         fused_shape_possible(td);
}

bool run_async_pass(thread_data* td, unsigned long long budget, uint64_t* bytes_issued) {
  if (!async_pass_possible(td)) return false;
  fused_state st;
  const bool over =
      loop_for(td, {async_loop<loop_shape::any>, async_loop<loop_shape::reads_timed>,
                    async_loop<loop_shape::reads_untimed>})(td, budget, bytes_issued, &st);
  store_pending(td, &st);
  return over;
}
