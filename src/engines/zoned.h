// The zone operations that the psync, sync, pvsync2, libaio and io_uring
// engines share: a block device's zones through the kernel's zone interface,
// a regular file's through its emulated drive (os/zone_emul.h), and the
// drive's check of each read and write that those engines make before they
// move data.
//
// Thread safety: called from the job's own threads; the devices and drives
// keep no state of the job.
#pragma once

#include <cstdint>

#include "files/file.h"
#include "io/io_u.h"
#include "lib/compiler.h"
#include "os/zone_emul.h"

struct thread_data;
struct zbd_zone;

int zoned_get_zoned_model(thread_data* td, kiv_file* f, int* model);
int zoned_report_zones(thread_data* td, kiv_file* f, uint64_t offset, zbd_zone* zones,
                       unsigned int nr);
int zoned_reset_wp(thread_data* td, kiv_file* f, uint64_t offset, uint64_t length);
int zoned_get_max_open_zones(thread_data* td, kiv_file* f, unsigned int* max_open);
int zoned_finish_zone(thread_data* td, kiv_file* f, uint64_t offset, uint64_t length);
int zoned_move_zone_wp(thread_data* td, kiv_file* f, zbd_zone* z, uint64_t length, const char* buf);

// What an emulated drive says to the unit before the engine moves its data:
// 0, or the errno the unit fails with. One test for every other file.
static inline unsigned int zone_emul_verdict(const io_u* u) {
  const kiv_file* f = u->file;
  if (kiv_likely(!f || !f->zone_emul) || !ddir_rw(u->ddir)) return 0;
  return kiv_zone_emul_io(f->zone_emul, u->ddir == DDIR_WRITE, u->offset, u->xfer_buflen);
}

// An engine that took a write through zone_emul_verdict but then could not
// issue it gives it back.
static inline void zone_emul_unissued(const io_u* u) {
  const kiv_file* f = u->file;
  if (kiv_unlikely(f && f->zone_emul) && u->ddir == DDIR_WRITE)
    kiv_zone_emul_unwrite(f->zone_emul, u->offset, u->xfer_buflen);
}

// The zone operations in an engine's table: ZONED_ENGINE_OPS where the
// version 31 table has them, ZONED_ENGINE_OPS_TAIL after its options.
#define ZONED_ENGINE_OPS                                                        \
  .get_zoned_model = zoned_get_zoned_model, .report_zones = zoned_report_zones, \
  .reset_wp = zoned_reset_wp, .get_max_open_zones = zoned_get_max_open_zones
#define ZONED_ENGINE_OPS_TAIL .finish_zone = zoned_finish_zone, .move_zone_wp = zoned_move_zone_wp
