// Block devices as the kernel's sysfs shows them: which disk holds a file,
// the members of a device-mapper or md device, a disk's I/O counters and its
// I/O scheduler.
//
// Every function takes the sysfs root ("/sys" in the program, a fake tree in
// tests). Nothing here keeps state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The counters of a disk's "stat" file that the reports use; reads and
// writes at index 0 and 1. Ticks are milliseconds.
struct kiv_disk_counters {
  uint64_t ios[2];
  uint64_t merges[2];
  uint64_t sectors[2];
  uint64_t ticks[2];
  uint64_t io_ticks;       // time the device had requests in flight
  uint64_t time_in_queue;  // requests' summed time in flight
};

// The device number that holds path: a block device's own, else that of the
// file system the file is on. 0 or -errno.
int kiv_blkdev_of_path(const char* path, unsigned int* major, unsigned int* minor);

// The /dev name of the block device (disk or partition) with the device
// number major:minor. 0, or -errno when the kernel lists none.
int kiv_blkdev_path(unsigned int major, unsigned int minor, std::string* path);

// The sysfs directory of the disk with device number major:minor; a
// partition maps to the disk it belongs to. 0, or -ENOENT when the kernel
// lists no block device by that number (tmpfs, network and other virtual
// file systems).
int kiv_sysfs_disk_dir(const std::string& sysfs, unsigned int major, unsigned int minor,
                       std::string* dir);

// The sysfs directories of the members of the device at dir (its "slaves"
// entries), in name order; empty for a device without members.
std::vector<std::string> kiv_sysfs_slaves(const std::string& dir);

// The device name of a sysfs directory (its last component).
std::string kiv_sysfs_name(const std::string& dir);

// Reads dir/stat. 0, -errno, or -EINVAL when the file does not hold the
// eleven fields every kernel writes.
int kiv_read_disk_counters(const std::string& dir, kiv_disk_counters* c);
// The same from the text of such a file.
int kiv_parse_disk_counters(const char* text, kiv_disk_counters* c);

// The text of dir/queue/scheduler (the offered names, the current one in
// brackets), without its newline; 0 or -errno.
int kiv_read_scheduler(const std::string& dir, std::string* text);
// Writes name into dir/queue/scheduler; 0 or -errno.
int kiv_write_scheduler(const std::string& dir, const char* name);
// The current scheduler's name in a scheduler text ("" when none is marked),
// and the offered names joined by single spaces.
std::string kiv_current_scheduler(const std::string& text);
std::string kiv_offered_schedulers(const std::string& text);

// Whether the disk at dir has polled queues (queue/io_poll reads 1).
bool kiv_disk_has_poll_queues(const std::string& dir);
