/*
 * Turns run statistics into a JSON tree and prints it. The caller creates the root, which yields
 * the jobs array, builds one object per record with show_thread_status_json, and ends with
 * json_report_root_finish, which prints and frees the tree. Within a record, each direction gets
 * rates, latencies and sample summaries, and every latency object comes from add_ddir_lat_json, so
 * their layout is the same throughout. Many keys appear only when their feature was used or has
 * data, so readers of the report must accept missing keys.
 */
#include "stats/json_out.h"

#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "job/thread_data.h"
#include "stats/eta.h"
#include "stats/steadystate.h"

namespace {

using ull = unsigned long long;

// Adds the read, write and trim counters; sync is left out.
uint64_t sum3(const uint64_t* v) { return v[0] + v[1] + v[2]; }

long long ll(uint64_t v) { return static_cast<long long>(v); }

// Indexed by direction, so the order must follow the DDIR_ constants.
const char* const kDdirNames[DDIR_RWDIR_SYNC_CNT] = {"read", "write", "trim", "sync"};

// Indexed by block state, in step with the counts that calc_block_percentiles fills in.
const char* const kBlockStateNames[BLOCK_STATE_COUNT] = {"unwritten", "trimmed", "written",
                                                         "trim failure", "write failure"};

const char* const kDepthKeys[KIV_IO_U_MAP_NR] = {"1", "2", "4", "8", "16", "32", ">=64"};
// Differs from the depth labels in having a bucket for 0; the submit and complete distributions
// share it.
const char* const kSubmitKeys[KIV_IO_U_MAP_NR] = {"0", "4", "8", "16", "32", "64", ">=64"};
// Shared by the ns, us and ms distributions. Each uses only its first entries, so the ns and us
// bucket counts must not exceed KIV_IO_U_LAT_M_NR.
const char* const kLatKeys[KIV_IO_U_LAT_M_NR] = {"2",   "4",   "10",  "20",   "50",   "100",
                                                 "250", "500", "750", "1000", "2000", ">=2000"};

// An option without a value is kept as a key with an empty string. The list must not be null;
// callers test that first.
json_object* options_object(const kiv_opt_list* list) {
  json_object* obj = json_create_object();
  for (const print_option& po : *list)
    json_object_add_value_string(obj, po.name.c_str(), po.has_value ? po.value.c_str() : "");
  return obj;
}

// Pairs vals[i] with keys[i], so both need at least nr entries in the same order.
json_object* dist_object(const double* vals, const char* const* keys, unsigned int nr) {
  json_object* obj = json_create_object();
  for (unsigned int i = 0; i < nr; i++) json_object_add_value_float(obj, keys[i], vals[i]);
  return obj;
}

// Time left and time passed, in seconds, from a forced progress computation.
void add_eta_json(json_object* obj) {
  size_t size = 0;
  jobs_eta* je = get_jobs_eta(true, &size);
  if (!je) return;
  json_object_add_value_int(obj, "eta", ll(je->eta_sec));
  json_object_add_value_int(obj, "elapsed", ll(je->elapsed_sec));
  free_jobs_eta(je);
}

void add_block_json(thread_stat* ts, json_object* parent) {
  unsigned int* percentiles = nullptr;
  unsigned int counts[BLOCK_STATE_COUNT];
  const int len = calc_block_percentiles(static_cast<int>(ts->nr_block_infos), ts->block_infos,
                                         ts->percentile_list, &percentiles, counts);
  // Both conditions share this exit because free accepts null. The "block" key is then left out
  // altogether.
  if (len <= 0 || !percentiles) {
    free(percentiles);
    return;
  }
  json_object* block = json_create_object();
  json_object* pct = json_create_object();
  for (int i = 0; i < len; i++) {
    char key[64];
    // "%f" gives six decimals, so the 99th percentile gets the key "99.000000".
    snprintf(key, sizeof(key), "%f", ts->percentile_list[i].f);
    json_object_add_value_int(pct, key, percentiles[i]);
  }
  free(percentiles);
  json_object_add_value_object(block, "percentiles", pct);
  json_object* states = json_create_object();
  for (int i = 0; i < BLOCK_STATE_COUNT; i++)
    json_object_add_value_int(states, kBlockStateNames[i], counts[i]);
  json_object_add_value_object(block, "states", states);
  json_object_add_value_object(parent, "block", block);
}

// Needs ss_dur above 0, because the ring index below is taken modulo it; the caller checks this.
void add_ss_json(const thread_stat* ts, json_object* parent) {
  const uint32_t state = ts->ss_state;
  json_object* ss = json_create_object();
  char text[128];
  // Rebuilds the criterion as text from the state bits: IOPS, slope and percent with a limit of
  // 0.3 give "iops_slope:0.300000%". Without the IOPS bit the metric reads "bw".
  snprintf(text, sizeof(text), "%s%s:%f%s", state & KIV_SS_IOPS ? "iops" : "bw",
           state & KIV_SS_SLOPE ? "_slope" : "", static_cast<float>(ts->ss_limit.f),
           state & KIV_SS_PCT ? "%" : "");
  json_object_add_value_string(ss, "ss", text);
  json_object_add_value_int(ss, "duration", ll(ts->ss_dur));
  json_object_add_value_int(ss, "attained", (state & KIV_SS_ATTAINED) ? 1 : 0);
  snprintf(text, sizeof(text), "%f%s", static_cast<float>(ts->ss_criterion.f),
           state & KIV_SS_PCT ? "%" : "");
  json_object_add_value_string(ss, "criterion", text);
  json_object_add_value_float(ss, "max_deviation", ts->ss_deviation.f);
  json_object_add_value_float(ss, "slope", ts->ss_slope.f);

  json_object* data = json_create_object();
  json_object_add_value_int(data, "bw_mean", ll(steadystate_bw_mean(ts)));
  json_object_add_value_int(data, "iops_mean", ll(steadystate_iops_mean(ts)));
  json_array* iops = json_create_array();
  json_array* bw = json_create_array();
  // Oldest entry first. A full ring that has not settled was advanced past
  // its newest entry, so the oldest is the one before the head.
  uint64_t start = ts->ss_head;
  // With ss_dur 5 and ss_head 2, a full, unsettled ring starts at 1 and is listed as 1, 2, 3, 4,
  // 0; with ss_head 0 it starts at 4. In the other cases the list starts at ss_head itself.
  if ((state & KIV_SS_BUFFER_FULL) && !(state & KIV_SS_ATTAINED))
    start = ts->ss_head ? ts->ss_head - 1 : ts->ss_dur - 1;
  for (uint64_t i = 0; i < ts->ss_dur; i++) {
    const uint64_t j = (start + i) % ts->ss_dur;
    // A missing data array leaves its JSON array empty, but the key is still written.
    if (ts->ss_iops_data) json_array_add_value_int(iops, ll(ts->ss_iops_data[j]));
    if (ts->ss_bw_data) json_array_add_value_int(bw, ll(ts->ss_bw_data[j]));
  }
  json_object_add_value_array(data, "iops", iops);
  json_object_add_value_array(data, "bw", bw);
  json_object_add_value_object(ss, "data", data);
  json_object_add_value_object(parent, "steadystate", ss);
}

// Writes one read, write or trim object under the given name. The name is separate from ddir
// because mixed figures are kept in the DDIR_READ slot.
void add_rw_status_json(thread_stat* ts, const group_run_stats* rs, int ddir, const char* name,
                        json_object* parent) {
  const uint64_t runt = ts->runtime[ddir];
  const uint64_t bytes = ts->io_bytes[ddir];
  // The factor 1000 turns a rate per millisecond into one per second: 1,048,576 bytes in 500 ms
  // give bw_bytes 2,097,152 and bw 2048. A zero runtime gives 0 rather than a division by zero.
  const uint64_t bw_bytes = runt ? 1000 * bytes / runt : 0;
  const double iops =
      runt ? 1000.0 * static_cast<double>(ts->total_io_u[ddir]) / static_cast<double>(runt) : 0.0;

  json_object* dir = json_create_object();
  json_object_add_value_int(dir, "io_bytes", ll(bytes));
  json_object_add_value_int(dir, "io_kbytes", ll(bytes >> 10));
  json_object_add_value_int(dir, "bw_bytes", ll(bw_bytes));
  json_object_add_value_int(dir, "bw", ll(bw_bytes / 1024));
  json_object_add_value_float(dir, "iops", iops);
  json_object_add_value_int(dir, "runtime", ll(runt));
  json_object_add_value_int(dir, "total_ios", ll(ts->total_io_u[ddir]));
  json_object_add_value_int(dir, "short_ios", ll(ts->short_io_u[ddir]));
  json_object_add_value_int(dir, "drop_ios", ll(ts->drop_io_u[ddir]));

  // The three latency objects are always written; each flag decides only whether percentiles are
  // added to its own object.
  json_object_add_value_object(dir, "slat_ns",
                               add_ddir_lat_json(ts, ts->slat_percentiles, &ts->slat_stat[ddir],
                                                 ts->io_u_plat[KIV_SLAT][ddir]));
  json_object_add_value_object(dir, "clat_ns",
                               add_ddir_lat_json(ts, ts->clat_percentiles, &ts->clat_stat[ddir],
                                                 ts->io_u_plat[KIV_CLAT][ddir]));
  json_object_add_value_object(dir, "lat_ns",
                               add_ddir_lat_json(ts, ts->lat_percentiles, &ts->lat_stat[ddir],
                                                 ts->io_u_plat[KIV_LAT][ddir]));
  if (ts->due_lat)
    json_object_add_value_object(
        dir, "due_lat_ns",
        add_ddir_lat_json(ts, true, &ts->due_lat_stat[ddir], ts->io_u_due_plat[ddir]));

  unsigned int with_samples = 0;
  // The null test on the list is part of the loop condition, so a direction without priority data
  // counts as 0.
  for (unsigned int i = 0; ts->clat_prio[ddir] && i < ts->nr_clat_prio[ddir]; i++)
    if (ts->clat_prio[ddir][i].clat_stat.samples) with_samples++;
  // The "prios" key appears only when at least two priorities have samples.
  if (with_samples >= 2) {
    json_array* prios = json_create_array();
    for (unsigned int i = 0; i < ts->nr_clat_prio[ddir]; i++) {
      const clat_prio_stat* e = &ts->clat_prio[ddir][i];
      if (!e->clat_stat.samples) continue;
      json_object* p = json_create_object();
      // Splits a Linux I/O priority value, with the class from bit 13 up and the level in the low
      // three bits: 16388 gives class 2 and level 4.
      json_object_add_value_int(p, "prioclass", e->ioprio >> 13);
      json_object_add_value_int(p, "prio", e->ioprio & 7);
      // Both keys describe the same accumulator; lat_percentiles only selects the name under which
      // it is reported.
      json_object_add_value_object(
          p, ts->lat_percentiles ? "lat_ns" : "clat_ns",
          add_ddir_lat_json(ts, ts->clat_percentiles || ts->lat_percentiles, &e->clat_stat,
                            e->io_u_plat));
      json_array_add_value_object(prios, p);
    }
    json_object_add_value_array(dir, "prios", prios);
  }

  ull min = 0, max = 0;
  double mean = 0.0, dev = 0.0, p_of_agg = 0.0;
  if (calc_lat(&ts->bw_stat[ddir], &min, &max, &mean, &dev)) {
    p_of_agg = 100.0;
    // The group rate is divided by 1024 to match the mean's unit: a mean of 512.7 is cut to 512
    // and, against 2,097,152, gives 25%. At 1024 or below the share stays 100, which also keeps
    // the divisor from being 0. If calc_lat returns false the share is 0.
    if (rs->agg[ddir] > 1024) {
      p_of_agg = static_cast<double>(static_cast<uint64_t>(mean)) * 100.0 /
                 static_cast<double>(rs->agg[ddir] / 1024);
      if (p_of_agg > 100.0) p_of_agg = 100.0;
    }
  }
  json_object_add_value_int(dir, "bw_min", static_cast<long long>(min));
  json_object_add_value_int(dir, "bw_max", static_cast<long long>(max));
  json_object_add_value_float(dir, "bw_agg", p_of_agg);
  json_object_add_value_float(dir, "bw_mean", mean);
  json_object_add_value_float(dir, "bw_dev", dev);
  json_object_add_value_int(dir, "bw_samples", ll(ts->bw_stat[ddir].samples));

  // Cleared because the result of the next calc_lat call is not tested; the bandwidth figures must
  // not carry over into the IOPS keys.
  min = max = 0;
  mean = dev = 0.0;
  calc_lat(&ts->iops_stat[ddir], &min, &max, &mean, &dev);
  json_object_add_value_int(dir, "iops_min", static_cast<long long>(min));
  json_object_add_value_int(dir, "iops_max", static_cast<long long>(max));
  json_object_add_value_float(dir, "iops_mean", mean);
  json_object_add_value_float(dir, "iops_stddev", dev);
  json_object_add_value_int(dir, "iops_samples", ll(ts->iops_stat[ddir].samples));

  // These counters belong to the whole record, so each direction repeats the same percentage. With
  // no lookups counted the key is absent.
  if (ts->cachehit + ts->cachemiss) {
    json_object_add_value_float(dir, "cachehit",
                                static_cast<double>(ts->cachehit) * 100.0 /
                                    static_cast<double>(ts->cachehit + ts->cachemiss));
  }
  json_object_add_value_object(parent, name, dir);
}

}  // namespace

