// The POSIX-like layer over the Windows API: the declarations that the
// portable code finds in its usual POSIX headers. Each POSIX-named header in
// this folder includes this one (after the C library's own header of that
// name, where there is one). The calls are implemented in ../posix.cc; a
// failing call sets errno from the platform error (win_to_posix_error) and
// returns the POSIX failure value. Thread-safe unless a call says otherwise.
#pragma once

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Open flags the C library lacks; kiv_win_open turns them into CreateFile
// flags. Values are above the C library's own bits.
#define O_DIRECT 0x01000000
#define O_SYNC 0x02000000
#define O_DSYNC O_SYNC
#define O_NONBLOCK 0x04000000
#define O_CLOEXEC 0
#define O_NOATIME 0
#define O_LARGEFILE 0
#define O_DIRECTORY 0
#define O_NOFOLLOW 0
#define F_GETFL 3
#define F_SETFL 4
#define F_GETFD 1
#define F_SETFD 2
#define FD_CLOEXEC 1

// Error numbers the C library lacks, above its own.
#define ENOTBLK 200
#define EDQUOT 201
#define EREMOTEIO 202
#define ESTALE 203
#define ESHUTDOWN 204
#define EUCLEAN 205
#define ENOMEDIUM 206
#define EHOSTDOWN 207
#define ETOOMANYREFS 208

// fallocate modes; the layer's fallocate supports none (EOPNOTSUPP).
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

#ifndef PTHREAD_STACK_MIN
#define PTHREAD_STACK_MIN 65536
#endif
#define IOV_MAX 1024

typedef int uid_t;
typedef int gid_t;

#define S_IFLNK 0xA000
#define S_IFSOCK 0xC000
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) (((m)&S_IFMT) == S_IFSOCK)
#endif
#ifndef S_ISBLK
#define S_ISBLK(m) (((m)&S_IFMT) == S_IFBLK)
#endif

// File descriptors are the C library's; these size and transfer them through
// the platform handle underneath. open itself is the C library's name, wrapped
// at link time (__wrap_open in ../posix.cc) so that it takes the flags above.
int fcntl(int fd, int cmd, ...);
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
int fsync(int fd);
int fdatasync(int fd);
int pipe2(int fds[2], int flags);
int fchmod(int fd, mode_t mode);
int lstat(const char* path, struct stat* st);
int kiv_win_mkdir(const char* path, mode_t mode);
#define mkdir(path, mode) kiv_win_mkdir(path, mode)
char* realpath(const char* path, char* resolved);
int posix_fallocate(int fd, off_t offset, off_t len);
int fallocate(int fd, int mode, off_t offset, off_t len);
int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags);
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
int posix_fadvise(int fd, off_t offset, off_t len, int advice);
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

struct iovec {
  void* iov_base;
  size_t iov_len;
};
ssize_t readv(int fd, const struct iovec* iov, int cnt);
ssize_t writev(int fd, const struct iovec* iov, int cnt);
ssize_t preadv(int fd, const struct iovec* iov, int cnt, off_t offset);
ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t offset);

long sysconf(int name);
#define _SC_PAGESIZE 1
#define _SC_PAGE_SIZE _SC_PAGESIZE
#define _SC_NPROCESSORS_CONF 2
#define _SC_NPROCESSORS_ONLN 3
#define _SC_PHYS_PAGES 4
#define _SC_CLK_TCK 5
int getpagesize(void);

// Memory.
#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define PROT_EXEC 4
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x20
#define MAP_ANON MAP_ANONYMOUS
#define MAP_NORESERVE 0
#define MAP_POPULATE 0
#define MAP_HUGETLB 0x40000
#define MAP_FAILED ((void*)-1)
#define MS_ASYNC 1
#define MS_SYNC 4
#define MS_INVALIDATE 2
#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define POSIX_MADV_NORMAL MADV_NORMAL
#define POSIX_MADV_RANDOM MADV_RANDOM
#define POSIX_MADV_SEQUENTIAL MADV_SEQUENTIAL
#define POSIX_MADV_WILLNEED MADV_WILLNEED
#define POSIX_MADV_DONTNEED MADV_DONTNEED
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int munmap(void* addr, size_t len);
int msync(void* addr, size_t len, int flags);
int mlock(const void* addr, size_t len);
int munlock(const void* addr, size_t len);
int posix_madvise(void* addr, size_t len, int advice);
int madvise(void* addr, size_t len, int advice);

// Shared segments: an identifier is a slot of a 1024-entry table.
typedef int key_t;
#define IPC_PRIVATE 0
#define IPC_CREAT 01000
#define IPC_EXCL 02000
#define IPC_RMID 0
#define SHM_HUGETLB 04000
int shmget(key_t key, size_t size, int flags);
void* shmat(int id, const void* addr, int flags);
int shmdt(const void* addr);
struct shmid_ds;
int shmctl(int id, int cmd, struct shmid_ds* buf);

