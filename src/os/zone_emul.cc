/*
 * Keeps the zone table of a zoned drive emulated over a regular file and judges requests against
 * it; reads and writes of the data itself are the caller's. A get finds the drive by its resolved
 * name in a registry or builds it: the state text is parsed into a layout and zone lines, the
 * table is made from both, and the data file is grown to the capacity. Requests then check and
 * move write pointers and conditions under the drive's lock. The last put writes the table back as
 * text and frees the drive. Where both locks are needed, the registry's is taken first.
 */
#include "os/zone_emul.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/log.h"

struct emul_zone {
  uint64_t wp;  // absolute
  int cond;     // zbd_zone_cond
};

struct kiv_zone_emul {
  std::string path;
  std::string key;  // the registry's name for the drive
  std::string state_file;
  int refs = 0;
  uint64_t zone_size = 0;
  uint64_t zone_capacity = 0;
  unsigned int nr_zones = 0;
  unsigned int conventional = 0;
  unsigned int max_open = 0;
  bool read_error = false;
  // Guards the zones and nr_open.
  std::mutex lock;
  // Zones implicitly or explicitly open. Each change of a condition into or out of those two must
  // adjust it, or max_open is enforced against a wrong count.
  unsigned int nr_open = 0;
  std::vector<emul_zone> zones;
};

namespace {

// The drives in use, by the name their jobs gave; refs and the list are
// under registry_lock.
std::mutex registry_lock;
std::vector<kiv_zone_emul*> registry;

// A decimal number with at most one suffix letter: "64k" gives 64 << 10 = 65536, while "64kb" and
// "k" are refused. On failure *out is left alone.
bool parse_size(const std::string& v, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(v.c_str(), &end, 10);
  if (errno || end == v.c_str()) return false;
  unsigned int shift = 0;
  if (*end) {
    switch (*end) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        return false;
    }
    if (end[1]) return false;
  }
  // Refuses what the shift would push out of 64 bits; with k the largest n is 2^54 - 1.
  if (shift && n > (~0ULL >> shift)) return false;
  *out = n << shift;
  return true;
}

const char* cond_name(int c) {
  switch (c) {
    case ZBD_ZONE_COND_EMPTY:
      return "empty";
    case ZBD_ZONE_COND_FULL:
      return "full";
    case ZBD_ZONE_COND_READONLY:
      return "readonly";
    case ZBD_ZONE_COND_OFFLINE:
      return "offline";
    default:
      return "closed";  // open zones are kept as closed
  }
}

int cond_of_name(const std::string& n) {
  if (n == "empty") return ZBD_ZONE_COND_EMPTY;
  // "open" loads as closed, so a freshly built table has no open zone and nr_open can start at 0.
  if (n == "closed" || n == "open") return ZBD_ZONE_COND_CLOSED;
  if (n == "full") return ZBD_ZONE_COND_FULL;
  if (n == "readonly") return ZBD_ZONE_COND_READONLY;
  if (n == "offline") return ZBD_ZONE_COND_OFFLINE;
  return -1;
}

struct zone_line {
  unsigned int index;
  int cond;
  uint64_t wp;
};

