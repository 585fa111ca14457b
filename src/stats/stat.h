// Statistics of jobs and groups, and the reports printed from them.
//
// Every job owns one thread_stat (td->ts). Its worker adds samples to it
// without locks; a job whose completions are processed by other threads
// (TD_F_NEED_LOCK) takes its io_u_lock around each sample function. The
// helper thread adds the periodic bandwidth and IOPS samples
// (calc_log_samples). Reports fold the jobs' records into report records,
// one per job or per reporting group, and never change the jobs' own.
//
// Units: latencies and histogram values are nanoseconds; run times and CPU
// times milliseconds; group bandwidths bytes per second.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "base/buf_output.h"
#include "job/thread_stat.h"
#include "options/parse.h"
#include "options/thread_options.h"

struct thread_data;
struct kiv_sem;

extern kiv_sem* stat_sem;

// Report buffers, one per output format, emitted in this order.
enum {
  __KIV_OUTPUT_TERSE = 0,
  __KIV_OUTPUT_JSON = 1,
  __KIV_OUTPUT_NORMAL = 2,
  __KIV_OUTPUT_JSON_PLUS = 3,
  KIV_OUTPUT_NR = 4,
};

// --- histogram geometry ---

// Bucket of a value: a leading-zero count, a shift and a mask.
static inline unsigned int plat_val_to_idx(uint64_t val) {
  if (val < 2 * KIV_IO_U_PLAT_VAL) return static_cast<unsigned int>(val);
  const unsigned int msb = 63 - static_cast<unsigned int>(__builtin_clzll(val));
  const unsigned int error_bits = msb - KIV_IO_U_PLAT_BITS;
  const unsigned int idx = (error_bits + 1) * KIV_IO_U_PLAT_VAL +
                           static_cast<unsigned int>((val >> error_bits) & (KIV_IO_U_PLAT_VAL - 1));
  return idx < KIV_IO_U_PLAT_NR ? idx : KIV_IO_U_PLAT_NR - 1;
}

// The middle of a bucket's range.
static inline uint64_t plat_idx_to_val(unsigned int idx) {
  if (idx < 2 * KIV_IO_U_PLAT_VAL) return idx;
  const unsigned int error_bits = idx / KIV_IO_U_PLAT_VAL - 1;
  const uint64_t base = 1ULL << (error_bits + KIV_IO_U_PLAT_BITS);
  const uint64_t k = idx % KIV_IO_U_PLAT_VAL;
  return base + (k << error_bits) + (1ULL << (error_bits - 1));
}

// --- accumulators and reductions ---

// Welford's update; skipped for mean and S when the sample equals the mean.
// The fields are read once into locals: stores through the record could
// alias them, and the unit path takes two of these per I/O.
static inline void add_stat_sample(io_stat* is, uint64_t data) {
  const double val = static_cast<double>(data);
  const uint64_t samples = is->samples;
  if (data > is->max_val) is->max_val = data;
  if (data < is->min_val) is->min_val = data;
  double mean = is->mean.f;
  const double delta = val - mean;
  if (delta != 0.0) {
    mean += delta / static_cast<double>(samples + 1);
    is->mean.f = mean;
    is->S.f += delta * (val - mean);
  }
  is->samples = samples + 1;
}

// False without samples; dev is the sample standard deviation (0 for one).
bool calc_lat(const io_stat* is, unsigned long long* min, unsigned long long* max, double* mean,
              double* dev);
// Sorts plist's leading non-zero entries in place and reads them from the
// histogram of the samples of is, within is's minimum and maximum. Returns
// how many values *output (malloc'd, freed by the caller) holds; 0 and no
// array when there are none.
unsigned int calc_clat_percentiles(const uint64_t* io_u_plat, const io_stat* is, kiv_fp64* plist,
                                   unsigned long long** output, unsigned long long* maxv,
                                   unsigned long long* minv);
