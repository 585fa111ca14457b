/*
 * Collects latency, bandwidth and IOPS figures while jobs run, then merges and prints them as
 * reports. The add_*_sample functions record single values in a job's thread_stat,
 * calc_log_samples turns growing byte and block counters into rate samples, and fold_job_counters
 * copies in the counters kept in thread_data. For a report, build_report sums the job records, or
 * snapshots of running jobs, into fresh records, and __show_run_stats passes these to the printers
 * or to a remote client. The log_samples_lock mutex covers periodic sampling, while stat_sem
 * covers making and printing a report. stat_init has to run before show_run_stats or
 * __show_running_run_stats, since both take that semaphore.
 */
#include "stats/stat.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "job/job_state.h"
#include "job/output_ops.h"
#include "job/thread_data.h"
#include "lib/num2str.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "os/smalloc.h"
#include "stats/diskutil.h"
#include "stats/helper_thread.h"
#include "stats/idletime.h"
#include "stats/json_out.h"
#include "stats/sample_log.h"
#include "stats/terse.h"

// Created by stat_init and null again after stat_exit. __show_run_stats does not take it, so its
// callers must hold it for the whole report.
kiv_sem* stat_sem;

namespace {

// Takes the job's io_u_lock for the sample functions when other threads
// complete its units.
class sample_lock {
 public:
  // The flag is read once and the outcome kept in td_, so the destructor unlocks exactly when this
  // constructor locked, even if the flags change in between.
  explicit sample_lock(thread_data* td)
      : td_(kiv_unlikely(td->flags & TD_F_NEED_LOCK) ? td : nullptr) {
    if (td_) pthread_mutex_lock(&td_->io_u_lock);
  }
  ~sample_lock() {
    if (td_) pthread_mutex_unlock(&td_->io_u_lock);
  }
  // A copy would unlock the same mutex a second time.
  sample_lock(const sample_lock&) = delete;
  sample_lock& operator=(const sample_lock&) = delete;

