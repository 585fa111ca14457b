// Zoned block devices as Linux shows them: the zone model and the open-zone
// limit from a disk's sysfs queue attributes, zone reports and the zone
// management requests (reset, finish, open, close) of <linux/blkzoned.h>.
// Offsets and lengths are bytes; the kernel's 512-byte sectors stay inside.
//
// Nothing here keeps state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

enum zbd_zoned_model {
  ZBD_NONE = 1,          // not zoned (or emulated from zonesize)
  ZBD_HOST_AWARE = 2,    // zoned, random writes tolerated
  ZBD_HOST_MANAGED = 3,  // zoned, writes must be at the write pointer
};

enum zbd_zone_type {
  ZBD_ZONE_TYPE_CNV = 1,  // conventional
  ZBD_ZONE_TYPE_SWR = 2,  // sequential write required
  ZBD_ZONE_TYPE_SWP = 3,  // sequential write preferred
};

enum zbd_zone_cond {
  ZBD_ZONE_COND_NOT_WP = 0,
  ZBD_ZONE_COND_EMPTY = 1,
  ZBD_ZONE_COND_IMP_OPEN = 2,
  ZBD_ZONE_COND_EXP_OPEN = 3,
  ZBD_ZONE_COND_CLOSED = 4,
  ZBD_ZONE_COND_READONLY = 13,
  ZBD_ZONE_COND_FULL = 14,
  ZBD_ZONE_COND_OFFLINE = 15,
};

// One zone of a report, in bytes.
struct zbd_zone {
  uint64_t start;
  uint64_t wp;
  uint64_t len;
  uint64_t capacity;  // writable bytes from start, at most len
  int type;           // zbd_zone_type
  int cond;           // zbd_zone_cond
};

// Zone management requests.
enum kiv_zone_op {
  KIV_ZONE_RESET,
  KIV_ZONE_FINISH,
  KIV_ZONE_OPEN,
  KIV_ZONE_CLOSE,
};

// The model named by the text of a disk's queue/zoned attribute ("none",
// "host-aware", "host-managed", with or without the newline); -EINVAL for
// any other text.
int kiv_zoned_model_of(const std::string& text, int* model);

// The zoned model of the disk major:minor under the sysfs root; ZBD_NONE
// when the kernel has no zoned attribute for it. 0 or -errno.
int kiv_blkzoned_model(const std::string& sysfs, unsigned int major, unsigned int minor,
                       int* model);
// queue/max_open_zones of that disk (0: no limit, also when absent).
int kiv_blkzoned_max_open(const std::string& sysfs, unsigned int major, unsigned int minor,
                          unsigned int* max_open);

// Up to nr zones of the device open at fd, from the zone that holds
// offset: the number reported, or -errno.
int kiv_blkzoned_report(int fd, uint64_t offset, zbd_zone* zones, unsigned int nr);
// One management request over the zones of [offset, offset + length); 0 or
// -errno.
int kiv_blkzoned_manage(int fd, kiv_zone_op op, uint64_t offset, uint64_t length);
