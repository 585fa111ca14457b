// The normal (human-readable) report: one section per report record and one
// per reporting group, appended to an output buffer.
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/buf_output.h"
#include "base/globals.h"
#include "base/log.h"
#include "lib/num2str.h"
#include "stats/json_out.h"
#include "stats/stat.h"
#include "stats/steadystate.h"
#include "stats/terse.h"

namespace {

// num2str results: owned, freed at the end of the scope; "(null)" when the
// conversion could not allocate.
class n2s {
 public:
  // num2str hands back an allocated string that this object keeps until its scope ends. base says
  // how many units one count of num stands for: callers holding bytes or plain counts pass 1, a
  // caller holding kilobytes passes kb_base.
  n2s(uint64_t num, unsigned int maxlen, unsigned int base, bool pow2, unsigned int units)
      : s_(num2str(num, maxlen, base, pow2, static_cast<n2s_unit>(units))) {}
  ~n2s() { free(s_); }
  // A copy would hold the same pointer and the second destructor would free it again, so copying
  // is ruled out and the results stay as named locals.
  n2s(const n2s&) = delete;
  n2s& operator=(const n2s&) = delete;
  // The pointer dies with the object. Callers name the object first and use c() in a log call
  // later in the same scope.
  const char* c() const { return s_ ? s_ : "(null)"; }

