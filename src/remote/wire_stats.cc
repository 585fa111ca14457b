/*
 * Turns job statistics, group statistics and progress records into byte buffers and back. The PDU
 * encoders work out the final size first, take a zero-filled vector and then store fields at
 * literal offsets, so slots they skip go out as zeros. A results payload is the thread record, the
 * group record and four spare bytes, followed by optional arrays that the thread record locates by
 * byte offset from the payload's start. Decoding checks those offsets and counts against the
 * received length before it allocates anything. The put and get helpers mirror each other, so a
 * moved field must change in both and in its layout table.
 */
#include "remote/wire_stats.h"

#include <cstdlib>
#include <cstring>

#include "os/smalloc.h"
#include "remote/net_protocol.h"
#include "remote/wire_layout.h"

namespace {

// Every field in order; thread_stat has two fixed gaps (after
// disable_prio_stat and at the end), the others are dense.
constexpr wire_field kThreadStatLayout[] = {
    {0, 128},        {128, 128},   {256, 4},     {260, 4},       {264, 4},        {268, 4},
    {272, 256},      {528, 4},     {532, 4},     {536, 4},       {544, 56},       {600, 168},
    {768, 168},      {936, 168},   {1104, 168},  {1272, 168},    {1440, 8},       {1448, 8},
    {1456, 8},       {1464, 8},    {1472, 8},    {1480, 4},      {1484, 4},       {1488, 4},
    {1492, 4},       {1496, 8},    {1504, 320},  {1824, 56},     {1880, 56},      {1936, 56},
    {1992, 80},      {2072, 80},   {2152, 96},   {2248, 133632}, {135880, 14848}, {150728, 32},
    {150760, 24},    {150784, 24}, {150808, 8},  {150816, 8},    {150824, 24},    {150848, 24},
    {150872, 8},     {150880, 4},  {150884, 4},  {150888, 8},    {150896, 8},     {150904, 8},
    {150912, 32768}, {183680, 4},  {183684, 4},  {183688, 4},    {183692, 4},     {183696, 8},
    {183704, 16},    {183720, 8},  {183728, 4},  {183732, 8},    {183740, 4},     {183744, 4},
    {183748, 16},    {183764, 16}, {183780, 16}, {183796, 16},   {183812, 4},     {183816, 8},
    {183824, 8},     {183832, 24}, {183856, 12}, {183868, 8},    {183876, 8}};
// Six arrays of three 64-bit values and five 32-bit values: 6 * 24 + 5 * 4 = 164 bytes. The four
// spare bytes in CMD_TS_PDU_SIZE bring 183888 + 164 up to 184056, a multiple of 8, where the
// extension starts.
constexpr wire_field kGroupStatsLayout[] = {{0, 24},  {24, 24},  {48, 24}, {72, 24},
                                            {96, 24}, {120, 24}, {144, 4}, {148, 4},
                                            {152, 4}, {156, 4},  {160, 4}};
// The slots at 124 and 164 are listed to keep the table dense, but encode_eta_pdu stores nothing
// in them and they go out as zero.
constexpr wire_field kEtaLayout[] = {{0, 4},   {4, 4},   {8, 4},   {12, 4},   {16, 24},
                                     {40, 24}, {64, 24}, {88, 12}, {100, 12}, {112, 12},
                                     {124, 4}, {128, 8}, {136, 8}, {144, 4},  {148, 4},
                                     {152, 4}, {156, 4}, {160, 4}, {164, 4}};

// A table that does not fit its record size stops the build. thread_stat passes false because its
// table skips bytes 540 to 543 and 183884 to 183887. The literal offsets in the put and get
// functions are not derived from these tables and have to be kept in step by hand.
static_assert(layout_fits(kThreadStatLayout, THREAD_STAT_PACK_SIZE, false));
static_assert(layout_fits(kGroupStatsLayout, GROUP_RUN_STATS_PACK_SIZE, true));
static_assert(layout_fits(kEtaLayout, JOBS_ETA_PACK_SIZE, true));

// io_stat: max_val, min_val, samples (64-bit), mean and S (float slots).
void put_io_stat(uint8_t* p, const io_stat* is) {
  // Takes 56 bytes, as the two float slots are 16 bytes each. Callers use 56 as the stride of
  // arrays, so clat_stat[1] lands at 600 + 56 = 656.
  put_u64(p, is->max_val);
  put_u64(p + 8, is->min_val);
  put_u64(p + 16, is->samples);
  put_fp(p + 24, is->mean.f);
  put_fp(p + 40, is->S.f);
}

void get_io_stat(const uint8_t* p, io_stat* is) {
  is->max_val = get_u64(p);
  is->min_val = get_u64(p + 8);
  is->samples = get_u64(p + 16);
  // Both slots go back to a default kiv_fp64 before .f is set, so nothing else in them survives
  // from earlier use.
  is->mean = kiv_fp64{};
  is->S = kiv_fp64{};
  is->mean.f = get_fp(p + 24);
  is->S.f = get_fp(p + 40);
}

// p must point at THREAD_STAT_PACK_SIZE zeroed bytes, because the gaps and the slots at 1492 and
// 183692 are not written here. The offsets of the extension arrays (183816, 183824 and 183832) are
// left to encode_ts_pdu, which knows where the arrays land.
void put_thread_stat(uint8_t* p, const thread_stat* ts) {
  put_str(p + 0, 128, ts->name);
  put_str(p + 128, 128, ts->verror);
  put_u32(p + 256, ts->error);
  put_u32(p + 260, ts->thread_number);
  put_u32(p + 264, ts->groupid);
  put_u32(p + 268, ts->pid);
  put_str(p + 272, 256, ts->description);
  put_u32(p + 528, ts->members);
  put_u32(p + 532, ts->unified_rw_rep);
  put_u32(p + 536, ts->disable_prio_stat);
  put_io_stat(p + 544, &ts->sync_stat);
  for (int i = 0; i < 3; i++) put_io_stat(p + 600 + 56 * i, &ts->clat_stat[i]);
  for (int i = 0; i < 3; i++) put_io_stat(p + 768 + 56 * i, &ts->slat_stat[i]);
  for (int i = 0; i < 3; i++) put_io_stat(p + 936 + 56 * i, &ts->lat_stat[i]);
  for (int i = 0; i < 3; i++) put_io_stat(p + 1104 + 56 * i, &ts->bw_stat[i]);
  for (int i = 0; i < 3; i++) put_io_stat(p + 1272 + 56 * i, &ts->iops_stat[i]);
  put_u64(p + 1440, ts->usr_time);
  put_u64(p + 1448, ts->sys_time);
  put_u64(p + 1456, ts->ctx);
  put_u64(p + 1464, ts->minf);
  put_u64(p + 1472, ts->majf);
  put_u32(p + 1480, ts->clat_percentiles);
  put_u32(p + 1484, ts->lat_percentiles);
  put_u32(p + 1488, ts->slat_percentiles);
  put_u64(p + 1496, ts->percentile_precision);
  for (int i = 0; i < 20; i++) put_fp(p + 1504 + 16 * i, ts->percentile_list[i].f);
  put_u64s(p + 1824, ts->io_u_map, 7);
  put_u64s(p + 1880, ts->io_u_submit, 7);
  put_u64s(p + 1936, ts->io_u_complete, 7);
  put_u64s(p + 1992, ts->io_u_lat_n, 10);
  put_u64s(p + 2072, ts->io_u_lat_u, 10);
  put_u64s(p + 2152, ts->io_u_lat_m, 12);
  // Flattens the three-dimensional array from its first element. 16704 is 9 * 1856 values, or
  // 133632 bytes, so the block ends at 135880, where io_u_sync_plat begins. A different bin count
  // would shift the offsets that follow.
  put_u64s(p + 2248, &ts->io_u_plat[0][0][0], 16704);
  put_u64s(p + 135880, ts->io_u_sync_plat, 1856);
  put_u64s(p + 150728, ts->total_io_u, 4);
  put_u64s(p + 150760, ts->short_io_u, 3);
  put_u64s(p + 150784, ts->drop_io_u, 3);
  put_u64(p + 150808, ts->total_submit);
  put_u64(p + 150816, ts->total_complete);
  put_u64s(p + 150824, ts->io_bytes, 3);
  put_u64s(p + 150848, ts->runtime, 3);
  put_u64(p + 150872, ts->total_run_time);
  put_u32(p + 150880, ts->continue_on_error);
  put_u32(p + 150884, ts->first_error);
  put_u64(p + 150888, ts->total_err_count);
  put_u64(p + 150896, ts->nr_zone_resets);
  put_u64(p + 150904, ts->nr_block_infos);
  put_u32(p + 183680, ts->kb_base);
  put_u32(p + 183684, ts->unit_base);
  put_u32(p + 183688, ts->latency_depth);
  put_u64(p + 183696, ts->latency_target);
  put_fp(p + 183704, ts->latency_percentile.f);
  put_u64(p + 183720, ts->latency_window);
  put_u32(p + 183728, ts->sig_figs);
  // 183732 is not a multiple of 8, and neither are the offsets of the four ss_ float slots below,
  // so these bytes cannot be read through a cast struct or uint64_t pointer.
  put_u64(p + 183732, ts->ss_dur);
  put_u32(p + 183740, ts->ss_state);
  put_u32(p + 183744, ts->ss_head);
  put_fp(p + 183748, ts->ss_limit.f);
  put_fp(p + 183764, ts->ss_slope.f);
  put_fp(p + 183780, ts->ss_deviation.f);
  put_fp(p + 183796, ts->ss_criterion.f);
  put_u32(p + 183812, ts->ioprio);
  put_u32s(p + 183856, ts->nr_clat_prio, 3);
  put_u64(p + 183868, ts->cachehit);
  put_u64(p + 183876, ts->cachemiss);
  // The entries are clamped to what the 32768-byte slot is meant to hold, while the count stored
  // at 150904 is the unclamped one. get_thread_stat applies the same clamp, so both ends agree on
  // the number of entries.
  uint64_t nr = ts->nr_block_infos;
  if (nr > MAX_NR_BLOCK_INFOS) nr = MAX_NR_BLOCK_INFOS;
  put_u32s(p + 150912, ts->block_infos, nr);
}

// Reads p without a length check, so the caller must have made sure of THREAD_STAT_PACK_SIZE
// bytes. The clat_prio, ss_iops_data and ss_bw_data pointers are not touched here; decode_ts_pdu
// sets them afterwards.
void get_thread_stat(const uint8_t* p, thread_stat* ts) {
  get_str_array(p + 0, 128, ts->name, sizeof(ts->name));
  get_str_array(p + 128, 128, ts->verror, sizeof(ts->verror));
  load_u32(p + 256, &ts->error);
  load_u32(p + 260, &ts->thread_number);
  load_u32(p + 264, &ts->groupid);
  load_u32(p + 268, &ts->pid);
  get_str_array(p + 272, 256, ts->description, sizeof(ts->description));
  load_u32(p + 528, &ts->members);
  load_u32(p + 532, &ts->unified_rw_rep);
  load_u32(p + 536, &ts->disable_prio_stat);
  get_io_stat(p + 544, &ts->sync_stat);
  for (int i = 0; i < 3; i++) get_io_stat(p + 600 + 56 * i, &ts->clat_stat[i]);
  for (int i = 0; i < 3; i++) get_io_stat(p + 768 + 56 * i, &ts->slat_stat[i]);
  for (int i = 0; i < 3; i++) get_io_stat(p + 936 + 56 * i, &ts->lat_stat[i]);
  for (int i = 0; i < 3; i++) get_io_stat(p + 1104 + 56 * i, &ts->bw_stat[i]);
  for (int i = 0; i < 3; i++) get_io_stat(p + 1272 + 56 * i, &ts->iops_stat[i]);
  load_u64(p + 1440, &ts->usr_time);
  load_u64(p + 1448, &ts->sys_time);
  load_u64(p + 1456, &ts->ctx);
  load_u64(p + 1464, &ts->minf);
  load_u64(p + 1472, &ts->majf);
  load_u32(p + 1480, &ts->clat_percentiles);
  load_u32(p + 1484, &ts->lat_percentiles);
  load_u32(p + 1488, &ts->slat_percentiles);
  load_u64(p + 1496, &ts->percentile_precision);
  for (int i = 0; i < 20; i++) ts->percentile_list[i].f = get_fp(p + 1504 + 16 * i);
  get_u64s(p + 1824, ts->io_u_map, 7);
  get_u64s(p + 1880, ts->io_u_submit, 7);
  get_u64s(p + 1936, ts->io_u_complete, 7);
  get_u64s(p + 1992, ts->io_u_lat_n, 10);
  get_u64s(p + 2072, ts->io_u_lat_u, 10);
  get_u64s(p + 2152, ts->io_u_lat_m, 12);
  get_u64s(p + 2248, &ts->io_u_plat[0][0][0], 16704);
  get_u64s(p + 135880, ts->io_u_sync_plat, 1856);
  get_u64s(p + 150728, ts->total_io_u, 4);
  get_u64s(p + 150760, ts->short_io_u, 3);
  get_u64s(p + 150784, ts->drop_io_u, 3);
  load_u64(p + 150808, &ts->total_submit);
  load_u64(p + 150816, &ts->total_complete);
  get_u64s(p + 150824, ts->io_bytes, 3);
  get_u64s(p + 150848, ts->runtime, 3);
  load_u64(p + 150872, &ts->total_run_time);
  load_u32(p + 150880, &ts->continue_on_error);
  load_u32(p + 150884, &ts->first_error);
  load_u64(p + 150888, &ts->total_err_count);
  load_u64(p + 150896, &ts->nr_zone_resets);
  load_u64(p + 150904, &ts->nr_block_infos);
  load_u32(p + 183680, &ts->kb_base);
  load_u32(p + 183684, &ts->unit_base);
  load_u32(p + 183688, &ts->latency_depth);
  load_u64(p + 183696, &ts->latency_target);
  ts->latency_percentile.f = get_fp(p + 183704);
  load_u64(p + 183720, &ts->latency_window);
  load_u32(p + 183728, &ts->sig_figs);
  load_u64(p + 183732, &ts->ss_dur);
  load_u32(p + 183740, &ts->ss_state);
  load_u32(p + 183744, &ts->ss_head);
  ts->ss_limit.f = get_fp(p + 183748);
  ts->ss_slope.f = get_fp(p + 183764);
  ts->ss_deviation.f = get_fp(p + 183780);
  ts->ss_criterion.f = get_fp(p + 183796);
  load_u32(p + 183812, &ts->ioprio);
  get_u32s(p + 183856, ts->nr_clat_prio, 3);
  load_u64(p + 183868, &ts->cachehit);
  load_u64(p + 183876, &ts->cachemiss);
  // The clamp has to come before the read, since this count is the peer's and bounds both the
  // bytes taken from p and the entries written to block_infos.
  if (ts->nr_block_infos > MAX_NR_BLOCK_INFOS) ts->nr_block_infos = MAX_NR_BLOCK_INFOS;
  get_u32s(p + 150912, ts->block_infos, ts->nr_block_infos);
}

// clat_prio_stat: 1856 bins, clat_stat, ioprio, 4 bytes padding.
void put_clat_prio(uint8_t* p, const clat_prio_stat* c) {
  // The bins take 8 * 1856 = 14848 bytes, which puts clat_stat at 14848 and ioprio at 14904. The
  // last 4 bytes keep the caller's zeros.
  put_u64s(p, c->io_u_plat, KIV_IO_U_PLAT_NR);
  put_io_stat(p + 8 * KIV_IO_U_PLAT_NR, &c->clat_stat);
  put_u32(p + 8 * KIV_IO_U_PLAT_NR + 56, c->ioprio);
}
// Ties the offsets above to the array stride: 14848 + 56 + 8 = 14912. With a different stride,
// neighbouring entries would overlap or leave holes.
static_assert(8 * KIV_IO_U_PLAT_NR + 56 + 8 == CLAT_PRIO_STAT_PACK_SIZE);

void get_clat_prio(const uint8_t* p, clat_prio_stat* c) {
  get_u64s(p, c->io_u_plat, KIV_IO_U_PLAT_NR);
  get_io_stat(p + 8 * KIV_IO_U_PLAT_NR, &c->clat_stat);
  c->ioprio = get_u32(p + 8 * KIV_IO_U_PLAT_NR + 56);
}

// encode_ts_pdu and decode_ts_pdu reach these slots directly. The count, duration and state
// offsets repeat literals used in put_thread_stat and get_thread_stat, so they must change
// together.
constexpr size_t kSsIopsOff = 183816, kSsBwOff = 183824, kClatPrioOff = 183832;
constexpr size_t kNrClatPrioOff = 183856, kSsDurOff = 183732, kSsStateOff = 183740;

}  // namespace

