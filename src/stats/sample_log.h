// Sample logs: per-job logs of latency, bandwidth and IOPS samples (each
// sample, or the average of a time window) and of completion-latency
// histogram snapshots, written to text files when the job ends.
//
// Samples are kept in memory in chunks that double in size. A log that takes
// a sample per completed unit ("per-unit") is filled on the job's I/O path:
// there a full chunk is not replaced at once; the sample goes to a spare
// "pending" chunk and the worker grows the log outside the completion path
// (thread_data::regrow_logs_wanted, regrow_logs). Full chunks of a log with
// "log_compression" are deflated by the job's compression thread.
//
// Threads: a job's latency and histogram logs and its per-unit bandwidth and
// IOPS logs belong to its worker thread; its averaged bandwidth and IOPS logs
// belong to the helper thread (calc_log_samples), which also writes them out
// when it ends. The compressed pieces of a log are shared with the compression
// thread under the log's chunk_lock. The aggregate bandwidth logs of
// "--bandwidth-log" belong to the helper thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "job/log_ref.h"
#include "lib/flist.h"
#include "stats/stat.h"

struct thread_data;
struct thread_options;
struct sk_out;
struct gz_queue;

enum log_type : unsigned int {
  IO_LOG_TYPE_LAT = 1,   // total latency, ns
  IO_LOG_TYPE_CLAT = 2,  // completion latency, ns
  IO_LOG_TYPE_SLAT = 3,  // submission latency, ns
  IO_LOG_TYPE_BW = 4,    // KiB/s (periodic) or 1000-byte units per second (per unit)
  IO_LOG_TYPE_IOPS = 5,
  IO_LOG_TYPE_HIST = 6,  // completion-latency histogram snapshots
};

// Chunk sizes in samples: the first chunk has log_entries, each later one
// twice the previous, up to MAX_LOG_ENTRIES.
constexpr uint64_t DEF_LOG_ENTRIES = 1024;
constexpr uint64_t MAX_LOG_ENTRIES = 1024 * 1024;
// Size of one compressed piece, bytes.
constexpr size_t GZ_CHUNK = 131072;
// Growth step of the inflate buffer of "--inflate-log", bytes.
constexpr size_t INFLATE_FILE_CHUNK = 64 * 1024 * 1024;
// Bandwidth and IOPS windows this close to their end (ms) close early, so
// that a periodic sample that comes a little early still ends its window.
constexpr uint64_t LOG_MSEC_SLACK = 2;

// Flag bits in io_sample::__ddir above the direction.
constexpr uint32_t LOG_OFFSET_SAMPLE_BIT = 1U << 31;
constexpr uint32_t LOG_PRIO_SAMPLE_BIT = 1U << 30;
constexpr uint32_t LOG_SAMPLE_DDIR_MASK = LOG_PRIO_SAMPLE_BIT - 1;

// A copy of a cumulative completion-latency histogram.
struct io_u_plat_entry {
  flist_head list;
  uint64_t io_u_plat[KIV_IO_U_PLAT_NR];
};

union io_sample_data {
  uint64_t val;
  io_u_plat_entry* plat_entry;  // histogram logs
};

// One sample as kept in memory and compressed (the layout is also the wire
// form of a log). Samples of a log with offsets are io_sample_offset.
struct io_sample {
  uint64_t time;  // ms
  io_sample_data data;
  uint32_t __ddir;  // direction, LOG_OFFSET_SAMPLE_BIT, LOG_PRIO_SAMPLE_BIT
  uint16_t priority;
  uint64_t bs;
};
static_assert(sizeof(io_sample) == 32);
static_assert(offsetof(io_sample, bs) == 24);

struct io_sample_offset {
  io_sample s;
  uint64_t offset;
};
static_assert(sizeof(io_sample_offset) == 40);

static inline int io_sample_ddir(const io_sample* s) {
  return static_cast<int>(s->__ddir & LOG_SAMPLE_DDIR_MASK);
}
static inline size_t __log_entry_sz(bool log_offset) {
  return log_offset ? sizeof(io_sample_offset) : sizeof(io_sample);
}

