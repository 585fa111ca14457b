// The record of one job clone, shared by the runner (main thread), the job's
// worker thread and the service threads (helper, status dumps).
//
// Ownership: job creation fills the record; from the release on the worker
// owns every field except the few marked "shared", which other threads read
// (and, for terminate and update_rusage, write) without locks.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

#include "job/log_ref.h"
#include "job/steadystate_data.h"
#include "job/thread_stat.h"
#include "lib/compiler.h"
#include "lib/flist.h"
#include "lib/gauss.h"
#include "lib/rand.h"
#include "lib/rbtree.h"
#include "lib/zipf.h"
#include "options/parse.h"
#include "options/thread_options.h"

struct kiv_sem;
struct thread_data;
struct ioengine_ops;
struct io_u;
struct sk_out;
struct kiv_file;
struct zone_split_index;
struct thread_io_list;
struct replay_queue;
struct gz_queue;

enum td_runstate {
  TD_NOT_CREATED = 0,
  TD_CREATED,
  TD_INITIALIZED,
  TD_RAMP,
  TD_SETTING_UP,
  TD_RUNNING,
  TD_PRE_READING,
  TD_VERIFYING,
  TD_FSYNCING,
  TD_FINISHING,
  TD_EXITED,
  TD_REAPED,
  TD_LAST,
  TD_NR,
};

// Job flags; the engine's own flags sit above TD_ENG_FLAG_SHIFT.
enum : unsigned long {
  TD_F_VER_BACKLOG = 1UL << 0,
  TD_F_TRIM_BACKLOG = 1UL << 1,
  TD_F_READ_IOLOG = 1UL << 2,
  TD_F_REFILL_BUFFERS = 1UL << 3,
  TD_F_SCRAMBLE_BUFFERS = 1UL << 4,
  TD_F_DO_VERIFY = 1UL << 5,
  TD_F_PROFILE_OPS = 1UL << 6,
  TD_F_COMPRESS = 1UL << 7,
  TD_F_COMPRESS_LOG = 1UL << 8,
  TD_F_VSTATE_SAVED = 1UL << 9,
  TD_F_NEED_LOCK = 1UL << 10,
  TD_F_CHILD = 1UL << 11,
  TD_F_NO_PROGRESS = 1UL << 12,
  TD_F_REGROW_LOGS = 1UL << 13,
  TD_F_MMAP_KEEP = 1UL << 14,
  TD_F_DIRS_CREATED = 1UL << 15,
  TD_F_CHECK_RATE = 1UL << 16,
  TD_F_SYNCS = 1UL << 17,
};
#define TD_ENG_FLAG_SHIFT 18

// kiv_terminate_threads() selectors.
enum {
  TERMINATE_NONE = 0,
  TERMINATE_GROUP = 1,
  TERMINATE_STONEWALL = 2,
  TERMINATE_ALL = -1,
};

// Units owned by a job, as a fixed array of pointers; the array is sized once
// at set-up (iodepth) and never grows, so the I/O path does not allocate.
// The hooks a workload profile gives each of its jobs (TD_F_PROFILE_OPS).
// td_init runs when the job is added (non-zero refuses it), td_exit once when
// it is reaped or released, io_u_lat on the completing thread for every unit
// with its total latency (non-zero becomes the unit's error).
struct prof_io_ops {
  int (*td_init)(thread_data* td) = nullptr;
  void (*td_exit)(thread_data* td) = nullptr;
  int (*io_u_lat)(thread_data* td, uint64_t nsec) = nullptr;
};

struct io_u_queue {
  io_u** io_us = nullptr;
  unsigned int nr = 0;
  unsigned int max = 0;
};

// Ring of units to resubmit first (requeued after busy or short transfers).
struct io_u_ring {
  io_u** ring = nullptr;
  unsigned int head = 0;
  unsigned int tail = 0;
  unsigned int max = 0;  // power of two
};

struct thread_data {
  thread_options o;
  unsigned long flags = 0;
  // The options as the user gave them, in order ("--showcmd", JSON output).
  kiv_opt_list opt_list;

