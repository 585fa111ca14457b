// The JSON report: a root object with the program's identity, the time, the
// global options and one object per report record. With json+ output every
// latency that keeps percentiles also lists its non-empty histogram buckets.
#pragma once

#include <cstdint>

#include "base/buf_output.h"
#include "base/json.h"
#include "options/parse.h"
#include "stats/stat.h"

// The root with everything before the jobs, and its empty "jobs" array in
// *jobs. global_opts may be null or empty (no "global options" key). Null
// when out of memory.
json_object* json_report_root_create(const kiv_opt_list* global_opts, json_array** jobs);
// Adds what follows the jobs, prints the document and "\n" into out and frees
// the tree.
void json_report_root_finish(json_object* root, buf_output* out);

// The object of one record; null when out of memory.
json_object* show_thread_status_json(thread_stat* ts, const group_run_stats* rs,
                                     const kiv_opt_list* opt_list);
// Adds the object of one direction (read, write, trim, sync; with mixed
// reporting read becomes "mixed") to parent.
void add_ddir_status_json(thread_stat* ts, const group_run_stats* rs, int ddir,
                          json_object* parent);
// Minimum, maximum, mean, deviation and count of one accumulator, and with
// percentiles set and samples present its percentiles (and json+ bins).
json_object* add_ddir_lat_json(thread_stat* ts, uint32_t percentiles, const io_stat* lat_stat,
                               const uint64_t* io_u_plat);