 private:
  char* s_;
};

// Picks binary or decimal prefixes from a kilobyte base. 1024 & 1023 is 0, so binary; 1000 & 999
// is 992, so decimal. Zero is tested first, because the bit trick alone would accept it.
bool is_power_of_2(uint64_t v) { return v && !(v & (v - 1)); }

// Adds the three data directions. total_io_u has a fourth slot, which the "issued rwts" line
// prints but this sum leaves out.
uint64_t sum3(const uint64_t* v) { return v[0] + v[1] + v[2]; }

// Padded to equal width so the colons of the group rows line up. Indexed by direction, so the
// order must follow the DDIR_ values.
const char* const kGroupDdirName[DDIR_RWDIR_CNT] = {"   READ", "  WRITE", "   TRIM"};

// Upper bounds of the coarse latency buckets.
const char* const kLatRanges[KIV_IO_U_LAT_M_NR] = {
    "2=", "4=", "10=", "20=", "50=", "100=", "250=", "500=", "750=", "1000=", "2000=", ">=2000="};

// Indexed by block state, in step with the counts that calc_block_percentiles fills; a new state
// needs its name at the same position.
const char* const kBlockStateNames[BLOCK_STATE_COUNT] = {"unwritten", "trimmed", "written",
                                                         "trim failure", "write failure"};

// One unit's coarse latency shares, five to a line.
void show_lat(const double* io_u_lat, unsigned int nr, const char* unit, buf_output* out) {
  // Counts printed entries, not buckets: skipped zero shares take no place in the row of five.
  unsigned int on_line = 0;
  bool shown = false;
  for (unsigned int i = 0; i < nr; i++) {
    if (io_u_lat[i] <= 0.0) continue;
    // The line is broken before a sixth entry and not after the fifth, so a unit with exactly five
    // shares doesn't end in an empty line.
    if (on_line == 5) {
      __log_buf(out, "\n");
      on_line = 0;
    }
    if (!on_line)
      __log_buf(out, "  lat (%s)   : ", unit);
    else
      __log_buf(out, ", ");
    __log_buf(out, "%s%3.2f%%", kLatRanges[i], io_u_lat[i]);
    on_line++;
    shown = true;
  }
  // A unit whose shares are all zero prints no label, so it must not leave a bare newline either.
  if (shown) __log_buf(out, "\n");
}

// Turns the bucket counts of each unit into percentages, then prints the units from finest to
// coarsest. All three share kLatRanges, which has KIV_IO_U_LAT_M_NR labels, so the nsec and usec
// bucket counts must not exceed that size.
void show_latencies(const thread_stat* ts, buf_output* out) {
  double io_u_lat_n[KIV_IO_U_LAT_N_NR];
  double io_u_lat_u[KIV_IO_U_LAT_U_NR];
  double io_u_lat_m[KIV_IO_U_LAT_M_NR];
  stat_calc_lat_n(ts, io_u_lat_n);
  stat_calc_lat_u(ts, io_u_lat_u);
  stat_calc_lat_m(ts, io_u_lat_m);
  show_lat(io_u_lat_n, KIV_IO_U_LAT_N_NR, "nsec", out);
  show_lat(io_u_lat_u, KIV_IO_U_LAT_U_NR, "usec", out);
  show_lat(io_u_lat_m, KIV_IO_U_LAT_M_NR, "msec", out);
}

// Prints the percentile row, wrapped by hand, then a count for each block state.
// calc_block_percentiles allocates the percentile array, which is freed here, and returns how many
// entries of percentile_list it filled.
void show_block_infos(thread_stat* ts, buf_output* out) {
  unsigned int* percentiles = nullptr;
  unsigned int counts[BLOCK_STATE_COUNT];
  const int len = calc_block_percentiles(static_cast<int>(ts->nr_block_infos), ts->block_infos,
                                         ts->percentile_list, &percentiles, counts);
  __log_buf(out, "  block lifetime percentiles :\n   |");
  constexpr int kLineLength = 75;
  int pos = 0;
  for (int i = 0; i < len; i++) {
    char item[kLineLength];
    int n = snprintf(item, sizeof(item), " %3.2fth=%u%c", ts->percentile_list[i].f, percentiles[i],
                     i == len - 1 ? '\n' : ',');
    if (n < 0) continue;
    // snprintf returns the length it wanted to write. Cutting it to what item can hold keeps pos
    // equal to the characters really printed.
    if (n >= kLineLength) n = kLineLength - 1;
    // pos leaves out the "   |" margin. With one-digit lifetimes, " 1.00th=1," takes 10 characters
    // and " 10.00th=1," takes 11, so 1, 5, 10, 20, 30, 40 and 50 fill exactly 75 and still fit;
    // the next item would reach 86 and opens a new row.
    if (pos + n > kLineLength) {
      pos = 0;
      __log_buf(out, "\n   |");
    }
    __log_buf(out, "%s", item);
    pos += n;
  }
  // free accepts null, so this also covers a call that allocated nothing.
  free(percentiles);
  __log_buf(out, "        states               :");
  for (int i = 0; i < BLOCK_STATE_COUNT; i++)
    __log_buf(out, " %s=%u%c", kBlockStateNames[i], counts[i],
              i == BLOCK_STATE_COUNT - 1 ? '\n' : ',');
}

// Prints the verdict and the mean rates of the steady state window. The bandwidth mean is in bytes
// per second and is shown in both prefix kinds.
void show_ss_normal(const thread_stat* ts, buf_output* out) {
  const bool i2p = is_power_of_2(ts->kb_base);
  const uint64_t bw_mean = steadystate_bw_mean(ts);
  const uint64_t iops_mean = steadystate_iops_mean(ts);
  // A record with no base set would otherwise divide by zero in the kilobyte count below.
  const uint64_t kb_base = ts->kb_base ? ts->kb_base : 1024;
  n2s bw(bw_mean / kb_base, ts->sig_figs, ts->kb_base, i2p, ts->unit_base);
  // The other prefix kind from the bytes themselves: the kilobyte count in
  // the wrong base would print 10 MiB/s as 10.2MB/s instead of 10.5MB/s.
  n2s bw_alt(bw_mean, ts->sig_figs, 1, !i2p, ts->unit_base);
  n2s iops(iops_mean, ts->sig_figs, 1, false, N2S_NONE);
  // Each state bit picks one word independently: attained or not, iops or bw, slope or mean
  // deviation, and a percent sign for a relative limit. An IOPS slope limit of 0.0123 with the
  // percent bit prints as "iops slope=0.012%".
  __log_buf(out, "  steadystate  : attained=%s, bw=%s (%s), iops=%s, %s%s=%.3f%s\n",
            ts->ss_state & KIV_SS_ATTAINED ? "yes" : "no", bw.c(), bw_alt.c(), iops.c(),
            ts->ss_state & KIV_SS_IOPS ? "iops" : "bw",
            ts->ss_state & KIV_SS_SLOPE ? " slope" : " mean dev", ts->ss_criterion.f,
            ts->ss_state & KIV_SS_PCT ? "%" : "");
}

// Entries can exist without samples, so nr_clat_prio alone doesn't tell whether there are several
// priorities to compare.
unsigned int prio_entries_with_samples(const thread_stat* ts, int ddir) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < ts->nr_clat_prio[ddir]; i++)
    if (ts->clat_prio[ddir][i].clat_stat.samples) n++;
  return n;
}