  int thread_number = 0;  // 1-based job number; 0 for def_thread
  int subjob_number = 0;  // clone number
  int groupid = 0;
  unsigned int loops = 1;  // configured loop count; o.loops counts down
  thread_data* parent = nullptr;
  int error_dump = 1;

  // shared: run state and stop requests.
  published_word<int> runstate = TD_NOT_CREATED;
  // Set and cleared under the overlap check: whether the submission threads
  // of other "serialize_overlap" jobs may look at this job's units.
  bool units_in_overlap_view = false;
  shared_word<bool> terminate = false;
  shared_word<bool> done = false;
  timespec terminate_time{};

  pthread_t thread{};
  bool thread_created = false;  // runner only: thread must be joined or detached
  shared_word<int> pid = 0;
  kiv_sem* sem = nullptr;
  kiv_sem* rusage_sem = nullptr;
  shared_word<int> update_rusage = 0;
  // A running-statistics request's record: the worker fills it with a copy
  // of its statistics when it serves update_rusage, since only it may read
  // them while it runs (update_rusage_stat).
  shared_word<thread_stat*, std::memory_order_acquire, std::memory_order_release> running_snap =
      nullptr;
  // The same for a verify state save (job_state_hooks.serve_vstate).
  shared_word<thread_io_list*, std::memory_order_acquire, std::memory_order_release> vstate_snap =
      nullptr;

  // First error wins; see record_job_error().
  // Also set (and cleared, for errors a job continues after) by the
  // submission threads of an offloading job: the word orders the text.
  published_word<int> error = 0;
  char verror[128] = {};
  int first_error = 0;
  uint64_t total_err_count = 0;

  timespec epoch{};
  // shared: set by the worker once epoch and the sample times are set, so the
  // helper thread only samples jobs whose time origin is final.
  published_word<bool> epoch_published = false;
  timespec start{};
  timespec ts_cache{};
  unsigned int ts_cache_nr = 0;
  unsigned int ts_cache_mask = 0;
  bool ts_cache_fresh = false;  // ts_cache was set by the last completion batch
  uint64_t alternate_epoch = 0;
  // Set by the worker, read by the helper thread as it samples.
  shared_word<bool> ramp_time_over = false;

  // The engine and its per-job data.
  const ioengine_ops* io_ops = nullptr;
  void* io_ops_data = nullptr;
  void* eo = nullptr;  // engine option block
  prof_io_ops prof_hooks;
  void* prof_data = nullptr;  // the profile's per-job record
  bool io_ops_init = false;

  // Unit queues (set up by the worker, sized by iodepth).
  io_u_queue io_u_all;
  io_u_queue io_u_freelist;
  io_u_ring io_u_requeues;
  pthread_mutex_t io_u_lock{};
  pthread_cond_t free_cond{};
  pthread_cond_t verify_cond{};
  bool io_u_lock_init = false;

  char* orig_buffer = nullptr;  // the units' buffer area

  unsigned int cur_depth = 0;
  unsigned int io_u_queued = 0;
  unsigned int io_u_in_flight = 0;
  // Offloaded submission: units handed to the submission threads that are
  // not yet back in the job's counts (completed, or requeued). A submission
  // thread's record counts the units it gave back since it last added its
  // counts to the job's; it subtracts them from here right after that.
  shared_word<uint64_t, std::memory_order_acquire> offload_pending = 0;
  unsigned int offload_released = 0;

