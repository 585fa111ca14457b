/*
 * Formats one statistics record as a line of semicolon-separated fields, appended piece by piece
 * to the caller's buffer. A header comes first, then one block per reported direction, CPU and
 * fault figures, distributions, and last the optional fields. The version picks the header form
 * and decides which blocks and extra fields appear. Fields are told apart by position alone, so
 * statistics without samples still print zeros or fillers to keep a block's width fixed.
 */
#include "stats/terse.h"

#include <cstdlib>

#include "base/globals.h"
#include "stats/diskutil.h"

namespace {

using ull = unsigned long long;

uint64_t sum3(const uint64_t* v) { return v[0] + v[1] + v[2]; }

// Minimum, maximum, mean and deviation in microseconds; zeros without
// samples.
void show_lat_terse(const io_stat* is, buf_output* out) {
  ull min, max;
  double mean, dev;
  if (calc_lat(is, &min, &max, &mean, &dev))
    __log_buf(out, ";%llu;%llu;%f;%f", min / 1000, max / 1000, mean * 0.001, dev * 0.001);
  else
    __log_buf(out, ";%llu;%llu;%f;%f", 0ULL, 0ULL, 0.0, 0.0);
}

// The lat histogram wins when both percentile flags are set; with neither, the block is filler
// throughout. Percentiles are printed from ts->percentile_list after the calculation has put them
// in ascending order, so that call must come before the loop.
void show_percentiles_terse(thread_stat* ts, int ddir, buf_output* out) {
  const uint64_t* plat = nullptr;
  const io_stat* acc = nullptr;
  if (ts->lat_percentiles) {
    plat = ts->io_u_plat[KIV_LAT][ddir];
    acc = &ts->lat_stat[ddir];
  } else if (ts->clat_percentiles) {
    plat = ts->io_u_plat[KIV_CLAT][ddir];
    acc = &ts->clat_stat[ddir];
  }
  ull* ovals = nullptr;
  ull maxv = 0, minv = 0;
  unsigned int len = 0;
  // Without samples every field is filler.
  if (plat) len = calc_clat_percentiles(plat, acc, ts->percentile_list, &ovals, &maxv, &minv);
  if (!ovals) len = 0;
  // The loop always writes KIV_IO_U_LIST_MAX_LEN fields; the cap keeps a longer result from
  // widening the block.
  if (len > KIV_IO_U_LIST_MAX_LEN) len = KIV_IO_U_LIST_MAX_LEN;
  for (unsigned int i = 0; i < KIV_IO_U_LIST_MAX_LEN; i++) {
    if (i < len)
      __log_buf(out, ";%f%%=%llu", ts->percentile_list[i].f, ovals[i] / 1000);
    else
      __log_buf(out, ";0%%=0");
  }
  free(ovals);
}

}  // namespace

void show_ddir_status_terse(thread_stat* ts, const group_run_stats* rs, int ddir, int ver,
                            buf_output* out) {
  const uint64_t runt = ts->runtime[ddir];
  const uint64_t bytes = ts->io_bytes[ddir];
  // Runtime is in milliseconds, hence the factor 1000: 16777216 bytes in 1000 ms give 16777216
  // bytes/s, printed as 16384 KiB/s. A zero runtime gives zero rates instead of a division by
  // zero.
  const ull bw = runt ? (1000 * bytes / runt) / 1024 : 0;
  const ull iops = runt ? 1000 * ts->total_io_u[ddir] / runt : 0;
  __log_buf(out, ";%llu;%llu;%llu;%llu", static_cast<ull>(bytes >> 10), bw, iops,
            static_cast<ull>(runt));

  show_lat_terse(&ts->slat_stat[ddir], out);
  show_lat_terse(&ts->clat_stat[ddir], out);
  show_percentiles_terse(ts, ddir, out);
  show_lat_terse(&ts->lat_stat[ddir], out);

  ull min, max;
  double mean, dev;
  if (calc_lat(&ts->bw_stat[ddir], &min, &max, &mean, &dev)) {
    double p_of_agg = 100.0;
    // The aggregate is brought to KiB/s to match the mean: 16000 against 16384 gives 97.656250%.
    // Below 1024 bytes/s it truncates to zero, and the share stays at 100.
    const uint64_t agg_kib = rs->agg[ddir] / 1024;
    if (agg_kib) {
      p_of_agg = mean * 100.0 / static_cast<double>(agg_kib);
      if (p_of_agg > 100.0) p_of_agg = 100.0;
    }
    __log_buf(out, ";%llu;%llu;%f%%;%f;%f", min, max, p_of_agg, mean, dev);
  } else {
    __log_buf(out, ";%llu;%llu;%f%%;%f;%f", 0ULL, 0ULL, 0.0, 0.0, 0.0);
  }
  // Earlier versions end the block here, at 41 fields; version 5 adds six more.
  if (ver < 5) return;

  __log_buf(out, ";%llu", static_cast<ull>(ts->bw_stat[ddir].samples));
  if (calc_lat(&ts->iops_stat[ddir], &min, &max, &mean, &dev))
    __log_buf(out, ";%llu;%llu;%f;%f;%llu", min, max, mean, dev,
              static_cast<ull>(ts->iops_stat[ddir].samples));
  else
    __log_buf(out, ";%llu;%llu;%f;%f;%llu", 0ULL, 0ULL, 0.0, 0.0, 0ULL);
}

