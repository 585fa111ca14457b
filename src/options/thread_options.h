// Every setting of one job. The option table writes into these fields by
// offset; job creation copies the record from the global defaults.
//
// A plain record: strings are owned NUL-terminated copies (char*), duplicated
// after a record is copied and freed with it by the option parser, so the
// record can be copied with memcpy and sent field by field on the wire.
//
// The set grows with the option table: fields are added as the subsystems
// that read them land. Times held here are in microseconds unless noted.
#pragma once

#include <sched.h>

#include <cstdint>

#include "lib/pattern.h"

#define KIV_THREAD_OPTIONS_MAGIC 0x4f50544eU

enum { DDIR_READ = 0, DDIR_WRITE = 1, DDIR_TRIM = 2, DDIR_RWDIR_CNT = 3 };

// Directions beyond the data directions of this file.
enum kiv_ddir {
  DDIR_SYNC = 3,
  DDIR_DATASYNC,
  DDIR_SYNC_FILE_RANGE,
  DDIR_WAIT,
  DDIR_LAST,
  DDIR_INVAL = -1,
};

// Slots of the issued-unit totals: read, write, trim and the sync kinds.
enum { DDIR_RWDIR_SYNC_CNT = 4 };

static inline bool ddir_rw(int ddir) { return ddir == DDIR_READ || ddir == DDIR_WRITE; }
// Read, write or trim: the directions that move (or drop) data.
static inline bool ddir_data(int ddir) {
  return static_cast<unsigned int>(ddir) <= static_cast<unsigned int>(DDIR_TRIM);
}
static inline bool ddir_sync(int ddir) {
  return ddir == DDIR_SYNC || ddir == DDIR_DATASYNC || ddir == DDIR_SYNC_FILE_RANGE;
}
// "read", "write", "trim", "sync", "datasync", "sync_file_range", "wait",
// anything else "invalid".
static inline const char* io_u_ddir_name(int ddir) {
  static const char* const names[] = {"read",     "write",           "trim", "sync",
                                      "datasync", "sync_file_range", "wait"};
  return ddir >= 0 && ddir < DDIR_LAST ? names[ddir] : "invalid";
}

// td_ddir bits: which directions a job does, and whether it is random.
enum {
  TD_DDIR_READ = 1 << 0,
  TD_DDIR_WRITE = 1 << 1,
  TD_DDIR_RAND = 1 << 2,
  TD_DDIR_TRIM = 1 << 3,
  TD_DDIR_RW = TD_DDIR_READ | TD_DDIR_WRITE,
  TD_DDIR_RANDREAD = TD_DDIR_READ | TD_DDIR_RAND,
  TD_DDIR_RANDWRITE = TD_DDIR_WRITE | TD_DDIR_RAND,
  TD_DDIR_RANDRW = TD_DDIR_RW | TD_DDIR_RAND,
  TD_DDIR_RANDTRIM = TD_DDIR_TRIM | TD_DDIR_RAND,
  TD_DDIR_TRIMWRITE = TD_DDIR_TRIM | TD_DDIR_WRITE,
  TD_DDIR_RANDTRIMWRITE = TD_DDIR_RANDTRIM | TD_DDIR_WRITE,
};

// continue_on_error classes.
enum {
  ERROR_TYPE_NONE = 0,
  ERROR_TYPE_READ = 1 << 0,
  ERROR_TYPE_WRITE = 1 << 1,
  ERROR_TYPE_VERIFY = 1 << 2,
  ERROR_TYPE_CNT = 3,
  ERROR_TYPE_ANY = 0xffff,
};

enum { IO_MODE_INLINE = 0, IO_MODE_OFFLOAD = 1 };
enum { KIV_CPUS_SHARED = 0, KIV_CPUS_SPLIT = 1 };
enum { THINKTIME_BLOCKS_TYPE_COMPLETE = 0, THINKTIME_BLOCKS_TYPE_ISSUE = 1 };
// Verify methods ("verify").
enum {
  VERIFY_NONE = 0,
  VERIFY_HDR_ONLY = 1,
  VERIFY_MD5 = 2,
  VERIFY_CRC64 = 3,
  VERIFY_CRC32 = 4,
  VERIFY_CRC32C = 5,
  VERIFY_CRC32C_INTEL = 6,
  VERIFY_CRC16 = 7,
  VERIFY_CRC7 = 8,
  VERIFY_SHA256 = 9,
  VERIFY_SHA512 = 10,
  VERIFY_SHA3_224 = 11,
  VERIFY_SHA3_256 = 12,
  VERIFY_SHA3_384 = 13,
  VERIFY_SHA3_512 = 14,
  VERIFY_XXHASH = 15,
  VERIFY_SHA1 = 16,
  VERIFY_PATTERN = 17,
  VERIFY_PATTERN_NO_HDR = 18,
  VERIFY_NULL = 19,
};