  // Per-direction counters. Single writer (the worker); shared words so that
  // the progress display can read them while the job runs.
  shared_word<uint64_t> io_issues[DDIR_RWDIR_CNT];
  shared_word<uint64_t> io_issue_bytes[DDIR_RWDIR_CNT];
  shared_word<uint64_t> io_blocks[DDIR_RWDIR_CNT];
  shared_word<uint64_t> io_bytes[DDIR_RWDIR_CNT];
  // shared: the helper thread's periodic samples read these.
  shared_word<uint64_t> this_io_blocks[DDIR_RWDIR_CNT];
  shared_word<uint64_t> this_io_bytes[DDIR_RWDIR_CNT];
  uint64_t bytes_done[DDIR_RWDIR_CNT] = {};
  uint64_t stat_io_bytes[DDIR_RWDIR_CNT] = {};
  uint64_t stat_io_blocks[DDIR_RWDIR_CNT] = {};
  uint64_t rate_next_io_time[DDIR_RWDIR_CNT] = {};
  uint64_t rate_io_issue_bytes[DDIR_RWDIR_CNT] = {};
  uint64_t last_usec[DDIR_RWDIR_CNT] = {};
  uint64_t last_rate_check_bytes[DDIR_RWDIR_CNT] = {};
  uint64_t last_rate_check_blocks[DDIR_RWDIR_CNT] = {};
  timespec last_rate_check_time[DDIR_RWDIR_CNT] = {};
  uint64_t io_short[DDIR_RWDIR_CNT] = {};  // short transfers per direction
  uint64_t bytes_verified = 0;
  uint64_t verify_read_issues = 0;
  uint64_t total_io_size = 0;
  uint64_t zone_bytes = 0;
  unsigned int num_open_zones = 0;  // zones this job opened (zonemode=zbd)
  uint64_t rwmix_issues = 0;
  unsigned int nr_done_files = 0;
  bool last_was_sync = false;

  // Run times per direction in milliseconds, and the total (both updated
  // under stat_sem).
  shared_word<uint64_t> runtime[DDIR_RWDIR_CNT];
  uint64_t total_run_time = 0;

  timespec last_thinktime{};
  uint64_t last_thinktime_blocks = 0;
  shared_word<uint64_t>* thinktime_blocks_counter = nullptr;
  timespec bw_sample_time{};
  timespec iops_sample_time{};
  timespec ss_prev_time{};

  // --- engine layer, I/O units and I/O memory ---

  // The engine that the option block eo belongs to (eo is the job's own
  // block only while io_ops is set; a copied record inherits the pointer).
  const ioengine_ops* eo_ops = nullptr;
  // Chosen by td_io_init: whether units get issue times (a trace is replayed
  // or a latency or bandwidth statistic is on).
  bool issue_time_wanted = false;
  // Shortcuts of the unit path, chosen at the start of each I/O pass
  // (choose_unit_paths); each one only where the general code would do the
  // same, so all false gives the same results.
  //  - simple_fill: one file, one direction, one block size, uniform random
  //    offsets from the default generator or plain sequential ones.
  //  - simple_acct: data unit latencies go only to this job's own running
  //    statistics and histograms (no parent, logs, priorities or lock).
  //  - no_data_acct: completed reads and writes record no latency, sample or
  //    block state at all (no statistics, or gtod_reduce and no unit logs).
  bool simple_fill = false;
  bool simple_acct = false;
  bool no_data_acct = false;
  // The simple path's last block count, and the file and sizes it was worked
  // out from (again each pass, and when any of them moves).
  uint64_t simple_lastb = 0;
  const kiv_file* simple_lastb_file = nullptr;
  uint64_t simple_lastb_of[2] = {};
  int last_ddir = DDIR_READ;  // direction of the last completed data unit
  timespec last_issue{};      // issue time of the last unit, kept for trace replay
  // Set when the job must not take any more units.
  bool stop_io = false;
  // Why the last get_io_u() gave no unit: 0, or EBUSY (open-files limit).
  int get_io_u_err = 0;
  // Allowed depth while a latency target is searched (latency target control).
  unsigned int latency_qd = 0;

  // The buffer area: its allocated size and where it came from.
  unsigned long long orig_buffer_size = 0;
  int mmapfd = -1;
  int shm_id = -1;
  void* pinned_mem = nullptr;  // "lockmem" mapping