// Prints nothing when no bandwidth samples were taken. The samples count units of 1024 bytes per
// second while agg is in bytes per second, hence the division by 1024 before the two are compared.
void show_bw_line(const group_run_stats* rs, const thread_stat* ts, int ddir, bool i2p,
                  buf_output* out) {
  unsigned long long min, max;
  double mean, dev;
  if (!calc_lat(&ts->bw_stat[ddir], &min, &max, &mean, &dev)) return;
  const bool bits = rs->unit_base == N2S_BITPERSEC;
  const char* label = bits ? (i2p ? "Kibit" : "kbit") : (i2p ? "KiB" : "kB");
  double p_of_agg = 100.0;
  // The job's part of the group rate: a mean of 16384 against 16777216 / 1024 = 16384 gives 100%.
  // An aggregate of 1024 or less keeps the preset 100, so the integer division can't yield a zero
  // divisor.
  if (rs->agg[ddir] > 1024) {
    p_of_agg = static_cast<double>(static_cast<uint64_t>(mean)) * 100.0 /
               static_cast<double>(rs->agg[ddir] / 1024);
    // The mean of periodic samples can lie above the rate over the whole run, which would give a
    // share over 100%.
    if (p_of_agg > 100.0) p_of_agg = 100.0;
  }
  // Must come after the share: both sides of that ratio are byte rates, and scaling the mean first
  // would make it eight times too large.
  if (bits) {
    min *= 8;
    max *= 8;
    mean *= 8;
    dev *= 8;
  }
  const double kb_base = rs->kb_base ? rs->kb_base : 1024;
  // One step up once the mean exceeds the base squared: 2621440 KiB/s is above 1048576 and prints
  // as 2560 MiB/s. Bit rates are already multiplied by 8 here, so they switch at an eighth of the
  // byte rate. min and max are integers and lose their remainder.
  if (mean > kb_base * kb_base) {
    min /= static_cast<unsigned long long>(kb_base);
    max /= static_cast<unsigned long long>(kb_base);
    mean /= kb_base;
    dev /= kb_base;
    label = bits ? "Mibit" : "MiB";
  }
  __log_buf(out,
            "   bw (%5s/s): min=%5llu, max=%5llu, per=%3.2f%%, avg=%5.02f, stdev=%5.02f, "
            "samples=%llu\n",
            label, min, max, p_of_agg, mean, dev,
            static_cast<unsigned long long>(ts->bw_stat[ddir].samples));
}

}  // namespace

// Takes nanoseconds and prints one summary line in the unit chosen below. The arguments are local
// copies, so the scaling doesn't reach the caller's values, which are reused for the next line.
void display_lat(const char* name, unsigned long long min, unsigned long long max, double mean,
                 double dev, buf_output* out) {
  const char* base = "(nsec)";
  // Minimum, maximum and deviation must all be large enough, or a small one would lose its digits.
  // min=51000, max=949000, dev=42460 becomes 51, 949 and 42.46 usec; with a deviation of 900 the
  // line stays in nsec. The mean plays no part in the choice.
  if (min > 2000000 && max > 99999999ULL && dev > 1000000.0) {
    min /= 1000000;
    max /= 1000000;
    mean /= 1000000.0;
    dev /= 1000000.0;
    base = "(msec)";
  } else if (min > 2000 && max > 99999 && dev > 1000.0) {
    min /= 1000;
    max /= 1000;
    mean /= 1000.0;
    dev /= 1000.0;
    base = "(usec)";
  }
  // Only min and max go through num2str. Six digits are kept whole and longer values get a prefix:
  // 1000000000 prints as 1000.0M.
  n2s minp(min, 6, 1, false, N2S_NONE);
  n2s maxp(max, 6, 1, false, N2S_NONE);
  __log_buf(out, "    %s %s: min=%s, max=%s, avg=%5.02f, stdev=%5.02f\n", name, base, minp.c(),
            maxp.c(), mean, dev);
}