// One chunk of samples.
struct io_logs {
  flist_head list;
  uint64_t nr_samples;
  uint64_t max_samples;
  void* log;  // max_samples entries of the log's entry size
};

// A histogram log's window of one direction: the completions counted since
// the last snapshot, the window start (ms; all ones before the first sample)
// and the snapshots, newest first, ending with the all-zero one the first
// line is measured against.
struct io_hist {
  uint64_t samples;
  uint64_t hist_last;
  flist_head list;
};

// One compressed piece; the pieces of one deflate run share seq.
struct iolog_compress {
  flist_head list;
  void* buf;
  size_t len;
  unsigned int seq;
};

struct io_log {
  flist_head io_logs;       // chunks, oldest first; the last one takes samples
  uint64_t cur_log_max;     // samples in the last chunk made
  uint64_t log_entries;     // samples in the first chunk
  struct io_logs* pending;  // spare chunk while a full one waits for the worker
  uint32_t log_ddir_mask;
  char* filename;
  thread_data* td;  // null for the aggregate logs
  unsigned int log_type;
  bool disabled;  // out of memory: no more samples
  unsigned int log_offset;
  unsigned int log_prio;
  unsigned int log_gz;  // in-memory compression, bytes; 0 = none
  unsigned int log_gz_store;

  io_stat avg_window[DDIR_RWDIR_CNT];
  uint64_t avg_msec;  // 0: every sample is logged
  uint64_t avg_last[DDIR_RWDIR_CNT];
  // The window each direction last wrote as a sample, and that sample's time
  // (ms since the job's epoch): the job's last window may still join it.
  io_stat avg_closed[DDIR_RWDIR_CNT];
  uint64_t avg_closed_time[DDIR_RWDIR_CNT];

  io_hist hist_window[DDIR_RWDIR_CNT];
  uint64_t hist_msec;
  unsigned int hist_coarseness;

  pthread_mutex_t chunk_lock;
  unsigned int chunk_seq;
  flist_head chunk_list;  // compressed pieces, in seq order
};

struct log_params {
  thread_data* td;
  uint64_t avg_msec;
  uint64_t hist_msec;
  unsigned int hist_coarseness;
  unsigned int log_type;
  unsigned int log_offset;
  unsigned int log_prio;
  unsigned int log_gz;
  unsigned int log_gz_store;
  uint64_t log_entries;  // 0: DEF_LOG_ENTRIES
};

// --- creating and releasing ---

// 0, or -ENOMEM (*log is then null).
int setup_log(io_log** log, const log_params* p, const char* filename);
void free_log(io_log* log);

// "%s_%s.%d.%s" (prefix, kind, job number, "log" or "log.fz") or, without
// per_job_logs, "%s_%s.%s"; the prefix is the option's value when it is not
// empty, else jobname.
std::string make_log_name(const char* option_prefix, const char* jobname, const char* kind,
                          int thread_number, bool per_job_logs, bool store_compressed);
// Creates the job's logs from its options (job creation): the latency logs
// that are not disabled, the histogram, bandwidth and IOPS logs. A bandwidth
// or IOPS log averages over log_avg_msec, or over the shorter of it and
// bwavgtime/iopsavgtime when those were given; otherwise the sampler's window
// becomes the log's period. 0 or -1.
int setup_job_logs(thread_data* td, const char* jobname);
// Whether the options ask for a bandwidth or IOPS log with a sample per unit.
bool job_has_per_unit_bw_iops_log(const thread_options* o);

// Whether the log takes one sample per completed unit: not averaged, or
// compressed. Such bandwidth and IOPS logs are fed by the completion path
// (add_bw_sample, add_iops_sample) instead of the periodic sampler.
static inline bool per_unit_log(const io_log* log) {
  return log && (!log->avg_msec || log->log_gz || log->log_gz_store);
}

// --- samples ---

// Logs value for the direction at the job's elapsed time, averaging when the
// log has a window. Returns ms until the window ends (0 when not averaging).
uint64_t add_log_sample(thread_data* td, io_log* log, io_sample_data data, int ddir,
                        unsigned long long bs, uint64_t offset, unsigned int ioprio);