// Kinds of I/O buffer memory ("mem").
enum kiv_memtype {
  MEM_MALLOC = 0,
  MEM_SHM,
  MEM_SHMHUGE,
  MEM_MMAP,
  MEM_MMAPHUGE,
  MEM_MMAPSHARED,
  MEM_CUDA_MALLOC,
};

// Offsets, block sizes, random choices and files.
enum { RW_SEQ_SEQ = 0, RW_SEQ_IDENT = 1 };
enum {
  KIV_FSERVICE_RANDOM = 1,
  KIV_FSERVICE_RR = 2,
  KIV_FSERVICE_SEQ = 3,
  __KIV_FSERVICE_NONUNIFORM = 0x100,
  KIV_FSERVICE_ZIPF = __KIV_FSERVICE_NONUNIFORM | 4,
  KIV_FSERVICE_PARETO = __KIV_FSERVICE_NONUNIFORM | 5,
  KIV_FSERVICE_GAUSS = __KIV_FSERVICE_NONUNIFORM | 6,
  KIV_FSERVICE_SHIFT = 10,
};
enum {
  KIV_RAND_DIST_RANDOM = 0,
  KIV_RAND_DIST_ZIPF,
  KIV_RAND_DIST_PARETO,
  KIV_RAND_DIST_GAUSS,
  KIV_RAND_DIST_ZONED,
  KIV_RAND_DIST_ZONED_ABS,
};
enum { KIV_RAND_GEN_TAUSWORTHE = 0, KIV_RAND_GEN_LFSR, KIV_RAND_GEN_TAUSWORTHE64 };
enum { ZONE_MODE_NOT_SPECIFIED = 0, ZONE_MODE_NONE, ZONE_MODE_STRIDED, ZONE_MODE_ZBD };
enum {
  KIV_FALLOCATE_NONE = 1,
  KIV_FALLOCATE_POSIX = 2,
  KIV_FALLOCATE_KEEP_SIZE = 3,
  KIV_FALLOCATE_NATIVE = 4,
  KIV_FALLOCATE_TRUNCATE = 5,
};
enum file_lock_mode { FILE_LOCK_NONE = 0, FILE_LOCK_EXCLUSIVE, FILE_LOCK_READWRITE };

#define BSSPLIT_MAX 64
#define ZONESPLIT_MAX 256

// One entry of a "bssplit" list: a block size and its share in percent.
struct bssplit {
  uint64_t bs;
  uint32_t perc;
};

// One entry of a zoned random distribution: a share of the accesses going to
// a share (zoned) or an absolute size (zoned_abs) of the file.
struct zone_split {
  uint8_t access_perc;
  uint8_t size_perc;
  uint64_t size;
};

struct thread_options {
  uint32_t magic = KIV_THREAD_OPTIONS_MAGIC;
  // One bit per main option table entry (by position) that the user set.
  uint64_t set_options[8] = {};
  unsigned int kb_base = 1024;

  char* name = nullptr;
  char* description = nullptr;
  char* wait_for = nullptr;
  char* filename = nullptr;   // ":"-separated list as given
  char* directory = nullptr;  // ":"-separated list as given
  char* ioengine = nullptr;
  char* exec_prerun = nullptr;
  char* exec_postrun = nullptr;
  char* cgroup = nullptr;

  unsigned int td_ddir = TD_DDIR_READ;
  // From the "rw" suffix: units per random offset, or the gap in bytes added
  // between sequential units (negative walks backwards).
  unsigned int ddir_seq_nr = 1;
  long long ddir_seq_add = 0;
  unsigned int iodepth = 1;
  unsigned int iodepth_low = 0;  // 0: the depth itself (job creation)
  unsigned int iodepth_batch = 1;
  unsigned int iodepth_batch_complete_min = 1;
  unsigned int iodepth_batch_complete_max = 1;