// Clears the buffer itself, so unlike put_thread_stat it accepts uninitialised memory.
void convert_group_stats_to_net(uint8_t out[GROUP_RUN_STATS_PACK_SIZE], const group_run_stats* rs) {
  uint8_t* p = out;
  memset(p, 0, GROUP_RUN_STATS_PACK_SIZE);
  put_u64s(p + 0, rs->max_run, 3);
  put_u64s(p + 24, rs->min_run, 3);
  put_u64s(p + 48, rs->max_bw, 3);
  put_u64s(p + 72, rs->min_bw, 3);
  put_u64s(p + 96, rs->iobytes, 3);
  put_u64s(p + 120, rs->agg, 3);
  put_u32(p + 144, rs->kb_base);
  put_u32(p + 148, rs->unit_base);
  put_u32(p + 152, rs->sig_figs);
  put_u32(p + 156, rs->groupid);
  put_u32(p + 160, rs->unified_rw_rep);
}

// Reads 164 bytes unconditionally; decode_ts_pdu has checked the length before it calls this.
void convert_group_stats_to_cpu(group_run_stats* rs, const uint8_t in[GROUP_RUN_STATS_PACK_SIZE]) {
  const uint8_t* p = in;
  get_u64s(p + 0, rs->max_run, 3);
  get_u64s(p + 24, rs->min_run, 3);
  get_u64s(p + 48, rs->max_bw, 3);
  get_u64s(p + 72, rs->min_bw, 3);
  get_u64s(p + 96, rs->iobytes, 3);
  get_u64s(p + 120, rs->agg, 3);
  load_u32(p + 144, &rs->kb_base);
  load_u32(p + 148, &rs->unit_base);
  load_u32(p + 152, &rs->sig_figs);
  load_u32(p + 156, &rs->groupid);
  load_u32(p + 160, &rs->unified_rw_rep);
}

