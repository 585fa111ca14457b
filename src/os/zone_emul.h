// An emulated host-managed zoned drive over a regular file. The file F is
// the drive's data; the state file "F.zones" beside it makes it a drive and
// keeps its zone layout and write pointers across runs:
//
//   zone_size=1m            bytes per zone (k, m, g suffixes), a multiple of 512
//   nr_zones=64             optional: zones (default: F's size / zone_size)
//   zone_capacity=768k      optional: writable bytes per zone (default zone_size)
//   conventional_zones=2    optional: the first zones take writes anywhere
//   max_open_zones=8        optional: open zones at a time (0: no limit)
//   read_beyond_wp=zeros    or "error": what reads past a write pointer get
//   zone 3 closed 196608    written by kiv: a zone's condition and write
//                           pointer (bytes from the zone start)
//
// Like a drive, it fails a write that is not at its zone's write pointer or
// that runs past the zone's capacity with EIO, and a write that would open
// more than max_open_zones zones with ETOOMANYREFS. A reset punches the
// zone's data out of F, so reads beyond a write pointer see zeros; with
// read_beyond_wp=error they fail with EIO instead. Zones left open at the
// end of a run are saved as closed, as a drive keeps them over a power
// cycle. F is created (sparse) or grown to the drive's capacity on first use.
//
// Thread safety: every function may be called from any thread; one drive is
// shared by all the jobs of the process that name its file, and its state is
// written back when the last of them lets it go.
#pragma once

#include <cstdint>
#include <string>

#include "os/blkzoned.h"

struct kiv_zone_emul;

// The state file of path.
std::string kiv_zone_emul_state_file(const char* path);
// Whether path is a regular file (or not yet a file) with a state file.
bool kiv_zone_emul_present(const char* path);

// The drive of path with one more reference: 0 with *e null when path has
// no state file, 0 with *e set, or -errno with *why telling what is wrong
// with the state file.
int kiv_zone_emul_get(const char* path, kiv_zone_emul** e, std::string* why);
// Drops one reference; the last writes the state file back.
void kiv_zone_emul_put(kiv_zone_emul* e);
// Writes the state file now; 0 or -errno.
int kiv_zone_emul_save(kiv_zone_emul* e);

uint64_t kiv_zone_emul_capacity(const kiv_zone_emul* e);
unsigned int kiv_zone_emul_max_open(const kiv_zone_emul* e);

// Up to nr zones from the one holding offset; the number reported.
int kiv_zone_emul_report(kiv_zone_emul* e, uint64_t offset, zbd_zone* zones, unsigned int nr);
// A management request over whole zones; fd is the open data file (or -1)
// through which a reset drops the data. 0 or -errno.
int kiv_zone_emul_manage(kiv_zone_emul* e, int fd, kiv_zone_op op, uint64_t offset,
                         uint64_t length);
// What the drive says to a read or write of len bytes at offset before it
// moves data: 0, or the positive errno the request fails with. A write that
// is taken moves the zone's write pointer past it.
unsigned int kiv_zone_emul_io(kiv_zone_emul* e, bool write, uint64_t offset, uint64_t len);
// Takes back a write that kiv_zone_emul_io took but that was never issued
// (the engine was busy): its zone's write pointer goes back to offset.
void kiv_zone_emul_unwrite(kiv_zone_emul* e, uint64_t offset, uint64_t len);