// Prints a table of latency percentiles, all in one unit, with pre in its title. plist is not
// const because calc_clat_percentiles puts it in ascending order; the rows below then pair
// plist[j] with ovals[j].
void show_clat_percentiles(const uint64_t* io_u_plat, const io_stat* is, kiv_fp64* plist,
                           unsigned int precision, const char* pre, buf_output* out) {
  unsigned long long* ovals = nullptr;
  unsigned long long maxv = 0, minv = 0;
  const unsigned int len = calc_clat_percentiles(io_u_plat, is, plist, &ovals, &maxv, &minv);
  // Leaves before the title is written, so a list with no percentiles prints nothing at all.
  if (!len || !ovals) {
    free(ovals);
    return;
  }

  unsigned int scale_down;
  uint64_t divisor;
  // Same limits as display_lat but without the deviation, so a summary line and its table can show
  // different units. A spread from 3000 to 200000 with a deviation of 900 is summarised in nsec
  // and tabulated in usec.
  if (minv > 2000000 && maxv > 99999999ULL) {
    scale_down = 2;
    divisor = 1000000;
    __log_buf(out, "    %s percentiles (msec):\n     |", pre);
  } else if (minv > 2000 && maxv > 99999) {
    scale_down = 1;
    divisor = 1000;
    __log_buf(out, "    %s percentiles (usec):\n     |", pre);
  } else {
    scale_down = 0;
    divisor = 1;
    __log_buf(out, "    %s percentiles (nsec):\n     |", pre);
  }

  // Digits of the largest value in the chosen unit: 123456.8 has a log10 of about 5.09, so the
  // width is 6. Values below 1 skip the logarithm, which is negative there and has no finite value
  // at 0.
  const double largest = static_cast<double>(maxv) / static_cast<double>(divisor);
  int time_width = largest >= 1.0 ? static_cast<int>(log10(largest)) + 1 : 1;
  if (time_width < 5) time_width = 5;
  // An entry is a space, pwidth characters, "th=[", the value, "]" and a comma, which adds up to
  // precision + 10 + time_width. Precision 2 and width 5 give 17, so four entries fit in 73.
  // Changing the entry's format means changing this sum.
  const unsigned int per_line = 73 / (precision + 10 + static_cast<unsigned int>(time_width));
  const int pwidth = static_cast<int>(precision) + 3;

  for (unsigned int j = 0; j < len; j++) {
    // per_line is 0 when a single entry is wider than 73. The test keeps the modulo from dividing
    // by zero, and all entries then share one line.
    if (j && per_line && j % per_line == 0) __log_buf(out, "     |");
    unsigned long long v = ovals[j];
    // Rounds up at each step, so a nonzero latency doesn't show as 0. In two steps 123456789012 ns
    // becomes 123456790 us and then 123457 ms.
    for (unsigned int k = 0; k < scale_down; k++) v = (v + 999) / 1000;
    const bool last = j == len - 1;
    __log_buf(out, " %*.*fth=[%*llu]%c", pwidth, static_cast<int>(precision), plist[j].f,
              time_width, v, last ? '\n' : ',');
    // The last entry has already ended its line. Without this break a full last row would get a
    // second newline.
    if (last) break;
    if (per_line && j % per_line == per_line - 1) __log_buf(out, "\n");
  }
  free(ovals);
}