json_object* add_ddir_lat_json(thread_stat* ts, uint32_t percentiles, const io_stat* lat_stat,
                               const uint64_t* io_u_plat) {
  json_object* lat = json_create_object();
  if (!lat) return nullptr;
  ull min = 0, max = 0;
  double mean = 0.0, dev = 0.0;
  calc_lat(lat_stat, &min, &max, &mean, &dev);
  json_object_add_value_int(lat, "min", static_cast<long long>(min));
  json_object_add_value_int(lat, "max", static_cast<long long>(max));
  json_object_add_value_float(lat, "mean", mean);
  json_object_add_value_float(lat, "stddev", dev);
  json_object_add_value_int(lat, "N", ll(lat_stat->samples));
  // Returning here also skips the bins, so json+ output lists buckets only where percentiles are
  // wanted and samples exist.
  if (!percentiles || !lat_stat->samples) return lat;

  ull* ovals = nullptr;
  ull maxv = 0, minv = 0;
  unsigned int len =
      calc_clat_percentiles(io_u_plat, lat_stat, ts->percentile_list, &ovals, &maxv, &minv);
  // Keeps the index within the percentile list, whose entries supply the keys.
  if (len > KIV_IO_U_LIST_MAX_LEN) len = KIV_IO_U_LIST_MAX_LEN;
  json_object* pct = json_create_object();
  for (unsigned int i = 0; ovals && i < len; i++) {
    char key[64];
    snprintf(key, sizeof(key), "%f", ts->percentile_list[i].f);
    json_object_add_value_int(pct, key, static_cast<long long>(ovals[i]));
  }
  // The array handed back by calc_clat_percentiles belongs to this function. If it is null, the
  // loop adds nothing and "percentile" is an empty object.
  free(ovals);
  json_object_add_value_object(lat, "percentile", pct);

  if (output_format & KIV_OUTPUT_JSON_PLUS) {
    json_object* bins = json_create_object();
    for (unsigned int i = 0; i < KIV_IO_U_PLAT_NR; i++) {
      if (!io_u_plat[i]) continue;
      char key[32];
      // The key is the latency value that stands for the bucket, not its index; empty buckets were
      // skipped above.
      snprintf(key, sizeof(key), "%llu", static_cast<ull>(plat_idx_to_val(i)));
      json_object_add_value_int(bins, key, ll(io_u_plat[i]));
    }
    json_object_add_value_object(lat, "bins", bins);
  }
  return lat;
}