 private:
  // Null when no lock was taken, which makes the destructor do nothing.
  thread_data* td_;
};

// Adds the first three slots, the data directions. The DDIR_SYNC slot of total_io_u stays out, so
// percentages based on this sum ignore syncs.
uint64_t sum3(const uint64_t* v) { return v[0] + v[1] + v[2]; }

// Assigning a fresh io_stat applies the default member values the type declares, which clearing
// the bytes to zero would not.
void reset_io_stat(io_stat* is) { *is = io_stat{}; }

// A NUL-terminated copy, cut to the field, the rest of the field zeroed.
void copy_text(char* dst, size_t size, const char* src) {
  memset(dst, 0, size);
  // A null source leaves the field as an empty string.
  if (!src) return;
  // The last byte is kept for the NUL: with an 8-byte field, "sequential" is cut to "sequent". A
  // size of 0 would wrap here, so the field needs at least one byte.
  const size_t len = strnlen(src, size - 1);
  memcpy(dst, src, len);
}

// The class goes in the bits from 13 up and the level below them: class 2 with level 4 gives
// 16388. A level above 8191 would run into the class bits.
uint32_t job_ioprio(const thread_data* td) { return td->o.ioprio_class << 13 | td->o.ioprio; }

// The histogram and accumulator that per-priority entries mirror.
const io_stat* prio_source_stat(const thread_stat* ts, int ddir) {
  // This choice has to agree with prio_source_plat, and with add_lat_sample and add_clat_sample,
  // which use the same option to decide which of them feeds clat_prio. Otherwise counts and bins
  // would come from different latencies.
  return ts->lat_percentiles ? &ts->lat_stat[ddir] : &ts->clat_stat[ddir];
}
const uint64_t* prio_source_plat(const thread_stat* ts, int ddir) {
  return ts->lat_percentiles ? ts->io_u_plat[KIV_LAT][ddir] : ts->io_u_plat[KIV_CLAT][ddir];
}

// Joins two populations of samples: the accumulators are merged as weighted averages and the
// histograms bin by bin, so percentiles can still be worked out afterwards.
void merge_prio_entry(clat_prio_stat* dst, const io_stat* st, const uint64_t* plat) {
  sum_stat(&dst->clat_stat, st, false);
  for (unsigned int i = 0; i < KIV_IO_U_PLAT_NR; i++) dst->io_u_plat[i] += plat[i];
}

// Merges one direction of src's per-priority entries into dst. The two directions differ when dst
// gathers all directions in slot 0. There are three cases: src has no breakdown, dst has none yet,
// or both have one.
void sum_clat_prio_stats(thread_stat* dst, const thread_stat* src, int dst_ddir, int src_ddir) {
  // build_report sets this on records whose members share one priority and keep no breakdown,
  // where the entries would only repeat the totals.
  if (dst->disable_prio_stat) return;

  if (!src->clat_prio[src_ddir]) {
    // Without a breakdown of its own, src is one priority: its ioprio.
    const io_stat* st = prio_source_stat(src, src_ddir);
    // A direction without samples adds no entry, so a priority that did no work is not listed.
    if (!st->samples) return;
    // The call can replace the whole array, so the entry is looked up by index afterwards rather
    // than through a pointer taken before.
    int idx = alloc_or_get_clat_prio_index(dst, dst_ddir, src->ioprio);
    if (idx < 0) return;
    merge_prio_entry(&dst->clat_prio[dst_ddir][idx], st, prio_source_plat(src, src_ddir));
    return;
  }

  // With nothing to merge into, the array is copied whole. It must be dst's own copy, because
  // free_clat_prio_stats later releases it separately from src's.
  if (!dst->clat_prio[dst_ddir]) {
    const unsigned int nr = src->nr_clat_prio[src_ddir];
    auto* copy = static_cast<clat_prio_stat*>(scalloc(nr, sizeof(clat_prio_stat)));
    if (!copy) {
      // The record then goes on without this breakdown; the sums over all priorities are kept
      // elsewhere and are not touched.
      log_err("kiv: failed to alloc clat prio array\n");
      return;
    }
    memcpy(static_cast<void*>(copy), src->clat_prio[src_ddir], nr * sizeof(clat_prio_stat));
    dst->clat_prio[dst_ddir] = copy;
    dst->nr_clat_prio[dst_ddir] = nr;
    return;
  }

  for (unsigned int i = 0; i < src->nr_clat_prio[src_ddir]; i++) {
    const clat_prio_stat* e = &src->clat_prio[src_ddir][i];
    // Idle priorities are passed over, so they do not make dst's array grow.
    if (!e->clat_stat.samples) continue;
    int idx = alloc_or_get_clat_prio_index(dst, dst_ddir, e->ioprio);
    // Entries merged before a failed allocation stay; the rest are dropped.
    if (idx < 0) return;
    merge_prio_entry(&dst->clat_prio[dst_ddir][idx], &e->clat_stat, e->io_u_plat);
  }
}

// Index of the first bound above v: the bucket of v in a coarse table.
template <size_t N>
constexpr unsigned int coarse_bucket(uint64_t v, const uint64_t (&bounds)[N]) {
  // A value equal to a bound belongs to the bucket above it: with kLatNBounds, 1 gives 0, 2 and 3
  // give 1, and 750 gives 9. The result can equal N, so a table needs one bucket more than it has
  // bounds.
  unsigned int i = 0;
  while (i < N && v >= bounds[i]) i++;
  return i;
}

// Lower bounds of buckets 1.. of the coarse latency tables, in nanoseconds.
constexpr uint64_t kLatNBounds[] = {2, 4, 10, 20, 50, 100, 250, 500, 750};
// The same steps as kLatNBounds, times 1000.
constexpr uint64_t kLatUBounds[] = {2000,   4000,   10000,  20000, 50000,
                                    100000, 250000, 500000, 750000};
// Eleven bounds make twelve buckets; the last, index 11, takes everything from two seconds up.
constexpr uint64_t kLatMBounds[] = {2000000,   4000000,    10000000,  20000000,
                                    50000000,  100000000,  250000000, 500000000,
                                    750000000, 1000000000, 2000000000};

// Raises exactly one counter in one of three tables. The table is picked by size first, so each
// table's bucket 0 starts at its own limit: 1500 ns counts in io_u_lat_u[0], and 3000000 ns in
// io_u_lat_m[1].
inline void mark_coarse_latency(thread_stat* ts, uint64_t nsec) {
  if (nsec < 1000)
    ts->io_u_lat_n[coarse_bucket(nsec, kLatNBounds)]++;
  else if (nsec < 1000000)
    ts->io_u_lat_u[coarse_bucket(nsec, kLatUBounds)]++;
  else
    ts->io_u_lat_m[coarse_bucket(nsec, kLatMBounds)]++;
}

// Buckets are monotonic in the value, so the two ends of a histogram bucket
// decide whether all its values share a coarse bucket.
constexpr unsigned char coarse_class(uint64_t v) {
  // Packs the table into the high four bits and the bucket into the low four. Buckets go up to 11,
  // so they fit, and no real class can equal the 0xff that make_coarse_table uses as a mark.
  if (v < 1000) return static_cast<unsigned char>(coarse_bucket(v, kLatNBounds));
  if (v < 1000000) return static_cast<unsigned char>(0x10 | coarse_bucket(v, kLatUBounds));
  return static_cast<unsigned char>(0x20 | coarse_bucket(v, kLatMBounds));
}
constexpr kiv_coarse_table make_coarse_table() {
  kiv_coarse_table t{};
  for (unsigned int idx = 0; idx < KIV_IO_U_PLAT_NR; idx++) {
    uint64_t lo = idx, hi = idx;
    // Below this index a bucket holds a single value, the index itself. From here on buckets
    // widen, and the two ends have to be worked out.
    if (idx >= 2 * KIV_IO_U_PLAT_VAL) {
      // Each further block of KIV_IO_U_PLAT_VAL indexes doubles the bucket width. At idx = 2 *
      // KIV_IO_U_PLAT_VAL, error_bits is 1 and the offset 0, so the bucket holds the two values
      // from 1 << (KIV_IO_U_PLAT_BITS + 1).
      const unsigned int error_bits = idx / KIV_IO_U_PLAT_VAL - 1;
      lo = (1ULL << (error_bits + KIV_IO_U_PLAT_BITS)) +
           (static_cast<uint64_t>(idx % KIV_IO_U_PLAT_VAL) << error_bits);
      // The last bucket holds every larger value too.
      hi = idx == KIV_IO_U_PLAT_NR - 1 ? ~0ULL : lo + (1ULL << error_bits) - 1;
    }
    const unsigned char a = coarse_class(lo), b = coarse_class(hi);
    // 0xff marks a histogram bucket that crosses a coarse bound. The index alone cannot settle the
    // class there, so the exact value has to be looked at.
    t.of[idx] = a == b ? a : 0xff;
  }
  return t;
}

// Turns counts into percentages of the units in the data directions. dst must have room for nr
// values.
void stat_calc_lat(const thread_stat* ts, double* dst, const uint64_t* src, unsigned int nr) {
  const uint64_t total = sum3(ts->total_io_u);
  for (unsigned int i = 0; i < nr; i++) {
    // Without units the shares are 0, which also avoids dividing by zero.
    if (!total) {
      dst[i] = 0.0;
      continue;
    }
    dst[i] = static_cast<double>(src[i]) * 100.0 / static_cast<double>(total);
    // A small but real share is raised to 0.01 so that it does not print as nothing: 1 unit in
    // 1000000 would be 0.0001. The sum can therefore pass 100 slightly.
    if (dst[i] < 0.01 && src[i]) dst[i] = 0.01;
  }
}

// Untouched blocks sort first, so that calc_block_percentiles can skip them as a prefix. Trimmed
// and written blocks share a rank, and the remaining states come last.
int block_state_category(uint32_t state) {
  switch (state) {
    case BLOCK_STATE_UNINIT:
      return 0;
    case BLOCK_STATE_TRIMMED:
    case BLOCK_STATE_WRITTEN:
      return 1;
    default:
      return 2;
  }
}

// Orders by category, then by trim count, then by state. Trimmed and written blocks are thus mixed
// by trim count, which lets a position in the sorted table serve as a percentile. The final test
// on the state keeps the order strict for std::sort.
bool block_info_less(uint32_t a, uint32_t b) {
  const uint32_t sa = block_info_state(a), sb = block_info_state(b);
  const int ca = block_state_category(sa), cb = block_state_category(sb);
  if (ca != cb) return ca < cb;
  if (block_info_trims(a) != block_info_trims(b)) return block_info_trims(a) < block_info_trims(b);
  return sa < sb;
}

// The list ends at its first 0.0 or at its full length, so 0 cannot be asked for as a percentile.
unsigned int plist_len(const kiv_fp64* plist) {
  unsigned int len = 0;
  while (len < KIV_IO_U_LIST_MAX_LEN && plist[len].f != 0.0) len++;
  return len;
}

// Sorts the caller's own list, so the percentiles it later prints line up with the returned
// values.
void sort_plist(kiv_fp64* plist, unsigned int len) {
  if (len > 1)
    std::sort(plist, plist + len, [](const kiv_fp64& a, const kiv_fp64& b) { return a.f < b.f; });
}

// --- periodic samples ---

// A periodic sample of the counters over the window since *parent_tv, once
// the window is due (or within LOG_MSEC_SLACK of it). The last sample of a
// job (last) takes whatever window is left, unless it is within the slack.
uint64_t add_samples(thread_data* td, timespec* parent_tv, const timespec* now, uint64_t avg_time,
                     const shared_word<uint64_t>* this_io, uint64_t* stat_io, io_stat* stat,
                     io_log* log, bool is_kb, bool last = false) {
  const uint64_t spent = mtime_since(parent_tv, now);
  // Not due yet: *parent_tv is left alone, so the window keeps growing, and the time left is
  // returned. With 200 of 500 ms gone that is 300, provided the slack is smaller than that.
  if (last ? spent <= LOG_MSEC_SLACK : (spent < avg_time && avg_time - spent > LOG_MSEC_SLACK))
    return avg_time > spent ? avg_time - spent : 0;

  // Taken once a sample is really due, so a pass that comes too early does not hold up
  // completions.
  sample_lock lock(td);
  uint64_t next_log = avg_time;
  // Logged at the end of the window the rate is measured over.
  const uint64_t elapsed = mtime_since(&td->epoch, now);
  for (int ddir = DDIR_READ; ddir < DDIR_RWDIR_CNT; ddir++) {
    // Read once, because the counter can grow meanwhile. The same value gives the delta and
    // becomes the next baseline, so nothing is lost or counted twice.
    const uint64_t cur = this_io[ddir].load();
    // A direction that moved nothing gives no sample, so idle windows do not pull down its minimum
    // and mean.
    if (cur == stat_io[ddir]) continue;
    const uint64_t delta = cur - stat_io[ddir];
    // The window is in milliseconds, so this is a rate per second: 1048576 bytes in 500 ms give
    // 2097152, or 2048 after the division for is_kb. Fractions are dropped.
    uint64_t rate = spent ? delta * 1000 / spent : 0;
    if (is_kb) rate /= 1024;
    add_stat_sample(&stat[ddir], rate);
    if (log) {
      // Averaged entries carry the block size only when it is fixed.
      const unsigned long long bs =
          td->o.min_bs[ddir] == td->o.max_bs[ddir] ? td->o.min_bs[ddir] : 0;
      io_sample_data d;
      d.val = rate;
      next_log = std::min(next_log,
                          add_log_sample_at(log, d, ddir, bs, 0, 0, elapsed, td->o.log_max != 0));
    }
    stat_io[ddir] = cur;
  }
  *parent_tv = *now;

  // Late samples keep the next one on the window's grid; a sample more than a
  // whole window late waits a full window.
  uint64_t next = avg_time;
  if (spent > avg_time) {
    // With a window of 500 ms and a sample taken after 520, n is 479, which makes up for the
    // delay. After 1100 ms it would be -101, hence the signed arithmetic.
    const int64_t n = static_cast<int64_t>(2 * avg_time) - static_cast<int64_t>(spent) - 1;
    next = n > 0 ? static_cast<uint64_t>(n) : next_log;
  }
  // The log may need its next entry before the window is over; the earlier time wins.
  return std::min(next, next_log);
}

// --- report aggregation ---

// One report: the records (per job or per group), their groups, and which
// job's option list belongs to each record.
struct report_set {
  // Owned here and released by free_report_set; opt_lists only points into the jobs.
  std::vector<thread_stat*> ts;
  std::vector<const kiv_opt_list*> opt_lists;
  // Indexed by group id.
  std::vector<group_run_stats> rs;
};

void free_report_set(report_set* r) {
  for (thread_stat* ts : r->ts) free_thread_stat(ts);
  // Emptied so that a second call finds nothing to free.
  r->ts.clear();
}

// Record index of each job with statistics (-1 for the others): a new
// record for the first job, for every job without group_reporting, and
// whenever the group id changes.
int assign_records(std::vector<int>* rec) {
  int nr = 0, last_gid = -1;
  rec->assign(static_cast<size_t>(thread_number), -1);
  for_each_td(td) {
    if (!td->o.stats) continue;
    // With group_reporting, group ids 0, 0, 1 give records 0, 0, 1; without it they give 0, 1, 2.
    // The comparison is with the previous job that has statistics, so members of a group must be
    // adjacent to share a record.
    if (nr == 0 || !td->o.group_reporting || td->groupid != last_gid) nr++;
    last_gid = td->groupid;
    (*rec)[static_cast<size_t>(__td_i)] = nr - 1;
  }
  return nr;
}

// While jobs run, the report is made from snapshots of their records, one
// per job (null for a job that has ended), so that nothing a worker writes
// is written by the thread that prints.
const thread_stat* const* running_snapshots;

const thread_stat* job_stats(const thread_data* td, int i) {
  // A null snapshot means the job has ended and no longer changes its record, so that record can
  // be read directly.
  return running_snapshots && running_snapshots[i] ? running_snapshots[i] : &td->ts;
}

// Works in passes over the jobs: create the records, decide where a priority breakdown is needed,
// merge the members, then derive the group figures. Returns false, with the records freed, when
// memory runs out.
bool build_report(report_set* r) {
  // Starting from 0 gives at least one group, even without jobs.
  int max_gid = 0;
  for_each_td(td) max_gid = std::max(max_gid, td->groupid);
  r->rs.assign(static_cast<size_t>(max_gid) + 1, group_run_stats{});
  for (group_run_stats& gs : r->rs) init_group_run_stat(&gs);

  std::vector<int> rec;
  const int nr = assign_records(&rec);
  for (int i = 0; i < nr; i++) {
    thread_stat* ts = alloc_thread_stat();
    if (!ts) {
      log_err("kiv: failed to allocate the report records\n");
      free_report_set(r);
      return false;
    }
    r->ts.push_back(ts);
  }
  r->opt_lists.assign(static_cast<size_t>(nr), nullptr);

  // A per-priority breakdown only where the members' priorities differ or a
  // job already keeps one.
  std::vector<bool> prio_mark(static_cast<size_t>(nr), false);
  // Says whether the record has its first member's priority yet. A value in ioprio could not say
  // so, since 0 is a possible priority.
  std::vector<bool> prio_set(static_cast<size_t>(nr), false);
  // This pass has to finish before merging begins: sum_clat_prio_stats reads disable_prio_stat
  // from the first member on, but a differing priority may turn up only with the last.
  for_each_td(td) {
    const int j = rec[static_cast<size_t>(__td_i)];
    if (j < 0) continue;
    thread_stat* ts = r->ts[static_cast<size_t>(j)];
    if (!prio_set[static_cast<size_t>(j)]) {
      ts->ioprio = job_ioprio(td);
      prio_set[static_cast<size_t>(j)] = true;
    } else if (job_ioprio(td) != ts->ioprio) {
      prio_mark[static_cast<size_t>(j)] = true;
    }
    for (int d = 0; d < DDIR_RWDIR_CNT; d++)
      if (job_stats(td, __td_i)->clat_prio[d]) prio_mark[static_cast<size_t>(j)] = true;
  }
  for (int j = 0; j < nr; j++)
    r->ts[static_cast<size_t>(j)]->disable_prio_stat = !prio_mark[static_cast<size_t>(j)];

  // One notice of each kind per report, however many jobs differ.
  bool kb_base_warned = false, unit_base_warned = false;
  for_each_td(td) {
    const int j = rec[static_cast<size_t>(__td_i)];
    if (j < 0) continue;
    thread_stat* ts = r->ts[static_cast<size_t>(j)];
    const thread_options* o = &td->o;

    // The percentile settings are written for each member, so in a group the last one decides;
    // names and units below come from the first.
    ts->clat_percentiles = o->clat_percentiles;
    ts->lat_percentiles = o->lat_percentiles;
    ts->slat_percentiles = o->slat_percentiles;
    ts->percentile_precision = o->percentile_precision;
    for (unsigned int k = 0; k < KIV_IO_U_LIST_MAX_LEN; k++)
      ts->percentile_list[k].f = o->percentile_list[k];
    r->opt_lists[static_cast<size_t>(j)] = &td->opt_list;

    // Automatic units (0) report bytes unless job creation chose bits.
    const uint32_t unit_base = o->unit_base ? o->unit_base : static_cast<uint32_t>(N2S_BYTEPERSEC);
    // init_thread_stat leaves this value to mark a record without a member. The first job fills in
    // the identity, and later ones are merely compared with it.
    if (ts->groupid == UINT32_MAX) {
      copy_text(ts->name, sizeof(ts->name), o->name);
      copy_text(ts->description, sizeof(ts->description), o->description);
      ts->thread_number = static_cast<uint32_t>(td->thread_number);
      ts->groupid = static_cast<uint32_t>(td->groupid);
      ts->pid = static_cast<uint32_t>(td->pid.load());
      ts->kb_base = o->kb_base;
      ts->unit_base = unit_base;
      ts->sig_figs = o->sig_figs;
      // Must be set before sum_thread_stats runs, which uses it to choose the slot for each
      // direction.
      ts->unified_rw_rep = o->unified_rw_rep;
    } else if (ts->kb_base != o->kb_base && !kb_base_warned) {
      log_info("kiv: kb_base differs for jobs in group, using %u as the base\n", ts->kb_base);
      kb_base_warned = true;
    } else if (ts->unit_base != unit_base && !unit_base_warned) {
      log_info("kiv: unit_base differs for jobs in group, using %u as the base\n", ts->unit_base);
      unit_base_warned = true;
    }

    ts->continue_on_error = static_cast<uint16_t>(o->continue_on_error);
    ts->total_err_count += td->total_err_count;
    ts->first_error = static_cast<uint32_t>(td->first_error);
    // The first failing member of a group provides the error and its text; later ones leave them
    // alone.
    if (!ts->error) {
      // A job told to carry on can end with error at 0 although something failed, so its
      // first_error is reported instead.
      if (!td->error && o->continue_on_error && td->first_error) {
        ts->error = static_cast<uint32_t>(td->first_error);
        copy_text(ts->verror, sizeof(ts->verror), td->verror);
      } else if (td->error) {
        ts->error = static_cast<uint32_t>(td->error);
        copy_text(ts->verror, sizeof(ts->verror), td->verror);
      }
    }

    // The depth found by the latency-target search means something only
    // when a target was set.
    ts->latency_depth = o->latency_target ? td->latency_qd : 0;
    ts->latency_target = o->latency_target;

    const thread_stat* src = job_stats(td, __td_i);
    // The record needs a copy of its own, because calc_block_percentiles sorts the table it is
    // given and would lose the link between position and block. The limit keeps the copy inside
    // the array.
    ts->nr_block_infos = std::min<uint64_t>(src->nr_block_infos, MAX_NR_BLOCK_INFOS);
    memcpy(ts->block_infos, src->block_infos, ts->nr_block_infos * sizeof(uint32_t));

    sum_thread_stats(ts, src);
    ts->members++;

    // The rings stay the job's; the record only points at them. In a group
    // the last member, the one that evaluates, is copied last.
    if (td->ss.dur) {
      ts->ss_state = td->ss.state;
      ts->ss_dur = td->ss.dur;
      ts->ss_head = td->ss.head;
      ts->ss_bw_data = td->ss.bw_data.get();
      ts->ss_iops_data = td->ss.iops_data.get();
      ts->ss_limit.f = td->ss.limit;
      ts->ss_slope.f = td->ss.slope;
      ts->ss_deviation.f = td->ss.deviation;
      ts->ss_criterion.f = td->ss.criterion;
    } else {
      ts->ss_dur = 0;
      ts->ss_state = 0;
    }
  }

  for (thread_stat* ts : r->ts) {
    if (ts->groupid == UINT32_MAX) continue;
    group_run_stats* rs = &r->rs[ts->groupid];
    rs->kb_base = ts->kb_base;
    rs->unit_base = ts->unit_base;
    rs->sig_figs = ts->sig_figs;
    rs->unified_rw_rep |= ts->unified_rw_rep;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
      // A direction that did not run must not become the group's minimum, and would be a division
      // by zero below.
      if (!ts->runtime[d]) continue;
      // Here 0 means that no runtime has been seen yet, so the first one is taken as it is.
      if (ts->runtime[d] < rs->min_run[d] || !rs->min_run[d]) rs->min_run[d] = ts->runtime[d];
      if (ts->runtime[d] > rs->max_run[d]) rs->max_run[d] = ts->runtime[d];
      // The runtime is in milliseconds, so this is bytes per second.
      const uint64_t bw = ts->io_bytes[d] * 1000 / ts->runtime[d];
      if (bw < rs->min_bw[d]) rs->min_bw[d] = bw;
      if (bw > rs->max_bw[d]) rs->max_bw[d] = bw;
      rs->iobytes[d] += ts->io_bytes[d];
    }
  }
  // The group's rate is its bytes over the longest runtime, not the sum of its members' rates.
  // Records with 100 MB in 10 s and 100 MB in 20 s give 200 MB over 20 s, or 10 MB/s.
  for (group_run_stats& rs : r->rs)
    for (int d = 0; d < DDIR_RWDIR_CNT; d++)
      if (rs.max_run[d]) rs.agg[d] = rs.iobytes[d] * 1000 / rs.max_run[d];
  return true;
}

