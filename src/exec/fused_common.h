// What the fused loops (the synchronous one in fused_pass.cc, the
// asynchronous one in fused_async.cc) share: the unit's trip to and from the
// free list without the general checks, the pass's clock, the counts they
// keep to themselves and store before any general code runs, and the tests
// at the start of every iteration. Internal to src/exec.
//
// Called by the job's worker only.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstdint>

#include "exec/worker.h"
#include "files/file.h"
#include "io/buffers.h"
#include "io/fill_plan.h"
#include "io/io_u.h"
#include "io/io_u_fill.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "stats/stat.h"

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

// What a loop keeps across its units: the unit it took back from its
// completion instead of the free list (with its file reference; the
// synchronous loop only), and the completion time that is the worker's
// cached time once the loop ends.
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

inline void publish_counts(thread_data* td, fused_state* st) {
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

// The loops are compiled for the two commonest shapes with what they decide
// fixed, and once with every decision read from the job.
enum class loop_shape {
  any,
  reads_timed,    // reads, all three stamps, latencies recorded
  reads_untimed,  // reads, no stamp, nothing recorded per unit
};

// The stamps and records of a pass, as account_io_completion and init_icd
// would take them.
struct unit_stamps {
  bool start, issue, completion, account;
};

inline unit_stamps stamps_of(const thread_data* td) {
  const thread_options* o = &td->o;
  return {!o->disable_lat, td->issue_time_wanted,
          (!o->disable_clat || !o->disable_slat || !o->disable_bw) && !o->gtod_reduce,
          !td->no_data_acct};
}

// The shape a pass's stamps make of it.
inline loop_shape shape_of(const thread_data* td) {
  const unit_stamps k = stamps_of(td);
  if (td_read(td) && k.start && k.issue && k.completion && k.account)
    return loop_shape::reads_timed;
  if (td_read(td) && !k.start && !k.issue && !k.completion && !k.account)
    return loop_shape::reads_untimed;
  return loop_shape::any;
}

// A loop compiled for one shape, and the one of loops[] (by loop_shape) that
// the pass takes.
using shaped_loop = bool (*)(thread_data* td, unsigned long long budget, uint64_t* bytes_issued,
                             fused_state* st);
inline shaped_loop loop_for(const thread_data* td, const shaped_loop (&loops)[3]) {
  return loops[static_cast<int>(shape_of(td))];
}

// What a loop compiled for S takes from the job once per pass (the shapes
// other than any fix the direction, the stamps and the records), with the
// loop's state set for it.
template <loop_shape S>
struct pass_decisions {
  int ddir;
  unsigned long long limit;  // of the issued bytes, over the loops
  bool stamp_start, stamp_issue, stamp_completion, account;
  bool lat_hist, clat_hist;
  uint16_t ioprio;
  uint64_t timeout_at;  // utime_reached_ns of the run-time limit, when there is one
  bool time_based;
  pass_decisions(const thread_data* td, fused_state* st) {
    constexpr bool fixed = S != loop_shape::any, timed = S == loop_shape::reads_timed;
    const thread_options* o = &td->o;
    const unit_stamps k = stamps_of(td);
    ddir = fixed || td_read(td) ? DDIR_READ : DDIR_WRITE;
    limit = (o->io_size ? o->io_size : o->size) * td->loops;
    stamp_start = fixed ? timed : k.start;
    stamp_issue = fixed ? timed : k.issue;
    stamp_completion = fixed ? timed : k.completion;
    account = fixed ? timed : k.account;
    lat_hist = o->lat_percentiles;
    clat_hist = o->clat_percentiles;
    ioprio = static_cast<uint16_t>(o->ioprio_class << 13 | o->ioprio);
    timeout_at = o->timeout ? utime_reached_ns(&td->epoch, o->timeout) : 0;
    time_based = o->time_based;
    st->ddir = ddir;
    // A steady-state job judges every unit's counts.
    st->publish_every = st->until_publish = o->ss_dur ? 1 : 32;
  }
};

// The general loop's tests from the usage request to get_io_u's stop test,
// with the cached time kept as st has it (timeout_at: utime_reached_ns of
// the run-time limit; budget: the pass's bytes): true when the pass is over.
[[gnu::always_inline]] inline bool pass_over_at_top(thread_data* td, fused_state* st,
                                                    uint64_t timeout_at, bool time_based,
                                                    uint64_t bytes_issued,
                                                    unsigned long long budget) {
  const thread_options* o = &td->o;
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
  if (o->timeout && (st->cache_due ? st->cache_ns : kiv_timespec_ns(&td->ts_cache)) >= timeout_at) {
    st->cache_due = false;
    kiv_gettime(&td->ts_cache);
    if (utime_since(&td->epoch, &td->ts_cache) >= o->timeout) {
      kiv_mark_td_terminate(td);
      return true;
    }
  }
  if (bytes_issued >= budget && !time_based) return true;

  // get_io_u
  td->get_io_u_err = 0;
  return td->stop_io;
}

// What became of a unit's preparation.
enum class unit_prep {
  ready,
  pass_over,     // the general loop would end the pass
  general_loop,  // the general loop goes on from the next iteration
};

// get_io_u's fill and preparation of a unit of the pass's direction, from the
// free list or held with its file (has_file), up to the start stamp, with
// the engine's prep; the plan is made after the first general fill. *scramble: the write's buffer
// is to be scrambled once the unit is stamped. The unit is back on the free
// list unless it is ready.
[[gnu::always_inline]] inline unit_prep prepare_unit(thread_data* td, fused_state* st, io_u* u,
                                                     fill_plan* plan, bool* plan_tried,
                                                     bool has_file, int ddir, uint16_t ioprio,
                                                     int (*prep)(thread_data*, io_u*),
                                                     bool* scramble) {
  int ret;
  st->planned = has_file || fill_plan_holds(td, plan, u);
  if (st->planned) {
    ret = fill_io_u_planned(td, u, plan, has_file);
  } else {
    ret = fill_io_u_untraced(td, u);
    if (!*plan_tried) {
      *plan_tried = true;
      make_fill_plan(td, plan);
    }
  }
  if (ret) {
    if (ret == -EBUSY) td->get_io_u_err = EBUSY;
    give_back_unit(td, u);
    if (td->get_io_u_err != EBUSY) return unit_prep::pass_over;
    // The open-files limit: reap, which closes files, and go on in the
    // general loop.
    store_pending(td, st);
    return wait_for_completions(td) < 0 ? unit_prep::pass_over : unit_prep::general_loop;
  }
  kiv_file* f = u->file;
  if (!u->buflen) {
    give_back_unit(td, u);
    return unit_prep::pass_over;
  }
  f->last_start[ddir] = u->offset;
  f->last_pos[ddir] = u->offset + u->buflen;
  *scramble = false;
  if (ddir == DDIR_WRITE) {
    if (td->buf_write_action == BUF_WRITE_REFILL)
      io_u_fill_buffer(td, u, td->o.min_bs[DDIR_WRITE], u->buflen);
    else
      *scramble = td->buf_write_action == BUF_WRITE_SCRAMBLE;
  } else {
    u->buf_filled_len = 0;
  }
  u->xfer_buf = u->buf;
  u->xfer_buflen = u->buflen;
  u->ioprio = ioprio;
  u->clat_prio_index = 0;
  if (prep && prep(td, u)) {
    give_back_unit(td, u);
    return unit_prep::pass_over;
  }
  return unit_prep::ready;
}

// td_io_queue up to the engine's call, for a unit of the pass's direction
// ddir whose issue the loop counts (st); the unit's length.
[[gnu::always_inline]] inline unsigned long long start_issue(thread_data* td, fused_state* st,
                                                             io_u* u, int ddir) {
  const unsigned long long buflen = u->xfer_buflen;
  u->flags |= IO_U_F_FLIGHT;
  u->error = 0;
  u->resid = 0;
  st->issues++;
  st->issue_bytes += buflen;
  td->rate_io_issue_bytes[ddir] += buflen;
  return buflen;
}

// The conditions both loops share: a pass of one file, direction and block
// size whose units need nothing but the I/O and the short accounting path.
bool fused_shape_possible(const thread_data* td);

// The asynchronous loop (fused_async.cc): whether the pass can take it, and
// the pass as run_fused_pass runs it.
bool async_pass_possible(const thread_data* td);
bool run_async_pass(thread_data* td, unsigned long long budget, uint64_t* bytes_issued);