void show_thread_status_terse_all(thread_stat* ts, const group_run_stats* rs, int ver,
                                  buf_output* out) {
  if (ver == 2)
    __log_buf(out, "2;%s;%d;%d", ts->name, static_cast<int>(ts->groupid),
              static_cast<int>(ts->error));
  else
    __log_buf(out, "%d;%s;%s;%d;%d", ver, KIV_VERSION_STRING, ts->name,
              static_cast<int>(ts->groupid), static_cast<int>(ts->error));

  show_ddir_status_terse(ts, rs, DDIR_READ, ver, out);
  // Mixed reporting prints the read block only, and version 3 has no trim block in any mode.
  if (ts->unified_rw_rep != UNIFIED_MIXED) {
    show_ddir_status_terse(ts, rs, DDIR_WRITE, ver, out);
    if (ver != 3) show_ddir_status_terse(ts, rs, DDIR_TRIM, ver, out);
  }
  if (ts->unified_rw_rep == UNIFIED_BOTH) {
    // Without memory the mixed block is left out.
    thread_stat* mixed = gen_mixed_ddir_stats_from_ts(ts);
    if (mixed) {
      // The combined figures sit in the read slot of the temporary record, which is freed once
      // printed.
      show_ddir_status_terse(mixed, rs, DDIR_READ, ver, out);
      free_thread_stat(mixed);
    }
  }

  double usr = 0.0, sys = 0.0;
  if (ts->total_run_time) {
    const double runt = static_cast<double>(ts->total_run_time);
    usr = static_cast<double>(ts->usr_time) * 100.0 / runt;
    sys = static_cast<double>(ts->sys_time) * 100.0 / runt;
  }
  __log_buf(out, ";%f%%;%f%%;%llu;%llu;%llu", usr, sys, static_cast<ull>(ts->ctx),
            static_cast<ull>(ts->majf), static_cast<ull>(ts->minf));

  const uint64_t total = sum3(ts->total_io_u);
  double io_u_dist[KIV_IO_U_MAP_NR];
  double io_u_lat_u[KIV_IO_U_LAT_U_NR];
  double io_u_lat_m[KIV_IO_U_LAT_M_NR];
  stat_calc_dist(ts->io_u_map, static_cast<unsigned long>(total), io_u_dist);
  stat_calc_lat_u(ts, io_u_lat_u);
  stat_calc_lat_m(ts, io_u_lat_m);
  // The line has no nanosecond buckets: their share counts in the first
  // microsecond bucket.
  if (total) {
    uint64_t nsec = 0;
    for (unsigned int i = 0; i < KIV_IO_U_LAT_N_NR; i++) nsec += ts->io_u_lat_n[i];
    // With 4096 units, 1024 of them in nanosecond buckets add 25% to this bucket; 2048 already
    // there make it 75%.
    io_u_lat_u[0] += static_cast<double>(nsec) * 100.0 / static_cast<double>(total);
  } else {
    for (double& d : io_u_lat_u) d = 0.0;
    for (double& d : io_u_lat_m) d = 0.0;
  }

  for (double d : io_u_dist) __log_buf(out, ";%3.1f%%", d);
  for (double d : io_u_lat_u) __log_buf(out, ";%3.2f%%", d);
  for (double d : io_u_lat_m) __log_buf(out, ";%3.2f%%", d);

  if (ver >= 3) show_disk_util(1, out);

  // These two fields exist only with continue_on_error set, so the description's position depends
  // on it.
  if (ts->continue_on_error)
    __log_buf(out, ";%llu;%d", static_cast<ull>(ts->total_err_count),
              static_cast<int>(ts->first_error));

  if (ts->description[0]) {
    // Version 2 moves the description to a line of its own, which still starts with a semicolon.
    if (ver == 2) __log_buf(out, "\n");
    __log_buf(out, ";%s", ts->description);
  }
  __log_buf(out, "\n");
}