// The same at a given elapsed time (ms since the job's epoch).
uint64_t add_log_sample_at(io_log* log, io_sample_data data, int ddir, unsigned long long bs,
                           uint64_t offset, unsigned int ioprio, uint64_t elapsed, bool log_max);
// Stores one sample at time t (ms) as it is.
void __add_log_sample(io_log* log, io_sample_data data, int ddir, unsigned long long bs, uint64_t t,
                      uint64_t offset, unsigned int priority);
// Closes the direction's averaging window at elapsed: its mean (or maximum)
// becomes one sample.
void __add_stat_to_log(io_log* log, int ddir, uint64_t elapsed, bool log_max);
// Closes the direction's last window when its job ends, at elapsed. Samples
// that came within LOG_MSEC_SLACK of the window the direction closed last
// (the units drained after the run) join that window's sample, so that the
// log does not end with a second sample at the same time.
void finish_stat_window(io_log* log, int ddir, uint64_t elapsed, bool log_max);
// Counts a completion in the histogram log's window and, once log_hist_msec
// passed, logs a snapshot of the job's completion-latency histogram.
void add_clat_hist_sample(thread_data* td, io_log* log, int ddir, unsigned long long bs,
                          uint64_t offset, unsigned int ioprio);
void add_clat_hist_sample_at(thread_data* td, io_log* log, int ddir, unsigned long long bs,
                             uint64_t offset, unsigned int ioprio, uint64_t elapsed);

// --- chunks ---

io_logs* iolog_cur_log(io_log* log);
uint64_t iolog_nr_samples(io_log* log);
io_logs* get_new_log(io_log* log);
// Makes room after a full chunk (compressing it first with log_gz) and moves
// the pending samples in; the chunk that takes samples now, or null.
io_logs* regrow_log(io_log* log);
// The worker's part: grows every log of the job it owns, clears the flag.
void regrow_logs(thread_data* td);

// --- compression ---

// Starts and stops the job's compression thread (when a log compresses).
// iolog_compress_init returns 0, or 1 with the job's error recorded.
int iolog_compress_init(thread_data* td, sk_out* sk);
void iolog_compress_exit(thread_data* td);
// Hands the chunk's samples to compression (the job's thread, or at once
// when there is none); the chunk is taken out of the log. 0 or 1.
int iolog_cur_flush(io_log* log, io_logs* chunk);

// --- writing ---

void finalize_logs(thread_data* td, bool unit_logs);
// Writes out the job's logs that belong to this call: the worker's (unit_logs)
// when the job ends, the helper's averaged bandwidth and IOPS logs when it stops.
void td_writeout_logs(thread_data* td, bool unit_logs);
void kiv_writeout_logs(bool unit_logs);
// Writes the log to its file and frees it; 1 (nothing done) when trylock is
// set and another job is writing the same file.
int finish_log(thread_data* td, io_log* log, bool trylock);
void flush_log(io_log* log, bool do_append);
// Sample lines of size bytes of samples; the line shape follows the first
// sample's flag bits.
void flush_samples(FILE* f, const void* samples, uint64_t size);

// "--inflate-log": prints the samples of a compressed log file (zlib or gzip
// streams, one after another) to out. 0, the zlib error, or 1
// when the file could not be read.
int iolog_file_inflate(const char* file, FILE* out = stdout);

// --- aggregate bandwidth logs ("--bandwidth-log") ---

extern io_log* agg_io_log[DDIR_RWDIR_CNT];
// Creates "agg-read_bw.log", "agg-write_bw.log" and "agg-trim_bw.log".
void setup_agg_logs(void);
// One sample per direction of the summed bandwidth of all jobs (KiB/s) once
// the smallest bandwidth averaging time passed; helper thread.
void add_agg_samples(void);
void add_agg_sample(io_sample_data data, int ddir, unsigned long long bs);
void regrow_agg_logs(void);
// Writes the three logs and frees them.
void flush_agg_logs(void);
