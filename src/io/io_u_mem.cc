// The job's I/O buffer memory, of the kind the "mem" option names, and the
// memory that "lockmem" locks. Called by the job's worker at set-up and
// teardown only.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "io/buffers.h"
#include "io/io_u.h"
#include "io/ioengine_ops.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/option_set.h"
#include "verify/verify.h"

namespace {

// As long as sysconf can tell how much physical memory there is, kiv_pin_memory() shrinks its
// request so that at least these 128 MiB stay out of the lock.
constexpr unsigned long long kLockmemReserve = 128ULL << 20;  // left unlocked for the system

bool huge_kind(unsigned int mem_type) {
  return mem_type == MEM_SHMHUGE || mem_type == MEM_MMAPHUGE;
}

// Rounds up to a multiple of hugepage_size: with 2 MiB pages, 5 MiB becomes 6 MiB and 4 MiB stays
// as it is. A hugepage_size of 0 returns the size unchanged, which also avoids a division by zero.
unsigned long long round_to_hugepage(const thread_data* td, unsigned long long size) {
  unsigned long long hp = td->o.hugepage_size;
  return hp ? (size + hp - 1) / hp * hp : size;
}

// Like the other two allocators, it sets orig_buffer and orig_buffer_size only on success and
// returns 1 on failure. free_io_mem() can therefore take a non-null orig_buffer as the sign that
// there is something to release.
int alloc_mem_malloc(thread_data* td, unsigned long long total) {
  td->orig_buffer = static_cast<char*>(malloc(total));
  dprint(FD_MEM, "malloc %llu %p\n", total, static_cast<void*>(td->orig_buffer));
  if (!td->orig_buffer) return 1;
  td->orig_buffer_size = total;
  return 0;
}

// A private System V segment. Its size is a 64-bit count: an area of 4 GiB
// or more gets a segment of its full size or none.
int alloc_mem_shm(thread_data* td, unsigned long long total) {
  const bool huge = td->o.mem_type == MEM_SHMHUGE;
  int flags = IPC_CREAT | S_IRUSR | S_IWUSR;
  if (huge) {
    // Rounded before the call, so that the size kept in orig_buffer_size is the one the segment
    // was created with.
    total = round_to_hugepage(td, total);
    flags |= SHM_HUGETLB;
  }
  td->shm_id = shmget(IPC_PRIVATE, static_cast<size_t>(total), flags);
  dprint(FD_MEM, "shmget %llu, %d\n", total, td->shm_id);
  if (td->shm_id < 0) {
    // Saved because the calls that follow may change errno, and the hints below still have to tell
    // its values apart.
    int err = errno;
    record_job_error(td, err, "shmget");
    if (geteuid() != 0 && (err == ENOMEM || err == EPERM))
      log_err("kiv: you may need to run this job as root\n");
    if (huge) {
      if (err == EINVAL)
        log_err("kiv: check that you have free huge pages and that hugepage-size is correct.\n");
      else if (err == ENOSYS)
        log_err("kiv: your system does not appear to support huge pages.\n");
      else if (err == ENOMEM)
        log_err("kiv: no huge pages available, do you need to allocate some? See HOWTO.\n");
    } else if (err == EINVAL) {
      log_err("kiv: a shared memory segment of %llu bytes is more than the system allows\n", total);
    }
    return 1;
  }
  void* p = shmat(td->shm_id, nullptr, 0);
  dprint(FD_MEM, "shmat %d, %p\n", td->shm_id, p);
  // Removed at once: the segment then lives only as long as it is attached,
  // so no segment outlives the job, whatever happens to the process.
  int err = p == reinterpret_cast<void*>(-1) ? errno : 0;
  shmctl(td->shm_id, IPC_RMID, nullptr);
  if (err) {
    record_job_error(td, err, "shmat");
    // The segment was removed just above, so its id must not stay in the job as if it were still
    // valid.
    td->shm_id = -1;
    return 1;
  }
  td->orig_buffer = static_cast<char*>(p);
  td->orig_buffer_size = total;
  return 0;
}

// Ends the use of the mmap file, on the error paths of alloc_mem_mmap() and after the munmap in
// free_io_mem(). An mmapfd of -1 means an anonymous area with nothing to close or delete. A file
// that was there before the job is closed but not unlinked.
void drop_mmap_file(thread_data* td) {
  if (td->mmapfd < 0) return;
  close(td->mmapfd);
  td->mmapfd = -1;
  if (!(td->flags & TD_F_MMAP_KEEP)) unlink(td->o.mmapfile);
}

int alloc_mem_mmap(thread_data* td, unsigned long long total) {
  const unsigned int kind = td->o.mem_type;
  int flags = 0;
  if (huge_kind(kind)) total = round_to_hugepage(td, total);
  // Set before anything can fail: an anonymous area passes this -1 to mmap, and drop_mmap_file()
  // then knows that no file is open.
  td->mmapfd = -1;
  if (td->o.mmapfile[0]) {
    struct stat sb;
    // Asked before open(), whose O_CREAT would make the file exist in either case. The answer
    // stays in the job's flags until drop_mmap_file() has to decide whether to delete the file.
    if (!stat(td->o.mmapfile, &sb))
      td->flags |= TD_F_MMAP_KEEP;
    else
      td->flags &= ~static_cast<unsigned long>(TD_F_MMAP_KEEP);
    td->mmapfd = open(td->o.mmapfile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (td->mmapfd < 0) {
      record_job_error(td, errno, "open mmap file");
      return 1;
    }
    // Plain mmap sizes the file to the area; the shared kinds only grow a
    // file that is too short, since touching a mapping past its end faults.
    bool resize = kind == MEM_MMAP;
    // A shared mapping of 64 KiB on a 1-byte file takes this path and the file grows to 64 KiB; a
    // file that is already longer keeps its length.
    if (!resize && !fstat(td->mmapfd, &sb) && static_cast<unsigned long long>(sb.st_size) < total)
      resize = true;
    if (resize && ftruncate(td->mmapfd, static_cast<off_t>(total)) < 0) {
      record_job_error(td, errno, "truncate mmap file");
      drop_mmap_file(td);
      return 1;
    }
    // With MAP_PRIVATE the job's writes to its buffers stay in the process, while with MAP_SHARED
    // they reach the file.
    flags = kind == MEM_MMAP ? MAP_PRIVATE : MAP_SHARED;
  } else {
    // Without a file the area is private even for the shared kind. Huge pages are requested from
    // the kernel here only, not for a mapping of a file.
    flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (huge_kind(kind)) flags |= MAP_HUGETLB;
  }
  void* p = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, flags, td->mmapfd, 0);
  dprint(FD_MEM, "mmap %llu/%d %p\n", total, td->mmapfd, p);
  if (p == MAP_FAILED) {
    record_job_error(td, errno, "mmap");
    drop_mmap_file(td);
    return 1;
  }
  td->orig_buffer = static_cast<char*>(p);
  td->orig_buffer_size = total;
  return 0;
}

}  // namespace