  // Depth, submit and complete histograms and the issued-unit totals (read,
  // write, trim, sync kinds); they move into the statistics block with it.
  uint64_t io_u_map[7] = {};
  uint64_t io_u_submit[7] = {};
  uint64_t io_u_complete[7] = {};
  uint64_t total_submit = 0;
  uint64_t total_complete = 0;
  uint64_t io_u_total[4] = {};

  // --- random generators, offsets and block sizes, files ---

  // The job's files (files_index of them, room for files_size), and per file
  // the lock mode currently held (only with a "lockfile" mode).
  kiv_file** files = nullptr;
  unsigned char* file_locks = nullptr;
  unsigned int files_size = 0;
  unsigned int files_index = 0;
  shared_word<unsigned int> nr_open_files = 0;  // read by the progress line
  uint64_t fill_device_size = 0;

  // Seeds, one per random state (KIV_RAND_*_OFF slots), and the states.
  uint64_t rand_seeds[KIV_RAND_NR_OFFS] = {};
  frand_state bsrange_state[DDIR_RWDIR_CNT] = {};
  frand_state verify_state = {};
  frand_state trim_state = {};
  frand_state delay_state = {};
  frand_state buf_state = {};
  frand_state buf_state_prev = {};
  frand_state buf_state_ret = {};
  frand_state dedupe_state = {};
  frand_state dedupe_working_set_index_state = {};
  frand_state zone_state = {};
  frand_state prio_state = {};
  frand_state poisson_state[DDIR_RWDIR_CNT] = {};
  frand_state rwmix_state = {};
  frand_state seq_rand_state[DDIR_RWDIR_CNT] = {};
  frand_state next_file_state = {};
  frand_state file_size_state = {};
  frand_state random_state = {};

  // Direction and offset choice.
  int rwmix_ddir = DDIR_READ;
  uint64_t sync_issued_writes = 0;  // write count when the last sync was chosen
  unsigned int ddir_seq_nr = 1;     // countdown to the next sequencer hit
  uint64_t io_skip_bytes = 0;

  // File choice: round-robin cursor, file in service and its units left;
  // file_service_nr and the distribution parameters come from the
  // "file_service_type" suffix.
  unsigned int next_file = 0;
  kiv_file* file_service_file = nullptr;
  unsigned int file_service_left = 0;
  unsigned int file_service_nr = 1;
  double zipf_theta = 0;
  double pareto_h = 0;
  double gauss_dev = 0;
  double random_center = -1;
  // The files were named by filename_format at job creation; clones make
  // their own names instead of inheriting these.
  bool file_names_generated = false;

  // --- buffer contents ---

  // The dedupe working set: one generator state per unique page (allocated
  // with new[]). A copied job record (clones, get_new_job) starts without
  // one: every job builds its own, and the record frees it.
  struct dedupe_working_set {
    frand_state* states = nullptr;
    unsigned int num_unique_pages = 0;

    dedupe_working_set() = default;
    dedupe_working_set(const dedupe_working_set&) {}
    dedupe_working_set& operator=(const dedupe_working_set& other) {
      if (this != &other) reset();
      return *this;
    }
    ~dedupe_working_set() { reset(); }
    void reset() {
      delete[] states;
      states = nullptr;
      num_unique_pages = 0;
    }
  };
  dedupe_working_set dedupe_working_set_states;
  // What get_io_u does to a write buffer, chosen once at worker set-up
  // (buf_write_action in io/buffers.h).
  unsigned char buf_write_action = 0;

  // --- verification and write history ---

