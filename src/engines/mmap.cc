// The mmap engine: reads and writes are copies between the unit's buffer
// and a shared mapping of the file. Each file keeps one mapping: its whole
// I/O region when that can be mapped, else a window of mmap_map_size bytes
// from the unit's offset, replaced when a unit falls outside it.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/td_error.h"
#include "job/thread_data.h"

namespace {

struct kiv_mmap_data {
  void* mmap_ptr;
  size_t mmap_sz;
  uint64_t mmap_off;
};

// The window of a partial mapping: 1 GiB shared by the job's files. Per job,
// set at init.
struct mmap_job {
  uint64_t mmap_map_size;
};

uint64_t page_down(uint64_t v) { return v - v % page_size; }

int protection(const thread_data* td) {
  if (td_rw(td) && !td->o.verify_only) return PROT_READ | PROT_WRITE;
  if (td_write(td) && !td->o.verify_only)
    return td->o.verify != VERIFY_NONE ? PROT_READ | PROT_WRITE : PROT_WRITE;
  return PROT_READ;
}

// Maps length bytes of f at off (page-aligned) into the file's record; 0 or
// the error number, recorded on the job only when record is set (the whole
// region is only a first try).
int kiv_mmap_file(thread_data* td, kiv_file* f, size_t length, uint64_t off, bool record) {
  auto* md = static_cast<kiv_mmap_data*>(f->engine_data);
  void* p = mmap(nullptr, length, protection(td), MAP_SHARED, f->fd, static_cast<off_t>(off));
  if (p == MAP_FAILED) {
    const int err = errno;
    if (record) record_job_error(td, err, "mmap");
    return err;
  }
  int err = 0;
  if (td->o.fadvise_hint &&
      posix_madvise(p, length, td_random(td) ? POSIX_MADV_RANDOM : POSIX_MADV_SEQUENTIAL))
    err = errno ? errno : EINVAL;
  if (!err && posix_madvise(p, length, POSIX_MADV_DONTNEED)) err = errno ? errno : EINVAL;
  if (err) {
    record_job_error(td, err, "madvise");
    munmap(p, length);
    return err;
  }
  md->mmap_ptr = p;
  md->mmap_sz = length;
  md->mmap_off = off;
  return 0;
}

bool fits(const kiv_mmap_data* md, const io_u* u) {
  return md->mmap_ptr && u->offset >= md->mmap_off &&
         u->offset + u->buflen <= md->mmap_off + md->mmap_sz;
}

int mmap_prep(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  auto* md = static_cast<kiv_mmap_data*>(f->engine_data);
  if (!fits(md, u)) {
    if (md->mmap_ptr) {
      if (munmap(md->mmap_ptr, md->mmap_sz) < 0) return errno;
      md->mmap_ptr = nullptr;
    }
    // The whole region, from its page-aligned start.
    const uint64_t start = page_down(f->file_offset);
    const uint64_t end = f->io_size == ~0ULL ? 0 : f->file_offset + f->io_size;
    if (!(f->flags & KIV_FILE_partial_mmap) &&
        (end <= start || kiv_mmap_file(td, f, end - start, start, false)))
      f->flags |= KIV_FILE_partial_mmap;
    if (!md->mmap_ptr) {
      const uint64_t map_size = static_cast<const mmap_job*>(td->io_ops_data)->mmap_map_size;
      const uint64_t off = page_down(u->offset);
      uint64_t sz = map_size;
      if (end > off && end - off < sz) sz = end - off;
      if (u->offset + u->buflen > off + sz) {
        log_err("kiv: bs too big for mmap engine\n");
        record_job_error(td, EIO, "mmap");
        return EIO;
      }
      int err = kiv_mmap_file(td, f, sz, off, true);
      if (err) return err;
    }
  }
  u->mmap_data = static_cast<char*>(md->mmap_ptr) + (u->offset - md->mmap_off);
  return 0;
}

void set_error(thread_data* td, io_u* u, const char* step) {
  if (!u->error) u->error = static_cast<unsigned int>(errno ? errno : EIO);
  record_job_error(td, static_cast<int>(u->error), step);
}

kiv_q_status mmap_queue(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  auto* md = static_cast<kiv_mmap_data*>(f->engine_data);
  switch (u->ddir) {
    case DDIR_READ:
      memcpy(u->xfer_buf, u->mmap_data, u->xfer_buflen);
      break;
    case DDIR_WRITE:
      memcpy(u->mmap_data, u->xfer_buf, u->xfer_buflen);
      break;
    case DDIR_TRIM:
      if (do_io_u_trim(td, u) < 0) record_job_error(td, static_cast<int>(u->error), "trim");
      break;
    default:
      if (md->mmap_ptr && msync(md->mmap_ptr, md->mmap_sz, MS_SYNC) < 0) set_error(td, u, "msync");
      return KIV_Q_COMPLETED;
  }
  if (td->o.odirect && !u->error) {
    // The range's page boundaries, which msync and madvise need.
    char* start = static_cast<char*>(md->mmap_ptr) + page_down(u->offset - md->mmap_off);
    size_t len = static_cast<size_t>(static_cast<char*>(u->mmap_data) + u->xfer_buflen - start);
    if (msync(start, len, MS_SYNC) < 0)
      set_error(td, u, "msync");
    else if (posix_madvise(start, len, POSIX_MADV_DONTNEED))
      set_error(td, u, "madvise");
  }
  return KIV_Q_COMPLETED;
}

int mmap_init(thread_data* td) {
  const thread_options* o = &td->o;
  if (o->rw_min_bs % page_size && (o->odirect || o->fsync_blocks || o->fdatasync_blocks)) {
    log_err("kiv: mmap options dictate a minimum block size of %llu bytes\n",
            static_cast<unsigned long long>(page_size));
    return 1;
  }
  auto* mj = static_cast<mmap_job*>(calloc(1, sizeof(mmap_job)));
  if (!mj) return 1;
  mj->mmap_map_size = (1ULL << 30) / (o->nr_files ? o->nr_files : 1);
  td->io_ops_data = mj;
  return 0;
}

void mmap_cleanup(thread_data* td) {
  free(td->io_ops_data);
  td->io_ops_data = nullptr;
}

int mmap_open_file(thread_data* td, kiv_file* f) {
  if (generic_open_file(td, f)) return 1;
  f->engine_data = calloc(1, sizeof(kiv_mmap_data));
  if (!f->engine_data) {
    generic_close_file(td, f);
    return 1;
  }
  return 0;
}

int mmap_close_file(thread_data* td, kiv_file* f) {
  auto* md = static_cast<kiv_mmap_data*>(f->engine_data);
  if (md && md->mmap_ptr) munmap(md->mmap_ptr, md->mmap_sz);
  free(md);
  f->engine_data = nullptr;
  f->flags &= ~KIV_FILE_partial_mmap;
  return generic_close_file(td, f);
}

}  // namespace

ioengine_ops ioengine_mmap = {
    .name = "mmap",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_NOEXTEND,
    .init = mmap_init,
    .prep = mmap_prep,
    .queue = mmap_queue,
    .cleanup = mmap_cleanup,
    .open_file = mmap_open_file,
    .close_file = mmap_close_file,
    .get_file_size = generic_get_file_size,
};
