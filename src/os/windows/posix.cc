// The POSIX-like calls over the Windows API: descriptors, files, memory,
// shared segments, processes, usage, time, signals, dynamic loading and the
// rest of kiv_posix.h that is not about CPUs or sockets.
#include <windows.h>
// After windows.h, whose types they use.
#include <bcrypt.h>
#include <io.h>
#include <linux/fs.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "kiv_posix.h"
#include "os/wake_pipe.h"

#undef mkdir

namespace {

// Sets errno from a Windows error code and gives the -1 of a failed POSIX call, so a caller can
// return it directly. Functions that return pointers use it for errno alone and return their own
// failure value.
int fail_with(unsigned long code) {
  errno = win_to_posix_error(code);
  return -1;
}

int fail_last(void) { return fail_with(GetLastError()); }

int not_implemented(const char* name) {
  log_err("%s is not implemented\n", name);
  errno = ENOSYS;
  return -1;
}

// Every descriptor and stream carries bytes, as on POSIX: a report has the
// same bytes on both builds, and data never goes through newline translation.
const bool binary_streams = [] {
  // _fmode sets the default for descriptors the C runtime opens later, while the loop switches the
  // three that are already open. As the initialiser of a namespace-scope constant, this needs no
  // call from elsewhere.
  _fmode = _O_BINARY;
  for (int fd = 0; fd < 3; fd++) _setmode(fd, _O_BINARY);
  return true;
}();

// The handle still belongs to the descriptor, so callers use it but must not close it.
HANDLE handle_of(int fd) {
  const intptr_t h = _get_osfhandle(fd);
  return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

// One transfer at an offset that leaves the descriptor's position as it was.
ssize_t transfer_at(int fd, void* buf, size_t count, off_t offset, bool write) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  LARGE_INTEGER zero{}, cur{};
  // A move by zero from the current position only reports that position. It has to be saved
  // because a synchronous read or write moves it even when the offset comes from an OVERLAPPED.
  if (!SetFilePointerEx(h, zero, &cur, FILE_CURRENT)) return fail_last();
  OVERLAPPED o{};
  // The 64-bit offset travels in two halves: 0x100002000 becomes Offset 0x2000 and OffsetHigh 1.
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffU);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  // The API counts in 32 bits, so a larger request becomes a short transfer, which callers must be
  // ready to continue. The cap is a multiple of 4096, so a request cut here still ends on a
  // 4096-byte boundary.
  const DWORD n = count > 0x7ffff000U ? 0x7ffff000U : static_cast<DWORD>(count);
  DWORD done = 0;
  const BOOL ok = write ? WriteFile(h, buf, n, &done, &o) : ReadFile(h, buf, n, &done, &o);
  // The code is taken before the position is put back, since that call may replace the last error.
  // If only the restoring fails, the whole call fails, even though the bytes were moved.
  DWORD err = ok ? 0 : GetLastError();
  if (!SetFilePointerEx(h, cur, nullptr, FILE_BEGIN) && !err) err = GetLastError();
  // A read that starts at or past the end of the file fails with ERROR_HANDLE_EOF when it carries
  // an offset. POSIX calls that a read of zero bytes, so it falls through with done at 0.
  if (err && err != ERROR_HANDLE_EOF) return fail_with(err);
  return static_cast<ssize_t>(done);
}

}  // namespace