// Takes the wanted size from orig_buffer_size, which the caller must have set, and returns 0 or 1.
// An engine with its own iomem_alloc supplies the memory; otherwise mem_type picks the allocator,
// which overwrites orig_buffer_size with the size it really got. free_io_mem() makes the same
// choice, so io_ops and mem_type must not change in between.
int allocate_io_mem(thread_data* td) {
  const thread_options* o = &td->o;
  if (td_ioengine_flagged(td, KIV_NOIO)) return 0;

  unsigned long long total = td->orig_buffer_size;
  if (o->odirect || o->mem_align || o->oatomic || td_ioengine_flagged(td, KIV_MEMALIGN)) {
    // Room to move the start up to an aligned address. With 4096-byte pages, 65536 bytes and a
    // mem_align of 8192, the total is 65536 + 4095 + 4096 = 73727.
    total += page_mask;
    if (o->mem_align > page_size) total += o->mem_align - page_size;
  }
  dprint(FD_MEM, "Alloc %llu for buffers\n", total);

  int ret;
  if (td->io_ops->iomem_alloc) {
    // Only a "mem" option that was given conflicts with the engine; a default value does not.
    if (kiv_option_is_set(o, mem_type)) {
      log_err("kiv: option 'mem/iomem' conflicts with specified IO engine\n");
      ret = 1;
    } else {
      ret = td->io_ops->iomem_alloc(td, static_cast<size_t>(total));
    }
  } else {
    switch (o->mem_type) {
      case MEM_MALLOC:
        ret = alloc_mem_malloc(td, total);
        break;
      case MEM_SHM:
      case MEM_SHMHUGE:
        ret = alloc_mem_shm(td, total);
        break;
      case MEM_MMAP:
      case MEM_MMAPHUGE:
      case MEM_MMAPSHARED:
        ret = alloc_mem_mmap(td, total);
        break;
      case MEM_CUDA_MALLOC:
        ret = 1;
        break;
      default:
        log_err("kiv: bad mem type: %d\n", o->mem_type);
        ret = 1;
        break;
    }
  }
  if (ret) record_job_error(td, ENOMEM, "iomem allocation");
  return ret;
}

