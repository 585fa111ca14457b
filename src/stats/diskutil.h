// Disk utilisation: the block devices that hold the jobs' files, sampled
// from the kernel's counters when a device is first used, at every tick of
// the helper thread and at the end of the run, and reported as the change
// over that time. A device-mapper or md device also sums its members.
//
// Thread safety: workers add devices while the helper thread samples them
// and a status dump reports them; one lock inside serialises all of it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/buf_output.h"
#include "base/json.h"
#include "os/blkdev.h"

// The change of one device's counters over the measured time (reads and
// writes at index 0 and 1; ticks and msec in milliseconds).
struct disk_util_stats : kiv_disk_counters {
  uint64_t msec;  // the measured time
};

struct disk_util_stat {
  char name[64];
  disk_util_stats s;
};

// The members of a device with members: their changes summed, how many
// there are and the busiest one's utilisation (percent).
struct disk_util_agg : kiv_disk_counters {
  uint32_t slavecount;
  double max_util;
};

struct disk_util_report {
  disk_util_stat dus;
  disk_util_agg agg;
};

// Starts tracking the device that holds path (nothing when it is on no
// block device the kernel counts for, or already tracked). sysfs is the
// root of the kernel's device tree. Returns true when the device is tracked.
bool disk_util_add_path(const char* path, const char* sysfs = "/sys");
// Samples every tracked device now.
void update_io_ticks(void);
// The figures of every tracked device, in the order they were added.
std::vector<disk_util_report> disk_util_reports(void);
// Forgets every device (the end of a run).
void disk_util_free(void);

// util = io_ticks × 100 / msec, at most 100 (0 for no time).
double disk_util_percent(uint64_t io_ticks, uint64_t msec);

// One device: the normal line ("  name: ios=..." and its members' figures)
// or the terse fields (";name;..." and ";slaves;..."). out may be null (info
// log).
void print_disk_util(const disk_util_stat* dus, const disk_util_agg* agg, int terse,
                     buf_output* out);
// Every tracked device: the normal form under its "Disk stats" heading, or
// the terse fields; nothing when no device is tracked.
void show_disk_util(int terse, buf_output* out);
// The JSON object of one device; null when out of memory.
json_object* disk_util_json(const disk_util_stat* dus, const disk_util_agg* agg);
// Adds the root's "disk_util" array when a device is tracked.
void json_add_disk_util(json_object* root);