  unsigned long long size = 0;
  unsigned long long io_size = 0;
  // "size"/"io_size" given as a percentage of the file or as a zone count;
  // at most one of value, percentage and zone count is non-zero.
  unsigned int size_percent = 0;
  unsigned int size_nz = 0;
  unsigned int io_size_percent = 0;
  unsigned int io_size_nz = 0;
  unsigned int nr_files = 1;
  unsigned int numjobs = 1;
  unsigned int loops = 1;
  unsigned long long number_ios = 0;
  unsigned long long bs[DDIR_RWDIR_CNT] = {4096, 4096, 4096};
  unsigned long long min_bs[DDIR_RWDIR_CNT] = {4096, 4096, 4096};
  unsigned long long max_bs[DDIR_RWDIR_CNT] = {4096, 4096, 4096};

  unsigned int time_based = 0;
  unsigned long long start_delay = 0;
  unsigned long long start_delay_high = 0;  // random start delay up to this
  // start_delay as given, before job creation added the random part; clones
  // draw their own delay from it.
  unsigned long long start_delay_orig = 0;
  unsigned int start_delay_orig_set = 0;
  unsigned long long ramp_time = 0;
  unsigned long long timeout = 0;  // "runtime"
  unsigned int thinktime = 0;
  unsigned long long latency_target = 0;

  unsigned int stonewall = 0;
  unsigned int new_group = 0;
  unsigned int use_thread = 1;
  unsigned int create_serialize = 1;
  unsigned int verify_state = 0;  // "verify_state_load"
  unsigned int verify_state_save = 1;
  unsigned int allow_mounted_write = 0;
  unsigned int group_reporting = 0;

  unsigned long long rate[DDIR_RWDIR_CNT] = {};
  unsigned long long ratemin[DDIR_RWDIR_CNT] = {};

  unsigned int exitall_error = 0;
  int exit_what = 1;  // TERMINATE_GROUP

  unsigned int verify = VERIFY_NONE;
  unsigned int do_verify = 1;
  unsigned int verify_only = 0;
  unsigned int experimental_verify = 0;
  unsigned long long verify_backlog = 0;
  unsigned int verify_async = 0;

  int gid = -1;
  int uid = -1;
  int nice = 0;
  // "prio" and "prioclass": the job's I/O priority level (0 highest to 7)
  // and class (1 real-time, 2 best-effort, 3 idle; 0 none given).
  unsigned int ioprio = 0;
  unsigned int ioprio_class = 0;
  char* ioscheduler = nullptr;
  unsigned int do_disk_util = 1;  // "disk_util"

  unsigned int continue_on_error = ERROR_TYPE_NONE;
  // Per class, the error numbers continue_on_error ignores; null until set.
  int* ignore_error[ERROR_TYPE_CNT] = {};
  unsigned int ignore_error_nr[ERROR_TYPE_CNT] = {};

  unsigned int fill_device = 0;
  unsigned int end_fsync = 0;
  unsigned int fsync_on_close = 0;
  unsigned int override_sync = 0;
  unsigned int unlink_each_loop = 0;
  unsigned int serialize_overlap = 0;
  unsigned int io_submit_mode = IO_MODE_INLINE;
  unsigned int pre_read = 0;
  unsigned int disable_lat = 0;
  // Also measure rate-limited units from their due time on the rate schedule.
  unsigned int due_lat = 0;
  unsigned int disable_clat = 0;
  unsigned int disable_slat = 0;
  unsigned int disable_bw = 0;
  unsigned int clat_percentiles = 1;
  unsigned int lat_percentiles = 0;
  // Statistics and their report.
  unsigned int slat_percentiles = 0;
  // Most fraction digits among the percentile_list values as written.
  unsigned int percentile_precision = 2;
  // Up to 20 percentiles, 0 ends the list.
  double percentile_list[20] = {1,  5,  10, 20, 30,   40,   50,    60,   70,
                                80, 90, 95, 99, 99.5, 99.9, 99.95, 99.99};
  unsigned int sig_figs = 4;          // "significant_figures"
  unsigned int unified_rw_rep = 0;    // "unified_rw_reporting"
  unsigned int unit_base = 0;         // 0 automatic, 4 bytes, 5 bits (n2s_unit)
  unsigned int block_error_hist = 0;  // "block_error_percentiles"
  unsigned int bw_avg_time = 500;     // ms, "bwavgtime"
  unsigned int iops_avg_time = 500;   // ms, "iopsavgtime"
  unsigned int norandommap = 0;
  unsigned int thinktime_blocks_type = THINKTIME_BLOCKS_TYPE_COMPLETE;

  unsigned int log_unix_epoch = 0;
  unsigned int log_alternate_epoch = 0;
  unsigned int log_alternate_epoch_clock_id = 0;

