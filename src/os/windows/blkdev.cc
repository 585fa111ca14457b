// Disk statistics and schedulers come from Linux's sysfs; this platform has
// neither, so every device is one without them.
#include "os/blkdev.h"

#include <cerrno>

int kiv_blkdev_of_path(const char*, unsigned int*, unsigned int*) { return -ENODEV; }

int kiv_sysfs_disk_dir(const std::string&, unsigned int, unsigned int, std::string*) {
  return -ENODEV;
}

std::vector<std::string> kiv_sysfs_slaves(const std::string&) { return {}; }

std::string kiv_sysfs_name(const std::string&) { return std::string(); }

int kiv_read_disk_counters(const std::string&, kiv_disk_counters*) { return -ENODEV; }

int kiv_read_scheduler(const std::string&, std::string*) { return -ENODEV; }

int kiv_write_scheduler(const std::string&, const char*) { return -ENODEV; }

std::string kiv_current_scheduler(const std::string&) { return std::string(); }

std::string kiv_offered_schedulers(const std::string&) { return std::string(); }

bool kiv_disk_has_poll_queues(const std::string&) { return false; }

// No block-device numbers to map from (block traces name Linux devices).
int kiv_blkdev_path(unsigned int, unsigned int, std::string*) { return -ENODEV; }