// Reached through the linker's wrapping of open (see CMakeLists.txt): every
// open of the program, whatever header declared it.
extern "C" int __wrap_open(const char* path, int flags, ...) {
  int mode = 0;
  // Callers pass a mode only together with O_CREAT; reading the argument without one would be
  // undefined.
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  DWORD access = GENERIC_READ;
  if ((flags & O_ACCMODE) == O_WRONLY) access = GENERIC_WRITE;
  if ((flags & O_ACCMODE) == O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  // The order matters. With O_EXCL an existing file must make the open fail, so O_TRUNC has
  // nothing left to empty and is not looked at. O_TRUNC without O_CREAT must not make a missing
  // file, hence TRUNCATE_EXISTING and not CREATE_ALWAYS.
  if ((flags & O_CREAT) && (flags & O_EXCL))
    disposition = CREATE_NEW;
  else if ((flags & O_CREAT) && (flags & O_TRUNC))
    disposition = CREATE_ALWAYS;
  else if (flags & O_CREAT)
    disposition = OPEN_ALWAYS;
  else if (flags & O_TRUNC)
    disposition = TRUNCATE_EXISTING;
  // Backup semantics let a directory open as it does on POSIX.
  DWORD attrs = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_POSIX_SEMANTICS;
  // Without buffering, the platform wants file offsets, lengths and buffer addresses aligned to
  // the volume's sector size, and transfers that break this fail.
  if (flags & O_DIRECT) attrs |= FILE_FLAG_NO_BUFFERING;
  if (flags & O_SYNC) attrs |= FILE_FLAG_WRITE_THROUGH;
  if (flags & _O_RANDOM) attrs |= FILE_FLAG_RANDOM_ACCESS;
  if (flags & _O_SEQUENTIAL) attrs |= FILE_FLAG_SEQUENTIAL_SCAN;
  // Of the mode only the owner's write bit counts: a file created with 0444 becomes read-only, one
  // with 0644 does not.
  if ((flags & O_CREAT) && !(mode & 0200)) attrs |= FILE_ATTRIBUTE_READONLY;
  // Sharing everything matches POSIX, where an open file can still be opened, renamed or deleted
  // by others. A narrower share mode would make those calls fail while this handle is open.
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last();
  int crt = _O_BINARY;
  if ((flags & O_ACCMODE) == O_RDONLY) crt |= _O_RDONLY;
  // The C runtime does the appending in its own write. Transfers through transfer_at go straight
  // to the handle and keep to the offset they are given.
  if (flags & O_APPEND) crt |= _O_APPEND;
  // On success the descriptor owns the handle, and closing the descriptor closes both. On failure
  // the handle is still ours to close, with errno kept across the call.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    const int saved = errno;
    CloseHandle(h);
    errno = saved;
  }
  return fd;
}

int fcntl(int, int, ...) { return 0; }

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return transfer_at(fd, buf, count, offset, false);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return transfer_at(fd, const_cast<void*>(buf), count, offset, true);
}

namespace {

// Runs the buffers one by one at consecutive offsets and stops at the first short one, so the
// bytes moved have no gap. Two buffers of 4096 at offset 8192 go to 8192 and 12288; if the second
// moves 1000 bytes the result is 5096. An error after some progress returns the progress, and -1
// is left for a failure with nothing moved.
ssize_t vector_at(int fd, const struct iovec* iov, int cnt, off_t offset, bool write) {
  ssize_t total = 0;
  for (int i = 0; i < cnt; i++) {
    ssize_t r = transfer_at(fd, iov[i].iov_base, iov[i].iov_len, offset + total, write);
    if (r < 0) return total ? total : -1;
    total += r;
    if (static_cast<size_t>(r) < iov[i].iov_len) break;
  }
  return total;
}

}  // namespace

ssize_t preadv(int fd, const struct iovec* iov, int cnt, off_t offset) {
  return vector_at(fd, iov, cnt, offset, false);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t offset) {
  return vector_at(fd, iov, cnt, offset, true);
}

ssize_t readv(int, const struct iovec*, int) { return not_implemented("readv"); }

int fsync(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return FlushFileBuffers(h) ? 0 : fail_last();
}

int fdatasync(int fd) { return fsync(fd); }

// The range and flags are ignored and the whole file is flushed, which covers any range asked for.
int sync_file_range(int fd, off64_t, off64_t, unsigned int) { return fsync(fd); }

int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// Returns the error number itself and leaves errno alone, as POSIX defines for this call. It only
// grows a file: with 1 MiB present, a request ending at 512 KiB changes nothing.
int posix_fallocate(int fd, off_t offset, off_t len) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return win_to_posix_error(GetLastError());
  if (size.QuadPart >= offset + len) return 0;
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = offset + len;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof(eof)))
    return win_to_posix_error(GetLastError());
  return 0;
}