// The dump-status file is looked for until deleting it fails once.
bool status_file_disabled;

}  // namespace

// --- reductions ---

bool calc_lat(const io_stat* is, unsigned long long* min, unsigned long long* max, double* mean,
              double* dev) {
  // Without samples the outputs are left unwritten, so callers have to test the result before they
  // use them.
  if (!is->samples) return false;
  // S is the sum of squared distances from the mean. Values 1 and 5 have mean 3 and S 8, so the
  // deviation is sqrt(8 / 1), about 2.83. A single sample gives 0 instead of dividing by zero.
  const double n = static_cast<double>(is->samples);
  *min = is->min_val;
  *max = is->max_val;
  *mean = is->mean.f;
  *dev = n > 1.0 ? sqrt(is->S.f / (n - 1.0)) : 0.0;
  return true;
}

// Walks the histogram once with a running count. It returns how many values *output holds, in the
// order of the list, which is sorted in place; the caller frees *output. is->samples has to match
// the histogram's total.
unsigned int calc_clat_percentiles(const uint64_t* io_u_plat, const io_stat* is, kiv_fp64* plist,
                                   unsigned long long** output, unsigned long long* maxv,
                                   unsigned long long* minv) {
  *output = nullptr;
  const unsigned long long nr = is->samples;
  const unsigned int len = plist_len(plist);
  // *output is null on this path, but *maxv and *minv are not written.
  if (!len || !nr) return 0;
  sort_plist(plist, len);

  // Zeroed, so that values the histogram cannot give stay 0.
  auto* ovals = static_cast<unsigned long long*>(calloc(len, sizeof(unsigned long long)));
  if (!ovals) return 0;
  *minv = ULLONG_MAX;
  *maxv = 0;

  unsigned long long sum = 0;
  unsigned int j = 0;
  bool is_last = false;
  for (unsigned int i = 0; i < KIV_IO_U_PLAT_NR && !is_last; i++) {
    sum += io_u_plat[i];
    // One bucket can answer several percentiles, hence a loop. With bins of 10, 80 and 10 samples
    // and the list 5, 9, 50, 99, the first bin answers 5 and 9, the second (sum 90) answers 50 and
    // the third 99.
    while (static_cast<long double>(sum) >=
           static_cast<long double>(plist[j].f) / 100.0L * static_cast<long double>(nr)) {
      // A bucket's middle can lie beyond the values it holds: no percentile
      // is reported outside what was observed.
      ovals[j] =
          std::min<unsigned long long>(std::max(plat_idx_to_val(i), is->min_val), is->max_val);
      if (ovals[j] < *minv) *minv = ovals[j];
      if (ovals[j] > *maxv) *maxv = ovals[j];
      // Ends both loops before j can step past the end of the list.
      is_last = j == len - 1;
      if (is_last) break;
      j++;
    }
  }
  // Reached when the bins hold fewer samples than is->samples claims. The values not found stay 0,
  // and len is still returned.
  if (!is_last) log_err("kiv: error calculating latency percentiles\n");
  *output = ovals;
  return len;
}

