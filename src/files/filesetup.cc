/*
 * Builds a job's list of files and brings them to the state its I/O needs. add_file fills
 * td->files with records; setup_files then sizes them, works out the region each one uses and lays
 * out those that are too short; init_random_map prepares random offsets, and close_and_free_files
 * ends the records' life. In between, get_file and put_file count the users of an open file, and
 * the last one closes it. Jobs meet in the file hash: its lock also guards the set of added names,
 * and a record found there lends its lock to later openers.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "files/file.h"
#include "files/filehash.h"
#include "io/buffers.h"
#include "io/distributions.h"
#include "io/io_u.h"
#include "io/io_u_fill.h"
#include "io/ioengine_ops.h"
#include "io/trace_log.h"
#include "io/zbd.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "lib/axmap.h"
#include "lib/lfsr.h"
#include "lib/rand.h"
#include "options/option_set.h"
#include "os/kiv_sem.h"
#include "os/rwlock.h"
#include "os/signals.h"
#include "os/smalloc.h"
#include "os/zone_emul.h"

// Optional veto, asked before a directory is read and before a file is added. A non-zero answer
// makes that step fail; null means no check.
int (*kiv_file_add_check)(const thread_data* td, const char* name, bool is_dir);

namespace {

// Every name added by a job that has clones, so that a clone does not add the
// same regular file a second time. Job creation runs on the main thread only.
std::set<std::string>& filename_list() {
  // A function static is built at its first use, so the set does not depend on the order of global
  // initialisers. Callers hold the file hash lock around each access.
  static std::set<std::string> names;
  return names;
}

// Marks a size or position as unknown. Being the largest uint64_t, it also compares greater than
// any known size, which setup_files uses: an unknown region end lies beyond the file's length, so
// the file is laid out.
constexpr uint64_t kUnknown = ~0ULL;

// The end of f's I/O region; unknown when its length is.
uint64_t region_end(const kiv_file* f) {
  // The subtraction tests for overflow without causing it. With offset 4096 and a size of kUnknown
  // - 100 the sum would wrap, so the end counts as unknown.
  if (f->io_size == kUnknown || f->io_size > kUnknown - f->file_offset) return kUnknown;
  return f->file_offset + f->io_size;
}

// Smallest minimum block size over the three directions, used as the unit for dividing sizes and
// aligning offsets. It is zero if one direction has zero, so callers test it before they divide.
uint64_t min_bs_all(const thread_data* td) {
  uint64_t bs = td->o.min_bs[DDIR_READ];
  if (td->o.min_bs[DDIR_WRITE] < bs) bs = td->o.min_bs[DDIR_WRITE];
  if (td->o.min_bs[DDIR_TRIM] < bs) bs = td->o.min_bs[DDIR_TRIM];
  return bs;
}

#ifdef _WIN32
// Every object of the device namespace ("\\.\PhysicalDrive0") is a device.
bool in_device_namespace(const char* name) { return !strncmp(name, "\\\\.\\", 4); }
#else
bool in_device_namespace(const char*) { return false; }
#endif

// stat follows links, so a link to a block device counts as the device. A name that cannot be
// queried is taken for a regular file, since the layout may still create it.
kiv_filetype get_file_type(const char* name) {
  if (!strcmp(name, "-")) return KIV_TYPE_PIPE;
  if (in_device_namespace(name)) return KIV_TYPE_BLOCK;
  struct stat sb;
  if (stat(name, &sb)) return KIV_TYPE_FILE;
  if (S_ISBLK(sb.st_mode)) return KIV_TYPE_BLOCK;
  if (S_ISCHR(sb.st_mode)) return KIV_TYPE_CHAR;
  if (S_ISFIFO(sb.st_mode)) return KIV_TYPE_PIPE;
  return KIV_TYPE_FILE;
}

// A zeroed record from the shared pools, so that "--alloc-size" bounds the
// files of all jobs; engines that keep their files out of the file registry
// (KIV_NOFILEHASH) use the heap. kiv_file_free releases both kinds.
kiv_file* alloc_new_file(thread_data* td) {
  const bool heap = td_ioengine_flagged(td, KIV_NOFILEHASH);
  void* mem = heap ? calloc(1, sizeof(kiv_file)) : smalloc(sizeof(kiv_file));
  if (!mem) return nullptr;
  // Placement new starts the object's life in memory that already exists; kiv_file_free calls the
  // destructor by hand to match.
  kiv_file* f = new (mem) kiv_file{};
  if (!heap) f->flags |= KIV_FILE_smalloc;
  // Zero is a valid descriptor, so a zeroed record would look open: -1 marks both descriptors as
  // closed.
  f->fd = -1;
  f->shadow_fd = -1;
  f->first_write = kUnknown;
  f->last_write = kUnknown;
  // Neither random-order flag is set yet, so this call does not touch the map or the LFSR of the
  // new record.
  kiv_file_reset(td, f);
  return f;
}

// The entry of a ":"-separated list that the file with index idx uses.
std::string name_by_idx(const char* list, unsigned int idx) {
  std::vector<std::string> parts;
  std::string s(list);
  size_t start = 0;
  // Empty entries are dropped before the index is applied: "/a::/b" has two entries, and index 3
  // gives 3 % 2 = 1, which is "/b". A list without any entry yields an empty string.
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return std::string();
  return parts[idx % parts.size()];
}

// The name of f, from the allocator its record came from.
char* dup_file_name(const kiv_file* f, const char* name) {
  return (f->flags & KIV_FILE_smalloc) ? smalloc_strdup(name) : strdup(name);
}

bool grow_file_arrays(thread_data* td) {
  // Toward the nr_files + 1 entries the job asks for, at most doubling each
  // time: a count that memory cannot hold fails when its records run out,
  // not in one huge request for the whole array.
  uint64_t want = static_cast<uint64_t>(td->o.nr_files) + 1;
  // With nr_files 100 and an empty array the sizes are min(101, 16) = 16, then 32, 64 and at last
  // 101.
  want = std::min<uint64_t>(want, std::max<uint64_t>(2ULL * td->files_size, 16));
  // If more files are added than nr_files accounts for, the target above is too small; one slot
  // past those in use is the least that lets the caller go on.
  if (want <= td->files_index) want = static_cast<uint64_t>(td->files_index) + 1;
  if (want > UINT_MAX) return false;
  dprint(FD_FILE, "resize file array to %d files\n", static_cast<int>(want));
  kiv_file** files = static_cast<kiv_file**>(realloc(td->files, want * sizeof(kiv_file*)));
  if (!files) return false;
  // Stored before the locks are resized: should that second realloc fail, the old array is already
  // gone. files_size is raised only at the end, so until then it gives the count that both arrays
  // can hold.
  td->files = files;
  for (uint64_t i = td->files_size; i < want; i++) td->files[i] = nullptr;
  if (td->o.file_lock_mode != FILE_LOCK_NONE) {
    unsigned char* locks = static_cast<unsigned char*>(realloc(td->file_locks, want));
    if (!locks) return false;
    td->file_locks = locks;
    for (uint64_t i = td->files_size; i < want; i++) td->file_locks[i] = 0;
  }
  td->files_size = static_cast<unsigned int>(want);
  return true;
}

// Gives f a lock of the kind the job asks for; false when it cannot be made. lock_mode records the
// kind, and share_file_lock and add_file_locks compare it before they replace or create a lock.
bool create_file_lock(thread_data* td, kiv_file* f) {
  switch (td->o.file_lock_mode) {
    case FILE_LOCK_NONE:
      return true;
    case FILE_LOCK_EXCLUSIVE:
      f->lock = kiv_sem_init(KIV_SEM_UNLOCKED);
      f->lock_mode = FILE_LOCK_EXCLUSIVE;
      return f->lock != nullptr;
    case FILE_LOCK_READWRITE:
      f->rwlock = kiv_rwlock_init();
      f->lock_mode = FILE_LOCK_READWRITE;
      return f->rwlock != nullptr;
    default:
      log_err("kiv: unknown lock mode: %d\n", td->o.file_lock_mode);
      assert(0);
      return false;
  }
}

// Adds the regular files below dirname, going down into each directory as it is met, and stops at
// the first failure with 1.
int recurse_dir(thread_data* td, const char* dirname) {
  if (kiv_file_add_check && kiv_file_add_check(td, dirname, true)) return 1;
  DIR* d = opendir(dirname);
  if (!d) {
    record_file_error(td, errno, "opendir", dirname);
    return 1;
  }
  // From here on errors leave the loop by break, so that the stream is closed on each way out.
  int ret = 0;
  while (dirent* de = readdir(d)) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    std::string full = std::string(dirname) + '/' + de->d_name;
    struct stat sb;
    // Links are followed: a link to a file adds that file.
    if (stat(full.c_str(), &sb) == -1) {
      // An entry can vanish between readdir and stat, and a link without a target gives ENOENT as
      // well: both are passed over.
      if (errno != ENOENT) {
        record_file_error(td, errno, "stat", full.c_str());
        ret = 1;
        break;
      }
      continue;
    }
    if (S_ISREG(sb.st_mode)) {
      // The last argument raises nr_files with each file found. A job number of 0 skips the test
      // for names that were added before.
      if (add_file(td, full.c_str(), 0, 1) < 0) {
        ret = 1;
        break;
      }
      continue;
    }
    if (!S_ISDIR(sb.st_mode)) continue;
    if ((ret = recurse_dir(td, full.c_str()))) break;
  }
  closedir(d);
  return ret;
}

// Takes the "lockfile" lock of the record hashed under f's name, so that
// jobs opening one file serialise on one lock; only a lock of the same kind
// can stand in for f's own. Under the file hash lock.
void share_file_lock(kiv_file* f, const kiv_file* hashed) {
  if (!hashed || hashed == f || !f->lock_mode || hashed->lock_mode != f->lock_mode) return;
  if (f->lock != hashed->lock)
    dprint(FD_FILE, "file %s shares the lock of another job\n", f->file_name);
  f->lock = hashed->lock;
}

// Returns whether the name was already hashed; the result of the open itself is in f->fd, with
// errno still set from it. The hashed record is read only under the lock. After the unlock the
// pointer merely answers yes or no, since its owner may free the record.
bool file_lookup_open(kiv_file* f, int flags) {
  kiv_file_hash_lock();
  const kiv_file* hashed = __lookup_file_hash(f->file_name);
  share_file_lock(f, hashed);
  kiv_file_hash_unlock();
  f->fd = open(f->file_name, flags | O_CLOEXEC, 0600);
  return hashed != nullptr;
}

bool is_std_name(const kiv_file* f) { return !strcmp(f->file_name, "-"); }

// Drops the cached pages of a range, where an unknown offset or length is replaced by that of f's
// region. If that is unknown too, nothing is dropped. Each path returns 0: a failure is logged,
// but a cache that stays warm does not fail the job.
int do_invalidate(thread_data* td, kiv_file* f, uint64_t off, uint64_t len) {
  if (off == kUnknown) off = f->file_offset;
  if (len == kUnknown) len = f->io_size;
  if (off == kUnknown || len == kUnknown) return 0;
  if (f->fd == -1 && !td->io_ops->invalidate) return 0;

  int ret = 0;
  dprint(FD_IO, "drop page cache %s\n", f->file_name);
  if (td->io_ops->invalidate) {
    ret = td->io_ops->invalidate(td, f);
    // The hook reports a negative error number, while the log call at the end reads errno.
    if (ret < 0) errno = -ret;
  } else if (td_ioengine_flagged(td, KIV_DISKLESSIO)) {
    return 0;
  } else if (f->filetype == KIV_TYPE_FILE) {
    // posix_fadvise returns its error number instead of setting errno, so the result is brought
    // into the -1 and errno form that the check at the end expects.
    ret =
        posix_fadvise(f->fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
    if (ret) {
      errno = ret;
      ret = -1;
    }
  } else if (f->filetype == KIV_TYPE_BLOCK) {
    // Needs privileges; an unprivileged run goes on with a warm cache.
    ret = ioctl(f->fd, BLKFLSBUF);
  } else {
    dprint(FD_IO, "invalidate not supported %s\n", f->file_name);
    return 0;
  }
  if (ret < 0) log_err("kiv: cache invalidation of %s failed: %s\n", f->file_name, strerror(errno));
  return 0;
}

// Creates the directories above name that do not exist yet.
int create_work_dirs(thread_data* td, const char* name) {
  std::string path(name);
  size_t slash = path.rfind('/');
  // A name in the current directory or directly below the root needs no directory made.
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dirs = path.substr(0, slash);
  if (dirs.size() >= PATH_MAX) {
    log_err("kiv: failed to create dir (%s): %s\n", dirs.c_str(), strerror(ENAMETOOLONG));
    record_file_error(td, ENAMETOOLONG, "mkdir", dirs.c_str());
    return 1;
  }
  // The longest existing prefix, then each further component in turn.
  size_t exists_upto = dirs.size();
  // For "/tmp/a/b" with only /tmp present, p shrinks over "/tmp/a" to "/tmp", and the loop after
  // this one makes "/tmp/a" and then "/tmp/a/b". If nothing exists, the result is 0 and that loop
  // starts with the first component.
  for (;;) {
    struct stat sb;
    std::string p = dirs.substr(0, exists_upto);
    if (!p.empty() && stat(p.c_str(), &sb) == 0) break;
    size_t cut = p.rfind('/');
    if (cut == std::string::npos || cut == 0) {
      exists_upto = 0;
      break;
    }
    exists_upto = cut;
  }
  size_t pos = exists_upto;
  while (pos < dirs.size()) {
    size_t next = dirs.find('/', pos + 1);
    if (next == std::string::npos) next = dirs.size();
    std::string p = dirs.substr(0, next);
    // EEXIST is no error: another process may have made the directory since the stat.
    if (!p.empty() && mkdir(p.c_str(), 0755) && errno != EEXIST) {
      log_err("kiv: failed to create dir (%s): %s\n", p.c_str(), strerror(errno));
      record_file_error(td, errno, "mkdir", p.c_str());
      return 1;
    }
    pos = next;
  }
  td->flags |= TD_F_DIRS_CREATED;
  return 0;
}

int preallocate(thread_data* td, kiv_file* f) {
  int r = 0;
  switch (td->o.fallocate_mode) {
    case KIV_FALLOCATE_NONE:
      return 0;
    case KIV_FALLOCATE_TRUNCATE:
      dprint(FD_FILE, "ftruncate file %s size %llu\n", f->file_name,
             static_cast<unsigned long long>(f->real_file_size));
      if (ftruncate(f->fd, static_cast<off_t>(f->real_file_size)) == -1)
        record_file_error(td, errno, "ftruncate", f->file_name);
      return 0;
    case KIV_FALLOCATE_POSIX:
      dprint(FD_FILE, "posix_fallocate file %s size %llu\n", f->file_name,
             static_cast<unsigned long long>(f->real_file_size));
      r = posix_fallocate(f->fd, 0, static_cast<off_t>(f->real_file_size));
      break;
    case KIV_FALLOCATE_KEEP_SIZE:
    case KIV_FALLOCATE_NATIVE: {
      // FALLOC_FL_KEEP_SIZE reserves blocks without moving the end of the file; mode 0 extends the
      // length as well.
      int mode = td->o.fallocate_mode == KIV_FALLOCATE_KEEP_SIZE ? FALLOC_FL_KEEP_SIZE : 0;
      dprint(FD_FILE, "fallocate file %s size %llu mode %d\n", f->file_name,
             static_cast<unsigned long long>(f->real_file_size), mode);
      // fallocate sets errno while posix_fallocate returns the number; r holds the error number in
      // both cases.
      r = fallocate(f->fd, mode, 0, static_cast<off_t>(f->real_file_size)) ? errno : 0;
      break;
    }
    default:
      log_err("kiv: unknown fallocate mode: %d\n", td->o.fallocate_mode);
      assert(0);
      return 0;
  }
  // Pre-allocation is advice: the layout goes on without it.
  if (r) log_err("kiv: fallocate() failed: %s\n", strerror(r));
  return 0;
}

// A layout, pre-population or pre-read stops when the job is told to end, or
// when an interrupt is pending that the runner has not handled yet: the
// runner itself lays out the files of "create_serialize" jobs.
bool layout_stopped(const thread_data* td) { return td->terminate || kiv_terminate_pending(); }

// A failed stat, as for a missing name, counts as no directory.
bool is_directory(const char* name) {
  struct stat sb;
  return stat(name, &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Whether name exists (as anything); a failed query other than ENOENT
// counts as existing, so that the call after it reports the error.
bool name_exists(const char* name) {
  struct stat sb;
  // lstat rather than stat, because a link without a target is still a name that unlink can
  // remove.
  return lstat(name, &sb) == 0 || errno != ENOENT;
}

// Lays out one file: creates or extends it to real_file_size by writing.
// had: the bytes the file held before (0 for a new file). A new layout of a
// file that holds data extends it from its end: the data are the user's.
int extend_file(thread_data* td, kiv_file* f, uint64_t had) {
  // Success with f->fd still at -1: the caller finds nothing to invalidate or close.
  if (read_only) {
    log_err("kiv: refusing extend of file due to read-only\n");
    return 0;
  }

  // new_layout means that the bytes are written here, do_unlink that the old name is removed
  // first. A reading job needs data to read and an overwriting job needs data to replace, so both
  // get a written file. A plain writing job starts from an empty new file and fills it during the
  // run. A job that only appends asks for neither, unless its engine has KIV_NOEXTEND.
  bool new_layout = false;
  bool do_unlink = false;
  if (td_read(td) || (td_write(td) && td->o.overwrite && !td->o.file_append) ||
      (td_write(td) && td_ioengine_flagged(td, KIV_NOEXTEND)))
    new_layout = true;
  if (td_write(td) && !td->o.overwrite && !td->o.file_append) do_unlink = true;
  // A read job that needs 8 MiB from a 2 MiB file keeps those 2 MiB and writes only from 2 MiB up
  // to 8 MiB. With had at 0 there is nothing to keep and the file is written whole.
  const bool keep = new_layout && !do_unlink && had && had != kUnknown;

  // A name that does not exist is no reason to call unlink: a failure there
  // would blame unlink for what creating the file runs into.
  if (((new_layout && !keep) || do_unlink) && name_exists(f->file_name)) {
    dprint(FD_FILE, "layout unlink %s\n", f->file_name);
    int r = td->io_ops->unlink_file ? td->io_ops->unlink_file(td, f)
                                    : (unlink(f->file_name) ? errno : 0);
    // The number may come with either sign. ENOENT passes, since the name being gone is all this
    // step is after.
    if (r < 0) r = -r;
    if (r && r != ENOENT) {
      record_file_error(td, r, "unlink", f->file_name);
      return 1;
    }
  }

  // Whether the layout was told to stop, read once: the runner clears a
  // pending interrupt before it tells the jobs to end, so a second reading
  // can see neither and keep a half-made file.
  bool stopped = false;
  int flags = O_WRONLY | O_CLOEXEC;
  if (td->o.allow_create) flags |= O_CREAT;
  // O_TRUNC would throw away the data that keep is there to preserve.
  if (new_layout && !keep) flags |= O_TRUNC;
  dprint(FD_FILE, "open file %s, flags %x\n", f->file_name, static_cast<unsigned int>(flags));
  f->fd = open(f->file_name, flags, 0644);
  if (f->fd < 0) {
    int err = errno;
    if (err == ENOENT && !td->o.allow_create)
      log_err("kiv: file creation disallowed by allow_file_create=0\n");
    record_file_error(td, err, "open", f->file_name);
    return 1;
  }

  // With fill_device the target size may be unknown, which as an off_t is no usable length.
  // Neither the pre-allocation nor the ftruncate below is tried then.
  if (!td->o.fill_device && preallocate(td, f)) goto err;
  // Without a new layout it is enough that the file exists; the caller closes the descriptor.
  if (!new_layout) return 0;

  // Gives the file its final length ahead of the writes. EFBIG is let through, so a size beyond
  // what the file system takes shows up as an error of the writes instead.
  if (!td->o.fill_device && ftruncate(f->fd, static_cast<off_t>(f->real_file_size)) == -1 &&
      errno != EFBIG) {
    record_file_error(td, errno, "ftruncate", f->file_name);
    goto err;
  }
  if (keep && f->real_file_size == kUnknown)
    log_info("%s: extending %s from %llu bytes until the device is full; its data are kept\n",
             td->o.name, f->file_name, static_cast<unsigned long long>(had));
  else if (keep)
    log_info("%s: extending %s from %llu to %llu bytes; its data are kept\n", td->o.name,
             f->file_name, static_cast<unsigned long long>(had),
             static_cast<unsigned long long>(f->real_file_size));

  {
    uint64_t bs = td->o.max_bs[DDIR_WRITE];
    // A small file needs no full block: 1000 bytes with 4096-byte blocks use a buffer of 1000. The
    // minimum of 1 keeps the allocation and the loop's step from being zero.
    if (bs > f->real_file_size) bs = f->real_file_size;
    if (!bs) bs = 1;
    char* buf = static_cast<char*>(calloc(1, bs));
    if (!buf) {
      record_job_error(td, ENOMEM, "malloc");
      goto err;
    }
    uint64_t pos = keep ? had : 0;
    // With an unknown size this is close to 2^64, so the loop ends through ENOSPC or EDQUOT and
    // not by counting down to zero.
    uint64_t left = f->real_file_size - pos;
    while (left && !(stopped = layout_stopped(td))) {
      size_t n = static_cast<size_t>(left < bs ? left : bs);
      fill_io_buffer(td, buf, bs, n);
      ssize_t r = pwrite(f->fd, buf, n, static_cast<off_t>(pos));
      // A short write is progress like a full one: the position moves by r, and the next round
      // writes on from there.
      if (r > 0) {
        left -= static_cast<uint64_t>(r);
        pos += static_cast<uint64_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        // A full device is the normal end for fill_device; for other jobs it is an error.
        if (td->o.fill_device) break;
        int err = errno;
        log_info("kiv: %s on laying out file, stopping\n", err == ENOSPC ? "ENOSPC" : "EDQUOT");
        record_file_error(td, err, "write", f->file_name);
      } else if (r < 0) {
        record_file_error(td, errno, "write", f->file_name);
      } else {
        // A write of zero bytes sets no errno, so EIO stands in for it.
        record_file_error(td, EIO, "write", f->file_name);
      }
      free(buf);
      goto err;
    }
    free(buf);
  }

  if (stopped) {
    if (keep) {
      // The user's data stay as they were.
      if (ftruncate(f->fd, static_cast<off_t>(had)) == -1)
        record_file_error(td, errno, "ftruncate", f->file_name);
    } else {
      // The ftruncate above may have given the file its full length already, so a half-written one
      // would look complete to a later run. The descriptor stays open after the unlink, and the
      // caller closes it.
      dprint(FD_FILE, "terminate unlink %s\n", f->file_name);
      unlink(f->file_name);
    }
  } else if (td->o.create_fsync && fsync(f->fd) < 0) {
    record_file_error(td, errno, "fsync", f->file_name);
    goto err;
  }

  // How much fits on the device is known only now. Clearing the flag makes the size be asked
  // afresh, and the region is then cut to what was really written.
  if (td->o.fill_device && !td_write(td)) {
    f->flags &= ~KIV_FILE_size_known;
    if (td_io_get_file_size(td, f)) goto err;
    if (f->io_size > f->real_file_size) f->io_size = f->real_file_size;
  }
  return 0;

// Shared exit for failures after the open: the descriptor is closed and set to -1, so that nobody
// closes it a second time.
err:
  close(f->fd);
  f->fd = -1;
  return 1;
}

// Free bytes of the file systems and devices the job's files are on, each
// file system counted once.
uint64_t get_fs_free_counts(thread_data* td) {
  std::set<dev_t> seen;
  uint64_t total = 0;
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (f->filetype == KIV_TYPE_BLOCK || f->filetype == KIV_TYPE_CHAR) {
      // For a device its whole size counts, as it has no file system to ask.
      if (f->real_file_size != kUnknown) total += f->real_file_size;
      continue;
    }
    if (f->filetype != KIV_TYPE_FILE) continue;
    std::string path = f->file_name;
    struct stat sb;
    if (stat(path.c_str(), &sb)) {
      if (errno != ENOENT) break;
      // A file that does not exist yet is judged by the directory that will hold it: "a/b" gives
      // "a", "/b" gives "/" and "b" gives ".".
      size_t slash = path.rfind('/');
      path = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
      if (stat(path.c_str(), &sb)) break;
    }
    // insert reports whether the device number is new, so ten files on one file system add its
    // free space once.
    if (!seen.insert(sb.st_dev).second) continue;
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs)) continue;
    // f_bavail is what unprivileged users may still take, counted in units of f_frsize: 100 units
    // of 4096 bytes are 409600 bytes.
    uint64_t bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (bytes && bytes != kUnknown) total += bytes;
  }
  return total;
}

int get_file_sizes(thread_data* td) {
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    dprint(FD_FILE, "get file size for %p/%d/%s\n", static_cast<void*>(f), i, f->file_name);
    if (td_io_get_file_size(td, f)) {
      // A missing file is no failure at this point, because the layout may create it. The recorded
      // error has to be wiped, or it would stay with the job.
      if (td->error != ENOENT) {
        log_err("%s\n", td->verror);
        return 1;
      }
      td_clear_error(td);
      td->verror[0] = '\0';
    }
    // A file without a length of its own gets an equal part of "size": 1 GiB over 4 files makes
    // 256 MiB for each.
    if (f->real_file_size == kUnknown && td->o.size)
      f->real_file_size = td->o.size / td->o.nr_files;
  }
  return 0;
}

}  // namespace

// Takes the file back to the start of its region and starts the random order over. init_random_map
// gives a file either a map or an LFSR, so at most one of the two branches applies. The LFSR
// restarts from the seed stored in the job.
void kiv_file_reset(thread_data* td, kiv_file* f) {
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    f->last_pos[d] = f->file_offset;
    f->last_start[d] = kUnknown;
  }
  if (f->flags & KIV_FILE_axmap)
    axmap_reset(f->io_axmap);
  else if (f->flags & KIV_FILE_lfsr)
    lfsr_reset(&f->lfsr, td->rand_seeds[KIV_RAND_BLOCK_OFF]);
  zbd_file_reset(td, f);
}

// False for a name that does not exist, as it may still become a regular file.
bool exists_and_not_regfile(const char* filename) {
  if (in_device_namespace(filename)) return true;
  struct stat sb;
  if (stat(filename, &sb) == -1) return false;
  return !S_ISREG(sb.st_mode);
}

// Returns the new file's index in td->files, -1 on failure, or 0 when the name is passed over
// because a clone added it before. Since 0 is also the index of the first file, callers test for a
// negative result. All that can fail comes before files_index is raised, so the counted part of
// the array holds only finished records.
int add_file(thread_data* td, const char* fname, int numjob, int inc) {
  std::string name;
  if (td->o.directory && *td->o.directory) {
    // The index of the new file picks the directory, so files are dealt out in turn: with "/a:/b",
    // files 0, 1 and 2 go to /a, /b and /a.
    name = name_by_idx(td->o.directory, td->files_index);
    if (!name.empty() && name.back() != '/') name += '/';
  }
  name += fname;
  if (name.size() >= PATH_MAX) {
    log_err("kiv: file name %s is too long: %s\n", name.c_str(), strerror(ENAMETOOLONG));
    record_job_error(td, ENAMETOOLONG, "add_file");
    return -1;
  }
  dprint(FD_FILE, "add file %s\n", name.c_str());
  if (kiv_file_add_check && kiv_file_add_check(td, name.c_str(), false)) return -1;

  // The filter spares the list walk for a name never added before. Replay
  // workers add files too: the list is guarded by the file hash lock.
  if (numjob) {
    kiv_file_hash_lock();
    const bool seen = file_bloom_exists(name.c_str(), false) && filename_list().count(name);
    kiv_file_hash_unlock();
    if (seen && !exists_and_not_regfile(fname)) return 0;
  }

  kiv_file* f = alloc_new_file(td);
  if (!f) {
    log_err("kiv: failed to allocate file record for %s\n", name.c_str());
    record_job_error(td, ENOMEM, "add_file");
    return -1;
  }
  // The job fails with the error; job creation goes on with the next job.
  if (td->files_index >= td->files_size && !grow_file_arrays(td)) {
    log_err("kiv: realloc OOM\n");
    kiv_file_free(f);
    record_job_error(td, ENOMEM, "add_file");
    return -1;
  }

  f->fileno = static_cast<int>(td->files_index);
  if (td->io_ops && td_ioengine_flagged(td, KIV_DISKLESSIO)) f->real_file_size = kUnknown;
  f->file_name = dup_file_name(f, name.c_str());
  if (!f->file_name) {
    kiv_file_free(f);
    record_job_error(td, ENOMEM, "add_file");
    return -1;
  }
  f->filetype = get_file_type(f->file_name);
  if (!create_file_lock(td, f)) {
    kiv_file_free(f);
    record_job_error(td, ENOMEM, "add_file");
    return -1;
  }

  td->files[td->files_index] = f;
  if (td->file_locks) td->file_locks[td->files_index] = 0;
  td->files_index++;
  // Only jobs with clones enter their names. Set and filter change under one hold of the lock: a
  // name in the set that the filter lacked would be taken for new.
  if (td->o.numjobs > 1) {
    kiv_file_hash_lock();
    filename_list().insert(name);
    file_bloom_exists(name.c_str(), true);
    kiv_file_hash_unlock();
  }
  // Callers that discover files as they go let the count grow here; add_job_files works from a
  // count fixed beforehand and passes 0.
  if (inc) td->o.nr_files++;
  dprint(FD_FILE, "file %p \"%s\" added at %d\n", static_cast<void*>(f), f->file_name, f->fileno);
  return f->fileno;
}

// Catches up for files that were added before the job's lock mode was set: makes the array of held
// locks if it is missing, and a lock for each record whose mode differs from the job's. Returns 1
// when memory or a lock cannot be had.
int add_file_locks(thread_data* td) {
  if (td->o.file_lock_mode == FILE_LOCK_NONE || !td->files_index) return 0;
  if (!td->file_locks) {
    td->file_locks = static_cast<unsigned char*>(calloc(td->files_size, 1));
    if (!td->file_locks) return 1;
  }
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (!f || f->lock_mode == static_cast<int>(td->o.file_lock_mode)) continue;
    if (!create_file_lock(td, f)) return 1;
  }
  return 0;
}

// Returns the index of the record whose stored name equals fname, and adds the file only when
// there is none.
int add_file_exclusive(thread_data* td, const char* fname) {
  for (unsigned int i = 0; i < td->files_index; i++)
    if (!strcmp(td->files[i]->file_name, fname)) return static_cast<int>(i);
  return add_file(td, fname, 0, 1);
}

int add_dir_files(thread_data* td, const char* path) {
  int ret = recurse_dir(td, path);
  if (!ret) log_info("kiv: opendir added %d files\n", td->o.nr_files);
  return ret;
}

// Gives td records of its own for the files of org. Name, type and lock carry over, while sizes,
// positions and descriptors start as in a new record. The old pointers in td are overwritten
// without being freed, so td must not own arrays at the time of the call.
int dup_files(thread_data* td, const thread_data* org) {
  td->files = nullptr;
  td->file_locks = nullptr;
  td->files_size = 0;
  td->file_service_file = nullptr;
  if (!org->files || !org->files_index) {
    td->files_index = 0;
    return 0;
  }
  assert(org->files_index >= org->o.nr_files);
  unsigned int n = org->files_index;
  td->files = static_cast<kiv_file**>(calloc(n, sizeof(kiv_file*)));
  if (!td->files) goto oom;
  td->files_size = n;
  if (org->o.file_lock_mode != FILE_LOCK_NONE) {
    td->file_locks = static_cast<unsigned char*>(calloc(n, 1));
    if (!td->file_locks) goto oom;
  }
  for (unsigned int i = 0; i < n; i++) {
    const kiv_file* of = org->files[i];
    kiv_file* f = alloc_new_file(td);
    if (!f) goto oom;
    td->files[i] = f;
    f->file_name = dup_file_name(f, of->file_name);
    if (!f->file_name) goto oom;
    f->filetype = of->filetype;
    f->fileno = static_cast<int>(i);
    if (org->o.file_lock_mode == FILE_LOCK_EXCLUSIVE ||
        org->o.file_lock_mode == FILE_LOCK_READWRITE) {
      // The pointer is copied, not the lock, so the original job and its copy wait for each other
      // on one lock.
      f->lock = of->lock;
      f->lock_mode = of->lock_mode;
    }
  }
  td->files_index = n;
  return 0;

oom:
  log_err("kiv: failed to copy the files of job %s\n", org->o.name ? org->o.name : "");
  // Goes by files_size, since files_index is set only after a complete copy. Slots not reached are
  // null from calloc.
  for (unsigned int i = 0; td->files && i < td->files_size; i++)
    if (td->files[i]) kiv_file_free(td->files[i]);
  free(td->files);
  free(td->file_locks);
  td->files = nullptr;
  td->file_locks = nullptr;
  td->files_size = td->files_index = 0;
  return -ENOMEM;
}

int get_fileno(thread_data* td, const char* fname) {
  for (unsigned int i = 0; i < td->files_index; i++)
    if (!strcmp(td->files[i]->file_name, fname)) return static_cast<int>(i);
  return -1;
}

// The Bloom filter keeps its bits. That only leads to a look into the set, which is empty now.
void filesetup_mem_free(void) {
  kiv_file_hash_lock();
  filename_list().clear();
  kiv_file_hash_unlock();
}

void kiv_file_free(kiv_file* f) {
  // A freed record must not stay where other jobs look for it.
  remove_file_hash(f);
  if (f->flags & KIV_FILE_axmap) axmap_free(f->io_axmap);
  // Flag and name are read out first, as the record's fields must not be used once the destructor
  // has run.
  const bool shared = f->flags & KIV_FILE_smalloc;
  char* name = f->file_name;
  f->~kiv_file();
  if (shared) {
    sfree(name);
    sfree(f);
  } else {
    free(name);
    free(f);
  }
}

void close_files(thread_data* td) {
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (f && (f->flags & KIV_FILE_open)) td_io_close_file(td, f);
  }
}

void free_release_files(thread_data* td) {
  close_files(td);
  td->o.nr_files = 0;
  td->o.open_files = 0;
  td->files_index = 0;
}

// Ends the life of all the job's files. For each one the close comes first, then the unlink, and
// the record goes last because the steps before it need its name. Afterwards the job has no
// arrays, no count and no lock mode, so a second call finds nothing to free.
void close_and_free_files(thread_data* td) {
  dprint(FD_FILE, "close files\n");
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (!f) continue;
    dprint(FD_FILE, "free file %s\n", f->file_name);
    if (f->flags & KIV_FILE_open) td_io_close_file(td, f);
    // Linux removes an open file too, so once after the close is enough.
    // A directory given as a file failed the job's set-up; it stays.
    if (td->o.unlink && f->filetype == KIV_TYPE_FILE && !is_directory(f->file_name)) {
      dprint(FD_FILE, "free unlink %s\n", f->file_name);
      td_io_unlink_file(td, f);
    }
    zbd_free_zone_info(f);
    kiv_file_free(f);
    td->files[i] = nullptr;
  }
  free(td->o.filename);
  td->o.filename = nullptr;
  free(td->files);
  free(td->file_locks);
  td->files = nullptr;
  td->file_locks = nullptr;
  td->files_size = 0;
  td->files_index = 0;
  td->o.nr_files = 0;
  // Without a lock mode, lock_file and unlock_file return at once and do not reach for the arrays
  // freed above.
  td->o.file_lock_mode = FILE_LOCK_NONE;
  td->file_service_file = nullptr;
  td_zone_free_index(td);
}

// True as well for a job without files.
bool kiv_files_done(thread_data* td) {
  for (unsigned int i = 0; i < td->files_index; i++)
    if (!(td->files[i]->flags & KIV_FILE_done)) return false;
  return true;
}

void refuse_zone_emul(thread_data* td, const kiv_file* f) {
  log_err(
      "kiv: %s is an emulated zoned drive, which the %s engine cannot drive (use psync, "
      "sync, pvsync2, libaio or io_uring)\n",
      f->file_name, td->io_ops ? td->io_ops->name : "");
  record_file_error(td, EINVAL, "open", f->file_name);
}

namespace {

// The emulated zoned drive of f with a reference, or null when f has none;
// 0, or 1 with what is wrong with its state file logged and recorded.
int get_zone_emul(thread_data* td, const kiv_file* f, kiv_zone_emul** e) {
  // A null *e with result 0 is the usual case of a file without an emulated drive. Errors come as
  // negative numbers and are turned positive for the record.
  std::string why;
  int r = kiv_zone_emul_get(f->file_name, e, &why);
  if (!r) return 0;
  log_err("kiv: %s: %s\n", kiv_zone_emul_state_file(f->file_name).c_str(), why.c_str());
  record_file_error(td, -r, "zone state", f->file_name);
  return 1;
}

// The emulated zoned drive behind a regular file, if it has one: only an
// engine that checks every request against its write pointers may use it.
// 0, or 1 with the job's error recorded.
int attach_zone_emul(thread_data* td, kiv_file* f) {
  kiv_zone_emul* e = nullptr;
  if (get_zone_emul(td, f, &e)) return 1;
  if (!e) return 0;
  if (!td_ioengine_flagged(td, KIV_ZONE_EMUL)) {
    // The record never took the reference, so it is given back here.
    kiv_zone_emul_put(e);
    refuse_zone_emul(td, f);
    return 1;
  }
  // From here the record owns the reference; detach_zone_emul gives it back on close or after a
  // failed open.
  f->zone_emul = e;
  return 0;
}

void detach_zone_emul(kiv_file* f) {
  kiv_zone_emul_put(f->zone_emul);
  // Clearing the pointer keeps a second close from giving back the same reference again, and lets
  // the next open attach afresh.
  f->zone_emul = nullptr;
}

}  // namespace

// Opens f and returns 0 with f->fd set, or 1 with the error recorded. The open flags are gathered
// first, then the open is tried in a loop that repeats only after descriptors have been given
// back. A file whose name was not hashed yet goes into the file hash at the end, so that later
// openers find its lock.
int generic_open_file(thread_data* td, kiv_file* f) {
  dprint(FD_FILE, "fd open %s\n", f->file_name);
  bool is_std = is_std_name(f);
  if (f->filetype == KIV_TYPE_FILE && !is_std && !f->zone_emul && attach_zone_emul(td, f)) return 1;
  if (is_std) {
    if (td_read(td) && td_write(td)) {
      log_err("kiv: can't read/write to stdin/out\n");
      record_file_error(td, EINVAL, "open", f->file_name);
      return 1;
    }
    // The data goes to standard output: messages must not mix into it.
    if (td_write(td)) f_out = stderr;
  }

  int flags = 0;
  if (!td_trim(td)) {
    if (td->o.odirect) flags |= O_DIRECT;
    // Linux has no open flag for atomic writes.
    if (td->o.oatomic) {
      record_job_error(td, EINVAL, "OS does not support atomic IO");
      return 1;
    }
    flags |= static_cast<int>(td->o.sync_io);
    if (td->o.create_on_open && td->o.allow_create) flags |= O_CREAT;
  }

  bool found = false;
  // Flags are only ever added, so a second round opens with the same value as the first.
  for (;;) {
    if (td_write(td)) {
      if (!read_only) flags |= O_RDWR;
      if (f->filetype == KIV_TYPE_FILE && td->o.allow_create) flags |= O_CREAT;
      // dup gives the record a descriptor of its own: closing the file leaves the process's
      // standard output open.
      if (is_std)
        f->fd = dup(STDOUT_FILENO);
      else
        found = file_lookup_open(f, flags);
    } else if (td_read(td)) {
      if (f->filetype == KIV_TYPE_CHAR && !read_only)
        flags |= O_RDWR;
      else
        flags |= O_RDONLY;
      if (is_std)
        f->fd = dup(STDIN_FILENO);
      else
        found = file_lookup_open(f, flags);
    } else {
      assert(!(td_read(td) && td_write(td)));
      if (!read_only) flags |= O_RDWR;
      found = file_lookup_open(f, flags);
    }
    if (f->fd != -1) break;

    // Saved before the closes and log calls below can change errno.
    int err = errno;
    if (err == EMFILE) {
      // Descriptors kept as shadows are the first to give back.
      bool closed = false;
      for (unsigned int i = 0; i < td->files_index; i++) {
        kiv_file* o = td->files[i];
        if (o->shadow_fd != -1) {
          close(o->shadow_fd);
          o->shadow_fd = -1;
          closed = true;
        }
      }
      // Each retry has closed at least one shadow descriptor, and there are only so many of them,
      // so the loop comes to an end.
      if (closed) continue;
    }
    if (err == EINVAL && (flags & O_DIRECT))
      log_err("kiv: looks like your file system does not support direct=1/buffered=0\n");
    record_file_error(td, err, "open", f->file_name);
    detach_zone_emul(f);
    return 1;
  }
  // Another job may have hashed the name since the look-up.
  if (!found && !is_std) {
    kiv_file* hashed = add_file_hash(f);
    if (hashed) {
      kiv_file_hash_lock();
      share_file_lock(f, hashed);
      kiv_file_hash_unlock();
    }
  }
  return 0;
}

// Takes the record out of the hash before the descriptor goes, so that other jobs no longer find
// it. A failed close does not stop the rest; its error number is the return value, and both
// descriptors end at -1.
int generic_close_file(thread_data*, kiv_file* f) {
  int ret = 0;
  dprint(FD_FILE, "fd close %s\n", f->file_name);
  remove_file_hash(f);
  if (f->fd != -1 && close(f->fd) < 0) ret = errno;
  if (f->shadow_fd != -1) {
    close(f->shadow_fd);
    f->shadow_fd = -1;
  }
  f->fd = -1;
  f->engine_pos = 0;
  detach_zone_emul(f);
  return ret;
}

// Finds real_file_size and sets KIV_FILE_size_known, after which later calls return at once. Code
// that needs a fresh answer clears the flag first, as extend_file does after filling a device.
// Where no length can be had the size is unknown, and the call still succeeds.
int generic_get_file_size(thread_data* td, kiv_file* f) {
  if (f->flags & KIV_FILE_size_known) return 0;

  if (f->filetype == KIV_TYPE_FILE) {
    struct stat sb;
    if (stat(f->file_name, &sb) == -1) {
      // An emulated drive can be present while its data file is not there yet. The zeroed stat
      // stands for an empty file: it passes the directory test, and the drive's capacity replaces
      // the length.
      if (errno == ENOENT && kiv_zone_emul_present(f->file_name)) {
        sb = {};
      } else {
        record_file_error(td, errno, "stat", f->file_name);
        return 1;
      }
    }
    // No job does I/O on a directory; laying it out would mean unlinking it.
    if (S_ISDIR(sb.st_mode)) {
      log_err("kiv: %s: %s is a directory, not a file\n", td->o.name, f->file_name);
      record_file_error(td, EISDIR, "stat", f->file_name);
      return 1;
    }
    f->real_file_size = static_cast<uint64_t>(sb.st_size);
    if (kiv_zone_emul_present(f->file_name)) {
      // An emulated drive has the size of its zones, like a device; it is
      // never laid out.
      kiv_zone_emul* e = nullptr;
      if (get_zone_emul(td, f, &e)) return 1;
      if (e) {
        f->real_file_size = kiv_zone_emul_capacity(e);
        // setup_files looks at this flag before it marks a file for growing.
        f->flags |= KIV_FILE_zone_emul;
        kiv_zone_emul_put(e);
      }
    }
  } else if (f->filetype == KIV_TYPE_BLOCK) {
    int fd = f->fd != -1 ? f->fd : open(f->file_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log_err("kiv: failed opening blockdev %s for size check\n", f->file_name);
      record_file_error(td, errno, "open", f->file_name);
      return 1;
    }
    uint64_t bytes = 0;
    int r = ioctl(fd, BLKGETSIZE64, &bytes);
    // A descriptor that was already open is borrowed and must stay open; only one opened for this
    // query is closed.
    if (fd != f->fd) close(fd);
    if (r < 0) {
      record_file_error(td, EIO, "blockdev_size", f->file_name);
      return 1;
    }
    if (!bytes) log_err("%s: zero sized block device?\n", f->file_name);
    f->real_file_size = bytes;
  } else if (f->filetype == KIV_TYPE_CHAR) {
    // A character device has no length on Linux: the job's size decides.
    f->real_file_size = kUnknown;
  } else {
    // Pipes have no size either; the job's size decides what is moved.
    f->real_file_size = kUnknown;
    log_info("%s: failed to get file size of %s\n", td->o.name, f->file_name);
  }

  // An offset equal to the size passes; it leaves a region of zero bytes.
  if (f->real_file_size != kUnknown && f->file_offset > f->real_file_size) {
    log_err("%s: offset extends end (%llu > %llu)\n", td->o.name,
            static_cast<unsigned long long>(f->file_offset),
            static_cast<unsigned long long>(f->real_file_size));
    return 1;
  }
  f->flags |= KIV_FILE_size_known;
  return 0;
}

// Writes the file from its start up to real_file_size, over whatever it holds: unlike extend_file
// it neither unlinks nor truncates first. On success the descriptor is left open, and setup_files
// invalidates the cache through it before closing it.
int generic_prepopulate_file(thread_data* td, kiv_file* f) {
  assert(f->filetype == KIV_TYPE_FILE);
  if (read_only) {
    log_err("kiv: refusing to write a file due to read-only\n");
    return 0;
  }
  // Whether the layout was told to stop, read once: the runner clears a
  // pending interrupt before it tells the jobs to end, so a second reading
  // can see neither and keep a half-made file.
  bool stopped = false;
  int flags = O_WRONLY | O_CLOEXEC;
  if (td->o.allow_create) flags |= O_CREAT;
  f->fd = open(f->file_name, flags, 0644);
  if (f->fd < 0) {
    int err = errno;
    if (err == ENOENT && !td->o.allow_create)
      log_err("kiv: file creation disallowed by allow_file_create=0\n");
    record_file_error(td, err, "open", f->file_name);
    return 1;
  }
  uint64_t bs = td->o.max_bs[DDIR_WRITE];
  // A block size of zero would make each write empty, and a write of zero bytes counts as an error
  // below.
  if (!bs) bs = 4096;
  std::vector<char> buf(static_cast<size_t>(bs));
  uint64_t left = f->real_file_size;
  while (left && !(stopped = layout_stopped(td))) {
    size_t n = static_cast<size_t>(left < bs ? left : bs);
    fill_io_buffer(td, buf.data(), bs, n);
    ssize_t r = write(f->fd, buf.data(), n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      record_file_error(td, r < 0 ? errno : EIO, "write", f->file_name);
      goto err;
    }
    left -= static_cast<uint64_t>(r);
  }
  if (stopped) {
    dprint(FD_FILE, "terminate unlink %s\n", f->file_name);
    unlink(f->file_name);
  } else if (td->o.create_fsync && fsync(f->fd) < 0) {
    record_file_error(td, errno, "fsync", f->file_name);
    goto err;
  }
  return 0;

err:
  // Only a prepared file is handed back open.
  close(f->fd);
  f->fd = -1;
  return 1;
}

int file_invalidate_cache(thread_data* td, kiv_file* f) {
  if (!(f->flags & KIV_FILE_open)) return 0;
  return do_invalidate(td, f, f->file_offset, f->io_size);
}

int kiv_set_directio(thread_data* td, kiv_file* f) {
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and O_DIRECT
  // is added to them.
  int flags = fcntl(f->fd, F_GETFL);
  if (flags < 0 || fcntl(f->fd, F_SETFL, flags | O_DIRECT) < 0) {
    record_file_error(td, errno, "fcntl", f->file_name);
    return -1;
  }
  return 0;
}

// Takes a reference on a file that is already open. Each one needs a put_file, and the last
// put_file closes the file.
void get_file(kiv_file* f) {
  dprint(FD_FILE, "get file %s, ref=%d\n", f->file_name, f->references);
  assert(f->flags & KIV_FILE_open);
  f->references++;
}

// Drops one reference and closes the file with the last. The order matters: the lock is released
// while the record is still open, the fsync needs the descriptor, and only then does the engine
// close it. The result is 0 or an error number, where one from the close replaces one from the
// fsync. A file that is not open is left alone.
int put_file(thread_data* td, kiv_file* f) {
  dprint(FD_FILE, "put file %s, ref=%d\n", f->file_name, f->references);
  if (!(f->flags & KIV_FILE_open)) {
    assert(f->fd == -1);
    return 0;
  }
  assert(f->references > 0);
  if (--f->references) return 0;

  unlock_file_all(td, f);

  int ret = 0;
  if (!td->last_was_sync && (td_write(td) || td->o.override_sync) && td->o.fsync_on_close &&
      f->fd != -1 && fsync(f->fd) < 0)
    ret = errno;
  if (td->io_ops && td->io_ops->close_file) {
    int r = td->io_ops->close_file(td, f);
    if (r) ret = r;
  }
  td->nr_open_files--;
  f->flags &= ~(KIV_FILE_open | KIV_FILE_closing);
  // The engine's close hook has to leave fd at -1, as generic_close_file does.
  assert(f->fd == -1);
  log_file(td, f, KIV_LOG_CLOSE_FILE);
  return ret;
}

// Waits for the file's lock. In readwrite mode readers share it, while any other direction holds
// it alone. The note in file_locks is made only after the lock is held, and it is what
// unlock_file_all goes by.
void lock_file(thread_data* td, kiv_file* f, int ddir) {
  if (!f->lock || td->o.file_lock_mode == FILE_LOCK_NONE) return;
  if (td->o.file_lock_mode == FILE_LOCK_READWRITE) {
    if (ddir == DDIR_READ)
      kiv_rwlock_read(f->rwlock);
    else
      kiv_rwlock_write(f->rwlock);
  } else if (td->o.file_lock_mode == FILE_LOCK_EXCLUSIVE) {
    kiv_sem_down(f->lock);
  }
  if (td->file_locks) td->file_locks[f->fileno] = static_cast<unsigned char>(td->o.file_lock_mode);
}

void unlock_file(thread_data* td, kiv_file* f) {
  if (!f->lock || td->o.file_lock_mode == FILE_LOCK_NONE) return;
  if (td->o.file_lock_mode == FILE_LOCK_READWRITE)
    kiv_rwlock_unlock(f->rwlock);
  else if (td->o.file_lock_mode == FILE_LOCK_EXCLUSIVE)
    kiv_sem_up(f->lock);
  if (td->file_locks) td->file_locks[f->fileno] = 0;
}

// Releases the lock only if this job's note says that it holds it. put_file calls this for each
// last reference, and an unlock without a lock would let go of one that another job holds.
void unlock_file_all(thread_data* td, kiv_file* f) {
  if (!td->file_locks || !td->file_locks[f->fileno]) return;
  unlock_file(td, f);
}

// Where the job's region in f begins. Clones are spread out by their subjob number: with an offset
// of 1 GiB and an increment of 256 MiB, subjob 2 starts at 1 GiB + 2 * 256 MiB = 1.5 GiB. An
// appending job starts at the end of a regular file, whatever the offset options say.
uint64_t get_start_offset(thread_data* td, kiv_file* f) {
  thread_options* o = &td->o;
  if (o->file_append && f->filetype == KIV_TYPE_FILE) return f->real_file_size;

  uint64_t increment;
  if (o->offset_increment_percent) {
    assert(!o->offset_increment);
    // Relative to the file: 10 percent of 1000 MiB moves each further subjob by 100 MiB. It needs
    // real_file_size, so sizes must be known before this is called.
    increment = o->offset_increment_percent * f->real_file_size / 100;
  } else {
    increment = o->offset_increment;
  }

  uint64_t offset;
  bool align;
  if (o->start_offset_percent > 0) {
    offset = f->real_file_size * o->start_offset_percent / 100 +
             static_cast<uint64_t>(td->subjob_number) * increment;
    align = true;
  } else {
    offset = o->start_offset + static_cast<uint64_t>(td->subjob_number) * increment;
    align = o->offset_increment_percent != 0;
  }
  // A percentage can land between blocks, so the result is rounded up: 10000 with an alignment of
  // 4096 gives (10000 + 4095) / 4096 * 4096 = 12288. Offsets given wholly in bytes are used as
  // they stand.
  if (align) {
    uint64_t a = o->start_offset_align ? o->start_offset_align : min_bs_all(td);
    if (a) offset = (offset + a - 1) / a * a;
  }
  return offset;
}

// Turns a random number into a fraction of its range and applies that to the span between the
// bounds: 4 MiB to 8 MiB with a fraction of 0.25 gives 5 MiB. The size is then rounded down to a
// multiple of rw_min_bs.
uint64_t get_rand_file_size(thread_data* td) {
  uint64_t r = __rand(&td->file_size_state);
  double scale = td->file_size_state.use64 ? 18446744073709551616.0 : 4294967296.0;
  uint64_t range = td->o.file_size_high - td->o.file_size_low;
  uint64_t size = td->o.file_size_low + static_cast<uint64_t>(static_cast<double>(range) *
                                                              (static_cast<double>(r) / scale));
  // A 64-bit number near the top rounds up to the scale itself as a double, and sizes can round up
  // too, so the upper bound is enforced here.
  if (size > td->o.file_size_high) size = td->o.file_size_high;
  if (td->o.rw_min_bs) size -= size % td->o.rw_min_bs;
  return size;
}

// Runs the set-up steps in a fixed order, since each rests on those before: regions need the
// sizes, the layout needs the regions, and the I/O total needs the final "size". err starts at 1,
// so a jump to out fails as it is, and only the two ways of success set it to 0. Both labels pass
// through the restoring of the run state that was bumped at the top.
int setup_files(thread_data* td) {
  thread_options* o = &td->o;
  int old_state = td_bump_runstate(td, TD_SETTING_UP);
  int err = 1;
  uint64_t total_size = 0, extend_size = 0;
  unsigned int nr_extend = 0;
  uint64_t fs = 0, nr_fs_extra = 0, bs;
  bool unknown_total = false;

  dprint(FD_FILE, "setup files\n");

  // 1: directories of new files, once per job.
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (!strchr(f->file_name, '/') || td_ioengine_flagged(td, KIV_DISKLESSIO) ||
        (td->flags & TD_F_DIRS_CREATED))
      continue;
    if (create_work_dirs(td, f->file_name)) goto out;
  }

  // 2: the engine sizes its files itself, or each file is asked.
  if (td->io_ops->setup) {
    if (td->io_ops->setup(td)) goto out;
  } else if (get_file_sizes(td)) {
    goto out;
  }

  // 3: zone tables, and the options given in zones.
  if (o->zone_mode == ZONE_MODE_ZBD) {
    if (zbd_init_files(td)) goto out;
    zbd_recalc_options_with_zone_granularity(td);
  }

  // Such a job leaves with success here, without regions, totals or a layout.
  if (td->flags & TD_F_READ_IOLOG) {
    err = 0;
    goto done;
  }

  // 5: the total of what exists.
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    // lock_file uses fileno as the index into td->file_locks, so it has to match the place in
    // td->files.
    f->fileno = static_cast<int>(i);
    if (f->real_file_size == kUnknown)
      unknown_total = true;
    else
      total_size += f->real_file_size;
  }
  // One file of unknown length makes the whole sum unknown.
  if (unknown_total) total_size = kUnknown;
  if (o->fill_device) td->fill_device_size = get_fs_free_counts(td);

  // 6: something must say how much to do.
  if ((!total_size || total_size == kUnknown) && !o->size && !td_ioengine_flagged(td, KIV_NOIO) &&
      !o->fill_device && !(o->nr_files > 0 && (o->file_size_low || o->file_size_high))) {
    log_err("%s: you need to specify size=\n", o->name);
    record_job_error(td, EINVAL, "total_file_size");
    goto out;
  }

  // 7: each file's share of "size".
  bs = min_bs_all(td);
  if (!o->file_size_low && o->nr_files > 0) {
    fs = o->size / o->nr_files;
    // What the division leaves over is handed out in whole blocks, one per file from the first on.
    // With size 1000600, 1000 files and 512-byte blocks, fs is 1000, the rest is 600 and one block
    // is handed out: file 0 gets 1512 bytes, the others 1000.
    if (fs * o->nr_files < o->size && bs) nr_fs_extra = (o->size - fs * o->nr_files) / bs;
  }

  // 8, 9, 10: region of each file; files that must grow are marked.
  total_size = 0;
  unknown_total = false;
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    // Comes first, because the region sizes below are reckoned from the offset.
    f->file_offset = get_start_offset(td, f);

    if (!o->file_size_low) {
      f->io_size = fs;
      if (nr_fs_extra) {
        nr_fs_extra--;
        f->io_size += bs;
      }
      // Without a share of "size" the region runs from the offset to the end of the file. The
      // check on the offset keeps the subtraction below from wrapping around.
      if (!f->io_size) {
        if (f->real_file_size != kUnknown && f->file_offset > f->real_file_size) {
          log_err("%s: you need to specify valid offset=\n", o->name);
          goto out;
        }
        f->io_size = f->real_file_size == kUnknown ? kUnknown : f->real_file_size - f->file_offset;
        if (!f->io_size) log_info("kiv: file %s may be ignored\n", f->file_name);
      }
    } else if (f->real_file_size < o->file_size_low || f->real_file_size > o->file_size_high) {
      if (f->file_offset > o->file_size_low) {
        log_err("%s: you need to specify valid offset=\n", o->name);
        goto out;
      }
      if (o->file_size_low == o->file_size_high)
        f->io_size = o->file_size_low - f->file_offset;
      else
        f->io_size = get_rand_file_size(td) - f->file_offset;
    } else {
      f->io_size = f->real_file_size - f->file_offset;
    }

    if (f->io_size == kUnknown) {
      unknown_total = true;
    } else {
      if (o->size_percent && o->size_percent != 100) {
        uint64_t was = f->io_size;
        // The percentage applies to offset and region together. With an offset of 100 MiB and a
        // region of 900 MiB, 50 percent gives (900 + 100) * 50 / 100 = 500 MiB. The result never
        // exceeds the old region and ends on a whole block.
        f->io_size = (f->io_size + f->file_offset) * o->size_percent / 100;
        if (f->io_size > was) f->io_size = was;
        if (bs) f->io_size -= f->io_size % bs;
      }
      // io_size_percent changes only how much is counted toward the total; the region in the file
      // stays as it is.
      if (o->io_size_percent && o->io_size_percent != 100)
        total_size += f->io_size * o->io_size_percent / 100;
      else
        total_size += f->io_size;
    }

    // An unknown length ("fill_device") reaches to the end of the space:
    // such a file is laid out until the device is full.
    const uint64_t end = region_end(f);
    if (f->filetype == KIV_TYPE_FILE && end > f->real_file_size &&
        !(f->flags & KIV_FILE_zone_emul)) {
      // A verify_only run of a writing job reads back what an earlier run
      // wrote: laying the file out would unlink or truncate that data.
      if (!td_ioengine_flagged(td, KIV_DISKLESSIO) && !o->create_on_open &&
          !(o->verify_only && td_write(td))) {
        // Adds up the final lengths, not the missing bytes, and stops at kUnknown instead of
        // wrapping around.
        extend_size = extend_size > kUnknown - end ? kUnknown : extend_size + end;
        f->flags |= KIV_FILE_extend;
        nr_extend++;
      } else if (!td_ioengine_flagged(td, KIV_DISKLESSIO) || td_ioengine_flagged(td, KIV_FAKEIO)) {
        // No layout takes place, yet init_random_map goes by the smaller of real_file_size and
        // io_size, so the length is set to what the region calls for.
        f->real_file_size = end;
      }
    }
  }
  if (unknown_total) total_size = kUnknown;

  // 11: the per-block trim history of "block_error_percentiles".
  td->ts.nr_block_infos = 0;
  if (o->block_error_hist) {
    // Job creation refuses any other file count.
    assert(o->nr_files == 1 && td->files_index >= 1);
    // A region of 1 MiB with 4096-byte trims has 256 blocks to keep a history for. A trim size of
    // zero gives 0 blocks and is refused below.
    const uint64_t tbs = o->bs[DDIR_TRIM];
    const uint64_t len = tbs ? td->files[0]->io_size / tbs : 0;
    if (len < 1 || len > MAX_NR_BLOCK_INFOS) {
      log_err("kiv: cannot calculate block histogram with %d trim blocks, maximum %d\n",
              static_cast<int>(len > INT_MAX ? INT_MAX : len),
              static_cast<int>(MAX_NR_BLOCK_INFOS));
      record_job_error(td, EINVAL, "block_error_hist");
      goto out;
    }
    td->ts.nr_block_infos = len;
    memset(td->ts.block_infos, 0, sizeof(td->ts.block_infos));
  }

  // 12: "size" is what the files hold when it was not given.
  if (!o->size || (total_size && total_size < o->size)) o->size = total_size;
  if (o->size < bs) {
    log_err("kiv: blocksize is larger than data set range\n");
    goto out;
  }

  // 13: layout.
  if (nr_extend) {
    // Set for the duration of the layout; the error path below clears it too, as it is a global
    // that outlives this job's set-up.
    temp_stall_ts = true;
    if (output_format & KIV_OUTPUT_NORMAL)
      log_info("%s: Laying out IO file%s (%u file%s / %s%lluMiB)\n", o->name,
               nr_extend > 1 ? "s" : "", nr_extend, nr_extend > 1 ? "s" : "",
               nr_extend > 1 ? "total " : "", static_cast<unsigned long long>(extend_size >> 20));
    // A long layout follows: whoever reads the output sees why it waits.
    log_info_flush();
    for (unsigned int i = 0; i < td->files_index; i++) {
      kiv_file* f = td->files[i];
      if (!(f->flags & KIV_FILE_extend)) continue;
      assert(f->filetype == KIV_TYPE_FILE);
      f->flags &= ~KIV_FILE_extend;
      const uint64_t had = f->real_file_size;
      // The range that the layout adds: a file grown from 2 MiB to 8 MiB gives 2 MiB and 6 MiB.
      // With fill_device both stay unknown, and do_invalidate falls back on the file's region.
      uint64_t old_len = kUnknown, extend_len = kUnknown;
      if (!o->fill_device) {
        old_len = had;
        extend_len = region_end(f) - old_len;
      }
      // extend_file writes up to real_file_size, so the target is stored before the call and the
      // old length goes along as had.
      f->real_file_size = region_end(f);
      int r = extend_file(td, f, had);
      if (r) {
        temp_stall_ts = false;
        goto out;
      }
      // extend_file can succeed without opening the file, in a read-only run, hence the test.
      if (f->fd != -1) {
        do_invalidate(td, f, old_len, extend_len);
        close(f->fd);
        f->fd = -1;
      }
    }
    temp_stall_ts = false;
  }

  // 14: engines that fill their files before the run.
  if (td->io_ops->prepopulate_file) {
    // Here too the flag has to be cleared on the error path as well as at the end.
    temp_stall_ts = true;
    for (unsigned int i = 0; i < td->files_index; i++) {
      kiv_file* f = td->files[i];
      if (output_format & KIV_OUTPUT_NORMAL)
        log_info("%s: Prepopulating IO file (%s)\n", o->name, f->file_name);
      if (td->io_ops->prepopulate_file(td, f)) {
        temp_stall_ts = false;
        goto out;
      }
      do_invalidate(td, f, kUnknown, kUnknown);
      if (f->fd != -1) {
        close(f->fd);
        f->fd = -1;
      }
    }
    temp_stall_ts = false;
  }

  // 15, 16.
  td->total_io_size = (o->io_size ? o->io_size : o->size) * td->loops;
  if (o->zone_mode == ZONE_MODE_ZBD && zbd_setup_files(td)) goto out;
  if (o->create_only) td->done = true;
  err = 0;
  goto done;

out:
  dprint(FD_FILE, "error %d on setup_files\n", td->error.load());
done:
  td_restore_runstate(td, old_state);
  return err;
}

// Reads each file's region once, so that its pages are in the cache before the run. Files that
// were closed are opened for this and closed again, while open ones stay open. A failed open, seek
// or buffer ends the whole pass with false; a failed or short read is recorded in the job and ends
// only that file's reading.
bool pre_read_files(thread_data* td) {
  dprint(FD_FILE, "pre_read files\n");
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (td_ioengine_flagged(td, KIV_PIPEIO) || td_ioengine_flagged(td, KIV_NOIO) ||
        f->filetype == KIV_TYPE_CHAR)
      continue;
    bool opened_here = false;
    if (!(f->flags & KIV_FILE_open)) {
      if (td_io_open_file(td, f)) {
        log_err("kiv: cannot pre-read, failed to open file\n");
        return false;
      }
      opened_here = true;
    }
    int old_state = td_bump_runstate(td, TD_PRE_READING);
    uint64_t bs = td->o.max_bs[DDIR_READ];
    if (bs > f->io_size) bs = f->io_size;
    bool ok = true;
    char* buf = bs ? static_cast<char*>(calloc(1, static_cast<size_t>(bs))) : nullptr;
    if (!buf) {
      record_job_error(td, ENOMEM, "malloc");
      ok = false;
    } else if (lseek(f->fd, static_cast<off_t>(f->file_offset), SEEK_SET) < 0) {
      record_file_error(td, errno, "lseek", f->file_name);
      log_err("kiv: failed to lseek pre-read file\n");
      ok = false;
    } else {
      uint64_t left = f->io_size;
      while (left && !layout_stopped(td)) {
        size_t n = static_cast<size_t>(left < bs ? left : bs);
        ssize_t r = read(f->fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r != static_cast<ssize_t>(n)) {
          record_file_error(td, EIO, "pre_read", f->file_name);
          break;
        }
        left -= n;
      }
    }
    free(buf);
    td_restore_runstate(td, old_state);
    if (opened_here) td_io_close_file(td, f);
    if (!ok) return false;
  }
  return true;
}

// Prepares what random jobs need to visit blocks without repeating them: an LFSR, which steps
// through all block numbers in a scrambled order, or a map of the blocks already used.
// Distributions that favour some blocks repeat them by nature, so they get their own set-up and
// leave early.
bool init_random_map(thread_data* td) {
  thread_options* o = &td->o;
  // The zoned lookup tables: built here with the random maps, freed with the
  // files (close_and_free_files).
  if (td_zone_gen_index(td)) return false;
  if (o->random_distribution == KIV_RAND_DIST_ZIPF ||
      o->random_distribution == KIV_RAND_DIST_PARETO ||
      o->random_distribution == KIV_RAND_DIST_GAUSS) {
    int old_state = td_bump_runstate(td, TD_SETTING_UP);
    td_init_file_distributions(td);
    td_restore_runstate(td, old_state);
    return true;
  }
  if (!td_random(td)) return true;

  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    uint64_t fsize = f->real_file_size < f->io_size ? f->real_file_size : f->io_size;
    if (o->zone_mode == ZONE_MODE_STRIDED) fsize = o->zone_range;
    // The unit of the random order is the smallest block: a region of 1 GiB with 4096-byte blocks
    // has 262144 of them.
    uint64_t blocks = o->rw_min_bs ? fsize / o->rw_min_bs : 0;

    if (blocks > FRAND32_MAX && o->random_generator == KIV_RAND_GEN_TAUSWORTHE) {
      log_info("kiv: file %s exceeds 32-bit tausworthe random generator.\n", f->file_name);
      if (kiv_option_is_set(o, random_generator)) {
        log_info("kiv: Use the random_generator= option to switch to lfsr or tausworthe64.\n");
      } else {
        log_info(
            "kiv: Switching to tausworthe64. Use the random_generator= option to get rid of "
            "this warning.\n");
        // This changes the job's option, so the later files of this loop use the wide generator as
        // well and the message appears once. A generator that the user chose is only warned about.
        o->random_generator = KIV_RAND_GEN_TAUSWORTHE64;
        // The offsets must come from the wide generator from the first unit on.
        td_fill_rand_seeds(td);
      }
    }

    if (o->random_generator == KIV_RAND_GEN_LFSR) {
      if (lfsr_init(&f->lfsr, blocks, td->rand_seeds[KIV_RAND_BLOCK_OFF], 0)) {
        log_err("kiv: failed initializing LFSR\n");
        return false;
      }
      f->flags |= KIV_FILE_lfsr;
      continue;
    }
    // Offsets may repeat then, so there is nothing to keep track of.
    if (o->norandommap) continue;

    f->io_axmap = axmap_new(blocks);
    if (f->io_axmap) {
      f->flags |= KIV_FILE_axmap;
      continue;
    }
    // A missing map is fatal unless softrandommap is set. In that case the file goes without
    // KIV_FILE_axmap, so kiv_file_reset and kiv_file_free do not touch io_axmap.
    if (!o->softrandommap) {
      log_err(
          "kiv: failed allocating random map. If running a large number of jobs, try the "
          "'norandommap' option or set 'softrandommap'. Or give a larger --alloc-size to "
          "kiv.\n");
      return false;
    }
    log_info("kiv: file %s failed allocating random map. Running job without.\n", f->file_name);
  }
  return true;
}

// Compares device numbers instead of names, so a mount made through another path or link to the
// same device is found too. False for a name that is missing or is no block device.
bool device_is_mounted(const char* dev) {
  struct stat want;
  if (stat(dev, &want) || !S_ISBLK(want.st_mode)) return false;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mountpoint options ... - fstype source ..."
    std::istringstream ss(line);
    std::string id, parent, majmin;
    // A line that does not have the expected fields is passed over, and the search goes on with
    // the next one.
    if (!(ss >> id >> parent >> majmin)) continue;
    unsigned int maj, min;
    if (sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2) continue;
    if (makedev(maj, min) == want.st_rdev) return true;
  }
  return false;
}

namespace {

// Replaces every occurrence of key (compared without regard to case).
void replace_keyword(std::string* s, const char* key, const std::string& value) {
  size_t klen = strlen(key);
  for (size_t pos = 0; pos + klen <= s->size();) {
    if (strncasecmp(s->c_str() + pos, key, klen)) {
      pos++;
      continue;
    }
    s->replace(pos, klen, value);
    // Goes on behind the inserted text, so a value that contains the key is not expanded again and
    // the loop ends.
    pos += value.size();
  }
}

}  // namespace

// Without a format, job "db" with job number 1 and file number 2 gives "db.1.2"; the format
// "$jobname.$jobnum.$filenum" gives the same.
std::string make_filename(const char* format, const char* jobname, int jobnum, int filenum) {
  if (!format || !*format) {
    char buf[64];
    snprintf(buf, sizeof(buf), ".%d.%d", jobnum, filenum);
    return std::string(jobname) + buf;
  }
  std::string name(format);
  // The keys are replaced one after the other, so a job name that itself contains "$jobnum" has
  // that part replaced by the next step.
  replace_keyword(&name, "$jobname", jobname);
  replace_keyword(&name, "$jobnum", std::to_string(jobnum));
  replace_keyword(&name, "$filenum", std::to_string(filenum));
  // Client addresses exist only in server mode, which this build does not run.
  replace_keyword(&name, "$clientuid", "");
  return name;
}

// Makes up names for a job that was given none. A job with a "filename", with files already added
// or with a log to replay is left as it is. Returns 1 as soon as one file cannot be added.
int add_job_files(thread_data* td, const char* jobname, int job_add_num) {
  thread_options* o = &td->o;
  if (o->filename || td->files_index || (td->flags & TD_F_READ_IOLOG)) return 0;
  td->file_names_generated = true;
  // A job named after something that exists and is no regular file, such as a device, uses that as
  // its only file.
  if (o->nr_files == 1 && exists_and_not_regfile(jobname))
    return add_file(td, jobname, job_add_num, 0) < 0 ? 1 : 0;
  for (unsigned int n = 0; n < o->nr_files; n++) {
    std::string name = make_filename(o->filename_format, jobname, job_add_num, static_cast<int>(n));
    // Generated names are held to the length a given "filename" may have.
    if (name.size() > 259) {
      log_err("kiv: truncated filename\n");
      name.resize(259);
    }
    // The 0 keeps nr_files as it is: it bounds this loop, and raising it with each file would keep
    // the loop from ending.
    if (add_file(td, name.c_str(), job_add_num, 0) < 0) return 1;
  }
  return 0;
}

// Removes the job's regular files and leaves devices and pipes alone. A file that is already gone
// counts as removed; any other failure is recorded and stops the loop, so later files stay.
int unlink_all_files(thread_data* td) {
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (f->filetype != KIV_TYPE_FILE) continue;
    dprint(FD_FILE, "unlink %s\n", f->file_name);
    int r = td_io_unlink_file(td, f);
    if (r < 0) r = -r;
    if (r && r != ENOENT) {
      record_file_error(td, r, "unlink", f->file_name);
      return 1;
    }
  }
  return 0;
}