int posix_fadvise(int, off_t, off_t, int) { return 0; }

// Pipes made here only wake a thread that polls: wake-up channels, which
// poll can wait on beside sockets.
int pipe2(int fds[2], int) {
  // The channel reports failure as a negative errno value, turned here into the -1 and errno that
  // callers of pipe2 expect.
  const int ret = kiv_wake_pipe_open(fds);
  if (ret) {
    errno = -ret;
    return -1;
  }
  return 0;
}

int fchmod(int, mode_t) { return 0; }

int lstat(const char* path, struct stat* st) { return stat(path, st); }

int kiv_win_mkdir(const char* path, mode_t) { return _mkdir(path); }

// With a null resolved the result is allocated and the caller frees it; otherwise resolved must
// have room for MAX_PATH characters.
char* realpath(const char* path, char* resolved) {
  char buf[MAX_PATH];
  const DWORD n = GetFullPathNameA(path, sizeof(buf), buf, nullptr);
  if (!n || n >= sizeof(buf)) {
    errno = n ? ENAMETOOLONG : win_to_posix_error(GetLastError());
    return nullptr;
  }
  // Making the path absolute does not look at the disk, so this is the step that fails for a path
  // that does not exist.
  if (GetFileAttributesA(buf) == INVALID_FILE_ATTRIBUTES) {
    fail_last();
    return nullptr;
  }
  if (!resolved) return strdup(buf);
  strcpy(resolved, buf);
  return resolved;
}

long sysconf(int name) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  switch (name) {
    case _SC_PAGESIZE:
      return static_cast<long>(si.dwPageSize);
    case _SC_NPROCESSORS_CONF:
    case _SC_NPROCESSORS_ONLN: {
      // Counts across all processor groups, because the number in SYSTEM_INFO covers a single
      // group of at most 64.
      const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
      if (!n) {
        log_err("sysconf(_SC_NPROCESSORS_CONF) failed\n");
        return -1;
      }
      return static_cast<long>(n);
    }
    case _SC_PHYS_PAGES: {
      MEMORYSTATUSEX ms{};
      // The call fails unless the structure's own size is filled in first.
      ms.dwLength = sizeof(ms);
      if (!GlobalMemoryStatusEx(&ms)) {
        log_err("sysconf(_SC_PHYS_PAGES) failed\n");
        return -1;
      }
      // Counted in the same unit that _SC_PAGESIZE reports, so multiplying the two gives bytes: 8
      // GiB with 4096-byte pages is 2097152.
      return static_cast<long>(ms.ullTotalPhys / si.dwPageSize);
    }
    case _SC_CLK_TCK:
      return 100;
    default:
      log_err("sysconf(%d) is not implemented\n", name);
      return -1;
  }
}

int getpagesize(void) { return static_cast<int>(sysconf(_SC_PAGESIZE)); }

// Memory.