// Shares in percent of the 7-entry maps, and of the coarse latency buckets
// over the read + write + trim units.
void stat_calc_dist(const uint64_t* map, unsigned long total, double* io_u_dist);
void stat_calc_lat_n(const thread_stat* ts, double* io_u_lat);
void stat_calc_lat_u(const thread_stat* ts, double* io_u_lat);
void stat_calc_lat_m(const thread_stat* ts, double* io_u_lat);
// Trim-count percentiles of the block table (sorted in place) and the count
// of blocks per state. Returns the number of values in *percentiles
// (malloc'd), 0 when every block is uninitialised.
int calc_block_percentiles(int nr_block_infos, uint32_t* block_infos, kiv_fp64* plist,
                           unsigned int** percentiles, unsigned int* types);

// Merges src into dst: weighted (mean and variance of the union) or, with
// pure_sum, adding every field (bandwidth and IOPS of several members).
void sum_stat(io_stat* dst, const io_stat* src, bool pure_sum);
void sum_thread_stats(thread_stat* dst, const thread_stat* src);
// The due-time latency records of src into dst (part of sum_thread_stats).
void sum_due_lat_stats(thread_stat* dst, const thread_stat* src);
void sum_group_stats(group_run_stats* dst, const group_run_stats* src);
// A new record (delete with free_thread_stat) with read, write and trim of ts
// folded into index 0; null when out of memory.
thread_stat* gen_mixed_ddir_stats_from_ts(const thread_stat* ts);
// Finds or adds the per-priority entry for ioprio; -1 when out of memory.
int alloc_or_get_clat_prio_index(thread_stat* ts, int ddir, uint32_t ioprio);

void init_thread_stat(thread_stat* ts);
void init_thread_stat_min_vals(thread_stat* ts);
void init_group_run_stat(group_run_stats* gs);
void free_clat_prio_stats(thread_stat* ts);
// A heap record initialised with init_thread_stat; null when out of memory.
thread_stat* alloc_thread_stat(void);
void free_thread_stat(thread_stat* ts);

// --- per job ---

// Fresh statistics after the ramp time or a latency-target restart.
void reset_io_stats(thread_data* td);
// Copies the job's run counters that live outside ts (bytes, run times, unit
// totals, depth and batch maps) into ts. Worker thread, or a status dump
// holding stat_sem.
void stat_fold_job_counters(thread_data* td);
// CPU usage of the calling thread since the last snapshot; called by the
// job's own worker.
void update_rusage_stat(thread_data* td);
void clear_rusage_stat(thread_data* td);

// Sample entry points, called with the job whose statistics count (the
// parent of an offload worker).
void add_lat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                    uint64_t offset, unsigned int ioprio, unsigned short clat_prio_index);
void add_clat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                     uint64_t offset, unsigned int ioprio, unsigned short clat_prio_index);
void add_slat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                     uint64_t offset, unsigned int ioprio);
// The latency of a rate-limited read, write or trim from its due time (the
// job's ts.due_lat is set).
void add_due_lat_sample(thread_data* td, int ddir, uint64_t nsec, unsigned long long bs,
                        uint64_t offset, unsigned int ioprio);
// add_lat_sample, add_clat_sample and io_u_mark_latency of a read or write
// for a job whose samples go nowhere else (thread_data's simple_acct): the
// same records change the same way.
void add_lat_clat_samples(thread_data* td, int ddir, uint64_t lat_nsec, uint64_t clat_nsec);

// The coarse latency bucket (io_u_lat_n, _u, _m) of each histogram bucket
// whose values all lie in one: array << 4 | bucket, array 0 for _n, 1 for _u,
// 2 for _m; 0xff for the few buckets that straddle a boundary.
struct kiv_coarse_table {
  unsigned char of[KIV_IO_U_PLAT_NR];
};
extern const kiv_coarse_table kiv_coarse_of_idx;
// Counts nsec in its coarse bucket by the bounds.
void mark_coarse_latency_scan(thread_stat* ts, uint64_t nsec);

