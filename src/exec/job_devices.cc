/*
 * Sets the worker's I/O priority, switches the scheduler of the disks under a job's files and
 * hands those files' paths to utilisation tracking. For a switch, each file name is resolved to
 * device numbers, then to a sysfs disk directory, where the scheduler is read and, if different,
 * written and read back. The priority and scheduler steps return 1 once the job's error is
 * recorded; the tracking step returns nothing.
 */
#include "exec/job_devices.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "files/file.h"
#include "io/ioengine_ops.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/blkdev.h"
#include "os/process.h"
#include "stats/diskutil.h"

namespace {

constexpr const char* kSysfs = "/sys";

// The files whose devices matter: real files and block devices.
bool on_device(const kiv_file* f) {
  return f->filetype == KIV_TYPE_FILE || f->filetype == KIV_TYPE_BLOCK;
}

// Switches the disk at dir; 0, or an errno with the reason logged.
int switch_one(const std::string& dir, const char* name) {
  const std::string disk = kiv_sysfs_name(dir);
  std::string text;
  int ret = kiv_read_scheduler(dir, &text);
  if (ret) {
    log_err("kiv: %s has no io scheduler to switch: %s\n", disk.c_str(), strerror(-ret));
    // The os helpers return negative errnos; callers here pass the positive value on to
    // record_job_error.
    return -ret;
  }
  // A disk already on the wanted scheduler is not written to.
  if (kiv_current_scheduler(text) == name) return 0;
  ret = kiv_write_scheduler(dir, name);
  // The kernel refuses a name it does not offer with EINVAL; so does an
  // accepted write that did not take.
  if (!ret && kiv_read_scheduler(dir, &text) == 0 && kiv_current_scheduler(text) != name)
    ret = -EINVAL;
  // After a refused write, text still holds the list from the first read.
  if (ret == -EINVAL) {
    log_err("kiv: io scheduler %s is not offered by %s; it offers: %s\n", name, disk.c_str(),
            kiv_offered_schedulers(text).c_str());
    return EINVAL;
  }
  if (ret) {
    log_err("kiv: failed to switch the io scheduler of %s to %s: %s\n", disk.c_str(), name,
            strerror(-ret));
    return -ret;
  }
  return 0;
}

}  // namespace

int td_set_ioprio(thread_data* td) {
  const thread_options* o = &td->o;
  if (!o->ioprio_class) return 0;
  // The class sits above the 13 bits of the level: class 2 with level 4 gives 2 << 13 | 4 = 16388.
  int ret = kiv_ioprio_set(o->ioprio_class << 13 | o->ioprio);
  if (ret) {
    record_job_error(td, -ret, "ioprio_set");
    return 1;
  }
  return 0;
}

int td_switch_ioscheduler(thread_data* td) {
  const char* name = td->o.ioscheduler;
  if (!name || !*name || td_ioengine_flagged(td, KIV_DISKLESSIO)) return 0;
  // Disks already handled, by sysfs directory, so that several files on one disk cause one switch.
  std::vector<std::string> done;
  for (unsigned int i = 0; i < td->files_index; i++) {
    const kiv_file* f = td->files[i];
    if (!on_device(f)) continue;
    unsigned int major, minor;
    std::string dir;
    int ret = kiv_blkdev_of_path(f->file_name, &major, &minor);
    if (!ret) ret = kiv_sysfs_disk_dir(kSysfs, major, minor, &dir);
    // Either lookup failing ends the set-up with ENODEV, whatever errno it gave; disks switched
    // for earlier files stay switched.
    if (ret) {
      log_err("kiv: %s is on no block device: no io scheduler to switch\n", f->file_name);
      record_job_error(td, ENODEV, "iosched_switch");
      return 1;
    }
    bool seen = false;
    for (const std::string& d : done) seen |= d == dir;
    if (seen) continue;
    done.push_back(dir);
    if ((ret = switch_one(dir, name))) {
      record_job_error(td, ret, "iosched_switch");
      return 1;
    }
  }
  return 0;
}

void td_init_disk_util(thread_data* td) {
  if (!td->o.do_disk_util || td_ioengine_flagged(td, KIV_DISKLESSIO | KIV_NODISKUTIL)) return;
  for (unsigned int i = 0; i < td->files_index; i++) {
    const kiv_file* f = td->files[i];
    // Paths are passed on per file, without the duplicate check made for scheduler switches.
    if (on_device(f)) disk_util_add_path(f->file_name, kSysfs);
  }
}