// Prints the block for one direction: rates, latency summaries, percentile tables, then the
// sampled bandwidth and IOPS. A direction with no run time is left out, as the rates divide by it.
void show_ddir_status(const group_run_stats* rs, thread_stat* ts, int ddir, buf_output* out) {
  const uint64_t runt = ts->runtime[ddir];
  if (!runt) return;

  const bool i2p = is_power_of_2(rs->kb_base);
  // Run time is in milliseconds, so multiplying by 1000 gives a rate per second, and doing it
  // before the division keeps short runs exact. 16777216 bytes in 2000 ms is 8388608 B/s.
  const uint64_t bw = 1000 * ts->io_bytes[ddir] / runt;
  const uint64_t iops = 1000 * ts->total_io_u[ddir] / runt;
  // The amount of data stays in bytes even when unit_base asks for bits; only the two bandwidth
  // strings follow unit_base.
  n2s io_p(ts->io_bytes[ddir], ts->sig_figs, 1, i2p, N2S_BYTE);
  n2s bw_p(bw, ts->sig_figs, 1, i2p, ts->unit_base);
  n2s bw_p_alt(bw, ts->sig_figs, 1, !i2p, ts->unit_base);
  n2s iops_p(iops, ts->sig_figs, 1, false, N2S_NONE);

  // Stays empty for trims, and for reads unless both hits and misses were counted.
  char trailer[64] = "";
  if (ddir == DDIR_WRITE) {
    snprintf(trailer, sizeof(trailer), "; %llu zone resets",
             static_cast<unsigned long long>(ts->nr_zone_resets));
  } else if (ddir == DDIR_READ && ts->cachehit && ts->cachemiss) {
    snprintf(trailer, sizeof(trailer), "; Cachehit=%0.2f%%",
             static_cast<double>(ts->cachehit) * 100.0 /
                 static_cast<double>(ts->cachehit + ts->cachemiss));
  }
  __log_buf(out, "  %s: IOPS=%s, BW=%s (%s)(%s/%llumsec)%s\n",
            ts->unified_rw_rep == UNIFIED_MIXED ? "mixed" : io_u_ddir_name(ddir), iops_p.c(),
            bw_p.c(), bw_p_alt.c(), io_p.c(), static_cast<unsigned long long>(runt), trailer);

  unsigned long long min, max;
  double mean, dev;
  // calc_lat returns false for a statistic without samples, so each kind of latency appears only
  // if it was measured. The four locals are refilled by each call and hold nothing useful after a
  // false one.
  if (calc_lat(&ts->slat_stat[ddir], &min, &max, &mean, &dev))
    display_lat("slat", min, max, mean, dev, out);
  if (calc_lat(&ts->clat_stat[ddir], &min, &max, &mean, &dev))
    display_lat("clat", min, max, mean, dev, out);
  if (calc_lat(&ts->lat_stat[ddir], &min, &max, &mean, &dev))
    display_lat(" lat", min, max, mean, dev, out);
  if (ts->due_lat && calc_lat(&ts->due_lat_stat[ddir], &min, &max, &mean, &dev))
    display_lat("due lat", min, max, mean, dev, out);

  const char* prio_kind = ts->lat_percentiles ? "lat" : "clat";
  // Split lines appear only when two or more priorities have samples; a single one has nothing to
  // be compared with.
  const bool prio_lines = prio_entries_with_samples(ts, ddir) >= 2;
  if (prio_lines) {
    for (unsigned int i = 0; i < ts->nr_clat_prio[ddir]; i++) {
      const clat_prio_stat* e = &ts->clat_prio[ddir][i];
      if (!calc_lat(&e->clat_stat, &min, &max, &mean, &dev)) continue;
      char name[64];
      // The class sits from bit 13 up and the level in the low three bits, so 16388 prints as 2/4.
      snprintf(name, sizeof(name), "%s prio %u/%u", prio_kind, e->ioprio >> 13, e->ioprio & 7);
      display_lat(name, min, max, mean, dev, out);
    }
  }

  // A table needs its switch and at least one sample. The histogram row and the io_stat passed
  // along must be of the same latency kind and direction.
  if (ts->slat_percentiles && ts->slat_stat[ddir].samples)
    show_clat_percentiles(ts->io_u_plat[KIV_SLAT][ddir], &ts->slat_stat[ddir], ts->percentile_list,
                          static_cast<unsigned int>(ts->percentile_precision), "slat", out);
  if (ts->clat_percentiles && ts->clat_stat[ddir].samples)
    show_clat_percentiles(ts->io_u_plat[KIV_CLAT][ddir], &ts->clat_stat[ddir], ts->percentile_list,
                          static_cast<unsigned int>(ts->percentile_precision), "clat", out);
  if (ts->lat_percentiles && ts->lat_stat[ddir].samples)
    show_clat_percentiles(ts->io_u_plat[KIV_LAT][ddir], &ts->lat_stat[ddir], ts->percentile_list,
                          static_cast<unsigned int>(ts->percentile_precision), "lat", out);
  if (ts->due_lat && ts->due_lat_stat[ddir].samples)
    show_clat_percentiles(ts->io_u_due_plat[ddir], &ts->due_lat_stat[ddir], ts->percentile_list,
                          static_cast<unsigned int>(ts->percentile_precision), "due lat", out);

  if ((ts->clat_percentiles || ts->lat_percentiles) && prio_lines) {
    // The whole must be the same kind of latency as prio_kind, or the percentages in the titles
    // would relate to a different count.
    const uint64_t total =
        ts->lat_percentiles ? ts->lat_stat[ddir].samples : ts->clat_stat[ddir].samples;
    for (unsigned int i = 0; i < ts->nr_clat_prio[ddir]; i++) {
      clat_prio_stat* e = &ts->clat_prio[ddir][i];
      if (!e->clat_stat.samples) continue;
      char name[96];
      snprintf(name, sizeof(name), "%s prio %u/%u (%.2f%% of IOs)", prio_kind, e->ioprio >> 13,
               e->ioprio & 7,
               total
                   ? static_cast<double>(e->clat_stat.samples) * 100.0 / static_cast<double>(total)
                   : 0.0);
      // name contains a percent sign by now. It is passed as an argument to "%s" and not as a
      // format, so it isn't interpreted again.
      show_clat_percentiles(e->io_u_plat, &e->clat_stat, ts->percentile_list,
                            static_cast<unsigned int>(ts->percentile_precision), name, out);
    }
  }

  show_bw_line(rs, ts, ddir, i2p, out);

  if (calc_lat(&ts->iops_stat[ddir], &min, &max, &mean, &dev))
    __log_buf(out,
              "   iops        : min=%5llu, max=%5llu, avg=%5.02f, stdev=%5.02f, samples=%llu\n",
              min, max, mean, dev, static_cast<unsigned long long>(ts->iops_stat[ddir].samples));
}