// One pass assigns offsets while size grows, a second fills the buffer. With two read priorities
// and three steady-state samples, the priority entries start at 184056, the IOPS at 184056 + 2 *
// 14912 = 213880 and the bandwidth at 213904, and the payload ends at 213928.
std::vector<uint8_t> encode_ts_pdu(const thread_stat* ts, const group_run_stats* rs) {
  size_t size = CMD_TS_PDU_SIZE;
  // Zero means that the direction sends no array. It cannot be mistaken for a real offset, as
  // those start at 184056.
  uint64_t clat_off[DDIR_RWDIR_CNT] = {};
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    if (!ts->nr_clat_prio[d] || !ts->clat_prio[d]) continue;
    clat_off[d] = size;
    size += CLAT_PRIO_STAT_PACK_SIZE * ts->nr_clat_prio[d];
  }
  // The flag alone does not promise arrays, and the copies below would read through null without
  // both pointers. ss_dur must be the length of both arrays.
  const bool ss_data = (ts->ss_state & KIV_SS_DATA) && ts->ss_iops_data && ts->ss_bw_data;
  uint64_t ss_iops_off = 0, ss_bw_off = 0;
  if (ss_data) {
    ss_iops_off = size;
    size += 8 * ts->ss_dur;
    ss_bw_off = size;
    size += 8 * ts->ss_dur;
  }
  std::vector<uint8_t> out(size, 0);
  uint8_t* p = out.data();
  put_thread_stat(p, ts);
  convert_group_stats_to_net(p + THREAD_STAT_PACK_SIZE, rs);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    put_u64(p + kClatPrioOff + 8 * d, clat_off[d]);
    // Replaces the count that put_thread_stat stored, so this must run after it. A count whose
    // array is null goes out as 0, because the decoder refuses a nonzero count with offset 0.
    put_u32(p + kNrClatPrioOff + 4 * d, clat_off[d] ? ts->nr_clat_prio[d] : 0);
    for (unsigned int i = 0; clat_off[d] && i < ts->nr_clat_prio[d]; i++)
      put_clat_prio(p + clat_off[d] + CLAT_PRIO_STAT_PACK_SIZE * i, &ts->clat_prio[d][i]);
  }
  // Without data both offsets are 0, even if ss_state still carries KIV_SS_DATA; the decoder then
  // drops the flag.
  put_u64(p + kSsIopsOff, ss_iops_off);
  put_u64(p + kSsBwOff, ss_bw_off);
  if (ss_data) {
    put_u64s(p + ss_iops_off, ts->ss_iops_data, ts->ss_dur);
    put_u64s(p + ss_bw_off, ts->ss_bw_data, ts->ss_dur);
  }
  return out;
}