// The state file's text into e's layout and zone lines; 0 or -EINVAL.
int parse_state(const std::string& text, kiv_zone_emul* e, std::vector<zone_line>* lines,
                std::string* why) {
  std::istringstream in(text);
  std::string line;
  // n counts blank and comment lines too, so that a reason names the line's real place in the
  // file.
  for (int n = 1; std::getline(in, line); n++) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    const std::string where = "line " + std::to_string(n) + ": ";
    if (first == "zone") {
      zone_line z;
      std::string cond, wp;
      if (!(words >> z.index >> cond >> wp) || !parse_size(wp, &z.wp) ||
          (z.cond = cond_of_name(cond)) < 0) {
        *why = where + "expected \"zone <index> <condition> <write pointer>\"";
        return -EINVAL;
      }
      // Only collected here: a zone line may stand before the settings it depends on, so
      // build_zones checks and applies them once the layout is known.
      lines->push_back(z);
      continue;
    }
    // The setting must be one word: "zone_size = 64k" yields the first word "zone_size", which has
    // no '=' and is refused.
    size_t eq = first.find('=');
    if (eq == std::string::npos) {
      *why = where + "expected name=value";
      return -EINVAL;
    }
    const std::string name = first.substr(0, eq), value = first.substr(eq + 1);
    uint64_t v = 0;
    if (name == "read_beyond_wp") {
      if (value != "zeros" && value != "error") {
        *why = where + "read_beyond_wp is zeros or error";
        return -EINVAL;
      }
      e->read_error = value == "error";
      continue;
    }
    if (name != "zone_size" && name != "zone_capacity" && name != "nr_zones" &&
        name != "conventional_zones" && name != "max_open_zones") {
      *why = where + "unknown setting " + name;
      return -EINVAL;
    }
    if (!parse_size(value, &v)) {
      *why = where + "bad value for " + name;
      return -EINVAL;
    }
    if (name == "zone_size") {
      e->zone_size = v;
    } else if (name == "zone_capacity") {
      e->zone_capacity = v;
    } else {
      // The three remaining settings are held in 32 bits; without this check nr_zones=4g would
      // wrap to 0.
      if (v > 0xffffffffULL) {
        *why = where + name + " is too large";
        return -EINVAL;
      }
      unsigned int* f = name == "nr_zones"             ? &e->nr_zones
                        : name == "conventional_zones" ? &e->conventional
                                                       : &e->max_open;
      *f = static_cast<unsigned int>(v);
    }
  }
  return 0;
}

// Checks the layout and builds the zone table; the data file's size gives
// the zone count when the state file does not.
int build_zones(kiv_zone_emul* e, uint64_t file_size, const std::vector<zone_line>& lines,
                std::string* why) {
  if (!e->zone_size || e->zone_size % 512) {
    *why = "zone_size must be given, as a multiple of 512 bytes";
    return -EINVAL;
  }
  if (!e->zone_capacity) e->zone_capacity = e->zone_size;
  if (e->zone_capacity > e->zone_size || e->zone_capacity % 512) {
    *why = "zone_capacity must be a multiple of 512 bytes, at most zone_size";
    return -EINVAL;
  }
  // Only whole zones count: a 200k file with 64k zones gives 3, and its last 8k lie outside the
  // drive.
  if (!e->nr_zones) e->nr_zones = static_cast<unsigned int>(file_size / e->zone_size);
  if (!e->nr_zones) {
    *why = "nr_zones must be given when the data file holds no whole zone";
    return -EINVAL;
  }
  if (e->conventional > e->nr_zones) {
    *why = "conventional_zones is larger than nr_zones";
    return -EINVAL;
  }
  e->zones.resize(e->nr_zones);
  for (unsigned int i = 0; i < e->nr_zones; i++) {
    const uint64_t start = i * e->zone_size;
    // A sequential zone that no zone line mentions keeps this state, which is why the save can
    // leave empty zones out.
    e->zones[i] = {start, i < e->conventional ? ZBD_ZONE_COND_NOT_WP : ZBD_ZONE_COND_EMPTY};
  }
  // Applied in file order, so the last of several lines for one zone wins.
  for (const zone_line& l : lines) {
    if (l.index >= e->nr_zones || l.index < e->conventional) {
      *why = "zone " + std::to_string(l.index) + " is not a sequential zone of the drive";
      return -EINVAL;
    }
    if (l.wp > e->zone_capacity) {
      *why = "zone " + std::to_string(l.index) + ": write pointer beyond the zone capacity";
      return -EINVAL;
    }
    emul_zone* z = &e->zones[l.index];
    const uint64_t start = l.index * e->zone_size;
    z->cond = l.cond;
    z->wp = start + l.wp;
    // The condition outranks the pointer given: with 64k zones of 48k capacity, "zone 1 full 0"
    // puts the pointer at 65536 + 49152 = 114688.
    if (l.cond == ZBD_ZONE_COND_FULL) z->wp = start + e->zone_capacity;
    if (l.cond == ZBD_ZONE_COND_EMPTY) z->wp = start;
    // A closed zone with nothing written is an empty one, the same rule that KIV_ZONE_CLOSE
    // follows.
    if (l.cond == ZBD_ZONE_COND_CLOSED && !l.wp) z->cond = ZBD_ZONE_COND_EMPTY;
  }
  return 0;
}