  // Write history (verify/iolog.h): the tree or the list, and the number of
  // entries in both. The worker sets the containers up (iolog_init).
  rb_root io_hist_tree;
  flist_head io_hist_list{};
  unsigned long io_hist_len = 0;
  // Reads left in the current "verify_backlog" batch.
  unsigned int verify_batch = 0;
  // "trim_percentage": settled history entries chosen to be trimmed and not
  // trimmed yet, their number, and the trims left in the current
  // "trim_backlog" batch.
  flist_head trim_list{};
  unsigned long trim_entries = 0;
  unsigned int trim_batch_left = 0;
  // Set while the verification pass runs: get_io_u leaves write units to it.
  bool verify_pass = false;
  // Verifier threads ("verify_async"): the units waiting for them and the
  // thread count, guarded by io_u_lock.
  io_u_link verify_list{};
  pthread_t* verify_threads = nullptr;
  unsigned int nr_verify_threads = 0;
  bool verify_thread_exit = false;
  // The saved state a "verify_state_load" run checks against, or null.
  thread_io_list* vstate = nullptr;
  // Set (under the verify state lock) once the worker frees its files, so
  // that a state save from another thread leaves them alone.
  bool verify_state_closed = false;
  // shared: a save (a trigger's, or the job's own) has written the job's
  // state. It stands for TD_F_VSTATE_SAVED, kept out of the flag word that
  // other threads read.
  shared_word<bool> verify_state_saved;
  // shared: units that failed verification, counted also when
  // continue_on_error let the job go on, so that it cannot end as a success.
  shared_word<uint64_t> verify_failures;
  // shared: what the verifier threads found: the first error that stops the
  // job, and the failures continue_on_error lets pass. The worker folds both
  // into the job's error state (verifiers never write it themselves).
  shared_word<int> verify_async_err;
  shared_word<uint64_t> verify_async_ignored;

  // --- access distributions ---

  // File choice of the zipf, pareto and normal "file_service_type" kinds
  // (the kind says which state is valid), and the per-direction lookup
  // tables of the zoned distributions, built by the worker
  // (td_zone_gen_index) and freed with the job's files.
  union {
    zipf_state next_file_zipf = {};
    gauss_state next_file_gauss;
  };
  zone_split_index* zone_state_index[DDIR_RWDIR_CNT] = {};

  // --- rate control, think time, latency target ---

  // Byte rate limit per direction in bytes per second, 0 for none (setup_rate).
  uint64_t rate_bps[DDIR_RWDIR_CNT] = {};
  // Sub-microsecond rest of Poisson gaps whose mean is not a whole number
  // of microseconds (above 1000000 or below 1 unit per second).
  double rate_usec_frac[DDIR_RWDIR_CNT] = {};
  // Completions are checked against max_latency or latency_target.
  bool check_latency = false;
  // Latency target search: bounds of the depth (latency_qd is the current
  // one), successes in a row just below the upper bound, completions over
  // the target in this window, completed units at the window start and its
  // start time.
  unsigned int latency_qd_low = 0;
  unsigned int latency_qd_high = 0;
  unsigned int latency_stable_count = 0;
  uint64_t latency_failed = 0;
  uint64_t latency_ios = 0;
  timespec latency_ts{};
  bool latency_end_run = false;  // the final run at the found depth has started
  // The depth was lowered while units of the old depth are in flight: their
  // completions are not judged, and the worker drains them before the next
  // window (completion processing itself must not reap).
  bool latency_quiesce = false;

  // --- sample logs ---

  // The job's sample logs (stats/sample_log.h): made at job creation, written
  // out and dropped when the job ends. Whether the bandwidth and IOPS logs take
  // a sample per unit is fixed with them, so that the helper thread can tell
  // without looking at a log that the worker owns.
  td_log_ref lat_log;
  td_log_ref slat_log;
  td_log_ref clat_log;
  td_log_ref clat_hist_log;
  td_log_ref due_lat_log;  // "due_lat" with write_lat_log
  td_log_ref bw_log;
  td_log_ref iops_log;
  bool bw_log_unit = false;
  bool iops_log_unit = false;
  // Set on the completion path when a full chunk waits for the worker to grow
  // the log (regrow_logs). Kept out of flags, which the helper thread reads
  // while the job runs.
  shared_word<bool> regrow_logs_wanted = false;
  // The thread that deflates full chunks ("log_compression") while the job runs.
  gz_queue* log_gz_queue = nullptr;

  // --- offload and flow ---