// Prints one job's section from header to steady state line. The header is followed by a block per
// direction, then by figures for the job as a whole; optional lines depend on a nonzero field in
// the record.
void show_thread_status_normal(thread_stat* ts, const group_run_stats* rs, buf_output* out) {
  // A job that did nothing is left out, unless it failed or counted errors:
  // its header carries the error, as every other format does.
  if (!sum3(ts->io_bytes) && !sum3(ts->total_io_u) && !ts->error && !ts->total_err_count) return;

  time_t now = time(nullptr);
  char time_buf[64];
  // The text of ctime_r ends in a newline, and that newline ends the header line. The fallback
  // must supply one as well.
  if (!ctime_r(&now, time_buf)) strcpy(time_buf, "\n");

  if (!ts->error)
    __log_buf(out, "%s: (groupid=%d, jobs=%d): err=%2d: pid=%d: %s", ts->name,
              static_cast<int>(ts->groupid), static_cast<int>(ts->members),
              static_cast<int>(ts->error), static_cast<int>(ts->pid), time_buf);
  else
    __log_buf(out, "%s: (groupid=%d, jobs=%d): err=%2d (%s): pid=%d: %s", ts->name,
              static_cast<int>(ts->groupid), static_cast<int>(ts->members),
              static_cast<int>(ts->error), ts->verror, static_cast<int>(ts->pid), time_buf);

  if (ts->description[0]) __log_buf(out, "  Description  : [%s]\n", ts->description);

  for (int ddir = DDIR_READ; ddir < DDIR_RWDIR_CNT; ddir++)
    if (ts->io_bytes[ddir]) show_ddir_status(rs, ts, ddir, out);

  if (ts->unified_rw_rep == UNIFIED_BOTH) {
    // The combined record keeps all directions in its read slot, hence DDIR_READ below. It is a
    // separate allocation, released here, and when it can't be made the block is skipped. Two
    // directions of 16 MiB over 1000 and 2000 ms show as 32.0MiB in 2000 ms.
    thread_stat* mixed = gen_mixed_ddir_stats_from_ts(ts);
    if (mixed) {
      show_ddir_status(rs, mixed, DDIR_READ, out);
      free_thread_stat(mixed);
    }
  }

  show_latencies(ts, out);

  // Depends on sync samples alone: the table is printed even with clat_percentiles off.
  if (ts->sync_stat.samples) {
    unsigned long long min, max;
    double mean, dev;
    __log_buf(out, "  %s:\n", "fsync/fdatasync/sync_file_range");
    if (calc_lat(&ts->sync_stat, &min, &max, &mean, &dev))
      display_lat("sync", min, max, mean, dev, out);
    show_clat_percentiles(ts->io_u_sync_plat, &ts->sync_stat, ts->percentile_list,
                          static_cast<unsigned int>(ts->percentile_precision), "sync", out);
  }

  // CPU times and total_run_time share one unit, so 100 of 1000 is 10%. Without run time both stay
  // at 0.
  double usr_cpu = 0.0, sys_cpu = 0.0;
  if (ts->total_run_time) {
    const double runt = static_cast<double>(ts->total_run_time);
    usr_cpu = static_cast<double>(ts->usr_time) * 100.0 / runt;
    sys_cpu = static_cast<double>(ts->sys_time) * 100.0 / runt;
  }
  __log_buf(out, "  cpu          : usr=%3.2f%%, sys=%3.2f%%, ctx=%llu, majf=%llu, minf=%llu\n",
            usr_cpu, sys_cpu, static_cast<unsigned long long>(ts->ctx),
            static_cast<unsigned long long>(ts->majf), static_cast<unsigned long long>(ts->minf));

  // Refilled before each of the three lines, so every call must stay ahead of its print. Slot 0
  // means depth 1 in the first line but 0 units in the other two, where slot 1 is labelled 4.
  double dist[KIV_IO_U_MAP_NR];
  stat_calc_dist(ts->io_u_map, sum3(ts->total_io_u), dist);
  __log_buf(out,
            "  IO depths    : 1=%3.1f%%, 2=%3.1f%%, 4=%3.1f%%, 8=%3.1f%%, 16=%3.1f%%, 32=%3.1f%%, "
            ">=64=%3.1f%%\n",
            dist[0], dist[1], dist[2], dist[3], dist[4], dist[5], dist[6]);
  stat_calc_dist(ts->io_u_submit, ts->total_submit, dist);
  __log_buf(out,
            "     submit    : 0=%3.1f%%, 4=%3.1f%%, 8=%3.1f%%, 16=%3.1f%%, 32=%3.1f%%, 64=%3.1f%%, "
            ">=64=%3.1f%%\n",
            dist[0], dist[1], dist[2], dist[3], dist[4], dist[5], dist[6]);
  stat_calc_dist(ts->io_u_complete, ts->total_complete, dist);
  __log_buf(out,
            "     complete  : 0=%3.1f%%, 4=%3.1f%%, 8=%3.1f%%, 16=%3.1f%%, 32=%3.1f%%, 64=%3.1f%%, "
            ">=64=%3.1f%%\n",
            dist[0], dist[1], dist[2], dist[3], dist[4], dist[5], dist[6]);

  // The fourth total has no short or dropped counterpart in this line, so those columns are a
  // literal 0.
  __log_buf(out,
            "     issued rwts: total=%llu,%llu,%llu,%llu short=%llu,%llu,%llu,0 "
            "dropped=%llu,%llu,%llu,0\n",
            static_cast<unsigned long long>(ts->total_io_u[0]),
            static_cast<unsigned long long>(ts->total_io_u[1]),
            static_cast<unsigned long long>(ts->total_io_u[2]),
            static_cast<unsigned long long>(ts->total_io_u[3]),
            static_cast<unsigned long long>(ts->short_io_u[0]),
            static_cast<unsigned long long>(ts->short_io_u[1]),
            static_cast<unsigned long long>(ts->short_io_u[2]),
            static_cast<unsigned long long>(ts->drop_io_u[0]),
            static_cast<unsigned long long>(ts->drop_io_u[1]),
            static_cast<unsigned long long>(ts->drop_io_u[2]));

  if (ts->continue_on_error)
    __log_buf(out, "     errors    : total=%llu, first_error=%d/<%s>\n",
              static_cast<unsigned long long>(ts->total_err_count),
              static_cast<int>(ts->first_error), strerror(static_cast<int>(ts->first_error)));

  if (ts->latency_depth)
    __log_buf(out, "     latency   : target=%llu, window=%llu, percentile=%.2f%%, depth=%u\n",
              static_cast<unsigned long long>(ts->latency_target),
              static_cast<unsigned long long>(ts->latency_window), ts->latency_percentile.f,
              ts->latency_depth);

  if (ts->nr_block_infos) show_block_infos(ts, out);

  if (ts->ss_dur) show_ss_normal(ts, out);
}