  unsigned int cpumask_set = 0;
  cpu_set_t cpumask{};
  unsigned int cpus_allowed_policy = KIV_CPUS_SHARED;
  unsigned int gtod_cpu = 0;
  unsigned int gtod_reduce = 0;
  unsigned int clocksource = 0;  // kiv_cs value when "clocksource" was given

  // I/O engine and I/O memory.
  unsigned int mem_type = MEM_MALLOC;
  char mmapfile[256] = {};     // "mem=mmap:FILE": backing file of the buffers, "" when none
  unsigned int mem_align = 0;  // "iomem_align"
  unsigned int hugepage_size = 2097152;
  unsigned long long lockmem = 0;
  unsigned int oatomic = 0;
  unsigned int fadvise_hint = 1;
  unsigned int stats = 1;

  // Direction, offset and block size.
  unsigned int rw_seq = RW_SEQ_SEQ;
  unsigned int perc_rand[DDIR_RWDIR_CNT] = {100, 100, 100};
  unsigned int rwmix[DDIR_RWDIR_CNT] = {50, 50, 0};
  unsigned int fsync_blocks = 0;
  unsigned int fdatasync_blocks = 0;
  unsigned int barrier_blocks = 0;
  // "sync_file_range": the call's flag bits, issued every sync_file_range_nr
  // writes (0: never).
  unsigned int sync_file_range = 0;
  unsigned int sync_file_range_nr = 0;
  unsigned long long ba[DDIR_RWDIR_CNT] = {};
  struct bssplit bssplit[DDIR_RWDIR_CNT][BSSPLIT_MAX] = {};
  unsigned int bssplit_nr[DDIR_RWDIR_CNT] = {};
  unsigned int bs_unaligned = 0;
  unsigned int bs_is_seq_rand = 0;
  unsigned long long rw_min_bs = 4096;  // smallest min_bs of the three directions
  unsigned int zone_mode = ZONE_MODE_NONE;
  unsigned long long zone_size = 0;
  unsigned long long zone_range = 0;
  unsigned long long zone_skip = 0;
  unsigned int zone_skip_nz = 0;
  unsigned int file_service_type = KIV_FSERVICE_RR;

  // Random generators and distributions.
  unsigned int rand_repeatable = 1;
  unsigned int allrand_repeatable = 0;
  unsigned long long rand_seed = 0x89;
  unsigned int random_generator = KIV_RAND_GEN_TAUSWORTHE;
  unsigned int softrandommap = 0;
  unsigned int random_distribution = KIV_RAND_DIST_RANDOM;
  double zipf_theta = 0;
  double pareto_h = 0;
  double gauss_dev = 0;
  double random_center = -1;  // -1: not given
  struct zone_split zone_split[DDIR_RWDIR_CNT][ZONESPLIT_MAX] = {};
  unsigned int zone_split_nr[DDIR_RWDIR_CNT] = {};

  // Files: names, sizes, layout, opening.
  char* filename_format = nullptr;
  char* opendir = nullptr;
  unsigned int unique_filename = 1;
  unsigned int open_files = 0;
  unsigned int file_lock_mode = FILE_LOCK_NONE;
  unsigned long long file_size_low = 0;
  unsigned long long file_size_high = 0;
  unsigned long long start_offset = 0;
  unsigned long long start_offset_align = 0;
  unsigned int start_offset_percent = 0;
  unsigned int start_offset_nz = 0;
  unsigned long long offset_increment = 0;
  unsigned int offset_increment_percent = 0;
  unsigned int offset_increment_nz = 0;
  unsigned int file_append = 0;
  unsigned int overwrite = 0;
  unsigned int create_on_open = 0;
  unsigned int create_fsync = 1;
  unsigned int create_only = 0;
  unsigned int allow_create = 1;
  unsigned int fallocate_mode = KIV_FALLOCATE_NONE;
  unsigned int invalidate_cache = 1;
  unsigned int odirect = 0;
  unsigned int sync_io = 0;  // the open flag for synchronous writes, or 0
  unsigned int unlink = 0;

  // Zones.
  unsigned long long zone_capacity = 0;
  double zrt = 0;  // "zone_reset_threshold", a share of the zone
  double zrf = 0;  // "zone_reset_frequency"
  int max_open_zones = 0;
  unsigned int job_max_open_zones = 0;
  unsigned int ignore_zone_limits = 0;
  unsigned int read_beyond_wp = 0;