void stat_calc_dist(const uint64_t* map, unsigned long total, double* io_u_dist) {
  for (unsigned int i = 0; i < KIV_IO_U_MAP_NR; i++) {
    if (!total) {
      io_u_dist[i] = 0.0;
      continue;
    }
    io_u_dist[i] = static_cast<double>(map[i]) / static_cast<double>(total) * 100.0;
    // As in stat_calc_lat, a rare depth stays visible: 1 of 5000 is 0.02 and is shown as 0.1.
    if (io_u_dist[i] < 0.1 && map[i]) io_u_dist[i] = 0.1;
  }
}

// The three tables are divided by the same total, so their shares belong together: it is the
// tables combined, not one alone, that come to about 100.
void stat_calc_lat_n(const thread_stat* ts, double* io_u_lat) {
  stat_calc_lat(ts, io_u_lat, ts->io_u_lat_n, KIV_IO_U_LAT_N_NR);
}
void stat_calc_lat_u(const thread_stat* ts, double* io_u_lat) {
  stat_calc_lat(ts, io_u_lat, ts->io_u_lat_u, KIV_IO_U_LAT_U_NR);
}
void stat_calc_lat_m(const thread_stat* ts, double* io_u_lat) {
  stat_calc_lat(ts, io_u_lat, ts->io_u_lat_m, KIV_IO_U_LAT_M_NR);
}

// Gives the number of trims at each percentile over the blocks that were used, and the number of
// blocks in each state in types. It reorders block_infos and plist; the caller frees *percentiles.
int calc_block_percentiles(int nr_block_infos, uint32_t* block_infos, kiv_fp64* plist,
                           unsigned int** percentiles, unsigned int* types) {
  *percentiles = nullptr;
  for (int i = 0; i < BLOCK_STATE_COUNT; i++) types[i] = 0;
  if (nr_block_infos <= 0) return 0;

  std::sort(block_infos, block_infos + nr_block_infos, block_info_less);
  for (int i = 0; i < nr_block_infos; i++) {
    const uint32_t state = block_info_state(block_infos[i]);
    if (state < BLOCK_STATE_COUNT) types[state]++;
  }

  int nr_uninit = 0;
  while (nr_uninit < nr_block_infos &&
         block_info_state(block_infos[nr_uninit]) == BLOCK_STATE_UNINIT)
    nr_uninit++;
  // No block was used, so there are no percentiles; types is already filled in and valid.
  if (nr_uninit == nr_block_infos) return 0;

  const unsigned int len = plist_len(plist);
  if (!len) return 0;
  sort_plist(plist, len);
  auto* out = static_cast<unsigned int*>(calloc(len, sizeof(unsigned int)));
  if (!out) return 0;
  for (unsigned int i = 0; i < len; i++) {
    // Ranks start after the unused blocks. With 100 blocks, 20 of them unused, the 50th percentile
    // is index 40 + 20 = 60. The 100th would be index 100, one past the end, and is moved back to
    // 99.
    uint64_t idx = static_cast<uint64_t>((nr_block_infos - nr_uninit) * 0.01 * plist[i].f) +
                   static_cast<uint64_t>(nr_uninit);
    if (idx >= static_cast<uint64_t>(nr_block_infos))
      idx = static_cast<uint64_t>(nr_block_infos) - 1;
    out[i] = block_info_trims(block_infos[idx]);
  }
  *percentiles = out;
  return static_cast<int>(len);
}

// Merges src into dst in one of two ways: as two sets of samples of the same thing, or, with
// pure_sum, as rates of work done side by side, whose values add up.
void sum_stat(io_stat* dst, const io_stat* src, bool pure_sum) {
  // An empty src may still hold its starting minimum, which must not reach dst.
  if (!src->samples) return;
  if (pure_sum) {
    // Copied instead of added, because an unused minimum of UINT64_MAX would wrap around in the
    // sum below.
    if (!dst->samples) {
      *dst = *src;
      return;
    }
    dst->max_val += src->max_val;
    dst->min_val += src->min_val;
    dst->mean.f += src->mean.f;
    dst->S.f += src->S.f;
    dst->samples += src->samples;
    return;
  }

  if (!dst->samples) {
    dst->min_val = src->min_val;
    dst->max_val = src->max_val;
    dst->mean = src->mean;
    dst->S = src->S;
  } else {
    dst->min_val = std::min(dst->min_val, src->min_val);
    dst->max_val = std::max(dst->max_val, src->max_val);
    const double d = static_cast<double>(dst->samples);
    const double s = static_cast<double>(src->samples);
    const double n = d + s;
    // Taken before the mean changes, since S needs the distance between the old means. Two samples
    // of 10 and two of 20 have S 0 on both sides; merged, S is 2 * 2 * 100 / 4 = 100 and the mean
    // 15.
    const double diff = src->mean.f - dst->mean.f;
    dst->S.f = src->S.f + dst->S.f + s * d * diff * diff / n;
    dst->mean.f = (d * dst->mean.f + s * src->mean.f) / n;
  }
  dst->samples += src->samples;
}

