// The "act" profile's latency accounting, open to its tests: completions are
// counted per one-hour slice into three buckets (above 1, 8 and 64 ms).
#pragma once

#include <time.h>

#include <cstdint>
#include <vector>

#include "lib/compiler.h"

enum { ACT_NR_CRIT = 3, ACT_SLICE_MSEC = 3600 * 1000 };

struct act_slice {
  uint64_t lat_buckets[ACT_NR_CRIT];  // 1 ms, 8 ms, 64 ms: the highest one exceeded
  uint64_t total_ios;
};

// One job's slices (thread_data::prof_data); touched only by the thread that
// completes its units.
struct act_prof_data {
  timespec slice_start;
  unsigned int cur_slice;
  std::vector<act_slice> slices;
};

// Counts one completion of nsec into the slice.
void act_count(act_slice* s, uint64_t nsec);
// Per-mille of the slice's completions above the criterion's limit (1, 8 or
// 64 ms for i = 0, 1, 2).
double act_permille_above(const act_slice* s, int i);
// The hourly check: 0 when the slice passes, 1 after logging the first
// criterion it exceeds.
int act_check_slice(const act_slice* s);
// The final table over nr slices and the verdict; true when every slice passed.
bool act_print_table(const act_slice* slices, unsigned int nr);