int read_text(const std::string& path, std::string* text) {
  std::ifstream in(path);
  // ENOENT stands in when errno is 0, since returning 0 would pass a failed open off as success.
  if (!in) return -errno ? -errno : -ENOENT;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return 0;
}

// The data file exists with at least the drive's capacity; 0 or -errno.
int size_data_file(const kiv_zone_emul* e) {
  int fd = open(e->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  struct stat st;
  int r = fstat(fd, &st);
  const uint64_t cap = static_cast<uint64_t>(e->nr_zones) * e->zone_size;
  // The file only ever grows here; a larger one keeps its size.
  if (!r && static_cast<uint64_t>(st.st_size) < cap) r = ftruncate(fd, static_cast<off_t>(cap));
  // errno is taken before close, which may overwrite it.
  int err = r ? -errno : 0;
  close(fd);
  return err;
}

// Drops the data of [off, off + len) so that it reads as zeros.
int drop_data(int fd, uint64_t off, uint64_t len) {
  // KEEP_SIZE is needed with a punched hole and leaves the file's length as it was, so the drive
  // keeps its capacity.
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                static_cast<off_t>(len)) == 0)
    return 0;
  // Only a file system that cannot punch holes falls back to writing zeros; other errors are
  // returned.
  if (errno != EOPNOTSUPP) return -errno;
  static const char zeros[65536] = {};
  // pwrite may take less than asked, so each pass advances by what was written: 100000 bytes go as
  // 65536 and 34464 when nothing is cut short.
  while (len) {
    size_t n = len < sizeof(zeros) ? static_cast<size_t>(len) : sizeof(zeros);
    ssize_t w = pwrite(fd, zeros, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    off += static_cast<uint64_t>(w);
    len -= static_cast<uint64_t>(w);
  }
  return 0;
}

bool is_open(int cond) { return cond == ZBD_ZONE_COND_IMP_OPEN || cond == ZBD_ZONE_COND_EXP_OPEN; }

// Zone z is no longer open (under e->lock).
void leave_open(kiv_zone_emul* e, emul_zone* z, int cond) {
  // Looks at the old condition before replacing it, so a zone that was not open does not lower the
  // count. cond must not itself be an open condition.
  if (is_open(z->cond)) e->nr_open--;
  z->cond = cond;
}

}  // namespace

std::string kiv_zone_emul_state_file(const char* path) { return std::string(path) + ".zones"; }