namespace {

// Windows protections are single values and not bits to combine, so the tests run from the
// strongest down. There is no write-only or execute-only choice here: writable and executable
// pages are readable too.
DWORD page_protection(int prot) {
  if (prot & PROT_EXEC) return (prot & PROT_WRITE) ? PAGE_EXECUTE_READWRITE : PAGE_EXECUTE_READ;
  if (prot & PROT_WRITE) return PAGE_READWRITE;
  if (prot & PROT_READ) return PAGE_READONLY;
  return PAGE_NOACCESS;
}

}  // namespace

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (flags & MAP_ANONYMOUS) {
    void* p = VirtualAlloc(addr, len, MEM_RESERVE | MEM_COMMIT, page_protection(prot));
    if (!p) {
      fail_last();
      return MAP_FAILED;
    }
    return p;
  }
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return MAP_FAILED;
  }
  // A mapping object is sized from the start of the file, not from off, so it must reach off +
  // len. A writable one that reaches past the end of the file extends the file, while a read-only
  // one fails. The view's offset must be a multiple of the allocation granularity, usually 64 KiB.
  const uint64_t end = static_cast<uint64_t>(off) + len;
  const bool rw = prot & PROT_WRITE;
  HANDLE map = CreateFileMappingA(h, nullptr, rw ? PAGE_READWRITE : PAGE_READONLY,
                                  static_cast<DWORD>(end >> 32),
                                  static_cast<DWORD>(end & 0xffffffffU), nullptr);
  if (!map) {
    fail_last();
    return MAP_FAILED;
  }
  void* p = MapViewOfFile(map, rw ? FILE_MAP_WRITE : FILE_MAP_READ,
                          static_cast<DWORD>(static_cast<uint64_t>(off) >> 32),
                          static_cast<DWORD>(static_cast<uint64_t>(off) & 0xffffffffU), len);
  // Saved first because CloseHandle may replace the last error.
  const DWORD err = p ? 0 : GetLastError();
  // The view keeps the mapping alive.
  CloseHandle(map);
  if (!p) {
    fail_with(err);
    return MAP_FAILED;
  }
  return p;
}

// Nothing records which kind of memory mmap returned, so a file view is tried first and an
// anonymous block second. The length is ignored: addr must be the address mmap returned, and the
// whole mapping goes, since MEM_RELEASE requires a size of zero.
int munmap(void* addr, size_t) {
  if (UnmapViewOfFile(addr)) return 0;
  return VirtualFree(addr, 0, MEM_RELEASE) ? 0 : fail_last();
}

int msync(void* addr, size_t len, int) { return FlushViewOfFile(addr, len) ? 0 : fail_last(); }

int mlock(const void* addr, size_t len) {
  SIZE_T lo = 0, hi = 0;
  HANDLE self = GetCurrentProcess();
  if (!GetProcessWorkingSetSize(self, &lo, &hi)) return fail_last();
  // VirtualLock can lock only about as much as the minimum working set, so both limits are raised
  // by len before locking.
  if (!SetProcessWorkingSetSize(self, lo + len, hi + len)) return fail_last();
  return VirtualLock(const_cast<void*>(addr), len) ? 0 : fail_last();
}

int munlock(const void* addr, size_t len) {
  return VirtualUnlock(const_cast<void*>(addr), len) ? 0 : fail_last();
}

int posix_madvise(void*, size_t, int) { return ENOSYS; }

int madvise(void*, size_t, int) { return 0; }

// Shared segments.

namespace {

constexpr int kMaxMappings = 1024;
// A segment's id is its index in fileMappings. The size is kept because shmat needs it to commit
// the memory.
struct segment {
  HANDLE map;
  size_t size;
};
segment fileMappings[kMaxMappings];
// Only goes up: a removed segment leaves a null map in its slot and its id is not given out again,
// so a stale id gets EINVAL instead of someone else's memory. Removed segments therefore still
// count towards kMaxMappings.
int nFileMappings;

}  // namespace

int shmget(key_t, size_t size, int) {
  if (nFileMappings >= kMaxMappings) {
    errno = ENOSPC;
    return -1;
  }
  const uint64_t sz = size;
  // INVALID_HANDLE_VALUE asks for memory backed by the paging file. SEC_RESERVE sets aside only
  // the range, and the pages cannot be used until shmat commits them.
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                  static_cast<DWORD>(sz >> 32),
                                  static_cast<DWORD>(sz & 0xffffffffU), nullptr);
  if (!map) {
    errno = ENOSYS;
    return -1;
  }
  fileMappings[nFileMappings] = {map, size};
  return nFileMappings++;
}

