// The statistics records every job carries (td->ts) and that reports, groups
// and the wire use: running accumulators, the latency histogram's geometry,
// the per-job record and the per-group record. The functions that fill and
// print them are in stats/stat.h.
#pragma once

#include <cstdint>

#include "options/thread_options.h"

enum kiv_lat { KIV_SLAT = 0, KIV_CLAT = 1, KIV_LAT = 2, KIV_LAT_CNT = 3 };

// unified_rw_reporting modes.
enum { UNIFIED_SPLIT = 0, UNIFIED_MIXED = 1, UNIFIED_BOTH = 2 };

// Steady-state bits of ss_state.
enum : uint32_t {
  KIV_SS_IOPS = 1,
  KIV_SS_BW = 2,
  KIV_SS_SLOPE = 4,
  KIV_SS_ATTAINED = 8,
  KIV_SS_RAMP_OVER = 16,
  KIV_SS_DATA = 32,
  KIV_SS_PCT = 64,
  KIV_SS_BUFFER_FULL = 128,
  KIV_SS_IOPS_SLOPE = KIV_SS_IOPS | KIV_SS_SLOPE,
  KIV_SS_BW_SLOPE = KIV_SS_BW | KIV_SS_SLOPE,
};

// A floating point value in the 16-byte slot it has on the wire.
union kiv_fp64 {
  uint64_t i;
  double f;
  uint8_t filler[16];
};
static_assert(sizeof(kiv_fp64) == 16);

// Latency histogram: values below 128 have a bucket each; every power of two
// above is split into 64 equal buckets (relative error below 1/64). Values
// from 2^33 + 63 * 2^27 up share the last bucket.
constexpr unsigned int KIV_IO_U_PLAT_BITS = 6;
constexpr unsigned int KIV_IO_U_PLAT_VAL = 1U << KIV_IO_U_PLAT_BITS;
constexpr unsigned int KIV_IO_U_PLAT_GROUP_NR = 29;
constexpr unsigned int KIV_IO_U_PLAT_NR = KIV_IO_U_PLAT_GROUP_NR * KIV_IO_U_PLAT_VAL;

constexpr unsigned int KIV_IO_U_LIST_MAX_LEN = 20;  // percentile_list entries
constexpr unsigned int KIV_IO_U_MAP_NR = 7;         // depth, submit, complete maps
constexpr unsigned int KIV_IO_U_LAT_N_NR = 10;
constexpr unsigned int KIV_IO_U_LAT_U_NR = 10;
constexpr unsigned int KIV_IO_U_LAT_M_NR = 12;

constexpr unsigned int KIV_JOBNAME_SIZE = 128;
constexpr unsigned int KIV_VERROR_SIZE = 128;
constexpr unsigned int KIV_JOBDESC_SIZE = 256;
constexpr unsigned int MAX_NR_BLOCK_INFOS = 8192;

// One running accumulator (Welford): a fresh one has no samples and the
// largest possible minimum.
struct io_stat {
  uint64_t max_val = 0;
  uint64_t min_val = UINT64_MAX;
  uint64_t samples = 0;
  kiv_fp64 mean{};
  kiv_fp64 S{};  // sum of squared deviations from the mean
};

// The statistics of one I/O priority (ioprio: class << 13 | level). Holds
// total latency when lat_percentiles is set, else completion latency.
struct clat_prio_stat {
  uint64_t io_u_plat[KIV_IO_U_PLAT_NR];
  io_stat clat_stat;
  uint32_t ioprio;
};

// Per-block trim history: the state in bits 29-31, the trim count below.
enum block_info_state {
  BLOCK_STATE_UNINIT = 0,
  BLOCK_STATE_TRIMMED = 1,
  BLOCK_STATE_WRITTEN = 2,
  BLOCK_STATE_TRIM_FAILURE = 3,
  BLOCK_STATE_WRITE_FAILURE = 4,
  BLOCK_STATE_COUNT = 5,
};
constexpr unsigned int BLOCK_INFO_STATE_SHIFT = 29;
constexpr uint32_t BLOCK_INFO_TRIMS_MASK = (1U << BLOCK_INFO_STATE_SHIFT) - 1;
static inline uint32_t block_info_trims(uint32_t info) { return info & BLOCK_INFO_TRIMS_MASK; }
static inline uint32_t block_info_state(uint32_t info) { return info >> BLOCK_INFO_STATE_SHIFT; }
static inline uint32_t block_info(uint32_t state, uint32_t trims) {
  return (state << BLOCK_INFO_STATE_SHIFT) | (trims & BLOCK_INFO_TRIMS_MASK);
}

// The statistics of one job, one reporting group or all clients. Kept as a
// plain record so that it can be copied, summed and sent field by field.
struct thread_stat {
  char name[KIV_JOBNAME_SIZE];
  char verror[KIV_VERROR_SIZE];
  uint32_t error;
  uint32_t thread_number;
  uint32_t groupid;  // all ones: a report record not filled yet
  uint32_t pid;
  char description[KIV_JOBDESC_SIZE];
  uint32_t members;
  uint32_t unified_rw_rep;
  uint32_t disable_prio_stat;