void add_ddir_status_json(thread_stat* ts, const group_run_stats* rs, int ddir,
                          json_object* parent) {
  // Sync has its own accumulator and histogram and gets a shorter object, with no bytes, rates or
  // bandwidth samples.
  if (ddir == DDIR_SYNC) {
    json_object* dir = json_create_object();
    json_object_add_value_int(dir, "total_ios", ll(ts->total_io_u[DDIR_SYNC]));
    json_object_add_value_object(dir, "lat_ns",
                                 add_ddir_lat_json(ts, ts->clat_percentiles || ts->lat_percentiles,
                                                   &ts->sync_stat, ts->io_u_sync_plat));
    json_object_add_value_object(parent, kDdirNames[DDIR_SYNC], dir);
    return;
  }
  if (ddir < 0 || ddir >= DDIR_RWDIR_CNT) return;
  // With mixed reporting every direction maps to the name "mixed", so callers should pass only
  // DDIR_READ; another direction would add the same key again.
  const char* name = ts->unified_rw_rep == UNIFIED_MIXED ? "mixed" : kDdirNames[ddir];
  add_rw_status_json(ts, rs, ddir, name, parent);
}

json_object* show_thread_status_json(thread_stat* ts, const group_run_stats* rs,
                                     const kiv_opt_list* opt_list) {
  json_object* root = json_create_object();
  if (!root) return nullptr;
  json_object_add_value_string(root, "jobname", ts->name);
  json_object_add_value_int(root, "groupid", ts->groupid);
  json_object_add_value_int(root, "error", ts->error);

  // Without jobs in this process there is no progress to compute, so "eta" and "elapsed" are left
  // out.
  if (thread_number > 0) add_eta_json(root);
  if (opt_list && !opt_list->empty())
    json_object_add_value_object(root, "job options", options_object(opt_list));

  // Mixed reporting writes the single combined object and no sync object; the other modes write
  // all four directions.
  if (ts->unified_rw_rep == UNIFIED_MIXED) {
    add_ddir_status_json(ts, rs, DDIR_READ, root);
  } else {
    for (int d = DDIR_READ; d <= DDIR_SYNC; d++) add_ddir_status_json(ts, rs, d, root);
  }
  if (ts->unified_rw_rep == UNIFIED_BOTH) {
    // Here the separate directions are already in place and a temporary record supplies the
    // combined one. It goes directly to add_rw_status_json so that the name is "mixed" whatever
    // mode the temporary carries. If it cannot be made, only this object is missing.
    thread_stat* mixed = gen_mixed_ddir_stats_from_ts(ts);
    if (mixed) {
      add_rw_status_json(mixed, rs, DDIR_READ, "mixed", root);
      free_thread_stat(mixed);
    }
  }

  double usr = 0.0, sys = 0.0;
  // The CPU times become percentages of the run time: 250 out of 1000 gives 25. Without any run
  // time both stay 0.
  if (ts->total_run_time) {
    const double runt = static_cast<double>(ts->total_run_time);
    usr = static_cast<double>(ts->usr_time) * 100.0 / runt;
    sys = static_cast<double>(ts->sys_time) * 100.0 / runt;
  }
  json_object_add_value_int(root, "job_runtime", ll(ts->total_run_time));
  json_object_add_value_float(root, "usr_cpu", usr);
  json_object_add_value_float(root, "sys_cpu", sys);
  json_object_add_value_int(root, "ctx", ll(ts->ctx));
  json_object_add_value_int(root, "majf", ll(ts->majf));
  json_object_add_value_int(root, "minf", ll(ts->minf));

  // One buffer serves three distributions, so each must be copied into its object before the next
  // calculation reuses it.
  double dist[KIV_IO_U_MAP_NR];
  stat_calc_dist(ts->io_u_map, static_cast<unsigned long>(sum3(ts->total_io_u)), dist);
  json_object_add_value_object(root, "iodepth_level",
                               dist_object(dist, kDepthKeys, KIV_IO_U_MAP_NR));
  stat_calc_dist(ts->io_u_submit, static_cast<unsigned long>(ts->total_submit), dist);
  json_object_add_value_object(root, "iodepth_submit",
                               dist_object(dist, kSubmitKeys, KIV_IO_U_MAP_NR));
  stat_calc_dist(ts->io_u_complete, static_cast<unsigned long>(ts->total_complete), dist);
  json_object_add_value_object(root, "iodepth_complete",
                               dist_object(dist, kSubmitKeys, KIV_IO_U_MAP_NR));

  double lat_n[KIV_IO_U_LAT_N_NR], lat_u[KIV_IO_U_LAT_U_NR], lat_m[KIV_IO_U_LAT_M_NR];
  stat_calc_lat_n(ts, lat_n);
  stat_calc_lat_u(ts, lat_u);
  stat_calc_lat_m(ts, lat_m);
  json_object_add_value_object(root, "latency_ns", dist_object(lat_n, kLatKeys, KIV_IO_U_LAT_N_NR));
  json_object_add_value_object(root, "latency_us", dist_object(lat_u, kLatKeys, KIV_IO_U_LAT_U_NR));
  json_object_add_value_object(root, "latency_ms", dist_object(lat_m, kLatKeys, KIV_IO_U_LAT_M_NR));

  // These keys depend on continue_on_error, while "error" above is always written.
  if (ts->continue_on_error) {
    json_object_add_value_int(root, "total_err", ll(ts->total_err_count));
    json_object_add_value_int(root, "first_error", ts->first_error);
  }
  if (ts->latency_depth) {
    json_object_add_value_int(root, "latency_depth", ts->latency_depth);
    json_object_add_value_int(root, "latency_target", ll(ts->latency_target));
    json_object_add_value_float(root, "latency_percentile", ts->latency_percentile.f);
    json_object_add_value_int(root, "latency_window", ll(ts->latency_window));
  }
  if (ts->description[0]) json_object_add_value_string(root, "desc", ts->description);
  if (ts->nr_block_infos) add_block_json(ts, root);
  // A nonzero ss_dur marks steady-state data as present and is also what add_ss_json needs for its
  // modulo.
  if (ts->ss_dur) add_ss_json(ts, root);
  return root;
}

