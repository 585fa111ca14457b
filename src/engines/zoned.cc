/*
 * Routes zone queries and commands by what the file is: a regular file with an emulated drive goes
 * to that drive, a block device to the kernel's zone interface. Reset and finish share one
 * dispatcher, while model and open-zone limit look a block device up under sysfs by its device
 * number. Reports and commands also work before the file is opened, by borrowing a drive or
 * descriptor for one call. Moving the write pointer is the exception: it needs an open file and
 * writes real data.
 */
#include "engines/zoned.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "os/blkdev.h"
#include "os/blkzoned.h"

namespace {

constexpr const char* kSysfs = "/sys";

// Runs fn with the emulated drive of f: the open file's, or one taken for
// the call (zone set-up asks before the files are opened).
template <class Fn>
int with_drive(kiv_file* f, Fn fn) {
  kiv_zone_emul* e = f->zone_emul;
  const bool taken = !e;
  if (taken) {
    std::string why;
    int r = kiv_zone_emul_get(f->file_name, &e, &why);
    if (r) {
      log_err("kiv: %s: %s\n", kiv_zone_emul_state_file(f->file_name).c_str(), why.c_str());
      return r;
    }
    // The lookup can succeed and still yield no drive, so fn is never handed a null one.
    if (!e) return -ENODEV;
  }
  int r = fn(e);
  if (taken) kiv_zone_emul_put(e);
  return r;
}

// Runs fn with a descriptor of f: the open one, or one opened for the call.
template <class Fn>
int with_fd(const kiv_file* f, int flags, Fn fn) {
  int fd = f->fd;
  if (fd < 0) fd = open(f->file_name, flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = fn(fd);
  // A descriptor opened here can't equal f->fd, which is negative in that case, so the file's own
  // descriptor stays open.
  if (fd != f->fd) close(fd);
  return r;
}

// An attached drive settles it; the path is probed only when there is none.
bool emulated(const kiv_file* f) {
  return f->filetype == KIV_TYPE_FILE && (f->zone_emul || kiv_zone_emul_present(f->file_name));
}

int device_number(const kiv_file* f, unsigned int* major, unsigned int* minor) {
  return kiv_blkdev_of_path(f->file_name, major, minor);
}

int manage(kiv_file* f, kiv_zone_op op, uint64_t offset, uint64_t length) {
  if (emulated(f)) {
    return with_drive(
        f, [&](kiv_zone_emul* e) { return kiv_zone_emul_manage(e, f->fd, op, offset, length); });
  }
  if (f->filetype != KIV_TYPE_BLOCK) return -EINVAL;
  // O_RDWR applies only if the device is opened here; a descriptor already open keeps its own
  // access mode.
  return with_fd(f, O_RDWR, [&](int fd) { return kiv_blkzoned_manage(fd, op, offset, length); });
}

}  // namespace

int zoned_get_zoned_model(thread_data*, kiv_file* f, int* model) {
  if (f->filetype == KIV_TYPE_FILE) {
    *model = emulated(f) ? ZBD_HOST_MANAGED : ZBD_NONE;
    return 0;
  }
  if (f->filetype != KIV_TYPE_BLOCK) return -EINVAL;
  unsigned int major, minor;
  int r = device_number(f, &major, &minor);
  return r ? r : kiv_blkzoned_model(kSysfs, major, minor, model);
}

int zoned_report_zones(thread_data*, kiv_file* f, uint64_t offset, zbd_zone* zones,
                       unsigned int nr) {
  if (emulated(f))
    return with_drive(f,
                      [&](kiv_zone_emul* e) { return kiv_zone_emul_report(e, offset, zones, nr); });
  if (f->filetype != KIV_TYPE_BLOCK) return -EINVAL;
  return with_fd(f, O_RDONLY, [&](int fd) { return kiv_blkzoned_report(fd, offset, zones, nr); });
}

int zoned_reset_wp(thread_data*, kiv_file* f, uint64_t offset, uint64_t length) {
  return manage(f, KIV_ZONE_RESET, offset, length);
}

int zoned_finish_zone(thread_data*, kiv_file* f, uint64_t offset, uint64_t length) {
  return manage(f, KIV_ZONE_FINISH, offset, length);
}

int zoned_get_max_open_zones(thread_data*, kiv_file* f, unsigned int* max_open) {
  if (emulated(f)) {
    return with_drive(f, [&](kiv_zone_emul* e) {
      *max_open = kiv_zone_emul_max_open(e);
      return 0;
    });
  }
  if (f->filetype != KIV_TYPE_BLOCK) return -EINVAL;
  unsigned int major, minor;
  int r = device_number(f, &major, &minor);
  return r ? r : kiv_blkzoned_max_open(kSysfs, major, minor, max_open);
}

int zoned_move_zone_wp(thread_data*, kiv_file* f, zbd_zone* z, uint64_t length, const char* buf) {
  if (f->fd < 0) return -EBADF;
  if (f->zone_emul) {
    // The drive must accept the whole write before any byte reaches the file. It answers with a
    // positive errno, negated here to match the other returns.
    unsigned int err = kiv_zone_emul_io(f->zone_emul, true, z->wp, length);
    if (err) return -static_cast<int>(err);
  }
  uint64_t done = 0;
  while (done < length) {
    // A short write resumes where it stopped: with length 8192 and 4096 written, the next call
    // sends the last 4096 bytes to z->wp + 4096.
    ssize_t w = pwrite(f->fd, buf + done, length - done, static_cast<off_t>(z->wp + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Zero bytes written would leave done unchanged and loop forever.
    if (!w) return -EIO;
    done += static_cast<uint64_t>(w);
  }
  z->wp += length;
  return 0;
}
