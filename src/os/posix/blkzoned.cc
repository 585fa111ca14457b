/*
 * Translates between the kernel's interface for zoned block devices and the program's own zone
 * types. The zone model and the open-zone limit come from sysfs attributes, while zone reports and
 * zone commands go through ioctl on an open descriptor. Callers count in bytes and the kernel in
 * 512-byte sectors, so each offset and length is shifted on its way in or out. An attribute the
 * kernel lacks yields a default, not an error.
 */
#include "os/blkzoned.h"

#include <fcntl.h>
#include <linux/blkzoned.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/blkdev.h"

namespace {

// 1 << 9 is 512: byte offset 1048576 is sector 2048.
constexpr unsigned int kSectorShift = 9;

// A small sysfs attribute without its trailing newline; 0 or -errno.
int read_attr(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char buf[256];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = n < 0 ? -errno : 0;
  close(fd);
  if (err) return err;
  text->assign(buf, static_cast<size_t>(n));
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return 0;
}

// A queue attribute of the disk major:minor; *absent tells an attribute
// this kernel does not have from a disk that is not there.
int queue_attr(const std::string& sysfs, unsigned int major, unsigned int minor, const char* name,
               std::string* text, bool* absent) {
  std::string dir;
  *absent = false;
  // A disk that is not there returns with *absent still false. Both cases give -ENOENT, so callers
  // must look at *absent to tell them apart.
  int r = kiv_sysfs_disk_dir(sysfs, major, minor, &dir);
  if (r) return r;
  r = read_attr(dir + "/queue/" + name, text);
  *absent = r == -ENOENT;
  return r;
}

int cond_of(unsigned int c) {
  switch (c) {
    case BLK_ZONE_COND_NOT_WP:
      return ZBD_ZONE_COND_NOT_WP;
    case BLK_ZONE_COND_EMPTY:
      return ZBD_ZONE_COND_EMPTY;
    case BLK_ZONE_COND_IMP_OPEN:
      return ZBD_ZONE_COND_IMP_OPEN;
    case BLK_ZONE_COND_EXP_OPEN:
      return ZBD_ZONE_COND_EXP_OPEN;
    case BLK_ZONE_COND_CLOSED:
      return ZBD_ZONE_COND_CLOSED;
    case BLK_ZONE_COND_READONLY:
      return ZBD_ZONE_COND_READONLY;
    case BLK_ZONE_COND_FULL:
      return ZBD_ZONE_COND_FULL;
    // Takes the kernel's offline condition and also any value not listed above, so an unknown
    // condition is treated as offline.
    default:
      return ZBD_ZONE_COND_OFFLINE;
  }
}

}  // namespace

// Accepts the raw attribute text, trailing newline included. *model is unchanged on -EINVAL.
int kiv_zoned_model_of(const std::string& text, int* model) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t == "none")
    *model = ZBD_NONE;
  else if (t == "host-aware")
    *model = ZBD_HOST_AWARE;
  else if (t == "host-managed")
    *model = ZBD_HOST_MANAGED;
  else
    return -EINVAL;
  return 0;
}

int kiv_blkzoned_model(const std::string& sysfs, unsigned int major, unsigned int minor,
                       int* model) {
  std::string text;
  bool absent;
  int r = queue_attr(sysfs, major, minor, "zoned", &text, &absent);
  // Tested before r, which is -ENOENT in this case too and would otherwise be returned as an
  // error.
  if (absent) {
    // Kernels without zone support have no such attribute.
    *model = ZBD_NONE;
    return 0;
  }
  if (r) return r;
  return kiv_zoned_model_of(text, model);
}

// *max_open is 0 if the attribute is absent and after every error, as it is cleared first.
int kiv_blkzoned_max_open(const std::string& sysfs, unsigned int major, unsigned int minor,
                          unsigned int* max_open) {
  std::string text;
  bool absent;
  *max_open = 0;
  int r = queue_attr(sysfs, major, minor, "max_open_zones", &text, &absent);
  if (absent) return 0;
  if (r) return r;
  char* end = nullptr;
  unsigned long v = strtoul(text.c_str(), &end, 10);
  // Refuses text without leading digits and values too large for unsigned int, such as 4294967296,
  // which the cast would turn into 0.
  if (end == text.c_str() || v > 0xffffffffUL) return -EINVAL;
  *max_open = static_cast<unsigned int>(v);
  return 0;
}

// Fills at most nr entries, so zones must have room for that many. Returns the number filled,
// which can be less than nr, or -errno.
int kiv_blkzoned_report(int fd, uint64_t offset, zbd_zone* zones, unsigned int nr) {
  if (!nr) return 0;
  // The kernel wants one block: the report header with nr zone slots right behind it, which is why
  // the zones are read at rep + 1.
  const size_t size = sizeof(blk_zone_report) + nr * sizeof(blk_zone);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return -ENOMEM;
  memset(buf.get(), 0, size);
  auto* rep = reinterpret_cast<blk_zone_report*>(buf.get());
  rep->sector = offset >> kSectorShift;
  rep->nr_zones = nr;
  if (ioctl(fd, BLKREPORTZONE, rep) < 0) return -errno;
  // The kernel never reports more than asked; a count above is not trusted.
  if (rep->nr_zones > nr) return -EIO;
  const auto* z = reinterpret_cast<const blk_zone*>(rep + 1);
  for (unsigned int i = 0; i < rep->nr_zones; i++) {
    zbd_zone* o = &zones[i];
    o->start = z[i].start << kSectorShift;
    o->len = z[i].len << kSectorShift;
    o->wp = z[i].wp << kSectorShift;
    // The capacity field holds a value only if the flag says so; otherwise the full zone length
    // counts as usable.
    o->capacity = (rep->flags & BLK_ZONE_REP_CAPACITY) ? z[i].capacity << kSectorShift : o->len;
    switch (z[i].type) {
      case BLK_ZONE_TYPE_CONVENTIONAL:
        o->type = ZBD_ZONE_TYPE_CNV;
        break;
      case BLK_ZONE_TYPE_SEQWRITE_PREF:
        o->type = ZBD_ZONE_TYPE_SWP;
        break;
      // Sequential-write-required, and any unknown type, for which the strictest write rule is
      // assumed.
      default:
        o->type = ZBD_ZONE_TYPE_SWR;
        break;
    }
    o->cond = cond_of(z[i].cond);
  }
  return static_cast<int>(rep->nr_zones);
}

int kiv_blkzoned_manage(int fd, kiv_zone_op op, uint64_t offset, uint64_t length) {
  // The shifts drop any part below 512 bytes. A length of 268435456 bytes becomes 524288 sectors.
  blk_zone_range range = {offset >> kSectorShift, length >> kSectorShift};
  unsigned long req;
  switch (op) {
    case KIV_ZONE_RESET:
      req = BLKRESETZONE;
      break;
    case KIV_ZONE_FINISH:
      req = BLKFINISHZONE;
      break;
    case KIV_ZONE_OPEN:
      req = BLKOPENZONE;
      break;
    case KIV_ZONE_CLOSE:
      req = BLKCLOSEZONE;
      break;
    // An unknown operation is refused before any ioctl, as req would have no value.
    default:
      return -EINVAL;
  }
  return ioctl(fd, req, &range) < 0 ? -errno : 0;
}