  // Steady state: criterion bits (KIV_SS_*), its threshold, and the times.
  unsigned int ss_state = 0;
  double ss_limit = 0;
  unsigned long long ss_dur = 0;
  unsigned long long ss_ramp_time = 0;

  // Verification.
  unsigned int verify_interval = 0;
  unsigned int verify_offset = 0;
  // The parsed pattern bytes, and the formats ("%o") found in it.
  char verify_pattern[512] = {};
  unsigned int verify_pattern_bytes = 0;
  pattern_fmt verify_fmt[8] = {};
  unsigned int verify_fmt_sz = 0;
  // Trims of written blocks before they are verified: the share of the
  // verified writes that get trimmed, whether those must read back as zeros
  // ("trim_verify_zero"), after how many writes the trims are issued
  // (0: once the writes are done) and how many at a time ("trim_backlog_batch").
  unsigned int trim_percentage = 0;
  unsigned int trim_zero = 1;
  unsigned long long trim_backlog = 0;
  unsigned int trim_batch = 0;
  unsigned int verify_fatal = 0;
  unsigned int verify_dump = 0;
  unsigned int verify_batch = 0;  // "verify_backlog_batch"
  unsigned int verify_cpumask_set = 0;
  cpu_set_t verify_cpumask{};

  // I/O trace logs and replay.
  char* write_iolog_file = nullptr;
  char* read_iolog_file = nullptr;
  char* replay_redirect = nullptr;
  char* merge_blktrace_file = nullptr;
  unsigned int read_iolog_chunked = 0;
  unsigned int no_stall = 0;  // "replay_no_stall"
  unsigned int replay_scale = 1;
  unsigned int replay_align = 0;
  unsigned int replay_time_scale = 100;
  unsigned int replay_skip = 0;  // direction bits: read 1, write 2, trim 4, sync 8
  double merge_blktrace_scalars[20] = {};
  double merge_blktrace_iters[20] = {};

  // Think time, rates and latency targets.
  unsigned int thinktime_spin = 0;
  unsigned int thinktime_blocks = 1;
  unsigned int thinktime_iotime = 0;
  unsigned int rate_iops[DDIR_RWDIR_CNT] = {};
  unsigned int rate_iops_min[DDIR_RWDIR_CNT] = {};
  unsigned int rate_process = 0;
  unsigned int ratecycle = 1000;  // ms
  unsigned int rate_ign_think = 0;
  unsigned long long max_latency[DDIR_RWDIR_CNT] = {};
  unsigned long long latency_window = 0;
  double latency_percentile = 100;
  unsigned int latency_run = 0;

  // Sample logs.
  unsigned int per_job_logs = 1;
  unsigned int write_bw_log = 0;
  unsigned int write_lat_log = 0;
  unsigned int write_iops_log = 0;
  unsigned int write_hist_log = 0;
  char* bw_log_file = nullptr;  // log name prefixes, null when not given
  char* lat_log_file = nullptr;
  char* iops_log_file = nullptr;
  char* hist_log_file = nullptr;
  unsigned int log_entries = 1024;
  unsigned int log_avg_msec = 0;
  unsigned int log_hist_msec = 0;
  unsigned int log_hist_coarseness = 0;
  unsigned int log_max = 0;  // "log_max_value"
  unsigned int log_offset = 0;
  unsigned int log_prio = 0;
  unsigned int log_gz = 0;  // "log_compression", bytes
  unsigned int log_gz_store = 0;
  unsigned int log_gz_cpumask_set = 0;
  cpu_set_t log_gz_cpumask{};

  // Buffer contents.
  unsigned int zero_buffers = 0;
  unsigned int refill_buffers = 0;
  unsigned int scramble_buffers = 1;
  // The parsed pattern bytes (str_buffer_pattern_cb); none when 0 bytes.
  char buffer_pattern[512] = {};
  unsigned int buffer_pattern_bytes = 0;
  unsigned int compress_percentage = 0;
  unsigned int compress_chunk = 512;
  unsigned int dedupe_percentage = 0;
  unsigned int dedupe_global = 0;
  unsigned int dedupe_mode = 0;
  unsigned int dedupe_working_set_percentage = 5;

  // Errors, profiles, cgroups, flows.
  unsigned int error_dump = 0;
  char* profile = nullptr;
  unsigned int cgroup_nodelete = 0;
  unsigned int cgroup_weight = 0;
  int flow_id = 0;
  unsigned int flow = 0;
  unsigned int flow_sleep = 0;  // us
};