// add_lat_clat_samples on the record ts with the job's lat_percentiles and
// clat_percentiles: inline, for the unit path that takes it per I/O.
inline void add_lat_clat_to(thread_stat* ts, bool lat_hist, bool clat_hist, int ddir,
                            uint64_t lat_nsec, uint64_t clat_nsec) {
  add_stat_sample(&ts->lat_stat[ddir], lat_nsec);
  if (lat_hist) ts->io_u_plat[KIV_LAT][ddir][plat_val_to_idx(lat_nsec)]++;
  add_stat_sample(&ts->clat_stat[ddir], clat_nsec);
  const unsigned int idx = plat_val_to_idx(clat_nsec);
  if (clat_hist) ts->io_u_plat[KIV_CLAT][ddir][idx]++;
  const unsigned char c = kiv_coarse_of_idx.of[idx];
  if (c < 0x10)
    ts->io_u_lat_n[c]++;
  else if (c < 0x20)
    ts->io_u_lat_u[c & 15]++;
  else if (c != 0xff)
    ts->io_u_lat_m[c & 15]++;
  else
    mark_coarse_latency_scan(ts, clat_nsec);
}
void add_sync_clat_sample(thread_stat* ts, uint64_t nsec);
// Per-unit bandwidth and IOPS samples, for jobs whose logs record every unit.
void add_bw_sample(thread_data* td, int ddir, unsigned long long bytes, uint64_t offset,
                   uint16_t ioprio, uint64_t spent);
void add_iops_sample(thread_data* td, int ddir, unsigned long long bytes, uint64_t offset,
                     uint16_t ioprio);
// Coarse completion latency buckets (io_u_lat_n, _u, _m).
void io_u_mark_latency(thread_data* td, uint64_t nsec);
// Counts a completed trim in the block table when the job keeps one.
void stat_account_trim(thread_data* td, uint64_t offset, uint64_t region_start);

// Periodic bandwidth and IOPS samples of every job (helper thread);
// milliseconds until the next is due, 0 when none is.
int calc_log_samples(void);
// Waits for any pass of calc_log_samples that may have seen the job running,
// and moves the job to TD_FINISHING (always with finishing, else only from a
// state that is sampled), so that no later pass reads its logs or takes its
// locks: the worker calls it once its I/O is over, before it frees them.
void stat_stop_sampling(thread_data* td, bool finishing);
// The job's last bandwidth and IOPS window, from its last periodic sample to
// now (its end), into its accumulators and averaged logs: the worker calls it
// once stat_stop_sampling took the job out of the helper's passes.
void stat_last_samples(thread_data* td, const timespec* now);
// The lock of those passes, for the helper thread's other readers of running
// jobs (the steady-state check): a job below TD_FINISHING while it is held
// keeps its logs and io_u_lock.
void stat_sampling_lock(void);
void stat_sampling_unlock(void);

// --- reports ---

void stat_init(void);
void stat_exit(void);
// The final report of all groups, in every selected format; show_run_stats
// holds stat_sem around it.
void __show_run_stats(void);
void show_run_stats(void);
// A report of the running jobs (helper thread).
void __show_running_run_stats(void);
// The running jobs' statistics with their live counters and run times folded
// in, as the running reports show them, one per job in job order (null for a
// job that is not running or has ended meanwhile). Each is copied by the job's
// own worker at its check point, so the copy is whole; caller holds stat_sem.
// Freed with free(), not free_thread_stat(): they share the jobs'
// per-priority tables.
std::vector<thread_stat*> running_stat_snapshots(void);
// Asks the helper thread for a report of the running jobs.
void show_running_run_stats(void);
// Serves the dump-status file (runner, while it waits for jobs).
void check_for_running_stats(void);
void print_status_init(int thread_number);

// The normal format.
void show_thread_status_normal(thread_stat* ts, const group_run_stats* rs, buf_output* out);
void show_ddir_status(const group_run_stats* rs, thread_stat* ts, int ddir, buf_output* out);
void show_group_stats(const group_run_stats* rs, buf_output* out);
void show_mixed_group_stats(const group_run_stats* rs, buf_output* out);
void display_lat(const char* name, unsigned long long min, unsigned long long max, double mean,
                 double dev, buf_output* out);
void show_clat_percentiles(const uint64_t* io_u_plat, const io_stat* is, kiv_fp64* plist,
                           unsigned int precision, const char* pre, buf_output* out);
// A record received from elsewhere (a server) in the selected formats, into
// the per-format buffers out[KIV_OUTPUT_NR]; the job's JSON object when JSON
// is selected, else null.
struct json_object;
json_object* show_thread_status(thread_stat* ts, const group_run_stats* rs,
                                const kiv_opt_list* opt_list, buf_output* out);