// Folds all directions into one row: bytes and aggregate rates are added, while the bandwidth and
// run time ranges span the lowest to the highest of any direction. Aggregates of 16777216 and
// 2000000 give 18777216, shown as 17.9MiB/s.
void show_mixed_group_stats(const group_run_stats* rs, buf_output* out) {
  uint64_t iobytes = 0, agg = 0, min_bw = UINT64_MAX, max_bw = 0, min_run = UINT64_MAX, max_run = 0;
  bool any = false;
  for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
    // An idle direction must be skipped, or its zeros would become the lowest bandwidth and run
    // time. The minimums start at UINT64_MAX so that the first active direction replaces them.
    if (!rs->max_run[i]) continue;
    any = true;
    iobytes += rs->iobytes[i];
    agg += rs->agg[i];
    if (rs->min_bw[i] < min_bw) min_bw = rs->min_bw[i];
    if (rs->max_bw[i] > max_bw) max_bw = rs->max_bw[i];
    if (rs->min_run[i] < min_run) min_run = rs->min_run[i];
    if (rs->max_run[i] > max_run) max_run = rs->max_run[i];
  }
  // A group that moved nothing has no mixed line either.
  if (!any) return;
  const bool i2p = is_power_of_2(rs->kb_base);
  n2s io(iobytes, rs->sig_figs, 1, i2p, N2S_BYTE);
  n2s io_alt(iobytes, rs->sig_figs, 1, !i2p, N2S_BYTE);
  n2s bw(agg, rs->sig_figs, 1, i2p, rs->unit_base);
  n2s bw_alt(agg, rs->sig_figs, 1, !i2p, rs->unit_base);
  n2s lo(min_bw, rs->sig_figs, 1, i2p, rs->unit_base);
  n2s lo_alt(min_bw, rs->sig_figs, 1, !i2p, rs->unit_base);
  n2s hi(max_bw, rs->sig_figs, 1, i2p, rs->unit_base);
  n2s hi_alt(max_bw, rs->sig_figs, 1, !i2p, rs->unit_base);
  __log_buf(out, "  MIXED: bw=%s (%s), %s-%s (%s-%s), io=%s (%s), run=%llu-%llumsec\n", bw.c(),
            bw_alt.c(), lo.c(), hi.c(), lo_alt.c(), hi_alt.c(), io.c(), io_alt.c(),
            static_cast<unsigned long long>(min_run), static_cast<unsigned long long>(max_run));
}