// Can be called again, or after a failed allocation, because a null orig_buffer releases nothing.
// The size is cleared too, so it has to be set again before another allocate_io_mem().
void free_io_mem(thread_data* td) {
  if (td->io_ops && td->io_ops->iomem_alloc) {
    if (td->orig_buffer && td->io_ops->iomem_free) td->io_ops->iomem_free(td);
  } else if (td->orig_buffer) {
    switch (td->o.mem_type) {
      case MEM_MALLOC:
        dprint(FD_MEM, "free malloc mem %p\n", static_cast<void*>(td->orig_buffer));
        free(td->orig_buffer);
        break;
      case MEM_SHM:
      case MEM_SHMHUGE:
        dprint(FD_MEM, "shmdt/ctl %d %p\n", td->shm_id, static_cast<void*>(td->orig_buffer));
        // The segment was marked for removal when it was attached, so this last detach is what
        // destroys it.
        shmdt(td->orig_buffer);
        td->shm_id = -1;
        break;
      case MEM_MMAP:
      case MEM_MMAPHUGE:
      case MEM_MMAPSHARED:
        dprint(FD_MEM, "munmap %llu %p\n", td->orig_buffer_size,
               static_cast<void*>(td->orig_buffer));
        // Needs the size the allocator stored, with any rounding to huge pages, and not the size
        // first asked for. The file is dropped only after its mapping is gone.
        munmap(td->orig_buffer, static_cast<size_t>(td->orig_buffer_size));
        drop_mmap_file(td);
        break;
      case MEM_CUDA_MALLOC:
        break;
      default:
        log_err("Bad memory type %u\n", td->o.mem_type);
        break;
    }
  }
  td->orig_buffer = nullptr;
  td->orig_buffer_size = 0;
}

