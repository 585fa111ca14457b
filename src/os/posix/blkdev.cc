/*
 * Finds block devices through sysfs and reads or sets their attributes. A path gives a major and
 * minor number, kiv_sysfs_disk_dir turns those into the disk's directory, and that directory is
 * what the counter, scheduler, slave and polling functions take. The two functions that pick names
 * out of scheduler text work on what kiv_read_scheduler returns and touch no files. Functions with
 * a status return 0 or -errno.
 */
#include "os/blkdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A small sysfs attribute, whole; 0 or -errno.
int read_attr(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char buf[4096];
  text->clear();
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = -errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Empty if the path does not resolve; a resolved path is absolute and so never empty. realpath
// allocates the buffer when given null, hence the free.
std::string resolve(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::string();
  std::string r(real);
  free(real);
  return r;
}

// "/a/b/c" gives "/a/b"; "/a" and a name without a slash give "/".
std::string parent_of(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : dir.substr(0, slash);
}

}  // namespace

int kiv_blkdev_of_path(const char* path, unsigned int* major, unsigned int* minor) {
  struct stat st;
  if (stat(path, &st)) return -errno;
  // A block device node stands for itself; any other file for the device its filesystem is on.
  const dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  *major = ::major(dev);
  *minor = ::minor(dev);
  return 0;
}

int kiv_sysfs_disk_dir(const std::string& sysfs, unsigned int major, unsigned int minor,
                       std::string* dir) {
  char link[64];
  snprintf(link, sizeof(link), "/dev/block/%u:%u", major, minor);
  std::string d = resolve(sysfs + link);
  if (d.empty() || !exists(d + "/stat")) return -ENOENT;
  // A partition's directory sits inside its disk's and says so.
  if (exists(d + "/partition")) {
    // A partition such as sda/sda1 is replaced by sda, so callers get the whole disk.
    d = parent_of(d);
    if (!exists(d + "/stat")) return -ENOENT;
  }
  *dir = d;
  return 0;
}

// Gives resolved directories in the order of the link names, as readdir promises none. Without a
// slaves directory the list is empty, and entries that do not resolve or have no stat file are
// left out.
std::vector<std::string> kiv_sysfs_slaves(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir((dir + "/slaves").c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string m = resolve(dir + "/slaves/" + n);
    if (!m.empty() && exists(m + "/stat")) out.push_back(m);
  }
  return out;
}

std::string kiv_sysfs_name(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// Needs at least 11 numbers and ignores what follows them. All are parsed into v first, so *c is
// unchanged on -EINVAL.
int kiv_parse_disk_counters(const char* text, kiv_disk_counters* c) {
  unsigned long long v[11];
  const char* p = text;
  for (unsigned long long& x : v) {
    char* end;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    x = strtoull(p, &end, 10);
    if (end == p || errno) return -EINVAL;
    p = end;
  }
  // Fields: reads, merged reads, sectors read, ms reading, the same four for
  // writes, requests in flight, ms with requests in flight, weighted ms.
  c->ios[0] = v[0];
  c->merges[0] = v[1];
  c->sectors[0] = v[2];
  c->ticks[0] = v[3];
  c->ios[1] = v[4];
  c->merges[1] = v[5];
  c->sectors[1] = v[6];
  c->ticks[1] = v[7];
  // v[8], the requests in flight, is parsed only to reach the fields after it.
  c->io_ticks = v[9];
  c->time_in_queue = v[10];
  return 0;
}

int kiv_read_disk_counters(const std::string& dir, kiv_disk_counters* c) {
  std::string text;
  int ret = read_attr(dir + "/stat", &text);
  if (ret) return ret;
  return kiv_parse_disk_counters(text.c_str(), c);
}

int kiv_read_scheduler(const std::string& dir, std::string* text) {
  int ret = read_attr(dir + "/queue/scheduler", text);
  if (ret) return ret;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return 0;
}

int kiv_write_scheduler(const std::string& dir, const char* name) {
  const std::string path = dir + "/queue/scheduler";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const size_t len = strlen(name);
  ssize_t n = write(fd, name, len);
  int err = n < 0 ? -errno : 0;
  // A close error is reported only if the write succeeded, so the first error wins.
  if (close(fd) && !err) err = -errno;
  if (!err && static_cast<size_t>(n) != len) err = -EIO;
  return err;
}

std::string kiv_current_scheduler(const std::string& text) {
  size_t open = text.find('[');
  // The search starts at the opening bracket. In "mq-deadline [none]" the brackets are at 12 and
  // 17, so 4 characters from 13 give "none".
  size_t close = text.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return std::string();
  return text.substr(open + 1, close - open - 1);
}

std::string kiv_offered_schedulers(const std::string& text) {
  std::string out, word;
  // Runs one step past the end, where a made-up blank flushes the last word: "[none] mq-deadline"
  // becomes "none mq-deadline".
  for (size_t i = 0; i <= text.size(); i++) {
    const char ch = i < text.size() ? text[i] : ' ';
    if (ch == '[' || ch == ']') continue;
    if (ch == ' ' || ch == '\n' || ch == '\t') {
      if (word.empty()) continue;
      if (!out.empty()) out += ' ';
      out += word;
      word.clear();
      continue;
    }
    word += ch;
  }
  return out;
}

// A missing or unreadable attribute counts as no polling.
bool kiv_disk_has_poll_queues(const std::string& dir) {
  std::string text;
  if (read_attr(dir + "/queue/io_poll", &text)) return false;
  return atoi(text.c_str()) > 0;
}

int kiv_blkdev_path(unsigned int major, unsigned int minor, std::string* path) {
  char link[64];
  snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major, minor);
  char target[PATH_MAX];
  // readlink does not terminate the text, so one byte is held back for the terminator.
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 0) return -errno;
  target[n] = '\0';
  // The link's last component is the device name: a target ending in "/block/sda" gives
  // "/dev/sda".
  const char* name = strrchr(target, '/');
  *path = std::string("/dev/") + (name ? name + 1 : target);
  return 0;
}