  // The flow group the job belongs to (none with weight 0), and the units
  // counted for the job in it.
  struct kiv_flow* flow = nullptr;
  uint64_t flow_counter = 0;
  // The submission threads of "io_submit_mode=offload" (rate_submit_init).
  struct workqueue* io_wq = nullptr;

  // --- steady state ---

  // Filled at job creation; from the helper thread's start only that thread
  // writes it (steadystate_check), and the reports read it once it ended.
  steadystate_data ss;

  // --- trace logs and replay ---

  // The trace being written ("write_iolog"), its stdio buffer, and the time
  // its lines count from.
  FILE* iolog_f = nullptr;
  char* iolog_buf = nullptr;
  timespec io_log_start_time{};
  // The trace being replayed ("read_iolog"), its format version and the
  // pieces parsed and not yet handed out (stats/trace_log.h). A copied job
  // record must not share them: job creation copies before any is opened.
  FILE* io_log_rfile = nullptr;
  int io_log_version = 0;
  replay_queue* io_log_list = nullptr;
  uint64_t io_log_last_ttime = 0;  // µs stamp of the last version-3 entry
  bool io_log_have_ttime = false;
  // Chunked reading: pieces queued, planned queue length, refill point and
  // the time of the last refill.
  uint64_t io_log_current = 0;
  uint64_t io_log_highmark = 0;
  uint64_t io_log_checkmark = 0;
  timespec io_log_highmark_time{};
  uint64_t time_offset = 0;  // µs of oversleep carried to the next delay

  // --- statistics ---

  // The job's statistics: filled by its worker (samples, and the run
  // counters at the end, stat_fold_job_counters), read by the reports.
  thread_stat ts{};
  // CPU usage snapshots of the worker thread (update_rusage_stat).
  rusage ru_start{};
  rusage ru_end{};
};

// Job records, created by job creation and owned by the runner.
extern int thread_number;
thread_data* tnumber_to_td(int i);  // i counts from 0
extern thread_data def_thread;

#define for_each_td(td)                                  \
  for (int __td_i = 0; __td_i < thread_number; __td_i++) \
    if (thread_data* td = tnumber_to_td(__td_i); td != nullptr)

static inline bool td_read(const thread_data* td) { return td->o.td_ddir & TD_DDIR_READ; }
static inline bool td_write(const thread_data* td) { return td->o.td_ddir & TD_DDIR_WRITE; }
static inline bool td_trim(const thread_data* td) { return td->o.td_ddir & TD_DDIR_TRIM; }
static inline bool td_rw(const thread_data* td) {
  return (td->o.td_ddir & TD_DDIR_RW) == TD_DDIR_RW;
}
static inline bool td_random(const thread_data* td) { return td->o.td_ddir & TD_DDIR_RAND; }
// Whether the job does the data direction ddir (read, write or trim); a
// job that trims some of the blocks it verifies trims.
static inline bool td_does_ddir(const thread_data* td, int ddir) {
  return ddir == DDIR_READ    ? td_read(td)
         : ddir == DDIR_WRITE ? td_write(td)
                              : td_trim(td) || td->o.trim_percentage;
}
// The largest block size of any direction.
static inline unsigned long long max_bs_all(const thread_data* td) {
  unsigned long long m = td->o.max_bs[DDIR_READ];
  if (td->o.max_bs[DDIR_WRITE] > m) m = td->o.max_bs[DDIR_WRITE];
  if (td->o.max_bs[DDIR_TRIM] > m) m = td->o.max_bs[DDIR_TRIM];
  return m;
}
static inline bool td_ioengine_flagged(const thread_data* td, unsigned long flag) {
  return (td->flags >> TD_ENG_FLAG_SHIFT) & flag;
}

// Whether the submission threads of other jobs look at this job's units
// under the overlap check: offloaded submission that serializes overlapping
// units. Such units live in shared memory, like io_u_all.
inline bool units_in_overlap_checks(const thread_data* td) {
  return td->o.serialize_overlap && td->o.io_submit_mode == IO_MODE_OFFLOAD;
}