void* shmat(int id, const void*, int) {
  if (id < 0 || id >= nFileMappings || !fileMappings[id].map) {
    errno = EINVAL;
    return reinterpret_cast<void*>(-1);
  }
  void* p = MapViewOfFile(fileMappings[id].map, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!p) {
    fail_last();
    return reinterpret_cast<void*>(-1);
  }
  // Committing pages that are already committed leaves their contents alone, so a second attach of
  // the same id sees the data of the first.
  if (!VirtualAlloc(p, fileMappings[id].size, MEM_COMMIT, PAGE_READWRITE)) {
    const DWORD err = GetLastError();
    UnmapViewOfFile(p);
    fail_with(err);
    return reinterpret_cast<void*>(-1);
  }
  return p;
}

int shmdt(const void* addr) { return UnmapViewOfFile(addr) ? 0 : fail_last(); }

int shmctl(int id, int cmd, struct shmid_ds*) {
  if (cmd != IPC_RMID) return not_implemented("shmctl");
  if (id < 0 || id >= nFileMappings || !fileMappings[id].map) {
    errno = EINVAL;
    return -1;
  }
  // Views that are still attached keep the memory alive until their shmdt, as with IPC_RMID on
  // POSIX. The null map makes further attaches and a second removal fail with EINVAL.
  CloseHandle(fileMappings[id].map);
  fileMappings[id].map = nullptr;
  return 0;
}

// Processes: there is one, and workers are its threads.

pid_t fork(void) { return not_implemented("fork"); }
pid_t waitpid(pid_t, int*, int) { return not_implemented("waitpid"); }
pid_t setsid(void) { return not_implemented("setsid"); }
int setuid(uid_t) { return not_implemented("setuid"); }
int setgid(gid_t) { return not_implemented("setgid"); }
uid_t geteuid(void) { return not_implemented("geteuid"); }
uid_t getuid(void) { return 0; }

// Every process id is reported as not existing, whatever the signal.
int kill(pid_t, int) {
  errno = ESRCH;
  return -1;
}

namespace {

void filetime_to_timeval(const FILETIME& ft, struct timeval* tv) {
  // The two halves form one count of 100-nanosecond units, 10000000 to the second: 25000000 gives
  // 2 seconds and 500000 microseconds.
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  tv->tv_sec = static_cast<long>(t / 10000000U);
  tv->tv_usec = static_cast<long>((t % 10000000U) / 10U);
}

}  // namespace

int getrusage(int who, struct rusage* usage) {
  FILETIME create, exit, kernel, user;
  // Only the user and kernel times are filled in below; the other fields read as zero.
  memset(usage, 0, sizeof(*usage));
  BOOL ok;
  if (who == RUSAGE_SELF)
    ok = GetProcessTimes(GetCurrentProcess(), &create, &exit, &kernel, &user);
  else if (who == RUSAGE_THREAD)
    ok = GetThreadTimes(GetCurrentThread(), &create, &exit, &kernel, &user);
  else {
    log_err("kiv: getrusage %d is not implemented\n", who);
    return -1;
  }
  if (!ok) return fail_last();
  filetime_to_timeval(user, &usage->ru_utime);
  filetime_to_timeval(kernel, &usage->ru_stime);
  return 0;
}

// The increment picks a priority class and is not added to the current one, so repeated calls do
// not build up: -20 gives high, -15 above normal, 0 normal, 15 below normal and 19 idle. A failure
// is logged and the result is still 0.
int nice(int incr) {
  DWORD prio = NORMAL_PRIORITY_CLASS;
  if (incr < -15)
    prio = HIGH_PRIORITY_CLASS;
  else if (incr < 0)
    prio = ABOVE_NORMAL_PRIORITY_CLASS;
  else if (incr > 15)
    prio = IDLE_PRIORITY_CLASS;
  else if (incr > 0)
    prio = BELOW_NORMAL_PRIORITY_CLASS;
  if (!SetPriorityClass(GetCurrentProcess(), prio)) log_err("kiv: SetPriorityClass failed\n");
  return 0;
}

// Time.