// Adds one record to another. dst's unified_rw_rep, not src's, decides whether directions stay
// apart or all go to slot 0. Settings, names and errors are left to the caller.
void sum_thread_stats(thread_stat* dst, const thread_stat* src) {
  const bool mixed = dst->unified_rw_rep == UNIFIED_MIXED;
  for (int l = 0; l < DDIR_RWDIR_CNT; l++) {
    const int k = mixed ? 0 : l;
    sum_stat(&dst->clat_stat[k], &src->clat_stat[l], false);
    sum_stat(&dst->slat_stat[k], &src->slat_stat[l], false);
    sum_stat(&dst->lat_stat[k], &src->lat_stat[l], false);
    // Jobs share the same stretch of time, so their rates are added, unlike the latencies above,
    // which are averaged.
    sum_stat(&dst->bw_stat[k], &src->bw_stat[l], true);
    sum_stat(&dst->iops_stat[k], &src->iops_stat[l], true);
    sum_clat_prio_stats(dst, src, k, l);
    dst->io_bytes[k] += src->io_bytes[l];
    // The longest runtime is kept rather than the sum: overlapping jobs would otherwise seem to
    // have taken longer, and bandwidth would come out too low.
    if (dst->runtime[k] < src->runtime[l]) dst->runtime[k] = src->runtime[l];
  }
  sum_stat(&dst->sync_stat, &src->sync_stat, false);

  dst->usr_time += src->usr_time;
  dst->sys_time += src->sys_time;
  dst->ctx += src->ctx;
  dst->majf += src->majf;
  dst->minf += src->minf;

  for (unsigned int k = 0; k < KIV_IO_U_MAP_NR; k++) {
    dst->io_u_map[k] += src->io_u_map[k];
    dst->io_u_submit[k] += src->io_u_submit[k];
    dst->io_u_complete[k] += src->io_u_complete[k];
  }
  for (unsigned int k = 0; k < KIV_IO_U_LAT_N_NR; k++) dst->io_u_lat_n[k] += src->io_u_lat_n[k];
  for (unsigned int k = 0; k < KIV_IO_U_LAT_U_NR; k++) dst->io_u_lat_u[k] += src->io_u_lat_u[k];
  for (unsigned int k = 0; k < KIV_IO_U_LAT_M_NR; k++) dst->io_u_lat_m[k] += src->io_u_lat_m[k];

  for (int l = 0; l < DDIR_RWDIR_CNT; l++) {
    const int k = mixed ? 0 : l;
    dst->total_io_u[k] += src->total_io_u[l];
    dst->short_io_u[k] += src->short_io_u[l];
    dst->drop_io_u[k] += src->drop_io_u[l];
  }
  // Syncs keep their own slot even when the data directions are merged.
  dst->total_io_u[DDIR_SYNC] += src->total_io_u[DDIR_SYNC];

  // Bins can be added exactly, whereas percentiles of a merged record cannot be worked out from
  // its members' percentiles.
  for (int kind = 0; kind < KIV_LAT_CNT; kind++)
    for (int l = 0; l < DDIR_RWDIR_CNT; l++) {
      uint64_t* d = dst->io_u_plat[kind][mixed ? 0 : l];
      const uint64_t* s = src->io_u_plat[kind][l];
      for (unsigned int b = 0; b < KIV_IO_U_PLAT_NR; b++) d[b] += s[b];
    }
  for (unsigned int b = 0; b < KIV_IO_U_PLAT_NR; b++)
    dst->io_u_sync_plat[b] += src->io_u_sync_plat[b];

  dst->total_run_time += src->total_run_time;
  dst->total_submit += src->total_submit;
  dst->total_complete += src->total_complete;
  dst->nr_zone_resets += src->nr_zone_resets;
  dst->cachehit += src->cachehit;
  dst->cachemiss += src->cachemiss;
  sum_due_lat_stats(dst, src);
}

void sum_due_lat_stats(thread_stat* dst, const thread_stat* src) {
  // Jobs without these samples add nothing, and dst gets the flag as soon as one source has it.
  if (!src->due_lat) return;
  dst->due_lat = 1;
  const bool mixed = dst->unified_rw_rep == UNIFIED_MIXED;
  for (int l = 0; l < DDIR_RWDIR_CNT; l++) {
    const int k = mixed ? 0 : l;
    sum_stat(&dst->due_lat_stat[k], &src->due_lat_stat[l], false);
    for (unsigned int b = 0; b < KIV_IO_U_PLAT_NR; b++)
      dst->io_u_due_plat[k][b] += src->io_u_due_plat[l][b];
  }
}

// Folds one group into another: the longest runtime and the highest bandwidth win, while bytes and
// aggregate rates add up. Units already set in dst are kept.
void sum_group_stats(group_run_stats* dst, const group_run_stats* src) {
  for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
    if (dst->max_run[i] < src->max_run[i]) dst->max_run[i] = src->max_run[i];
    if (dst->min_run[i] && dst->min_run[i] > src->min_run[i]) dst->min_run[i] = src->min_run[i];
    if (dst->max_bw[i] < src->max_bw[i]) dst->max_bw[i] = src->max_bw[i];
    if (dst->min_bw[i] && dst->min_bw[i] > src->min_bw[i]) dst->min_bw[i] = src->min_bw[i];
    dst->iobytes[i] += src->iobytes[i];
    dst->agg[i] += src->agg[i];
  }
  if (!dst->kb_base) dst->kb_base = src->kb_base;
  if (!dst->unit_base) dst->unit_base = src->unit_base;
  if (!dst->sig_figs) dst->sig_figs = src->sig_figs;
}

// Builds a copy of ts with the data directions merged, by adding ts to an empty record marked
// UNIFIED_MIXED. The caller releases it with free_thread_stat; null means that memory ran out.
// Names and group id are not carried over.
thread_stat* gen_mixed_ddir_stats_from_ts(const thread_stat* ts) {
  thread_stat* mixed = alloc_thread_stat();
  if (!mixed) {
    log_err("kiv: failed to allocate local thread stat\n");
    return nullptr;
  }
  // Has to come before sum_thread_stats, or the directions would stay separate.
  mixed->unified_rw_rep = UNIFIED_MIXED;
  mixed->clat_percentiles = ts->clat_percentiles;
  mixed->lat_percentiles = ts->lat_percentiles;
  mixed->slat_percentiles = ts->slat_percentiles;
  mixed->percentile_precision = ts->percentile_precision;
  memcpy(mixed->percentile_list, ts->percentile_list, sizeof(ts->percentile_list));
  // The direction block prints with the source's units.
  mixed->kb_base = ts->kb_base;
  mixed->unit_base = ts->unit_base;
  mixed->sig_figs = ts->sig_figs;
  // No breakdown where the source has none.
  mixed->disable_prio_stat = ts->disable_prio_stat;
  mixed->ioprio = ts->ioprio;
  sum_thread_stats(mixed, ts);
  return mixed;
}

// Finds the entry for a priority or appends one. Appending moves the array to a new block, so
// pointers to entries taken earlier are no longer valid. On failure it returns -1 and the old
// array stays in use.
int alloc_or_get_clat_prio_index(thread_stat* ts, int ddir, uint32_t ioprio) {
  const unsigned int nr = ts->nr_clat_prio[ddir];
  for (unsigned int i = 0; i < nr; i++)
    if (ts->clat_prio[ddir][i].ioprio == ioprio) return static_cast<int>(i);

  auto* grown = static_cast<clat_prio_stat*>(scalloc(nr + 1, sizeof(clat_prio_stat)));
  if (!grown) {
    log_err("kiv: failed to grow clat prio array\n");
    return -1;
  }
  if (nr) memcpy(static_cast<void*>(grown), ts->clat_prio[ddir], nr * sizeof(clat_prio_stat));
  memset(static_cast<void*>(&grown[nr]), 0, sizeof(clat_prio_stat));
  // Puts back io_stat's default values, which the memset above has wiped.
  grown[nr].clat_stat = io_stat{};
  grown[nr].ioprio = ioprio;
  // Freed after its entries were copied; the first entry of a direction has no old array.
  if (ts->clat_prio[ddir]) sfree(ts->clat_prio[ddir]);
  ts->clat_prio[ddir] = grown;
  ts->nr_clat_prio[ddir] = nr + 1;
  return static_cast<int>(nr);
}

// A minimum left at 0 could not be lowered by a sample and would be reported as if it had been
// measured.
void init_thread_stat_min_vals(thread_stat* ts) {
  for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
    ts->clat_stat[i].min_val = UINT64_MAX;
    ts->slat_stat[i].min_val = UINT64_MAX;
    ts->lat_stat[i].min_val = UINT64_MAX;
    ts->bw_stat[i].min_val = UINT64_MAX;
    ts->iops_stat[i].min_val = UINT64_MAX;
    ts->due_lat_stat[i].min_val = UINT64_MAX;
  }
  ts->sync_stat.min_val = UINT64_MAX;
}

// Meant for fresh memory: it clears the clat_prio pointers without freeing what they point to. The
// minimums are set after the memset, which would otherwise erase them.
void init_thread_stat(thread_stat* ts) {
  memset(static_cast<void*>(ts), 0, sizeof(*ts));
  init_thread_stat_min_vals(ts);
  ts->groupid = UINT32_MAX;
}

void init_group_run_stat(group_run_stats* gs) { *gs = group_run_stats{}; }

// The arrays come from scalloc, so they go back through sfree. The cleared pointers make a second
// call harmless.
void free_clat_prio_stats(thread_stat* ts) {
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    if (ts->clat_prio[d]) sfree(ts->clat_prio[d]);
    ts->clat_prio[d] = nullptr;
    ts->nr_clat_prio[d] = 0;
  }
}

// Release the result with free_thread_stat; a plain free would leave its clat_prio arrays
// allocated.
thread_stat* alloc_thread_stat(void) {
  void* mem = malloc(sizeof(thread_stat));
  if (!mem) return nullptr;
  auto* ts = static_cast<thread_stat*>(mem);
  init_thread_stat(ts);
  return ts;
}

void free_thread_stat(thread_stat* ts) {
  if (!ts) return;
  free_clat_prio_stats(ts);
  free(ts);
}

// --- per job ---