// The checks and the allocation of the record come before out is touched, so -EINVAL leaves its
// old contents in place. If a later scalloc fails, out already owns the new record with the arrays
// attached so far.
int decode_ts_pdu(const uint8_t* p, size_t len, received_ts* out) {
  if (len < CMD_TS_PDU_SIZE) return -EINVAL;
  // Check the whole extension against the bytes received before using any
  // of it.
  uint64_t clat_off[DDIR_RWDIR_CNT];
  uint32_t nr_clat[DDIR_RWDIR_CNT];
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    clat_off[d] = get_u64(p + kClatPrioOff + 8 * d);
    nr_clat[d] = get_u32(p + kNrClatPrioOff + 4 * d);
    if (!nr_clat[d]) continue;
    // off > len is ruled out first, so len - off cannot wrap, and dividing avoids a product that
    // could overflow. With 213928 bytes and offset 184056, 29872 / 14912 = 2, so a count of 3 is
    // refused.
    if (clat_off[d] < CMD_TS_PDU_SIZE || clat_off[d] > len ||
        nr_clat[d] > (len - clat_off[d]) / CLAT_PRIO_STAT_PACK_SIZE)
      return -EINVAL;
  }
  const uint64_t ss_dur = get_u64(p + kSsDurOff);
  const bool ss_data = get_u32(p + kSsStateOff) & KIV_SS_DATA;
  uint64_t ss_off[2] = {get_u64(p + kSsIopsOff), get_u64(p + kSsBwOff)};
  const bool has_ss = ss_data && ss_off[0] && ss_off[1];
  if (has_ss) {
    // Comparing ss_dur with (len - off) / 8 avoids computing 8 * ss_dur, which would wrap to 0 for
    // ss_dur = 1 << 61.
    for (uint64_t off : ss_off)
      if (off < CMD_TS_PDU_SIZE || off > len || ss_dur > (len - off) / 8) return -EINVAL;
  }

  thread_stat* ts = alloc_thread_stat();
  if (!ts) return -ENOMEM;
  get_thread_stat(p, ts);
  // get_thread_stat has just copied the peer's priority counts, but no arrays exist yet. Pointers
  // and counts are emptied before out takes the record, so that an early return leaves no count
  // without its array.
  ts->ss_iops_data = nullptr;
  ts->ss_bw_data = nullptr;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    ts->clat_prio[d] = nullptr;
    ts->nr_clat_prio[d] = 0;
  }
  // Releases the record of an earlier decode into the same out.
  free_thread_stat(out->ts);
  out->ts = ts;
  convert_group_stats_to_cpu(&out->rs, p + THREAD_STAT_PACK_SIZE);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    if (!nr_clat[d]) continue;
    auto* c = static_cast<clat_prio_stat*>(scalloc(nr_clat[d], sizeof(clat_prio_stat)));
    if (!c) return -ENOMEM;
    for (uint32_t i = 0; i < nr_clat[d]; i++)
      get_clat_prio(p + clat_off[d] + CLAT_PRIO_STAT_PACK_SIZE * i, &c[i]);
    // Pointer and count are set together once the entries are filled; a direction not reached
    // stays at null and 0.
    ts->clat_prio[d] = c;
    ts->nr_clat_prio[d] = nr_clat[d];
  }
  if (has_ss) {
    out->ss_iops.resize(ss_dur);
    out->ss_bw.resize(ss_dur);
    get_u64s(p + ss_off[0], out->ss_iops.data(), ss_dur);
    get_u64s(p + ss_off[1], out->ss_bw.data(), ss_dur);
    // Taken after resize, which may move the storage. Growing these vectors later could leave ts
    // with dangling pointers.
    ts->ss_iops_data = out->ss_iops.data();
    ts->ss_bw_data = out->ss_bw.data();
  } else {
    // A reader that goes by the flag would otherwise follow null pointers. ss_dur keeps the
    // received value.
    ts->ss_state &= ~KIV_SS_DATA;
  }
  return 0;
}