// Processes: one process, no cloning.
pid_t fork(void);
pid_t waitpid(pid_t pid, int* status, int options);
pid_t setsid(void);
int setuid(uid_t uid);
int setgid(gid_t gid);
uid_t geteuid(void);
uid_t getuid(void);
int kill(pid_t pid, int sig);
#define WNOHANG 1
#define WIFEXITED(s) (((s)&0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s)&0x7f) != 0)
#define WTERMSIG(s) ((s)&0x7f)

struct rusage {
  struct timeval ru_utime;
  struct timeval ru_stime;
  long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock,
      ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
#define RUSAGE_SELF 0
#define RUSAGE_THREAD 1
#define RUSAGE_CHILDREN (-1)
int getrusage(int who, struct rusage* usage);
int nice(int incr);

// CPU masks: 8 rows of 64 bits, bit n of row r is CPU r * 64 + n.
#define CPU_SETSIZE 512
typedef struct {
  uint64_t row[CPU_SETSIZE / 64];
} cpu_set_t;
typedef cpu_set_t os_cpu_mask_t;
#define CPU_ZERO(s) kiv_cpuset_init(s)
#define CPU_SET(c, s) kiv_cpu_set((s), (c))
#define CPU_CLR(c, s) kiv_cpu_clear((s), (c))
#define CPU_ISSET(c, s) kiv_cpu_isset((s), (c))
#define CPU_COUNT(s) kiv_cpu_count(s)
#define CPU_ALLOC_SIZE(n) sizeof(cpu_set_t)
#define CPU_ALLOC(n) ((cpu_set_t*)calloc(1, sizeof(cpu_set_t)))
#define CPU_FREE(s) free(s)
#define CPU_ZERO_S(sz, s) CPU_ZERO(s)
#define CPU_SET_S(c, sz, s) CPU_SET(c, s)
#define CPU_ISSET_S(c, sz, s) CPU_ISSET(c, s)
void kiv_cpuset_init(cpu_set_t* mask);
void kiv_cpu_set(cpu_set_t* mask, int cpu);
void kiv_cpu_clear(cpu_set_t* mask, int cpu);
int kiv_cpu_isset(const cpu_set_t* mask, int cpu);
int kiv_cpu_count(const cpu_set_t* mask);
int first_set_cpu(const cpu_set_t* mask);
int last_set_cpu(const cpu_set_t* mask);
// The platform's thread and process ids; -1 on failure with the messages of
// the affinity calls.
int kiv_setaffinity_tid(unsigned long thread_id, const cpu_set_t* mask);
int kiv_getaffinity_pid(unsigned long process_id, cpu_set_t* mask);
int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* mask);
int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* mask);
int pthread_setaffinity_np(pthread_t thread, size_t size, const cpu_set_t* mask);
int GetNumLogicalProcessors(void);

// Time.
char* ctime_r(const time_t* t, char* buf);

// Signals beyond the C library's: never raised by the platform; console
// control events stand for interrupt and terminate.
#define SIGHUP 1
#define SIGQUIT 3
#define SIGKILL 9
#define SIGUSR1 10
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGCHLD 17
#define SA_RESTART 0x10000000
typedef int sigset_t;
struct sigaction {
  void (*sa_handler)(int);
  sigset_t sa_mask;
  int sa_flags;
};
int sigaction(int sig, const struct sigaction* act, struct sigaction* old);
int sigemptyset(sigset_t* set);

// Dynamic loading.
#define RTLD_LAZY 1
#define RTLD_NOW 2
#define RTLD_GLOBAL 0x100
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 0x4
void* dlopen(const char* name, int flags);
void* dlsym(void* handle, const char* name);
int dlclose(void* handle);
char* dlerror(void);

// Device numbers and ioctls: no block devices by number on this platform.
#define major(d) ((unsigned int)(((d) >> 8) & 0xfff))
#define minor(d) ((unsigned int)((d)&0xff))
#define makedev(ma, mi) ((dev_t)(((ma) << 8) | (mi)))
int ioctl(int fd, unsigned long req, ...);

struct statvfs {
  unsigned long f_bsize, f_frsize;
  uint64_t f_blocks, f_bfree, f_bavail;
};
int statvfs(const char* path, struct statvfs* buf);

#define GRND_NONBLOCK 1
ssize_t getrandom(void* buf, size_t len, unsigned int flags);

#define SYS_gettid 186
long syscall(long number, ...);

char* strndup(const char* s, size_t n);

// Error translation: a platform error code to the errno value kiv reports.
#include "os/windows/errors.h"