// Prints the heading even for a group that moved nothing, then a row for each direction with run
// time. Each figure is formatted in both prefix kinds, the one matching kb_base first.
void show_group_stats(const group_run_stats* rs, buf_output* out) {
  __log_buf(out, "\nRun status group %d (all jobs):\n", static_cast<int>(rs->groupid));
  const bool i2p = is_power_of_2(rs->kb_base);
  for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
    if (!rs->max_run[i]) continue;
    n2s io(rs->iobytes[i], rs->sig_figs, 1, i2p, N2S_BYTE);
    n2s io_alt(rs->iobytes[i], rs->sig_figs, 1, !i2p, N2S_BYTE);
    n2s agg(rs->agg[i], rs->sig_figs, 1, i2p, rs->unit_base);
    n2s agg_alt(rs->agg[i], rs->sig_figs, 1, !i2p, rs->unit_base);
    n2s lo(rs->min_bw[i], rs->sig_figs, 1, i2p, rs->unit_base);
    n2s lo_alt(rs->min_bw[i], rs->sig_figs, 1, !i2p, rs->unit_base);
    n2s hi(rs->max_bw[i], rs->sig_figs, 1, i2p, rs->unit_base);
    n2s hi_alt(rs->max_bw[i], rs->sig_figs, 1, !i2p, rs->unit_base);
    __log_buf(out, "%s: bw=%s (%s), %s-%s (%s-%s), io=%s (%s), run=%llu-%llumsec\n",
              rs->unified_rw_rep == UNIFIED_MIXED ? "  MIXED" : kGroupDdirName[i], agg.c(),
              agg_alt.c(), lo.c(), hi.c(), lo_alt.c(), hi_alt.c(), io.c(), io_alt.c(),
              static_cast<unsigned long long>(rs->min_run[i]),
              static_cast<unsigned long long>(rs->max_run[i]));
  }
  if (rs->unified_rw_rep == UNIFIED_BOTH) show_mixed_group_stats(rs, out);
}

// Sends one record to every chosen format; the formats are separate bits and can be combined. out
// is an array with one buffer per format. JSON isn't written to a buffer but returned as an
// object, null when it wasn't asked for.
json_object* show_thread_status(thread_stat* ts, const group_run_stats* rs,
                                const kiv_opt_list* opt_list, buf_output* out) {
  json_object* job = nullptr;
  if (output_format & KIV_OUTPUT_TERSE) {
    // An unknown version only costs the terse output; the other formats still follow.
    if (terse_version < 2 || terse_version > 5)
      log_err("kiv: bad terse version!? %d\n", terse_version);
    else
      show_thread_status_terse_all(ts, rs, terse_version, &out[__KIV_OUTPUT_TERSE]);
  }
  if (output_format & (KIV_OUTPUT_JSON | KIV_OUTPUT_JSON_PLUS))
    job = show_thread_status_json(ts, rs, opt_list);
  if (output_format & KIV_OUTPUT_NORMAL)
    show_thread_status_normal(ts, rs, &out[__KIV_OUTPUT_NORMAL]);
  return job;
}