void reset_io_stats(thread_data* td) {
  // Clears results but keeps setup: percentile lists, the block table and the set of priorities
  // stay. CPU times, faults and context switches are cleared by clear_rusage_stat.
  thread_stat* ts = &td->ts;
  reset_io_stat(&ts->sync_stat);
  // The helper thread adds the bandwidth and IOPS samples, under the
  // sampling lock (calc_log_samples).
  stat_sampling_lock();
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    reset_io_stat(&ts->bw_stat[d]);
    reset_io_stat(&ts->iops_stat[d]);
  }
  stat_sampling_unlock();
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    reset_io_stat(&ts->clat_stat[d]);
    reset_io_stat(&ts->slat_stat[d]);
    reset_io_stat(&ts->lat_stat[d]);
    reset_io_stat(&ts->due_lat_stat[d]);
    ts->io_bytes[d] = 0;
    ts->runtime[d] = 0;
    ts->total_io_u[d] = 0;
    ts->short_io_u[d] = 0;
    ts->drop_io_u[d] = 0;
    for (unsigned int i = 0; i < ts->nr_clat_prio[d]; i++) {
      clat_prio_stat* e = &ts->clat_prio[d][i];
      // The entry keeps its place and priority, because the sample functions find it through the
      // clat_prio_index they are given.
      const uint32_t ioprio = e->ioprio;
      memset(static_cast<void*>(e), 0, sizeof(*e));
      e->clat_stat = io_stat{};
      e->ioprio = ioprio;
    }
  }
  memset(ts->io_u_plat, 0, sizeof(ts->io_u_plat));
  memset(ts->io_u_due_plat, 0, sizeof(ts->io_u_due_plat));
  memset(ts->io_u_sync_plat, 0, sizeof(ts->io_u_sync_plat));
  ts->total_io_u[DDIR_SYNC] = 0;
  memset(ts->io_u_map, 0, sizeof(ts->io_u_map));
  memset(ts->io_u_submit, 0, sizeof(ts->io_u_submit));
  memset(ts->io_u_complete, 0, sizeof(ts->io_u_complete));
  memset(ts->io_u_lat_n, 0, sizeof(ts->io_u_lat_n));
  memset(ts->io_u_lat_u, 0, sizeof(ts->io_u_lat_u));
  memset(ts->io_u_lat_m, 0, sizeof(ts->io_u_lat_m));
  ts->total_submit = 0;
  ts->total_complete = 0;
  ts->nr_zone_resets = 0;
  ts->cachehit = 0;
  ts->cachemiss = 0;

  // The counters the submission path keeps outside ts start over with it.
  memset(td->io_u_map, 0, sizeof(td->io_u_map));
  // Left alone, these would bring the old counts back at the next fold_job_counters, which copies
  // them over the record.
  memset(td->io_u_submit, 0, sizeof(td->io_u_submit));
  memset(td->io_u_complete, 0, sizeof(td->io_u_complete));
  memset(td->io_u_total, 0, sizeof(td->io_u_total));
  memset(td->io_short, 0, sizeof(td->io_short));
  td->total_submit = 0;
  td->total_complete = 0;
}

namespace {

// The job's own counters into ts: the job's record, or a snapshot of it.
void fold_job_counters(thread_stat* ts, const thread_data* td) {
  // The values are assigned, not added, so folding twice does not count anything twice.
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    ts->io_bytes[d] = td->io_bytes[d];
    ts->runtime[d] = td->runtime[d];
    ts->total_io_u[d] = td->io_u_total[d];
    ts->short_io_u[d] = td->io_short[d];
  }
  ts->total_io_u[DDIR_SYNC] = td->io_u_total[DDIR_SYNC];
  memcpy(ts->io_u_map, td->io_u_map, sizeof(ts->io_u_map));
  memcpy(ts->io_u_submit, td->io_u_submit, sizeof(ts->io_u_submit));
  memcpy(ts->io_u_complete, td->io_u_complete, sizeof(ts->io_u_complete));
  ts->total_submit = td->total_submit;
  ts->total_complete = td->total_complete;
  ts->ioprio = job_ioprio(td);
}

}  // namespace

void stat_fold_job_counters(thread_data* td) { fold_job_counters(&td->ts, td); }

namespace {

// The job's statistics so far, as a report made while it runs shows them.
void fill_running_snap(thread_stat* snap, const thread_data* td) {
  // The copy shares its clat_prio arrays with the job. It must therefore be released with plain
  // free, since free_thread_stat would take the arrays away from the running job.
  memcpy(snap, &td->ts, sizeof(thread_stat));
  // Comes after the memcpy, which would otherwise overwrite the newer counters.
  fold_job_counters(snap, td);
  snap->total_run_time = mtime_since_now(&td->epoch);
  // The time since td->start is not yet in runtime and is added for directions that moved data:
  // 3000 ms recorded and a start 500 ms ago show as 3500. Without it, the rates of a running job
  // would be too high.
  const uint64_t t = mtime_since_now(&td->start);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++)
    if (td_does_ddir(td, d) && snap->io_bytes[d]) snap->runtime[d] += t;
}

}  // namespace

void update_rusage_stat(thread_data* td) {
  thread_stat* ts = &td->ts;
  // RUSAGE_THREAD covers the calling thread alone, so this has to run on the job's own thread.
  getrusage(RUSAGE_THREAD, &td->ru_end);
  ts->usr_time += mtime_since_tv(&td->ru_start.ru_utime, &td->ru_end.ru_utime);
  ts->sys_time += mtime_since_tv(&td->ru_start.ru_stime, &td->ru_end.ru_stime);
  ts->ctx += static_cast<uint64_t>(td->ru_end.ru_nvcsw + td->ru_end.ru_nivcsw -
                                   (td->ru_start.ru_nvcsw + td->ru_start.ru_nivcsw));
  ts->minf += static_cast<uint64_t>(td->ru_end.ru_minflt - td->ru_start.ru_minflt);
  ts->majf += static_cast<uint64_t>(td->ru_end.ru_majflt - td->ru_start.ru_majflt);
  // The next call measures from here; otherwise the same time and faults would be added again.
  td->ru_start = td->ru_end;
  // On the worker, which alone writes these figures: the copy is whole. The
  // record is given back only once it is filled.
  if (thread_stat* snap = td->running_snap.load()) {
    fill_running_snap(snap, td);
    td->running_snap = nullptr;
  }
  if (job_state_hooks.serve_vstate) job_state_hooks.serve_vstate(td);
}

void clear_rusage_stat(thread_data* td) {
  thread_stat* ts = &td->ts;
  // Sets the baseline for the next update_rusage_stat, so what the thread used before this point
  // is left out.
  getrusage(RUSAGE_THREAD, &td->ru_start);
  ts->usr_time = 0;
  ts->sys_time = 0;
  ts->ctx = 0;
  ts->minf = 0;
  ts->majf = 0;
}

// --- samples ---
//
// Sample logs (latency, bandwidth, IOPS and histogram logs) hang off these
// functions; bs, offset and ioprio are the log entries' fields.

void add_lat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                    uint64_t offset, unsigned int ioprio, unsigned short clat_prio_index) {
  // Other directions have no slot in the per-direction arrays.
  if (!ddir_data(ddir)) return;
  thread_stat* ts = &td->ts;
  sample_lock lock(td);
  add_stat_sample(&ts->lat_stat[ddir], nsec);
  if (kiv_unlikely(td->lat_log)) {
    io_sample_data d;
    d.val = nsec;
    add_log_sample(td, td->lat_log, d, ddir, bs, offset, ioprio);
  }
  // Priority entries are fed here with lat_percentiles and by add_clat_sample without it, so a
  // unit passed to both functions is counted there once.
  if (td->o.lat_percentiles) {
    const unsigned int idx = plat_val_to_idx(nsec);
    ts->io_u_plat[KIV_LAT][ddir][idx]++;
    if (ts->clat_prio[ddir]) {
      // clat_prio_index is not checked and must be below nr_clat_prio[ddir].
      clat_prio_stat* e = &ts->clat_prio[ddir][clat_prio_index];
      e->io_u_plat[idx]++;
      add_stat_sample(&e->clat_stat, nsec);
    }
  }
}

void add_due_lat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                        uint64_t offset, unsigned int ioprio) {
  // ddir is used as an index without a test, so it must be a data direction. The histogram is
  // filled whatever percentile options the job has.
  thread_stat* ts = &td->ts;
  sample_lock lock(td);
  add_stat_sample(&ts->due_lat_stat[ddir], nsec);
  ts->io_u_due_plat[ddir][plat_val_to_idx(nsec)]++;
  if (kiv_unlikely(td->due_lat_log)) {
    io_sample_data d;
    d.val = nsec;
    add_log_sample(td, td->due_lat_log, d, ddir, bs, offset, ioprio);
  }
}

