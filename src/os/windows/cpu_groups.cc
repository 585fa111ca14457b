/*
 * Finds the one processor group that holds a CPU mask and rebases the mask to that group's first
 * CPU. kiv_mask_group takes the lowest set CPU, walks the group sizes to find the group around it,
 * then uses the highest set CPU to check that nothing lies outside. The bits are then gathered
 * from one or two rows. Nothing is kept between calls, and the outputs are written only on
 * success.
 */
#include "os/windows/cpu_groups.h"

#include "base/debug.h"
#include "base/log.h"

namespace {

void dump_mask(const uint64_t* rows) {
  for (int r = 0; r < KIV_CPU_ROWS; r++)
    dprint(FD_PROCESS, "cpumask[%d]=%llu\n", r, static_cast<unsigned long long>(rows[r]));
}

}  // namespace

int kiv_mask_first_cpu(const uint64_t* rows) {
  for (int r = 0; r < KIV_CPU_ROWS; r++) {
    dprint(FD_PROCESS, "row_first_cpu=%d cpumask->row[%d]=%llu\n", r * 64, r,
           static_cast<unsigned long long>(rows[r]));
    // The zero test has to come first, because __builtin_ctzll is undefined for 0.
    if (rows[r]) return r * 64 + __builtin_ctzll(rows[r]);
  }
  return -1;
}

int kiv_mask_last_cpu(const uint64_t* rows) {
  for (int r = KIV_CPU_ROWS - 1; r >= 0; r--) {
    dprint(FD_PROCESS, "row_last_cpu=%d cpumask->row[%d]=%llu\n", r * 64, r,
           static_cast<unsigned long long>(rows[r]));
    // With CPU 70 as the highest, row 1 has bit 6 on top and 57 leading zeros, so 64 + 63 - 57 =
    // 70.
    if (rows[r]) return r * 64 + 63 - __builtin_clzll(rows[r]);
  }
  return -1;
}

int kiv_mask_group(const uint64_t* rows, const unsigned int* sizes, int groups, int* group,
                   uint64_t* group_mask) {
  const int first = kiv_mask_first_cpu(rows);
  if (first < 0) {
    log_info("CPU mask doesn't set any CPUs\n");
    return -1;
  }
  dprint(FD_PROCESS, "first set cpu in mask is at index %d\n", first);
  int g = 0, start = 0;
  for (; g < groups; g++) {
    dprint(FD_PROCESS, "group=%d group_start=%d group_size=%u search_cpu=%d\n", g, start, sizes[g],
           first);
    if (first >= start && first < start + static_cast<int>(sizes[g])) break;
    start += static_cast<int>(sizes[g]);
  }
  if (g == groups) {
    // After a full walk start is the sum of the sizes, so two groups of 64 give 127 here.
    log_err("CPU mask contains processor beyond last active processor index (%d)\n", start - 1);
    dump_mask(rows);
    return -1;
  }
  const int size = static_cast<int>(sizes[g]);
  const int last = kiv_mask_last_cpu(rows);
  dprint(FD_PROCESS, "last set cpu in mask is at index %d\n", last);
  // The lowest CPU is already inside the group, so checking the highest one covers those between.
  if (last >= start + size) {
    log_info("CPU mask cannot bind CPUs (e.g. %d, %d) that are in different processor groups\n",
             first, last);
    dump_mask(rows);
    return -1;
  }
  // The group's bits may straddle two rows.
  const int row = start / 64, bit_offset = start % 64;
  // A group of 48 that starts at CPU 48 has bit_offset 48, end 96, needed 32 and needed_shift 16.
  // CPU 70 is bit 6 of the next row and lands at bit 22.
  uint64_t bits = rows[row] >> bit_offset;
  const int end = bit_offset + size;
  const int needed = end > 64 ? end - 64 : 0;
  const int needed_shift = 64 - bit_offset;
  uint64_t needed_mask = 0;
  if (needed && row + 1 < KIV_CPU_ROWS) {
    needed_mask = rows[row + 1] & ((1ULL << needed) - 1);
    bits |= needed_mask << needed_shift;
  }
  dprint(FD_PROCESS,
         "bit_offset=%d end=%d needed=%d needed_shift=%d needed_mask=%lluneeded_mask_shift=%d\n",
         bit_offset, end, needed, needed_shift, static_cast<unsigned long long>(needed_mask),
         needed_shift);
  // Shifting by 64 is undefined, so a full group of 64 skips this step.
  if (size < 64) bits &= (1ULL << size) - 1;
  *group = g;
  *group_mask = bits;
  dprint(FD_PROCESS, "Returning group=%d group_mask=%llu\n", g,
         static_cast<unsigned long long>(bits));
  return 0;
}