// run_str must end in NUL, as strlen decides the payload size: "RRwP" gives 168 + 4 + 1 = 173
// bytes. The null case has no string bytes, and decode_eta_pdu turns it into a zero record with an
// empty string.
std::vector<uint8_t> encode_eta_pdu(const jobs_eta* je) {
  if (!je) return std::vector<uint8_t>(JOBS_ETA_PACK_SIZE, 0);
  const size_t n = strlen(reinterpret_cast<const char*>(je->run_str));
  std::vector<uint8_t> out(JOBS_ETA_PACK_SIZE + n + 1, 0);
  uint8_t* p = out.data();
  put_u32(p + 0, je->nr_running);
  put_u32(p + 4, je->nr_ramp);
  put_u32(p + 8, je->nr_pending);
  put_u32(p + 12, je->nr_setting_up);
  put_u64s(p + 16, je->m_rate, 3);
  put_u64s(p + 40, je->t_rate, 3);
  put_u64s(p + 64, je->rate, 3);
  put_u32s(p + 88, je->m_iops, 3);
  put_u32s(p + 100, je->t_iops, 3);
  put_u32s(p + 112, je->iops, 3);
  put_u64(p + 128, je->elapsed_sec);
  put_u64(p + 136, je->eta_sec);
  put_u32(p + 144, je->is_pow2);
  put_u32(p + 148, je->unit_base);
  put_u32(p + 152, je->sig_figs);
  put_u32(p + 156, je->files_open);
  put_u32(p + 160, je->nr_threads);
  // The terminator needs no copy, since the vector's last byte is already zero.
  memcpy(p + JOBS_ETA_PACK_SIZE, je->run_str, n);
  return out;
}