void add_clat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                     uint64_t offset, unsigned int ioprio, unsigned short clat_prio_index) {
  thread_stat* ts = &td->ts;
  const bool lat_p = td->o.lat_percentiles;
  // Null when add_lat_sample feeds the priority entries. Otherwise the entry's accumulator gets
  // each sample, but its bins follow clat_percentiles.
  clat_prio_stat* prio =
      !lat_p && ts->clat_prio[ddir] ? &ts->clat_prio[ddir][clat_prio_index] : nullptr;
  sample_lock lock(td);
  add_stat_sample(&ts->clat_stat[ddir], nsec);
  if (prio) add_stat_sample(&prio->clat_stat, nsec);
  if (td->o.clat_percentiles) {
    const unsigned int idx = plat_val_to_idx(nsec);
    ts->io_u_plat[KIV_CLAT][ddir][idx]++;
    if (prio) prio->io_u_plat[idx]++;
  }
  // The histogram log copies the histogram with this sample counted.
  if (kiv_unlikely(td->clat_log || td->clat_hist_log)) {
    io_sample_data d;
    d.val = nsec;
    if (td->clat_log) add_log_sample(td, td->clat_log, d, ddir, bs, offset, ioprio);
    if (td->clat_hist_log) add_clat_hist_sample(td, td->clat_hist_log, ddir, bs, offset, ioprio);
  }
}

// Worked out at compile time, so it is ready before static initializers run.
constexpr kiv_coarse_table kiv_coarse_of_idx = make_coarse_table();

// Finds the bucket from the value itself, and so also works where kiv_coarse_of_idx holds 0xff.
void mark_coarse_latency_scan(thread_stat* ts, uint64_t nsec) { mark_coarse_latency(ts, nsec); }

// Takes no sample_lock, so it fits jobs whose units are completed by the worker alone. It also has
// no block size, offset or priority to give to a log entry.
void add_lat_clat_samples(thread_data* td, int ddir, uint64_t lat_nsec, uint64_t clat_nsec) {
  add_lat_clat_to(&td->ts, td->o.lat_percentiles, td->o.clat_percentiles, ddir, lat_nsec,
                  clat_nsec);
}

void add_slat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                     uint64_t offset, unsigned int ioprio) {
  if (!ddir_data(ddir)) return;
  thread_stat* ts = &td->ts;
  sample_lock lock(td);
  add_stat_sample(&ts->slat_stat[ddir], nsec);
  if (kiv_unlikely(td->slat_log)) {
    io_sample_data d;
    d.val = nsec;
    add_log_sample(td, td->slat_log, d, ddir, bs, offset, ioprio);
  }
  if (td->o.slat_percentiles) ts->io_u_plat[KIV_SLAT][ddir][plat_val_to_idx(nsec)]++;
}

// Works on the bare record and takes no lock, so the caller must keep other writers of these sync
// figures away.
void add_sync_clat_sample(thread_stat* ts, uint64_t nsec) {
  ts->io_u_sync_plat[plat_val_to_idx(nsec)]++;
  add_stat_sample(&ts->sync_stat, nsec);
}

void add_bw_sample(thread_data* td, int ddir, unsigned long long bytes, uint64_t offset,
                   uint16_t ioprio, uint64_t spent) {
  if (!ddir_data(ddir)) return;
  // bytes per nanosecond times 10^6: units of 1000 bytes per second.
  const uint64_t rate = spent ? bytes * 1000000ULL / spent : 0;
  sample_lock lock(td);
  add_stat_sample(&td->ts.bw_stat[ddir], rate);
  if (td->bw_log) {
    io_sample_data d;
    d.val = rate;
    add_log_sample(td, td->bw_log, d, ddir, bytes, offset, ioprio);
  }
  // Moves the baseline of add_samples along, so that a periodic sample would not count these bytes
  // again.
  td->stat_io_bytes[ddir] = td->this_io_bytes[ddir];
}

void add_iops_sample(thread_data* td, int ddir, unsigned long long bytes, uint64_t offset,
                     uint16_t ioprio) {
  if (!ddir_data(ddir)) return;
  sample_lock lock(td);
  // Each call counts one unit, so the number of samples carries the information; the mean stays 1.
  add_stat_sample(&td->ts.iops_stat[ddir], 1);
  if (td->iops_log) {
    io_sample_data d;
    d.val = 1;
    add_log_sample(td, td->iops_log, d, ddir, bytes, offset, ioprio);
  }
  td->stat_io_blocks[ddir] = td->this_io_blocks[ddir];
}

void io_u_mark_latency(thread_data* td, uint64_t nsec) {
  sample_lock lock(td);
  mark_coarse_latency(&td->ts, nsec);
}

void stat_account_trim(thread_data* td, uint64_t offset, uint64_t region_start) {
  thread_stat* ts = &td->ts;
  // Without a block table there is nothing to count in, and without a trim size the division below
  // would fail.
  if (!ts->nr_block_infos || !td->o.bs[DDIR_TRIM]) return;
  // With a region starting at 1048576 and trims of 4096 bytes, offset 1056768 is block 2. An
  // offset before the region wraps to a huge number, which is rejected before it is used.
  const uint64_t idx = (offset - region_start) / td->o.bs[DDIR_TRIM];
  // Trims outside the table (or before the region) are not counted.
  if (offset < region_start || idx >= ts->nr_block_infos) return;
  uint32_t* info = &ts->block_infos[idx];
  const uint32_t state = block_info_state(*info);
  // States from BLOCK_STATE_TRIM_FAILURE up are final and keep their trim count. A written block
  // with 3 trims becomes a trimmed one with 4.
  if (state < BLOCK_STATE_TRIM_FAILURE)
    *info = block_info(BLOCK_STATE_TRIMMED, block_info_trims(*info) + 1);
}

namespace {

// Held for a whole pass of calc_log_samples, which reads a job's logs and
// takes its io_u_lock, and by a job that leaves sampling before it frees them.
std::mutex log_samples_lock;

}  // namespace

// calc_log_samples skips a job in TD_FINISHING. As the state changes under the lock, no pass is
// still using the job's logs once this returns.
void stat_stop_sampling(thread_data* td, bool finishing) {
  std::lock_guard<std::mutex> hold(log_samples_lock);
  const int state = td->runstate;
  // Unless told that the job is finishing, it moves only a job that is past setup and not yet
  // finishing, so a later state is not turned back.
  if (finishing || (state > TD_SETTING_UP && state < TD_FINISHING))
    td_set_runstate(td, TD_FINISHING);
}

void stat_last_samples(thread_data* td, const timespec* now) {
  // Such a job has had no periodic samples, so there is no open window to finish.
  if (!td->o.stats || !td->epoch_published || in_ramp_time(td)) return;
  const uint64_t elapsed = mtime_since(&td->epoch, now);
  const bool log_max = td->o.log_max;
  // The window ends with the job, not when the helper writes the log.
  auto close_at_end = [&](io_log* log) {
    if (!log || !log->avg_msec) return;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) finish_stat_window(log, d, elapsed, log_max);
  };
  if (!td->bw_log_unit) {
    // The last sample has to be in the log before close_at_end finishes the log's window, or it
    // would be left out of the closing entry.
    add_samples(td, &td->bw_sample_time, now, td->o.bw_avg_time, td->this_io_bytes,
                td->stat_io_bytes, td->ts.bw_stat, td->bw_log, true, true);
    close_at_end(td->bw_log);
  }
  if (!td->iops_log_unit) {
    add_samples(td, &td->iops_sample_time, now, td->o.iops_avg_time, td->this_io_blocks,
                td->stat_io_blocks, td->ts.iops_stat, td->iops_log, false, true);
    close_at_end(td->iops_log);
  }
}

// The mutex is not recursive: whoever holds it must not call stat_stop_sampling, calc_log_samples
// or reset_io_stats.
void stat_sampling_lock(void) { log_samples_lock.lock(); }
void stat_sampling_unlock(void) { log_samples_lock.unlock(); }

// Samples the running jobs whose windows are due and returns the milliseconds until the next pass,
// or 0 when there is no bound on the wait.
int calc_log_samples(void) {
  std::lock_guard<std::mutex> hold(log_samples_lock);
  timespec now;
  // Read after the lock was obtained and used for all jobs, so time spent waiting for the lock is
  // not missing from the windows.
  kiv_gettime(&now);
  uint64_t next = UINT32_MAX;
  uint64_t elapsed = 0;
  uint64_t log_avg_msec_min = UINT32_MAX;

  for_each_td(td) {
    // The epoch must not be read before the job has published it.
    if (!td->epoch_published) continue;
    elapsed = mtime_since(&td->epoch, &now);
    if (!td->o.stats) continue;
    const int state = td->runstate;
    if (in_ramp_time(td) || !(state == TD_RUNNING || state == TD_VERIFYING)) {
      next = std::min(td->o.iops_avg_time, td->o.bw_avg_time);
      continue;
    }
    // Per-unit bandwidth and IOPS logs take their own samples instead (and
    // belong to the worker: only their fixed flags are read here).
    uint64_t tmp = next;
    if (!td->bw_log_unit) {
      io_log* log = td->bw_log;
      tmp = add_samples(td, &td->bw_sample_time, &now, td->o.bw_avg_time, td->this_io_bytes,
                        td->stat_io_bytes, td->ts.bw_stat, log, true);
      if (log) log_avg_msec_min = std::min<uint64_t>(log_avg_msec_min, log->avg_msec);
    }
    if (!td->iops_log_unit) {
      io_log* log = td->iops_log;
      tmp = add_samples(td, &td->iops_sample_time, &now, td->o.iops_avg_time, td->this_io_blocks,
                        td->stat_io_blocks, td->ts.iops_stat, log, false);
      if (log) log_avg_msec_min = std::min<uint64_t>(log_avg_msec_min, log->avg_msec);
    }
    next = std::min(next, tmp);
  }

  // Averaged logs keep their samples on the averaging boundary; without them
  // the bound is the complement of the elapsed time.
  if (!log_avg_msec_min || log_avg_msec_min == UINT32_MAX)
    next = std::min<uint64_t>(next, static_cast<uint32_t>(0 - elapsed));
  else
    next = std::min(next, log_avg_msec_min - elapsed % log_avg_msec_min);
  // UINT32_MAX stands for no bound and comes back as 0. With an averaging time of 500 ms and 1200
  // ms elapsed, the step above limits the wait to 300 ms, the next multiple of 500.
  return next == UINT32_MAX ? 0 : static_cast<int>(next);
}