char* ctime_r(const time_t* t, char* buf) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  if (localtime_s(&tm, t)) return nullptr;
  snprintf(buf, 32, "%s %s %d %02d:%02d:%02d %04d\n", days[tm.tm_wday], months[tm.tm_mon],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

// Signals.

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  // Only the handler is taken from act. The C runtime answers SIG_ERR for a signal number it does
  // not support, which becomes EINVAL.
  void (*prev)(int) = act ? signal(sig, act->sa_handler) : nullptr;
  if (prev == SIG_ERR) {
    errno = EINVAL;
    return -1;
  }
  if (old) {
    *old = {};
    old->sa_handler = prev;
  }
  return 0;
}

int sigemptyset(sigset_t* set) {
  *set = 0;
  return 0;
}

// Dynamic loading.

namespace {

// Kept per thread, so one thread's failure does not show in another. It points to string literals,
// so nobody frees it.
thread_local const char* dl_error;

}  // namespace

void* dlopen(const char* name, int flags) {
  HMODULE h = nullptr;
  if (flags & RTLD_NOLOAD) {
    // Counted like a load, so that the caller's dlclose balances it.
    if (!GetModuleHandleExA(0, name, &h)) h = nullptr;
  } else {
    h = LoadLibraryA(name);
  }
  if (!h) dl_error = "LoadLibrary failed";
  return reinterpret_cast<void*>(h);
}

void* dlsym(void* handle, const char* name) {
  FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(handle), name);
  if (!p) dl_error = "GetProcAddress failed";
  return reinterpret_cast<void*>(p);
}

int dlclose(void* handle) { return FreeLibrary(reinterpret_cast<HMODULE>(handle)) ? 0 : -1; }

char* dlerror(void) {
  const char* e = dl_error;
  // Reading clears the message, so a second call without a new failure returns null, as POSIX has
  // it.
  dl_error = nullptr;
  return const_cast<char*>(e);
}

// Of the block-device requests only the size has a counterpart here.
int ioctl(int fd, unsigned long req, ...) {
  if (req != BLKGETSIZE64) {
    errno = ENOTTY;
    return -1;
  }
  va_list ap;
  va_start(ap, req);
  auto* bytes = va_arg(ap, uint64_t*);
  va_end(ap);
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  GET_LENGTH_INFORMATION len{};
  // The byte count is not used, but the call requires somewhere to put it when no OVERLAPPED is
  // passed.
  DWORD n = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof(len), &n, nullptr))
    return fail_last();
  *bytes = static_cast<uint64_t>(len.Length.QuadPart);
  return 0;
}

int statvfs(const char* path, struct statvfs* buf) {
  ULARGE_INTEGER avail, total, free_bytes;
  if (!GetDiskFreeSpaceExA(path, &avail, &total, &free_bytes)) return fail_last();
  // The block size is a fixed unit for the counts below, not the volume's cluster size. Remainders
  // are dropped: 1000000 bytes make 244 blocks. f_bavail can be below f_bfree where the user has a
  // disk quota.
  buf->f_bsize = buf->f_frsize = 4096;
  buf->f_blocks = total.QuadPart / 4096;
  buf->f_bfree = free_bytes.QuadPart / 4096;
  buf->f_bavail = avail.QuadPart / 4096;
  return 0;
}

ssize_t getrandom(void* buf, size_t len, unsigned int) {
  // One call fills at most 256 MiB, and the result says how much, so a caller that wants more must
  // go on from there.
  const ULONG n = len > 0x10000000U ? 0x10000000U : static_cast<ULONG>(len);
  // The status is zero on success, so any other value is a failure.
  if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

long syscall(long number, ...) {
  if (number == SYS_gettid) return static_cast<long>(GetCurrentThreadId());
  return not_implemented("syscall");
}

char* strndup(const char* s, size_t n) {
  // Looks at no more than n bytes, so s needs no terminator within them. The copy does get one:
  // "abcdef" with n 3 gives "abc" in 4 bytes, which the caller frees.
  const size_t len = strnlen(s, n);
  char* r = static_cast<char*>(malloc(len + 1));
  if (!r) return nullptr;
  memcpy(r, s, len);
  r[len] = '\0';
  return r;
}