int kiv_pin_memory(thread_data* td) {
  // A reference, so that the reduced amount is written back to the options and kiv_unpin_memory()
  // unlocks and unmaps exactly the length mapped here.
  unsigned long long& lockmem = td->o.lockmem;
  if (!lockmem) return 0;
  dprint(FD_MEM, "pinning %llu bytes\n", lockmem);

  long pages = sysconf(_SC_PHYS_PAGES);
  if (pages > 0) {
    unsigned long long phys = static_cast<unsigned long long>(pages) * page_size;
    // With 1024 MiB of memory and a lockmem of 1024 MiB, 1024 is less than 1152, so 896 MiB are
    // locked. With 128 MiB or less nothing remains to lock, which counts as success.
    if (phys < lockmem + kLockmemReserve) {
      lockmem = phys > kLockmemReserve ? phys - kLockmemReserve : 0;
      log_info("kiv: limiting mlocked memory to %lluMiB\n", lockmem >> 20);
      if (!lockmem) return 0;
    }
  }

  void* p = mmap(nullptr, static_cast<size_t>(lockmem), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    log_err("malloc locked mem: %s\n", strerror(errno));
    td->pinned_mem = nullptr;
    return 1;
  }
  if (mlock(p, static_cast<size_t>(lockmem)) < 0) {
    log_err("mlock: %s\n", strerror(errno));
    munmap(p, static_cast<size_t>(lockmem));
    td->pinned_mem = nullptr;
    return 1;
  }
  td->pinned_mem = p;
  return 0;
}

void kiv_unpin_memory(thread_data* td) {
  if (!td->pinned_mem) return;
  dprint(FD_MEM, "unpinning %llu bytes\n", td->o.lockmem);
  if (munlock(td->pinned_mem, static_cast<size_t>(td->o.lockmem)) < 0)
    log_err("munlock: %s\n", strerror(errno));
  munmap(td->pinned_mem, static_cast<size_t>(td->o.lockmem));
  td->pinned_mem = nullptr;
}

// Lays the buffers of the units end to end in one area and returns 1 if the area can't be had. The
// units must already be in io_u_all, since their number sets the size.
int init_io_u_buffers(thread_data* td) {
  const thread_options* o = &td->o;
  unsigned long long max_bs = max_bs_all(td);
  unsigned int depth = td->io_u_all.nr;
  unsigned long long size = max_bs * depth;
  bool data = !td_ioengine_flagged(td, KIV_NOIO) && (td_read(td) || td_write(td));
  // Buffers always start on a page, not only for direct I/O: malloc promises
  // 16 bytes, and the kernel copies a cached 4 KiB read into a buffer that is
  // not 32-byte aligned at less than half the speed.
  size += page_mask + o->mem_align;
  if ((o->mem_type == MEM_SHMHUGE || o->mem_type == MEM_MMAPHUGE) && o->hugepage_size) {
    unsigned long long hp = o->hugepage_size;
    size = (size + hp - 1) / hp * hp;
  }
  td->orig_buffer_size = size;
  // Without buffers there is nothing to refill or scramble.
  td->buf_write_action = BUF_WRITE_KEEP;
  if (data) td->buf_write_action = choose_buf_write_action(td);
  if (!data) return 0;
  if (allocate_io_mem(td)) return 1;

  uintptr_t p = reinterpret_cast<uintptr_t>(td->orig_buffer);
  // Rounds up to a page: with 4096-byte pages, 0x10010 becomes 0x11000. A mem_align of 512 then
  // puts the first buffer at 0x11200. The page_mask + mem_align added to the size above covers the
  // largest such shift.
  p = (p + page_mask) & ~static_cast<uintptr_t>(page_mask);
  char* start = reinterpret_cast<char*>(p) + o->mem_align;
  for (unsigned int i = 0; i < depth; i++) {
    io_u* u = td->io_u_all.io_us[i];
    u->buf = start + i * max_bs;
    dprint(FD_MEM, "io_u alloc %p, index %u\n", static_cast<void*>(u), i);
    dprint(FD_MEM, "io_u %p, mem %p\n", static_cast<void*>(u), u->buf);
    // Write buffers start with the job's buffer contents, never with stale
    // memory. A verification pattern, once built, overwrites them here.
    if (td_write(td)) io_u_fill_buffer(td, u, o->min_bs[DDIR_WRITE], max_bs);
    if (td_write(td) && o->verify_pattern_bytes)
      fill_verify_pattern(td, u->buf, static_cast<unsigned int>(max_bs), u, 0, 1);
  }
  return 0;
}