// --- reports ---

// Live status dumps take stat_sem against the workers' run-time updates.
void stat_init(void) { stat_sem = kiv_sem_init(KIV_SEM_UNLOCKED); }

void stat_exit(void) {
  // Covers a stat_init that was not run and a second call.
  if (!stat_sem) return;
  // Taken for good, so that no dump can still be running.
  kiv_sem_down(stat_sem);
  kiv_sem_remove(stat_sem);
  stat_sem = nullptr;
}

// Makes and prints one report; the caller holds stat_sem. Job records come first and group figures
// after them, with one buffer per output format.
void __show_run_stats(void) {
  report_set r;
  if (!build_report(&r)) return;

  // Formats are gathered separately and written at the end, so that their lines do not mix.
  buf_output output[KIV_OUTPUT_NR];
  for (buf_output& b : output) buf_output_init(&b);

  if (output_format & KIV_OUTPUT_NORMAL) __log_buf(&output[__KIV_OUTPUT_NORMAL], "\n");

  // json+ is JSON with histogram bins: either bit starts the document.
  const bool json = output_format & (KIV_OUTPUT_JSON | KIV_OUTPUT_JSON_PLUS);
  json_array* json_jobs = nullptr;
  json_object* json_root =
      json ? json_report_root_create(&def_thread.opt_list, &json_jobs) : nullptr;

  // A server sends the records to its client instead of printing.
  if (is_backend && kiv_output_remote()) {
    for (size_t i = 0; i < r.ts.size(); i++) {
      thread_stat* ts = r.ts[i];
      if (ts->groupid == UINT32_MAX) continue;
      // thread_number counts from 1, the index sent here from 0.
      kiv_output->send_job_options(r.opt_lists[i], ts->thread_number - 1);
      kiv_output->send_ts(ts, &r.rs[ts->groupid]);
    }
    for (size_t i = 0; i < r.rs.size(); i++) {
      r.rs[i].groupid = static_cast<uint32_t>(i);
      kiv_output->send_gs(&r.rs[i]);
    }
    kiv_output->send_du();
    // Nothing is printed on this path, but the buffers and the JSON document were already created
    // and have to be released.
    for (buf_output& b : output) buf_output_free(&b);
    if (json_root) json_free_object(json_root);
    free_report_set(&r);
    return;
  }
  for (size_t i = 0; i < r.ts.size(); i++) {
    thread_stat* ts = r.ts[i];
    if (ts->groupid == UINT32_MAX) continue;
    const group_run_stats* rs = &r.rs[ts->groupid];
    if (output_format & KIV_OUTPUT_TERSE) {
      // An unknown version drops just the terse output; the other formats still appear.
      if (terse_version < 2 || terse_version > 5)
        log_err("kiv: bad terse version!? %d\n", terse_version);
      else
        show_thread_status_terse_all(ts, rs, terse_version, &output[__KIV_OUTPUT_TERSE]);
    }
    if (json_jobs)
      json_array_add_value_object(json_jobs, show_thread_status_json(ts, rs, r.opt_lists[i]));
    if (output_format & KIV_OUTPUT_NORMAL)
      show_thread_status_normal(ts, rs, &output[__KIV_OUTPUT_NORMAL]);
  }
  // These sections must be added before json_report_root_finish writes the document out.
  if (json_root) {
    json_add_disk_util(json_root);
    show_idle_prof_stats(KIV_OUTPUT_JSON, json_root, nullptr);
  }
  json_report_root_finish(json_root, &output[__KIV_OUTPUT_JSON]);

  for (size_t i = 0; i < r.rs.size(); i++) {
    group_run_stats* rs = &r.rs[i];
    rs->groupid = static_cast<uint32_t>(i);
    if (output_format & KIV_OUTPUT_NORMAL) show_group_stats(rs, &output[__KIV_OUTPUT_NORMAL]);
  }
  if (output_format & KIV_OUTPUT_NORMAL) {
    show_disk_util(0, &output[__KIV_OUTPUT_NORMAL]);
    show_idle_prof_stats(KIV_OUTPUT_NORMAL, nullptr, &output[__KIV_OUTPUT_NORMAL]);
  }

  for (buf_output& b : output) {
    if (b.buflen) log_report_buf(b.buf, b.buflen);
    buf_output_free(&b);
  }
  log_info_flush();
  free_report_set(&r);
}

// running_snapshots is null here, so the jobs' own records are read directly.
void show_run_stats(void) {
  kiv_sem_down(stat_sem);
  __show_run_stats();
  kiv_sem_up(stat_sem);
}

std::vector<thread_stat*> running_stat_snapshots(void) {
  // Each running worker copies its statistics into the record it is handed
  // when it serves the request (update_rusage_stat) and posts its
  // rusage_sem.
  std::vector<thread_stat*> snaps(static_cast<size_t>(thread_number), nullptr);
  std::vector<bool> live(static_cast<size_t>(thread_number), false);
  // All jobs are asked first and waited for afterwards, so the wait is about that of the slowest
  // one rather than the sum.
  for_each_td(td) {
    if (td->runstate >= TD_EXITED) continue;
    live[static_cast<size_t>(__td_i)] = true;
    snaps[static_cast<size_t>(__td_i)] = static_cast<thread_stat*>(malloc(sizeof(thread_stat)));
    // Stored before the request is raised, so a worker that sees the request also finds the
    // record. If malloc failed this is null, and the report falls back to the job's own record.
    td->running_snap = snaps[static_cast<size_t>(__td_i)];
    td->update_rusage = 1;
  }
  for_each_td(td) {
    if (!live[static_cast<size_t>(__td_i)]) continue;
    thread_stat*& snap = snaps[static_cast<size_t>(__td_i)];
    if (!td->rusage_sem) {
      // No worker thread serves this record (it is not running one).
      td->running_snap = nullptr;
      if (snap) fill_running_snap(snap, td);
      continue;
    }
    // A post left over from an earlier request does not say that this one
    // was served: the worker takes the record when it serves it.
    while (snap && td->running_snap.load() == snap && td->runstate < TD_EXITED) {
      // Raised on each turn, so that a request is pending whenever this thread goes to sleep.
      td->update_rusage = 1;
      kiv_sem_down(td->rusage_sem);
    }
    // Withdraws a request that may have been raised once more than was needed.
    td->update_rusage = 0;
    // A job that ended before it served the request has its final record.
    if (snap && td->running_snap.exchange(nullptr) == snap) {
      // The worker did not take the record, so its contents were never set. Null makes job_stats
      // use the job's own record.
      free(snap);
      snap = nullptr;
    }
  }
  return snaps;
}

void __show_running_run_stats(void) {
  // Held from taking the snapshots to freeing them, because running_snapshots is shared by the
  // whole process.
  kiv_sem_down(stat_sem);
  std::vector<thread_stat*> snaps = running_stat_snapshots();
  running_snapshots = snaps.data();
  __show_run_stats();
  // Reset before the snapshots are freed; a later report would otherwise read released memory.
  running_snapshots = nullptr;
  // Plain free, since the clat_prio arrays inside still belong to the jobs.
  for (thread_stat* snap : snaps) free(snap);
  kiv_sem_up(stat_sem);
}

void show_running_run_stats(void) { helper_do_stat(); }

// A file in the temporary directory serves as the request for a live report: when it exists, it is
// deleted and a report is started.
void check_for_running_stats(void) {
  if (status_file_disabled) return;
  std::string dir = "/tmp";
  // An empty TMPDIR counts as unset.
  if (const char* tmp = getenv("TMPDIR"); tmp && *tmp) dir = tmp;
  const std::string path = dir + "/kiv-dump-status";
  if (access(path.c_str(), F_OK)) return;
  // Deleted before the report, so that creating the file once gives one report.
  if (unlink(path.c_str())) {
    log_err("kiv: failed to unlink %s: %s\n", path.c_str(), strerror(errno));
    log_err("kiv: disabling status file updates\n");
    // A file that cannot be removed would start a report at every check. This one is still shown,
    // and later checks return at once.
    status_file_disabled = true;
  }
  show_running_run_stats();
}