jobs_eta* decode_eta_pdu(const uint8_t* p, size_t len) {
  if (len < JOBS_ETA_PACK_SIZE) return nullptr;
  // Stops at the first NUL or at the end of the input, so a missing terminator causes no read past
  // len. When len is exactly 168 the bound is 0 and so is n.
  const size_t n =
      strnlen(reinterpret_cast<const char*>(p + JOBS_ETA_PACK_SIZE), len - JOBS_ETA_PACK_SIZE);
  // The string sits in the same block, right behind the struct, hence n + 1. calloc keeps fields
  // that are not loaded below at zero.
  auto* je = static_cast<jobs_eta*>(calloc(1, sizeof(jobs_eta) + n + 1));
  if (!je) return nullptr;
  load_u32(p + 0, &je->nr_running);
  load_u32(p + 4, &je->nr_ramp);
  load_u32(p + 8, &je->nr_pending);
  load_u32(p + 12, &je->nr_setting_up);
  get_u64s(p + 16, je->m_rate, 3);
  get_u64s(p + 40, je->t_rate, 3);
  get_u64s(p + 64, je->rate, 3);
  get_u32s(p + 88, je->m_iops, 3);
  get_u32s(p + 100, je->t_iops, 3);
  get_u32s(p + 112, je->iops, 3);
  load_u64(p + 128, &je->elapsed_sec);
  load_u64(p + 136, &je->eta_sec);
  load_u32(p + 144, &je->is_pow2);
  load_u32(p + 148, &je->unit_base);
  load_u32(p + 152, &je->sig_figs);
  load_u32(p + 156, &je->files_open);
  load_u32(p + 160, &je->nr_threads);
  memcpy(je->run_str, p + JOBS_ETA_PACK_SIZE, n);
  je->run_str[n] = 0;
  return je;
}