bool kiv_zone_emul_present(const char* path) {
  struct stat st;
  // A path that does not exist yet passes, since a get creates the data file; a device or
  // directory is refused even with a state file beside it.
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return false;
  return stat(kiv_zone_emul_state_file(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// One name for every way of naming the file ("dev", "./dev", a link to
// the directory): the resolved directory and the file's own name.
std::string drive_key(const char* path) {
  std::string p(path);
  const size_t slash = p.find_last_of('/');
  // "dev" resolves ".", "/dev" resolves "/" and "a/b/dev" resolves "a/b". Resolving the directory
  // alone also works before the file exists.
  const std::string dir = slash == std::string::npos ? "." : slash ? p.substr(0, slash) : "/";
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return p;
  std::string key = std::string(real) + "/" + p.substr(slash == std::string::npos ? 0 : slash + 1);
  // With a null buffer realpath allocates its result, which the caller must free.
  free(real);
  return key;
}

}  // namespace

int kiv_zone_emul_get(const char* path, kiv_zone_emul** out, std::string* why) {
  *out = nullptr;
  if (!kiv_zone_emul_present(path)) return 0;
  const std::string key = drive_key(path);
  // Held from the search to the push_back, so two jobs that name one file at once cannot each
  // build a drive for it.
  std::lock_guard<std::mutex> hold(registry_lock);
  for (kiv_zone_emul* e : registry) {
    if (e->key == key) {
      // A drive in use is shared as it stands in memory; its state file is not read again.
      e->refs++;
      *out = e;
      return 0;
    }
  }
  auto* e = new kiv_zone_emul;
  e->path = path;
  e->key = key;
  e->state_file = kiv_zone_emul_state_file(path);
  std::string text;
  std::vector<zone_line> lines;
  // Each step runs only while r is 0, and sizing comes last, so a refused state file neither
  // creates nor grows the data file.
  int r = read_text(e->state_file, &text);
  if (r) *why = std::string("cannot read ") + e->state_file + ": " + strerror(-r);
  if (!r) r = parse_state(text, e, &lines, why);
  struct stat st;
  // A data file that is not there counts as size 0, so nr_zones must then come from the state
  // file.
  const uint64_t file_size = stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (!r) r = build_zones(e, file_size, lines, why);
  if (!r) {
    r = size_data_file(e);
    if (r) *why = std::string("cannot size ") + path + ": " + strerror(-r);
  }
  if (r) {
    // Not in the registry yet, so nobody else can hold it.
    delete e;
    return r;
  }
  e->refs = 1;
  registry.push_back(e);
  *out = e;
  return 0;
}

int kiv_zone_emul_save(kiv_zone_emul* e) {
  std::ostringstream s;
  {
    // Covers only the building of the text: the table is caught at one moment, and requests do not
    // wait for the file to be written.
    std::lock_guard<std::mutex> hold(e->lock);
    s << "# An emulated zoned drive; its data is " << e->path << "\n";
    s << "zone_size=" << e->zone_size << "\n";
    s << "nr_zones=" << e->nr_zones << "\n";
    if (e->zone_capacity != e->zone_size) s << "zone_capacity=" << e->zone_capacity << "\n";
    if (e->conventional) s << "conventional_zones=" << e->conventional << "\n";
    s << "max_open_zones=" << e->max_open << "\n";
    s << "read_beyond_wp=" << (e->read_error ? "error" : "zeros") << "\n";
    for (unsigned int i = e->conventional; i < e->nr_zones; i++) {
      const emul_zone& z = e->zones[i];
      if (z.cond == ZBD_ZONE_COND_EMPTY) continue;
      // Pointers are saved relative to the zone start: 73728 in zone 1 of 64k zones is written as
      // 8192.
      s << "zone " << i << " " << cond_name(z.cond) << " " << z.wp - i * e->zone_size << "\n";
    }
  }
  // Written whole beside the old one, then renamed over it: a run that dies
  // midway leaves the old state, never half of one.
  const std::string tmp = e->state_file + ".tmp";
  const std::string text = s.str();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  ssize_t w = write(fd, text.data(), text.size());
  // A short write sets no errno, so it is reported as EIO.
  int err = w != static_cast<ssize_t>(text.size()) ? (w < 0 ? -errno : -EIO) : 0;
  // close can report a late write error, so its result counts before the rename; an earlier error
  // is kept.
  if (close(fd) && !err) err = -errno;
  if (!err && rename(tmp.c_str(), e->state_file.c_str())) err = -errno;
  if (err) unlink(tmp.c_str());
  return err;
}

void kiv_zone_emul_put(kiv_zone_emul* e) {
  if (!e) return;
  std::lock_guard<std::mutex> hold(registry_lock);
  // The registry stays locked through the save, so a get of the same file waits and then reads the
  // state just written.
  if (--e->refs > 0) return;
  if (int r = kiv_zone_emul_save(e))
    log_err("kiv: cannot write %s: %s\n", e->state_file.c_str(), strerror(-r));
  for (size_t i = 0; i < registry.size(); i++) {
    if (registry[i] == e) {
      registry.erase(registry.begin() + static_cast<long>(i));
      break;
    }
  }
  delete e;
}

uint64_t kiv_zone_emul_capacity(const kiv_zone_emul* e) {
  return static_cast<uint64_t>(e->nr_zones) * e->zone_size;
}

unsigned int kiv_zone_emul_max_open(const kiv_zone_emul* e) { return e->max_open; }

int kiv_zone_emul_report(kiv_zone_emul* e, uint64_t offset, zbd_zone* zones, unsigned int nr) {
  std::lock_guard<std::mutex> hold(e->lock);
  // An offset inside a zone rounds down to that zone: 69632 with 64k zones starts at zone 1. An
  // offset past the drive reports 0 zones.
  uint64_t first = offset / e->zone_size;
  unsigned int n = 0;
  for (uint64_t i = first; i < e->nr_zones && n < nr; i++, n++) {
    const emul_zone& z = e->zones[i];
    zbd_zone* o = &zones[n];
    o->start = i * e->zone_size;
    o->len = e->zone_size;
    if (i < e->conventional) {
      o->type = ZBD_ZONE_TYPE_CNV;
      o->cond = ZBD_ZONE_COND_NOT_WP;
      // zone_capacity limits sequential zones only. A conventional zone has no write pointer, so
      // its end is given instead.
      o->capacity = e->zone_size;
      o->wp = o->start + o->len;
    } else {
      o->type = ZBD_ZONE_TYPE_SWR;
      o->cond = z.cond;
      o->capacity = e->zone_capacity;
      o->wp = z.wp;
    }
  }
  return static_cast<int>(n);
}

int kiv_zone_emul_manage(kiv_zone_emul* e, int fd, kiv_zone_op op, uint64_t offset,
                         uint64_t length) {
  if (offset % e->zone_size || length % e->zone_size || !length) return -EINVAL;
  const uint64_t first = offset / e->zone_size, end = first + length / e->zone_size;
  if (end > e->nr_zones) return -EINVAL;
  std::lock_guard<std::mutex> hold(e->lock);
  // The whole range is checked before anything changes, so a refusal here leaves the table as it
  // was.
  for (uint64_t i = first; i < end; i++) {
    if (i < e->conventional) return -EINVAL;
    const int c = e->zones[i].cond;
    if (c == ZBD_ZONE_COND_OFFLINE || c == ZBD_ZONE_COND_READONLY) return -EIO;
  }
  if (op == KIV_ZONE_OPEN) {
    // Counts the zones that would newly open and refuses the range unless all fit: with a limit of
    // 2 and one zone open, two more make 3 and nothing is opened.
    unsigned int more = 0;
    for (uint64_t i = first; i < end; i++)
      if (!is_open(e->zones[i].cond) && e->zones[i].cond != ZBD_ZONE_COND_FULL) more++;
    if (e->max_open && e->nr_open + more > e->max_open) return -ETOOMANYREFS;
  }
  for (uint64_t i = first; i < end; i++) {
    emul_zone* z = &e->zones[i];
    const uint64_t start = i * e->zone_size;
    switch (op) {
      case KIV_ZONE_RESET: {
        if (z->cond == ZBD_ZONE_COND_EMPTY) break;
        // A descriptor from the caller is used and left open; one opened here is closed again
        // below.
        const int dfd = fd >= 0 ? fd : open(e->path.c_str(), O_RDWR | O_CLOEXEC);
        if (dfd < 0) return -errno;
        int r = drop_data(dfd, start, e->zone_size);
        if (dfd != fd) close(dfd);
        // The table changes only after the data is gone, so a zone whose drop fails keeps its
        // condition and pointer. Zones before it in the range are already reset.
        if (r) return r;
        leave_open(e, z, ZBD_ZONE_COND_EMPTY);
        z->wp = start;
        break;
      }
      case KIV_ZONE_FINISH:
        leave_open(e, z, ZBD_ZONE_COND_FULL);
        z->wp = start + e->zone_capacity;
        break;
      case KIV_ZONE_OPEN:
        // Opening a full zone succeeds without effect and takes no place under the limit, which
        // matches the count above.
        if (z->cond == ZBD_ZONE_COND_FULL) break;
        if (!is_open(z->cond)) e->nr_open++;
        z->cond = ZBD_ZONE_COND_EXP_OPEN;
        break;
      case KIV_ZONE_CLOSE:
        if (is_open(z->cond))
          leave_open(e, z, z->wp == start ? ZBD_ZONE_COND_EMPTY : ZBD_ZONE_COND_CLOSED);
        break;
    }
  }
  return 0;
}

unsigned int kiv_zone_emul_io(kiv_zone_emul* e, bool write, uint64_t offset, uint64_t len) {
  const uint64_t cap = static_cast<uint64_t>(e->nr_zones) * e->zone_size;
  // Compares len with the room left instead of adding it to offset, because the sum could wrap
  // past 64 bits.
  if (offset >= cap || len > cap - offset) return EIO;
  uint64_t i = offset / e->zone_size;
  // A range wholly inside the conventional zones needs no table entry, and the layout is fixed
  // once built, so no lock is taken.
  if (i < e->conventional && (offset + len) <= e->conventional * e->zone_size) return 0;
  std::lock_guard<std::mutex> hold(e->lock);
  if (!write) {
    for (uint64_t end = offset + len; i < e->nr_zones && i * e->zone_size < end; i++) {
      const int c = e->zones[i].cond;
      if (c == ZBD_ZONE_COND_OFFLINE) return EIO;
      // With a write pointer at 4096 in zone 0, a read of 8192 bytes from 0 ends past it and
      // fails.
      if (i >= e->conventional && e->read_error && end > e->zones[i].wp) return EIO;
    }
    return 0;
  }
  emul_zone* z = &e->zones[i];
  const uint64_t start = i * e->zone_size;
  // A write into a sequential zone must start at its write pointer and end
  // within its capacity; a conventional zone's may not run into the next one.
  if (i < e->conventional) return EIO;
  if (z->cond == ZBD_ZONE_COND_OFFLINE || z->cond == ZBD_ZONE_COND_READONLY ||
      z->cond == ZBD_ZONE_COND_FULL)
    return EIO;
  // With 64k zones of 48k capacity, zone 1 ends its writable part at 114688: 48k at 69632 would
  // reach 118784 and is refused.
  if (offset != z->wp || offset + len > start + e->zone_capacity) return EIO;
  // The first write opens the zone implicitly and must find a free place under the limit; later
  // writes to it use the same place.
  if (!is_open(z->cond)) {
    if (e->max_open && e->nr_open >= e->max_open) return ETOOMANYREFS;
    e->nr_open++;
    z->cond = ZBD_ZONE_COND_IMP_OPEN;
  }
  z->wp += len;
  // Filling the zone gives its open place back, so another zone may open at once.
  if (z->wp == start + e->zone_capacity) leave_open(e, z, ZBD_ZONE_COND_FULL);
  return 0;
}

void kiv_zone_emul_unwrite(kiv_zone_emul* e, uint64_t offset, uint64_t len) {
  const uint64_t i = offset / e->zone_size;
  if (i < e->conventional || i >= e->nr_zones) return;
  std::lock_guard<std::mutex> hold(e->lock);
  emul_zone* z = &e->zones[i];
  // Only the latest write taken in a zone can be undone: after 4k writes at 0 and 4096 the pointer
  // is 8192, so undoing the first does nothing.
  if (z->wp != offset + len) return;
  z->wp = offset;
  const uint64_t start = i * e->zone_size;
  if (z->wp == start) {
    leave_open(e, z, ZBD_ZONE_COND_EMPTY);
  } else if (!is_open(z->cond)) {
    // A write that filled the zone had given up its open place, so taking it back opens and counts
    // the zone again.
    e->nr_open++;
    z->cond = ZBD_ZONE_COND_IMP_OPEN;
  }
}