  io_stat sync_stat;  // sync-type units
  io_stat clat_stat[DDIR_RWDIR_CNT];
  io_stat slat_stat[DDIR_RWDIR_CNT];
  io_stat lat_stat[DDIR_RWDIR_CNT];
  io_stat bw_stat[DDIR_RWDIR_CNT];
  io_stat iops_stat[DDIR_RWDIR_CNT];

  uint64_t usr_time;
  uint64_t sys_time;
  uint64_t ctx;
  uint64_t minf;
  uint64_t majf;

  uint32_t clat_percentiles;
  uint32_t lat_percentiles;
  uint32_t slat_percentiles;
  uint32_t pad;
  uint64_t percentile_precision;
  kiv_fp64 percentile_list[KIV_IO_U_LIST_MAX_LEN];  // 0 ends the list

  uint64_t io_u_map[KIV_IO_U_MAP_NR];
  uint64_t io_u_submit[KIV_IO_U_MAP_NR];
  uint64_t io_u_complete[KIV_IO_U_MAP_NR];
  uint64_t io_u_lat_n[KIV_IO_U_LAT_N_NR];
  uint64_t io_u_lat_u[KIV_IO_U_LAT_U_NR];
  uint64_t io_u_lat_m[KIV_IO_U_LAT_M_NR];
  uint64_t io_u_plat[KIV_LAT_CNT][DDIR_RWDIR_CNT][KIV_IO_U_PLAT_NR];
  uint64_t io_u_sync_plat[KIV_IO_U_PLAT_NR];

  uint64_t total_io_u[DDIR_RWDIR_SYNC_CNT];  // last slot: sync-type units
  uint64_t short_io_u[DDIR_RWDIR_CNT];
  uint64_t drop_io_u[DDIR_RWDIR_CNT];
  uint64_t total_submit;
  uint64_t total_complete;

  uint64_t io_bytes[DDIR_RWDIR_CNT];
  uint64_t runtime[DDIR_RWDIR_CNT];
  uint64_t total_run_time;

  union {
    uint16_t continue_on_error;
    uint32_t pad2;
  };
  uint32_t first_error;
  uint64_t total_err_count;

  uint64_t nr_zone_resets;

  uint64_t nr_block_infos;
  uint32_t block_infos[MAX_NR_BLOCK_INFOS];

  uint32_t kb_base;
  uint32_t unit_base;

  uint32_t latency_depth;
  uint32_t pad3;
  uint64_t latency_target;
  kiv_fp64 latency_percentile;
  uint64_t latency_window;

  uint32_t sig_figs;

  uint64_t ss_dur;
  uint32_t ss_state;
  uint32_t ss_head;
  kiv_fp64 ss_limit;
  kiv_fp64 ss_slope;
  kiv_fp64 ss_deviation;
  kiv_fp64 ss_criterion;

  uint32_t ioprio;  // the members' priority when they share one

  // Pointers in memory; offsets on the wire.
  union {
    uint64_t* ss_iops_data;
    uint64_t ss_iops_data_offset;
  };
  union {
    uint64_t* ss_bw_data;
    uint64_t ss_bw_data_offset;
  };
  union {
    clat_prio_stat* clat_prio[DDIR_RWDIR_CNT];  // shared allocator; see free_clat_prio_stats
    uint64_t clat_prio_offset[DDIR_RWDIR_CNT];
  };
  uint32_t nr_clat_prio[DDIR_RWDIR_CNT];

  uint64_t cachehit;
  uint64_t cachemiss;

  // Latency of rate-limited units measured from their due time on the rate
  // schedule rather than from their issue ("due_lat"): a stall that delays
  // later issues counts in every unit it delayed. due_lat is set when a
  // member measured it; local to the process (not on the wire).
  uint32_t due_lat;
  uint32_t pad4;
  io_stat due_lat_stat[DDIR_RWDIR_CNT];
  uint64_t io_u_due_plat[DDIR_RWDIR_CNT][KIV_IO_U_PLAT_NR];
};

struct group_run_stats {
  uint64_t max_run[DDIR_RWDIR_CNT] = {};
  uint64_t min_run[DDIR_RWDIR_CNT] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
  uint64_t max_bw[DDIR_RWDIR_CNT] = {};
  uint64_t min_bw[DDIR_RWDIR_CNT] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
  uint64_t iobytes[DDIR_RWDIR_CNT] = {};
  uint64_t agg[DDIR_RWDIR_CNT] = {};  // aggregate bytes per second
  uint32_t kb_base = 0;
  uint32_t unit_base = 0;
  uint32_t sig_figs = 0;
  uint32_t groupid = 0;
  uint32_t unified_rw_rep = 0;
};
