// Zoned block devices (zonemode=zbd): every file of the job is a row of
// zones that are written sequentially at a write pointer each. This keeps
// the zone table of each file, shared by every job that names the same
// file; limits the zones open for writing; moves each write to the write
// pointer of an open zone and keeps reads within written data; resets
// zones when they fill or by the reset threshold; and counts the resets.
//
// A regular file without a zoned drive behind it, or a block device that is
// not zoned, is laid out in zones of "zonesize" (model ZBD_NONE). Zoned
// devices, and regular files with an emulated drive (os/zone_emul.h), are
// asked through the engine's zone operations.
//
// Thread safety: the zone table is shared between jobs. Its device mutex
// guards the open-zone list, the byte counters, the reset countdown and the
// zone locks. A zone lock belongs to a job, not a thread: the job that took
// it may take it again (units of one job in flight in one zone), and any of
// the job's threads may release it, so a unit reaped or released elsewhere
// than where it was positioned gives the zone back.
#pragma once

#include <cstdint>

struct thread_data;
struct kiv_file;
struct io_u;
struct thread_stat;

#define ZBD_MAX_OPEN_ZONES 4096

enum io_u_action {
  io_u_accept = 0,
  io_u_eof = 1,
  io_u_completed = 2,
};

// File set-up: the zone tables of the job's files, the options given in
// zones turned into bytes, and the checks of the job against its devices.
// 0, or non-zero with the job's error recorded.
int zbd_init_files(thread_data* td);
void zbd_recalc_options_with_zone_granularity(thread_data* td);
int zbd_setup_files(thread_data* td);
// Drops the file's reference to its zone table, freeing it on the last.
void zbd_free_zone_info(kiv_file* f);
// The file's state was reset (a new pass): its byte counts are recounted,
// and a verifying writer starts from empty zones.
void zbd_file_reset(thread_data* td, kiv_file* f);

// The unit path.
void setup_zbd_zone_mode(thread_data* td, io_u* u);
int zbd_adjust_ddir(thread_data* td, io_u* u, int ddir);
io_u_action zbd_adjust_block(thread_data* td, io_u* u);
// A trim of a sequential zone resets its write pointer: io_u_completed, 0 to
// trim as usual (conventional zone), or a negative errno.
int zbd_do_io_u_trim(thread_data* td, io_u* u);

// EIO and EREMOTEIO: what a zoned drive answers to a write off its pointer.
bool zbd_unaligned_write(int error);