// Callers must test *jobs as well as the result: a root can be returned with *jobs null when the
// array could not be attached.
json_object* json_report_root_create(const kiv_opt_list* global_opts, json_array** jobs) {
  *jobs = nullptr;
  json_object* root = json_create_object();
  if (!root) return nullptr;
  timeval now;
  gettimeofday(&now, nullptr);
  const time_t secs = now.tv_sec;
  char text[64] = "";
  if (!ctime_r(&secs, text)) text[0] = '\0';
  // ctime_r ends its text with a newline, which is cut off here; if the conversion failed, the
  // string is already empty.
  text[strcspn(text, "\n")] = '\0';

  json_object_add_value_string(root, "kiv version", KIV_VERSION_STRING);
  json_object_add_value_int(root, "timestamp", static_cast<long long>(now.tv_sec));
  // Combines seconds and microseconds: 12 s and 345,678 us give 12345.
  json_object_add_value_int(root, "timestamp_ms",
                            static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000);
  json_object_add_value_string(root, "time", text);
  if (global_opts && !global_opts->empty())
    json_object_add_value_object(root, "global options", options_object(global_opts));
  json_array* array = json_create_array();
  // The array stays owned by the tree; on failure it is already freed.
  if (json_object_add_value_array(root, "jobs", array) == 0) *jobs = array;
  return root;
}

// Does nothing for a null root, so a failed create can be passed on. Afterwards the root, the jobs
// array and every object added to them are gone.
void json_report_root_finish(json_object* root, buf_output* out) {
  if (!root) return;
  json_print_object(root, out);
  buf_output_add(out, "\n", 1);
  json_free_object(root);
}
