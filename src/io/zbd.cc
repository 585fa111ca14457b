/*
 * Keeps a table of zones for each file name and steers reads, writes and trims so that they fit
 * the zones' write pointers and the limits on open zones. zbd_init_files attaches or builds the
 * table, which must exist before zbd_setup_files can fit the job's range to it. For a unit in a
 * zone with a write pointer, zbd_adjust_block picks the zone, locks it and fixes offset and
 * length; zbd_queue_io then advances the pointer, and either it or zbd_put_io gives the lock back.
 * Files of one name share a table, so its open list and zone owners change under the device mutex,
 * while the list of tables has a mutex of its own.
 */
#include "io/zbd.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/log.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/ioengine_ops.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/blkzoned.h"

// One zone of the table.
struct kiv_zone_info {
  // Offsets and sizes here are bytes. The end of a zone is not stored: it is the start of the next
  // entry, and capacity may stop short of it. With a 256 MiB zone and a 192 MiB capacity, the last
  // 64 MiB take no writes.
  uint64_t start;
  uint64_t wp;
  uint64_t capacity;      // writable bytes from start
  uint32_t verify_block;  // next block to read back when verifying
  // Bytes, not bit fields: open changes under the device mutex on one thread
  // while the zone's owner marks reset_zone on another.
  uint8_t type;
  // Set when the table is built and not updated when a zone is opened, finished or reset. Use
  // open, not cond, to learn whether a zone is on the open list now.
  uint8_t cond;
  // Zero for conventional zones and for the sentinel. Units in conventional zones pass through
  // zbd_adjust_block without a lock or hooks.
  uint8_t has_wp;
  uint8_t open;  // under the device mutex
  // Asks for the zone to be emptied before the next write goes in. zbd_adjust_block sets it when
  // the reset countdown runs out and clears it before the reset.
  uint8_t reset_zone;
  // The zone lock: the job that holds it and how many times it took it,
  // under the device mutex.
  const thread_data* owner;
  // One count per unit in the zone, plus one while a thread of the job works on the zone itself.
  // Three units in flight give 3, and the zone has an owner exactly while this is above zero.
  unsigned int depth;
  // Units of the owner positioned in the zone and not yet handed to the
  // engine: until they are, the write pointer does not show them, and the
  // owner may not position another.
  unsigned int pending;
};

// Held by pointer and shared by the files that carry its name; refcount counts those files, and
// the last one to let go deletes it.
struct zoned_block_device_info {
  int model = ZBD_NONE;
  uint32_t max_open_zones = 0;
  std::mutex mutex;
  std::condition_variable zone_unlocked;  // a zone lock was given back
  uint64_t zone_size = 0;
  // This and the next counter hold bytes despite their names: they are sums of wp minus start. The
  // first covers zones of either kind in zbd_file_reset, the second only zones with a write
  // pointer.
  uint64_t sectors_with_data = 0;
  uint64_t wp_sectors_with_data = 0;
  // Zero means the zone size is not a power of two, and zone_idx then divides instead of shifting.
  uint32_t zone_size_log2 = 0;
  uint32_t nr_zones = 0;
  uint32_t refcount = 0;
  uint32_t num_open_zones = 0;
  // Writes left until the next forced zone reset. It counts down only while the data held is at or
  // above the zrt threshold.
  uint32_t write_cnt = 0;
  // The first num_open_zones entries are valid, without gaps and in the order of opening.
  uint32_t open_zones[ZBD_MAX_OPEN_ZONES] = {};
  std::string file_name;
  std::vector<kiv_zone_info> zone_info;  // nr_zones + 1: the last is a sentinel
};

namespace {

// The zone tables in use, by file name.
std::mutex registry_lock;
// Searched and changed under registry_lock. The pointers own the tables, which zbd_free_zone_info
// deletes.
std::vector<zoned_block_device_info*> registry;

constexpr unsigned int kReportBatch = 8192;

// idx may equal nr_zones, which gives the sentinel, but nothing larger.
inline kiv_zone_info* zone_at(const kiv_file* f, uint32_t idx) {
  return &f->zbd_info->zone_info[idx];
}

inline uint32_t zone_index(const kiv_file* f, const kiv_zone_info* z) {
  return static_cast<uint32_t>(z - f->zbd_info->zone_info.data());
}

// The zone that holds offset; the sentinel for offsets past the end.
uint32_t zone_idx(const kiv_file* f, uint64_t offset) {
  // With 256 MiB zones, offset 600 MiB falls in zone 2. The clamp to nr_zones keeps the result a
  // valid index for zone_at even when the offset lies far past the end.
  const zoned_block_device_info* zbd = f->zbd_info;
  uint64_t idx = zbd->zone_size_log2 ? offset >> zbd->zone_size_log2 : offset / zbd->zone_size;
  return static_cast<uint32_t>(std::min<uint64_t>(idx, zbd->nr_zones));
}

// Reads the following entry, so z may be the last real zone but not the sentinel.
inline uint64_t zone_end(const kiv_zone_info* z) { return (z + 1)->start; }
inline uint64_t zone_capacity_end(const kiv_zone_info* z) { return z->start + z->capacity; }

// Fewer than required bytes fit before the zone's capacity end.
inline bool zone_full(const kiv_zone_info* z, uint64_t required) {
  // With a capacity of 96 KiB, a write pointer at 92 KiB and 8 KiB required, the zone is full
  // although 4 KiB are left. A zone without a write pointer is not full by this test.
  return z->has_wp && z->wp + required > zone_capacity_end(z);
}

// Comparing the distance from file_offset with io_size avoids adding the two, which could
// overflow; the first test keeps the subtraction from wrapping.
inline bool is_valid_offset(const kiv_file* f, uint64_t offset) {
  return offset >= f->file_offset && offset - f->file_offset < f->io_size;
}

bool verifying_writes(const thread_data* td) {
  return td->o.verify != VERIFY_NONE && td->o.do_verify && td_write(td);
}

// Turns the reset frequency into a number of writes: 0.25 gives 4. Zero or less gives the largest
// count, and the cap keeps a tiny frequency from overflowing the conversion to 32 bits.
uint32_t reset_countdown(const thread_data* td) {
  if (td->o.zrf <= 0) return ~0U;
  double n = 1.0 / td->o.zrf;
  return n >= 4294967295.0 ? ~0U : static_cast<uint32_t>(n);
}

// The job a thread works for: submission threads carry a copy of their
// job's record with a link to it.
inline thread_data* job_of(thread_data* td) { return td->parent ? td->parent : td; }

// The zone lock (see the header), under the device mutex.
inline bool zone_free_for(const kiv_zone_info* z, const thread_data* job) {
  // The owner may take the lock again, but only with no unit pending: the write pointer then
  // accounts for its earlier writes, and the next one can be placed right behind them.
  return !z->owner || (z->owner == job && !z->pending);
}

// Fails at once instead of waiting, and also fails for the owner while it has a pending unit. The
// caller must not hold the device mutex, which is taken here and is not recursive.
bool zone_trylock(thread_data* td, kiv_file* f, kiv_zone_info* z) {
  const thread_data* job = job_of(td);
  std::lock_guard<std::mutex> hold(f->zbd_info->mutex);
  if (!zone_free_for(z, job)) return false;
  z->owner = job;
  z->depth++;
  return true;
}

// With offloaded submission the job's units are issued and reaped by its
// submission threads, never by the thread that positions them.
inline bool offloaded(const thread_data* td) { return td->o.io_submit_mode == IO_MODE_OFFLOAD; }

// A job with its own units in flight gives them up before it waits: they
// may hold the lock another job waits for.
void zone_lock(thread_data* td, kiv_file* f, kiv_zone_info* z) {
  // The cheap attempt comes first, so a job drains its own units only when the zone is really
  // contended.
  if (zone_trylock(td, f, z)) return;
  if (!td_ioengine_flagged(td, KIV_SYNCIO) && !offloaded(td)) io_u_quiesce(td);
  const thread_data* job = job_of(td);
  zoned_block_device_info* zbd = f->zbd_info;
  std::unique_lock<std::mutex> hold(zbd->mutex);
  // The condition is tested again after each wakeup: the same variable also signals other zones,
  // and another job may have taken this one first.
  zbd->zone_unlocked.wait(hold, [&] { return zone_free_for(z, job); });
  z->owner = job;
  z->depth++;
}

// Each successful zone_lock or zone_trylock needs one call of this. Ownership ends only when the
// last count is given back.
void zone_unlock(kiv_file* f, kiv_zone_info* z) {
  zoned_block_device_info* zbd = f->zbd_info;
  std::lock_guard<std::mutex> hold(zbd->mutex);
  assert(z->depth);
  if (z->depth && --z->depth == 0) z->owner = nullptr;
  // A depth of 1 is signalled as well as 0, because wait_zone_units sleeps until only the caller's
  // own count remains.
  if (z->depth <= 1) zbd->zone_unlocked.notify_all();
}

bool zone_is_open(kiv_file* f, const kiv_zone_info* z) {
  std::lock_guard<std::mutex> hold(f->zbd_info->mutex);
  return z->open;
}

// Waits until the job's other units in z are done: the caller holds the
// zone once, each of them once more.
void wait_zone_units(thread_data* td, kiv_file* f, kiv_zone_info* z) {
  // Without offload the job reaps its own units, so draining them here lowers the depth. With
  // offload the submission threads do that, and this thread can only sleep until, for instance, a
  // depth of 3 has dropped to 1.
  if (!offloaded(td)) {
    io_u_quiesce(td);
    return;
  }
  zoned_block_device_info* zbd = f->zbd_info;
  std::unique_lock<std::mutex> hold(zbd->mutex);
  zbd->zone_unlocked.wait(hold, [&] { return z->depth <= 1; });
}

// A unit positioned in z reached the engine, or was given up before.
void zone_unit_issued(kiv_file* f, kiv_zone_info* z) {
  zoned_block_device_info* zbd = f->zbd_info;
  std::lock_guard<std::mutex> hold(zbd->mutex);
  // The last pending unit wakes waiters because zone_free_for turns even the owner away until
  // then.
  if (z->pending && --z->pending == 0) zbd->zone_unlocked.notify_all();
}

// Removes zone idx from the open list (under the device mutex).
void close_zone_locked(thread_data* td, kiv_file* f, kiv_zone_info* z) {
  // Does nothing for a zone that is not open, so callers need not check first. The list, both
  // counts and the open flag change together, and the device mutex must cover them all.
  zoned_block_device_info* zbd = f->zbd_info;
  const uint32_t idx = zone_index(f, z);
  if (!z->open) return;
  for (uint32_t i = 0; i < zbd->num_open_zones; i++) {
    if (zbd->open_zones[i] != idx) continue;
    dprint(FD_ZBD, "%s: closing zone %u\n", f->file_name, idx);
    // Moves the tail down to keep the list free of gaps: closing zone 7 in 4, 7, 9 leaves 4, 9.
    // memmove is needed because source and target overlap.
    memmove(&zbd->open_zones[i], &zbd->open_zones[i + 1],
            (zbd->num_open_zones - i - 1) * sizeof(zbd->open_zones[0]));
    zbd->num_open_zones--;
    thread_data* job = job_of(td);
    // The test keeps the unsigned count from wrapping below zero.
    if (job->num_open_zones) job->num_open_zones--;
    break;
  }
  z->open = 0;
}

// A zone that can take no further write of the job leaves the open list.
// On a zoned drive a zone written short of its capacity stays open, and
// counts against the drive's open limit, until it is finished: it is.
void close_full_zone(thread_data* td, kiv_file* f, kiv_zone_info* z) {
  // The zone leaves the list under the mutex, but the finish command is sent after the mutex is
  // dropped, so other threads are not held up by the device. The caller still holds the zone lock,
  // which keeps other jobs out meanwhile.
  zoned_block_device_info* zbd = f->zbd_info;
  bool finish = false;
  {
    std::lock_guard<std::mutex> hold(zbd->mutex);
    // The job may have reset the zone since the write was positioned (a
    // unit completed on another thread): it takes writes again.
    if (!z->open || !zone_full(z, td->o.min_bs[DDIR_WRITE])) return;
    close_zone_locked(td, f, z);
    // An empty zone and one written up to its capacity need no finish command. With a capacity of
    // 96 KiB and 64 KiB blocks, a pointer at 64 KiB does, as the last 32 KiB cannot be used.
    finish = zbd->model != ZBD_NONE && z->wp != zone_capacity_end(z) && z->wp != z->start;
  }
  if (finish && td->io_ops && td->io_ops->finish_zone) {
    int r = td->io_ops->finish_zone(td, f, z->start, zone_end(z) - z->start);
    if (r < 0) {
      log_err("%s: finishing zone %u failed (%d).\n", f->file_name, zone_index(f, z), r);
      // A failed finish is only logged. The write pointer and the counters keep their values,
      // though the zone has already left the open list.
      return;
    }
    std::lock_guard<std::mutex> hold(zbd->mutex);
    // A finished zone counts as full, so the gap is added to the data counters as if written: 32
    // KiB in the example above. A later reset subtracts the same amount through wp.
    const uint64_t end = zone_capacity_end(z);
    zbd->sectors_with_data += end - z->wp;
    zbd->wp_sectors_with_data += end - z->wp;
    z->wp = end;
  }
}

bool write_is_done_in_zone(const thread_data* td, const io_u* u, const kiv_zone_info* z) {
  // True when no further minimum block fits behind this unit. With a 1 MiB capacity and 64 KiB
  // blocks, a unit ending at 960 KiB still leaves room for one more, while a unit ending at 1 MiB
  // does not.
  return u->offset + u->buflen + td->o.min_bs[DDIR_WRITE] > zone_capacity_end(z);
}

int reset_zone(thread_data* td, kiv_file* f, kiv_zone_info* z) {
  zoned_block_device_info* zbd = f->zbd_info;
  // An empty zone needs no command and is not counted as a reset. Otherwise the result is 0 or a
  // negative error code.
  if (z->wp == z->start) return 0;
  const uint32_t idx = zone_index(f, z);
  dprint(FD_ZBD, "%s: resetting wp of zone %u.\n", f->file_name, idx);
  // The device is reset before the table is touched, so after a failure wp still describes the old
  // contents. Without a zoned model there is no command to send, and only the table changes.
  if (zbd->model == ZBD_HOST_AWARE || zbd->model == ZBD_HOST_MANAGED) {
    const uint64_t len = zone_end(z) - z->start;
    int r = td->io_ops->reset_wp ? td->io_ops->reset_wp(td, f, z->start, len) : -EOPNOTSUPP;
    if (r < 0) {
      record_job_error(td, -r, "resetting wp failed");
      log_err("%s: resetting wp for %llu sectors at sector %llu failed (%d).\n", f->file_name,
              static_cast<unsigned long long>(len >> 9),
              static_cast<unsigned long long>(z->start >> 9), r);
      return r;
    }
  }
  {
    std::lock_guard<std::mutex> hold(zbd->mutex);
    const uint64_t data = z->wp - z->start;
    // The counters can hold less than this zone's data, since zbd_file_reset recounts only one
    // file's range. The minimum keeps them from wrapping below zero.
    zbd->sectors_with_data -= std::min(data, zbd->sectors_with_data);
    zbd->wp_sectors_with_data -= std::min(data, zbd->wp_sectors_with_data);
    z->wp = z->start;
    z->verify_block = 0;
  }
  // Counted on the job itself, so that resets done by its submission threads are not lost in their
  // copies of the record.
  job_of(td)->ts.nr_zone_resets++;
  return 0;
}

// Opens zone idx for writing by the job; false when it cannot be.
bool open_zone(thread_data* td, kiv_file* f, uint32_t idx) {
  // The caller is expected to hold the zone lock while the job runs. With verify off a full zone
  // can still be opened here; zbd_adjust_block empties it before writing.
  zoned_block_device_info* zbd = f->zbd_info;
  kiv_zone_info* z = zone_at(f, idx);
  const uint64_t min_bs = td->o.min_bs[DDIR_WRITE];
  if (z->cond == ZBD_ZONE_COND_OFFLINE) return false;
  // A verified zone is never reset while the job runs: a full one is done.
  if (td->o.verify != VERIFY_NONE && zone_full(z, min_bs)) return false;
  // Zero means no limit. Nothing is then put on the open list, and z->open stays 0.
  if (!zbd->max_open_zones) return true;
  std::lock_guard<std::mutex> hold(zbd->mutex);
  if (z->open) return td->o.verify == VERIFY_NONE || !zone_full(z, min_bs);
  // The limit of the device and that of the job are both tested before anything changes, so a
  // refusal leaves no trace.
  if (zbd->num_open_zones >= zbd->max_open_zones) return false;
  thread_data* job = job_of(td);
  if (td->o.job_max_open_zones && job->num_open_zones >= td->o.job_max_open_zones) return false;
  dprint(FD_ZBD, "%s: opening zone %u\n", f->file_name, idx);
  // Stays inside the array because set_max_open_zones refuses limits above ZBD_MAX_OPEN_ZONES.
  zbd->open_zones[zbd->num_open_zones++] = idx;
  job->num_open_zones++;
  z->open = 1;
  return true;
}

// A locked open zone of the file's range that takes a write of min_bs, or
// null; starts at the open zone that matches the unit's offset.
kiv_zone_info* locked_open_zone_with_room(thread_data* td, io_u* u, uint64_t min_bs) {
  kiv_file* f = u->file;
  zoned_block_device_info* zbd = f->zbd_info;
  for (uint32_t tried = 0;; tried++) {
    uint32_t idx;
    {
      std::lock_guard<std::mutex> hold(zbd->mutex);
      const uint32_t n = zbd->num_open_zones;
      // The list can shrink or grow between passes because the mutex is dropped to lock a zone.
      // Comparing with the current length ends the search and keeps the modulo below away from
      // zero.
      if (tried >= n) return nullptr;
      const uint64_t rel = u->offset > f->file_offset ? u->offset - f->file_offset : 0;
      // Spreads offsets evenly over the open zones: with 4 open zones and an io_size of 1000 MiB,
      // an offset 600 MiB into the range starts at list slot 2.
      const uint64_t first = f->io_size ? (rel * n / f->io_size) % n : 0;
      idx = zbd->open_zones[(first + tried) % n];
    }
    // The list belongs to the whole device, so it may name zones opened by jobs that work in
    // another range.
    if (idx < f->min_zone || idx >= f->max_zone) continue;
    kiv_zone_info* z = zone_at(f, idx);
    zone_lock(td, f, z);
    // The zone was picked before its lock was taken and may have been closed meanwhile, so its
    // state is tested again under the lock.
    if (zone_is_open(f, z) && !(td->o.verify != VERIFY_NONE && zone_full(z, min_bs))) {
      dprint(FD_ZBD, "%s(%s): returning zone %d\n", __func__, f->file_name, idx);
      return z;
    }
    zone_unlock(f, z);
  }
}

// Whether units that may still close a zone of the file's range are in
// flight: other jobs', and with offloaded submission the job's own.
bool others_in_flight(thread_data* td, const kiv_file* f) {
  // Judges by zone owners. The caller must hold no zone of the range itself: with offload its own
  // lock would count as a unit in flight and keep it waiting.
  zoned_block_device_info* zbd = f->zbd_info;
  const thread_data* job = offloaded(td) ? nullptr : job_of(td);
  std::lock_guard<std::mutex> hold(zbd->mutex);
  for (uint32_t i = f->min_zone; i < f->max_zone; i++) {
    const kiv_zone_info* z = zone_at(f, i);
    if (z->owner && z->owner != job) return true;
  }
  return false;
}

// A zone to write when the unit's own cannot be opened, locked; null when
// there is none.
kiv_zone_info* convert_to_open_zone(thread_data* td, io_u* u) {
  // Prefers zones that are already open, then tries to open one, then looks at the open ones again
  // in case another job opened some. It gives up only when no unit in flight could still free a
  // slot. The caller must have released its zone, since this may wait for other locks.
  kiv_file* f = u->file;
  zoned_block_device_info* zbd = f->zbd_info;
  const uint64_t min_bs = td->o.min_bs[u->ddir];
  uint32_t start = zone_idx(f, u->offset);
  if (start < f->min_zone || start >= f->max_zone) start = f->min_zone;
  dprint(FD_ZBD, "%s(%s): starting from zone %d (offset %lld, buflen %lld)\n", __func__,
         f->file_name, start, static_cast<long long>(u->offset), static_cast<long long>(u->buflen));
  const uint32_t span = f->max_zone - f->min_zone;
  for (;;) {
    if (zbd->max_open_zones) {
      if (kiv_zone_info* z = locked_open_zone_with_room(td, u, min_bs)) {
        // Only a provisional offset inside the new zone; zbd_adjust_block replaces it with the
        // write pointer.
        u->offset = z->start;
        return z;
      }
      bool full;
      {
        std::lock_guard<std::mutex> hold(zbd->mutex);
        full = zbd->num_open_zones >= zbd->max_open_zones ||
               (td->o.job_max_open_zones && job_of(td)->num_open_zones >= td->o.job_max_open_zones);
      }
      if (full && !offloaded(td)) {
        dprint(FD_ZBD, "%s(%s): quiesce to allow open zones to close\n", __func__, f->file_name);
        // The job's own finished writes can close full zones, and that happens only when they are
        // reaped. Without this the job could look for a free slot that its own units are
        // occupying.
        io_u_quiesce(td);
      }
    }
    for (uint32_t i = 0; i < span; i++) {
      // Visits each zone of the range once, wrapping at the end: with min_zone 10, a span of 8 and
      // a start at 15, step 4 gives zone 11.
      const uint32_t idx = f->min_zone + (start - f->min_zone + i) % span;
      kiv_zone_info* z = zone_at(f, idx);
      // A zone another job holds is open already, or being reset.
      if (!z->has_wp || !zone_trylock(td, f, z)) continue;
      if (open_zone(td, f, idx)) {
        dprint(FD_ZBD, "%s(%s): returning zone %d\n", __func__, f->file_name, idx);
        u->offset = z->start;
        return z;
      }
      zone_unlock(f, z);
    }
    if (zbd->max_open_zones) {
      if (kiv_zone_info* z = locked_open_zone_with_room(td, u, min_bs)) {
        u->offset = z->start;
        return z;
      }
      if (others_in_flight(td, f)) {
        dprint(FD_ZBD, "%s(%s): wait zone close and retry open zones\n", __func__, f->file_name);
        std::unique_lock<std::mutex> hold(zbd->mutex);
        // The timeout bounds the sleep: the last unlock may come between the check above and this
        // wait, and its signal would then be missed.
        zbd->zone_unlocked.wait_for(hold, std::chrono::milliseconds(10));
        continue;
      }
    }
    dprint(FD_ZBD, "%s(%s): no candidate zone\n", __func__, f->file_name);
    return nullptr;
  }
}

// A locked zone near zb with at least min_bytes of data to read, searching
// forward to zl and, for random jobs, back to the range start; null if none.
kiv_zone_info* find_zone(thread_data* td, io_u* u, uint64_t min_bytes, kiv_zone_info* zb,
                         kiv_zone_info* zl) {
  // zb itself is not tried, and the caller must have unlocked it. Random jobs look outward in
  // turn, so from zone 10 the order is 11, 9, 12, 8; sequential jobs only go forward.
  kiv_file* f = u->file;
  kiv_zone_info* z1 = zb + 1;
  kiv_zone_info* z2 = zb - 1;
  kiv_zone_info* zf = zone_at(f, f->min_zone);
  auto readable = [&](kiv_zone_info* z) {
    if (z->cond == ZBD_ZONE_COND_OFFLINE) return false;
    zone_lock(td, f, z);
    // The amount of data is read only once the lock is held, because the owner could still reset
    // or fill the zone. On success the lock stays with the caller.
    if (z->wp - z->start >= min_bytes) return true;
    zone_unlock(f, z);
    return false;
  };
  for (; z1 < zl || z2 >= zf; z1++, z2--) {
    if (z1 < zl && readable(z1)) return z1;
    if (td_random(td) && z2 >= zf && readable(z2)) return z2;
  }
  dprint(FD_ZBD, "%s: no zone has %llu bytes of readable data\n", f->file_name,
         static_cast<unsigned long long>(min_bytes));
  return nullptr;
}

// Called when the engine has answered for a unit. A busy answer changes nothing, a queued unit
// keeps its lock until zbd_put_io, and for other answers the zone is released here.
void zbd_queue_io(thread_data* td, io_u* u, int q, bool success) {
  kiv_file* f = u->file;
  zoned_block_device_info* zbd = f->zbd_info;
  // Nothing was submitted: the unit comes back with its zone still locked.
  if (q == KIV_Q_BUSY) return;
  const uint32_t idx = zone_idx(f, u->offset);
  kiv_zone_info* z = zone_at(f, idx);
  dprint(FD_ZBD, "%s: queued I/O (%lld, %llu) for zone %u\n", f->file_name,
         static_cast<long long>(u->offset), u->buflen, idx);
  if (u->ddir == DDIR_WRITE && success) {
    std::lock_guard<std::mutex> hold(zbd->mutex);
    // The pointer is advanced at submission, not completion, so that the next write can be placed
    // while this one is in flight. A 64 KiB write at a pointer of 128 KiB moves it to 192 KiB and
    // adds 64 KiB to both counters.
    const uint64_t end = std::min<uint64_t>(u->offset + u->buflen, zone_capacity_end(z));
    if (end >= z->wp) {
      zbd->sectors_with_data += end - z->wp;
      zbd->wp_sectors_with_data += end - z->wp;
    }
    z->wp = end;
  }
  // Only now that the write pointer shows the unit may the job position the
  // next one in the zone.
  zone_unit_issued(f, z);
  if (q == KIV_Q_QUEUED) return;  // released by zbd_put_io
  if (success && u->ddir == DDIR_WRITE && write_is_done_in_zone(td, u, z))
    close_full_zone(td, f, z);
  zone_unlock(f, z);
  // The lock has just been given back; leaving the hook in place would let it be released a second
  // time.
  u->zbd_put_io = nullptr;
}

// Ends the hold of a unit that was queued and has completed, or of one given up before it was
// submitted. A queue hook that is still set tells the two apart.
void zbd_put_io(thread_data* td, const io_u* u) {
  kiv_file* f = u->file;
  const uint32_t idx = zone_idx(f, u->offset);
  kiv_zone_info* z = zone_at(f, idx);
  dprint(FD_ZBD, "%s: terminate I/O (%lld, %llu) for zone %u\n", f->file_name,
         static_cast<long long>(u->offset), u->buflen, idx);
  if (u->zbd_queue_io) zone_unit_issued(f, z);  // never reached the engine
  if (u->ddir == DDIR_WRITE && write_is_done_in_zone(td, u, z)) close_full_zone(td, f, z);
  // Must come last: the checks above rely on the zone still belonging to this job.
  zone_unlock(f, z);
}

// Lays out zones of zonesize over a file or device that is not zoned.
int init_zone_info(thread_data* td, kiv_file* f, zoned_block_device_info* zbd) {
  const unsigned long long zone_size = td->o.zone_size;
  if (!zone_size) {
    log_err(
        "%s: Specifying the zone size is mandatory for regular file/block device with "
        "--zonemode=zbd\n\n",
        f->file_name);
    return -EINVAL;
  }
  if (zone_size < 512) {
    log_err("%s: zone size must be at least 512 bytes for --zonemode=zbd\n\n", f->file_name);
    return -EINVAL;
  }
  const unsigned long long zone_capacity = td->o.zone_capacity ? td->o.zone_capacity : zone_size;
  if (zone_capacity > zone_size) {
    log_err("%s: job parameter zonecapacity %llu is larger than zone size %llu\n", f->file_name,
            zone_capacity, zone_size);
    return -EINVAL;
  }
  // A regular file still to be laid out gets the size the job gives it.
  if (f->filetype == KIV_TYPE_FILE && (!f->real_file_size || f->real_file_size == ~0ULL) &&
      td->o.size && td->o.nr_files)
    f->real_file_size = get_start_offset(td, f) + td->o.size / td->o.nr_files;
  if (f->real_file_size < zone_size) {
    log_err("%s: file/device size %llu is smaller than zone size %llu\n", f->file_name,
            static_cast<unsigned long long>(f->real_file_size), zone_size);
    return -EINVAL;
  }
  // Rounds up so that a partial last zone is counted: 1000 MiB with 256 MiB zones makes 4.
  const uint64_t nr = (f->real_file_size + zone_size - 1) / zone_size;
  // Leaves room for the sentinel, so that its index and the number of entries still fit in 32
  // bits.
  if (nr > 0xfffffffeULL) return -EINVAL;
  zbd->zone_size = zone_size;
  zbd->nr_zones = static_cast<uint32_t>(nr);
  zbd->zone_info.assign(nr + 1, kiv_zone_info{});
  for (uint64_t i = 0; i < nr; i++) {
    kiv_zone_info* z = &zbd->zone_info[i];
    z->start = z->wp = i * zone_size;
    z->capacity = zone_capacity;
    z->type = ZBD_ZONE_TYPE_SWR;
    z->cond = ZBD_ZONE_COND_EMPTY;
    z->has_wp = 1;
  }
  // Gives the last real zone an end. It lies past the end of the file when the size is not a
  // multiple of the zone size.
  zbd->zone_info[nr].start = nr * zone_size;
  return 0;
}

// One zone record of a report, checked: a report that does not describe the
// device exactly is refused, never indexed past the table.
int check_reported_zone(const kiv_file* f, const zoned_block_device_info* zbd, uint32_t j,
                        const zbd_zone* z) {
  // zone_size and nr_zones must be set before this is called. j is the position over the whole
  // device, not within one report.
  const uint64_t zs = zbd->zone_size;
  if (j >= zbd->nr_zones || z->start >= f->real_file_size) {
    log_err("kiv: %s: zone report beyond the capacity (zone at %llu, capacity %llu)\n",
            f->file_name, static_cast<unsigned long long>(z->start),
            static_cast<unsigned long long>(f->real_file_size));
    return -EINVAL;
  }
  const bool last = j + 1 == zbd->nr_zones;
  // Zones must follow each other without gaps, all of the same length except a shorter last one.
  // zone_idx depends on this, since it finds a zone by arithmetic alone.
  if (z->start != j * zs || (z->len != zs && !(last && z->len && z->len < zs)) ||
      z->capacity > z->len || !z->capacity) {
    log_err("%s: invalid zone data\n", f->file_name);
    return -EINVAL;
  }
  // Only zones whose type and condition give the write pointer a meaning are checked for it;
  // parse_zone_info sets wp itself for the others.
  const bool has_wp = z->type != ZBD_ZONE_TYPE_CNV && z->cond != ZBD_ZONE_COND_NOT_WP &&
                      z->cond != ZBD_ZONE_COND_FULL && z->cond != ZBD_ZONE_COND_OFFLINE;
  if (has_wp && (z->wp < z->start || z->wp > z->start + z->capacity)) {
    log_err("kiv: %s: write pointer %llu of the zone at %llu is outside the zone\n", f->file_name,
            static_cast<unsigned long long>(z->wp), static_cast<unsigned long long>(z->start));
    return -EINVAL;
  }
  return 0;
}

// Builds the table from the engine's zone reports.
int parse_zone_info(thread_data* td, kiv_file* f, zoned_block_device_info* zbd) {
  std::vector<zbd_zone> zones(kReportBatch);
  uint64_t offset = 0;
  int nr = td->io_ops->report_zones(td, f, offset, zones.data(), kReportBatch);
  if (nr < 0) {
    log_err("kiv: report zones (offset %llu) failed for %s (%d).\n", 0ULL, f->file_name, -nr);
    return nr;
  }
  if (nr == 0) {
    log_err("%s: report zones from sector %llu is empty.\n", f->file_name, 0ULL);
    return -EIO;
  }
  // The first zone's length sets the size for the whole device; check_reported_zone then holds the
  // other zones to it.
  const uint64_t zone_size = zones[0].len;
  if (!zone_size) {
    log_err("%s: invalid zone data\n", f->file_name);
    return -EINVAL;
  }
  if (td->o.zone_size && td->o.zone_size != zone_size) {
    log_err("kiv: %s job parameter zonesize %llu does not match disk zone size %llu.\n",
            f->file_name, td->o.zone_size, static_cast<unsigned long long>(zone_size));
    return -EINVAL;
  }
  const uint64_t nr_zones = (f->real_file_size + zone_size - 1) / zone_size;
  if (!nr_zones || nr_zones > 0xfffffffeULL) {
    log_err("%s: invalid zone data\n", f->file_name);
    return -EINVAL;
  }
  dprint(FD_ZBD, "Device %s has %d zones of size %llu KB\n", f->file_name,
         static_cast<int>(nr_zones), static_cast<unsigned long long>(zone_size >> 10));
  zbd->zone_size = zone_size;
  zbd->nr_zones = static_cast<uint32_t>(nr_zones);
  zbd->zone_info.assign(nr_zones + 1, kiv_zone_info{});
  uint32_t j = 0;
  for (;;) {
    // A larger count would make the loop below read past the report buffer.
    if (static_cast<unsigned int>(nr) > kReportBatch) {
      log_err("kiv: %s: report zones gave %d zones for %u asked\n", f->file_name, nr, kReportBatch);
      return -EINVAL;
    }
    // i restarts with each report, while j runs on through the table.
    for (int i = 0; i < nr; i++, j++) {
      const zbd_zone* z = &zones[i];
      int r = check_reported_zone(f, zbd, j, z);
      if (r) return r;
      kiv_zone_info* p = &zbd->zone_info[j];
      p->start = z->start;
      p->capacity = z->capacity;
      p->type = static_cast<uint8_t>(z->type & 3);
      p->cond = static_cast<uint8_t>(z->cond & 15);
      p->has_wp = z->type != ZBD_ZONE_TYPE_CNV;
      // These zones are treated as holding data up to their capacity, so reads may use all of it
      // and a sequential zone among them counts as full. Offline zones get the opposite and appear
      // empty.
      if (z->cond == ZBD_ZONE_COND_NOT_WP || z->cond == ZBD_ZONE_COND_FULL ||
          z->type == ZBD_ZONE_TYPE_CNV)
        p->wp = z->start + z->capacity;
      else
        p->wp = z->cond == ZBD_ZONE_COND_OFFLINE ? z->start : z->wp;
      // The next report continues where the last accepted zone ends.
      offset = z->start + z->len;
    }
    if (j >= zbd->nr_zones) break;
    nr = td->io_ops->report_zones(td, f, offset, zones.data(), kReportBatch);
    if (nr < 0) {
      log_err("kiv: report zones (offset %llu) failed for %s (%d).\n",
              static_cast<unsigned long long>(offset), f->file_name, -nr);
      return nr;
    }
    // An empty report leaves offset unchanged, so asking again could go on without end.
    if (nr == 0) {
      log_err("kiv: %s: the device reported %u zones; its capacity holds %u\n", f->file_name, j,
              zbd->nr_zones);
      return -EINVAL;
    }
  }
  // Adds a full zone size even when the last zone is shorter, so the spacing of starts is the same
  // throughout.
  zbd->zone_info[zbd->nr_zones].start = zbd->zone_info[zbd->nr_zones - 1].start + zone_size;
  return 0;
}

// For a host managed device the option is checked against the drive's limit, or replaced by it
// when the option is 0. A drive limit of 14 refuses an option of 20, and an option of 0 becomes
// 14. If both are 0 there is no limit.
int set_max_open_zones(thread_data* td, kiv_file* f, zoned_block_device_info* zbd) {
  unsigned int limit = static_cast<unsigned int>(td->o.max_open_zones);
  if (zbd->model == ZBD_HOST_MANAGED && !td->o.ignore_zone_limits &&
      td->io_ops->get_max_open_zones) {
    unsigned int dev = 0;
    int r = td->io_ops->get_max_open_zones(td, f, &dev);
    if (r < 0) {
      log_err("%s: get max open zones failed (%d).\n", f->file_name, r);
      return r;
    }
    if (!td->o.max_open_zones) {
      limit = dev;
    } else if (dev && static_cast<unsigned int>(td->o.max_open_zones) > dev) {
      log_err("Specified --max_open_zones (%d) is larger than max (%u)\n", td->o.max_open_zones,
              dev);
      return -EINVAL;
    }
  }
  // The limit must fit the fixed open_zones array. A negative option turns into a huge unsigned
  // value and is refused as well.
  if (limit > ZBD_MAX_OPEN_ZONES) {
    log_err("'max_open_zones' value is larger than %u\n", ZBD_MAX_OPEN_ZONES);
    return -EINVAL;
  }
  zbd->max_open_zones = limit;
  dprint(FD_ZBD, "%s: using max open zones limit: %u\n", f->file_name, limit);
  return 0;
}

// The caller holds registry_lock, since the finished table is added to the registry here.
// f->zbd_info is set only after everything has succeeded.
int create_zone_info(thread_data* td, kiv_file* f) {
  int model = ZBD_NONE;
  if (f->filetype == KIV_TYPE_PIPE) {
    log_err("zonemode=zbd does not support pipes\n");
    record_job_error(td, EINVAL, "zbd_create_zone_info() failed");
    return -EINVAL;
  }
  // An engine that can report the model decides it. Without that, regular files and block devices
  // keep ZBD_NONE and get zones laid out by init_zone_info.
  if (td->io_ops->get_zoned_model) {
    int r = td->io_ops->get_zoned_model(td, f, &model);
    if (r < 0) {
      log_err("%s: get zoned model failed (%d).\n", f->file_name, r);
      record_job_error(td, -r, "get zoned model failed");
      return r;
    }
  } else if (f->flags & KIV_FILE_zone_emul) {
    refuse_zone_emul(td, f);
    return -EINVAL;
  } else if (f->filetype != KIV_TYPE_FILE && f->filetype != KIV_TYPE_BLOCK) {
    log_err("%s: get zoned model failed (%d).\n", f->file_name, -ENODEV);
    record_job_error(td, ENODEV, "get zoned model failed");
    return -ENODEV;
  }
  auto* zbd = new zoned_block_device_info;
  zbd->model = model;
  zbd->file_name = f->file_name;
  int r;
  switch (model) {
    case ZBD_NONE:
      r = init_zone_info(td, f, zbd);
      break;
    case ZBD_HOST_AWARE:
    case ZBD_HOST_MANAGED:
      r = td->io_ops->report_zones ? parse_zone_info(td, f, zbd) : -EOPNOTSUPP;
      break;
    default:
      log_err("Unsupported zoned model\n");
      r = -EINVAL;
      break;
  }
  if (!r) r = set_max_open_zones(td, f, zbd);
  if (r) {
    delete zbd;
    record_job_error(td, -r, "zbd_create_zone_info() failed");
    return r;
  }
  uint64_t zs = zbd->zone_size;
  zbd->zone_size_log2 = (zs & (zs - 1)) == 0 ? static_cast<uint32_t>(__builtin_ctzll(zs)) : 0;
  zbd->write_cnt = reset_countdown(td);
  zbd->refcount = 1;
  f->zbd_info = zbd;
  registry.push_back(zbd);
  return 0;
}

// Returns 1 when a block size does not divide the zone size, otherwise 0. Trim is left out for
// jobs that trim, because zbd_setup_files demands a trim size of exactly one zone.
uint64_t block_sizes_gcd_check(thread_data* td, kiv_file* f) {
  const uint64_t zs = f->zbd_info->zone_size;
  for (int d = DDIR_READ; d <= DDIR_TRIM; d++) {
    if (d == DDIR_TRIM && td_trim(td)) continue;
    const uint64_t bs = td->o.min_bs[d];
    if (bs && zs % bs) {
      log_err("%s: block size %llu is not a divisor of the zone size %llu\n", f->file_name,
              static_cast<unsigned long long>(bs), static_cast<unsigned long long>(zs));
      return 1;
    }
  }
  return 0;
}

// The job's zone range in f: starts rounded up and the end rounded down
// to zone boundaries for jobs that write.
int verify_sizes(thread_data* td, kiv_file* f) {
  zoned_block_device_info* zbd = f->zbd_info;
  const uint64_t zs = zbd->zone_size;
  bool has_seq = false;
  // With only conventional zones there is no write pointer to respect, and the job keeps its range
  // as given.
  for (uint32_t i = 0; i < zbd->nr_zones; i++) has_seq |= zbd->zone_info[i].has_wp;
  if (!has_seq) return 0;
  if (td->o.zone_size && td->o.zone_size != zs) {
    log_err("%s: zonesize %llu does not match the device zone size %llu.\n", f->file_name,
            td->o.zone_size, static_cast<unsigned long long>(zs));
    return 1;
  }
  if (!td->o.zone_size) td->o.zone_size = zs;
  if (td->o.zone_skip % zs) {
    log_err("%s: zoneskip %llu is not a multiple of the device zone size %llu.\n", f->file_name,
            td->o.zone_skip, static_cast<unsigned long long>(zs));
    return 1;
  }
  // Jobs that only read may start and stop in the middle of a zone.
  if ((td->o.td_ddir & TD_DDIR_RW) == TD_DDIR_READ) return 0;
  uint32_t zi = zone_idx(f, f->file_offset);
  kiv_zone_info* z = zone_at(f, zi);
  if (f->file_offset != z->start && zi < zbd->nr_zones) {
    // With 256 MiB zones, an offset of 100 MiB and an io_size of 1000 MiB, the offset becomes 256
    // and io_size 844. The end stays at 1100 and is then rounded down to 1024, which leaves an
    // io_size of 768, or three zones.
    const uint64_t new_offset = zone_end(z);
    if (new_offset >= f->file_offset + f->io_size) {
      log_info("%s: io_size must be at least one zone\n", f->file_name);
      return 1;
    }
    log_info("%s: rounded up offset from %llu to %llu\n", f->file_name,
             static_cast<unsigned long long>(f->file_offset),
             static_cast<unsigned long long>(new_offset));
    f->io_size -= new_offset - f->file_offset;
    f->file_offset = new_offset;
  }
  uint64_t end = f->file_offset + f->io_size;
  const uint64_t dev_end = zbd->zone_info[zbd->nr_zones].start;
  // An end beyond the device is cut back first. It then maps to the sentinel, whose start is that
  // same end, so the last zone stays in the range.
  if (end > dev_end) end = dev_end;
  zi = zone_idx(f, end);
  z = zone_at(f, zi);
  const uint64_t new_end = z->start;
  if (f->file_offset + f->io_size != new_end) {
    if (new_end <= f->file_offset) {
      log_info("%s: io_size must be at least one zone\n", f->file_name);
      return 1;
    }
    log_info("%s: rounded down io_size from %llu to %llu\n", f->file_name,
             static_cast<unsigned long long>(f->io_size),
             static_cast<unsigned long long>(new_end - f->file_offset));
    f->io_size = new_end - f->file_offset;
  }
  return 0;
}

}  // namespace

bool zbd_unaligned_write(int error) { return error == EIO || error == EREMOTEIO; }

int zbd_init_files(thread_data* td) {
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (f->zbd_info) continue;
    // Held over both the search and the creation; otherwise two threads could each build a table
    // for the same file.
    std::lock_guard<std::mutex> hold(registry_lock);
    for (zoned_block_device_info* zbd : registry) {
      if (zbd->file_name == f->file_name) {
        zbd->refcount++;
        f->zbd_info = zbd;
        break;
      }
    }
    if (f->zbd_info) continue;
    if (create_zone_info(td, f)) return 1;
  }
  return 0;
}

void zbd_recalc_options_with_zone_granularity(thread_data* td) {
  for (unsigned int i = 0; i < td->files_index; i++) {
    const kiv_file* f = td->files[i];
    if (!f->zbd_info) continue;
    const uint64_t zs = f->zbd_info->zone_size;
    thread_options* o = &td->o;
    // Options given as a number of zones become bytes: 4 zones of 256 MiB make 1 GiB. This needs
    // the zone size, so zbd_init_files must have run.
    if (o->size_nz) o->size = o->size_nz * zs;
    if (o->io_size_nz) o->io_size = o->io_size_nz * zs;
    if (o->start_offset_nz) o->start_offset = o->start_offset_nz * zs;
    if (o->offset_increment_nz) o->offset_increment = o->offset_increment_nz * zs;
    if (o->zone_skip_nz) o->zone_skip = o->zone_skip_nz * zs;
    // The options belong to the job, not to a file, so the first file with a table settles the
    // zone size for all.
    break;
  }
}

int zbd_setup_files(thread_data* td) {
  thread_options* o = &td->o;
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    zoned_block_device_info* zbd = f->zbd_info;
    if (!zbd) continue;
    if (td_write(td) && !o->odirect && zbd->model == ZBD_HOST_MANAGED &&
        f->filetype == KIV_TYPE_BLOCK) {
      log_err("Using direct I/O is mandatory for writing to ZBD drives\n\n");
      return 1;
    }
    if (verify_sizes(td, f)) return 1;
    if (td_trim(td)) {
      if (o->bssplit_nr[DDIR_TRIM] || o->min_bs[DDIR_TRIM] != o->max_bs[DDIR_TRIM]) {
        log_err("bsrange and bssplit are not allowed for trim with zonemode=zbd\n");
        return 1;
      }
      // A trim is carried out as the reset of a whole zone, so no other size can be honoured.
      if (o->bs[DDIR_TRIM] != zbd->zone_size) {
        log_err("%s: trim block size %llu is not the zone size %llu\n", f->file_name,
                o->bs[DDIR_TRIM], static_cast<unsigned long long>(zbd->zone_size));
        return 1;
      }
    }
    if (o->verify != VERIFY_NONE && block_sizes_gcd_check(td, f)) return 1;

    // The range is half open: min_zone belongs to it and max_zone does not. The offsets must
    // already have been rounded by verify_sizes.
    f->min_zone = zone_idx(f, f->file_offset);
    f->max_zone = zone_idx(f, f->file_offset + f->io_size);
    // A range inside a single zone would come out empty: 20 MiB from offset 10 MiB gives zone 0
    // for both ends. It is widened to that one zone.
    if (f->max_zone <= f->min_zone) f->max_zone = std::min(f->min_zone + 1, zbd->nr_zones);
    if (o->job_max_open_zones && !zbd->max_open_zones) {
      log_err("'job_max_open_zones' cannot be used without a global open zones limit\n");
      return 1;
    }
    // The limit was fixed by whichever job built the table, so a job that shares it may not ask
    // for a different one.
    if (o->max_open_zones && static_cast<uint32_t>(o->max_open_zones) != zbd->max_open_zones) {
      log_err("Different 'max_open_zones' values\n");
      return 1;
    }
    o->max_open_zones = static_cast<int>(zbd->max_open_zones);
    // Zones the device holds open join the open list; those that do not
    // fit under the limit are reset.
    for (uint32_t zi = f->min_zone; zi < f->max_zone; zi++) {
      kiv_zone_info* z = zone_at(f, zi);
      if (z->cond != ZBD_ZONE_COND_IMP_OPEN && z->cond != ZBD_ZONE_COND_EXP_OPEN) continue;
      if (open_zone(td, f, zi)) continue;
      // Resetting frees the slot on the drive and discards what the zone held.
      if (reset_zone(td, f, z) < 0) {
        log_err("Failed to reest zone %d\n", zi);
        return 1;
      }
    }
  }
  return 0;
}

void zbd_free_zone_info(kiv_file* f) {
  zoned_block_device_info* zbd = f->zbd_info;
  if (!zbd) return;
  f->zbd_info = nullptr;
  std::lock_guard<std::mutex> hold(registry_lock);
  // The count is lowered under the registry lock, so zbd_init_files cannot find and adopt a table
  // that is about to be deleted.
  if (--zbd->refcount) return;
  registry.erase(std::remove(registry.begin(), registry.end(), zbd), registry.end());
  delete zbd;
}

void zbd_file_reset(thread_data* td, kiv_file* f) {
  zoned_block_device_info* zbd = f->zbd_info;
  if (!zbd || !td_write(td) || f->max_zone <= f->min_zone) return;
  uint64_t swd = 0, wp_swd = 0;
  for (uint32_t zi = f->min_zone; zi < f->max_zone; zi++) {
    kiv_zone_info* z = zone_at(f, zi);
    // Waits for units of other jobs, so the pointer read here is not one that is about to move.
    zone_lock(td, f, z);
    swd += z->wp - z->start;
    if (z->has_wp) wp_swd += z->wp - z->start;
    zone_unlock(f, z);
  }
  {
    std::lock_guard<std::mutex> hold(zbd->mutex);
    zbd->sectors_with_data = swd;
    zbd->wp_sectors_with_data = wp_swd;
  }
  dprint(FD_ZBD, "%s(%s): swd = %llu\n", __func__, f->file_name,
         static_cast<unsigned long long>(swd));
  // A verifying writer checks only what it wrote itself: it starts empty.
  if (verifying_writes(td) && td->runstate != TD_VERIFYING && !td->o.verify_only) {
    dprint(FD_ZBD, "%s: examining zones %u .. %u\n", f->file_name, f->min_zone, f->max_zone);
    for (uint32_t zi = f->min_zone; zi < f->max_zone; zi++) {
      kiv_zone_info* z = zone_at(f, zi);
      if (!z->has_wp || z->wp == z->start) continue;
      zone_lock(td, f, z);
      {
        // reset_zone does not touch the open list, so the zone is taken off first; otherwise an
        // emptied zone would keep occupying a slot.
        std::lock_guard<std::mutex> hold(zbd->mutex);
        close_zone_locked(td, f, z);
      }
      dprint(FD_ZBD, "%s: resetting zone %u\n", f->file_name, zi);
      reset_zone(td, f, z);
      zone_unlock(f, z);
    }
  }
  std::lock_guard<std::mutex> hold(zbd->mutex);
  zbd->write_cnt = reset_countdown(td);
}

void setup_zbd_zone_mode(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  const int ddir = u->ddir;
  if (!f->zbd_info || !ddir_data(ddir)) return;
  kiv_zone_info* z = zone_at(f, zone_idx(f, f->last_pos[ddir]));
  // The sentinel has no following entry, and zone_end below would read past the table.
  if (z == &f->zbd_info->zone_info[f->zbd_info->nr_zones]) return;
  if (ddir == DDIR_WRITE && !td_random(td) && z->capacity < zone_end(z) - z->start &&
      f->last_pos[ddir] >= zone_capacity_end(z) && f->last_pos[ddir] < zone_end(z)) {
    dprint(FD_ZBD,
           "%s: Jump from zone capacity limit to zone end: (%llu -> %llu) for zone %u (%llu)\n",
           f->file_name, static_cast<unsigned long long>(f->last_pos[ddir]),
           static_cast<unsigned long long>(zone_end(z)), zone_index(f, z),
           static_cast<unsigned long long>(z->capacity));
    // With a capacity of 192 MiB in a 256 MiB zone, a sequential writer at 192 MiB skips 64 MiB
    // and goes on at the start of the next zone.
    td->io_skip_bytes += zone_end(z) - f->last_pos[ddir];
    f->last_pos[ddir] = zone_end(z);
  }
  if (td_random(td) || !td->o.zone_skip) return;
  // Moves on when a zone's worth of bytes is done, when the position has left the zone, or when a
  // reader has caught up with the write pointer.
  if (td->zone_bytes >= td->o.zone_size || f->last_pos[ddir] >= zone_end(z) ||
      (ddir == DDIR_READ && !td->o.read_beyond_wp && f->last_pos[ddir] >= z->wp)) {
    // With a zone size of 256 MiB and a skip of 512 MiB, the window moves from 0 to 768 MiB. Past
    // the end of the file it goes back to the job's start offset.
    f->file_offset += td->o.zone_size + td->o.zone_skip;
    if (f->file_offset >= f->real_file_size) f->file_offset = get_start_offset(td, f);
    f->last_pos[ddir] = f->file_offset;
    td->zone_bytes = 0;
    td->io_skip_bytes += td->o.zone_skip;
  }
}

int zbd_adjust_ddir(thread_data* td, io_u* u, int ddir) {
  if (ddir != DDIR_READ || !td_rw(td) || td->o.read_beyond_wp || !u->file || !u->file->zbd_info)
    return ddir;
  zoned_block_device_info* zbd = u->file->zbd_info;
  std::lock_guard<std::mutex> hold(zbd->mutex);
  // In a mixed job a read with no data to find becomes a write, which creates some.
  return zbd->sectors_with_data ? ddir : DDIR_WRITE;
}

// May change the unit's offset, length and zone. On io_u_accept for a zone with a write pointer,
// the zone is locked and both hooks are set, unless the read may go beyond the pointer; on
// io_u_eof the unit holds no lock.
io_u_action zbd_adjust_block(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  zoned_block_device_info* zbd = f->zbd_info;
  if (!zbd || !ddir_data(u->ddir)) return io_u_accept;
  const uint64_t min_bs = td->o.min_bs[u->ddir];
  uint32_t zi = zone_idx(f, u->offset);
  if (zi >= zbd->nr_zones) return io_u_eof;
  kiv_zone_info* zb = zone_at(f, zi);
  kiv_zone_info* z = zb;

  if (!z->has_wp) {
    // A conventional zone: a write may not run into the sequential zone
    // that follows.
    if (u->ddir == DDIR_WRITE) {
      const uint32_t last = zone_idx(f, u->offset + u->buflen - 1);
      kiv_zone_info* next = zone_at(f, std::min(last, zbd->nr_zones));
      for (kiv_zone_info* n = z + 1; n <= next && n < &zbd->zone_info[zbd->nr_zones]; n++) {
        if (!n->has_wp) continue;
        // Cuts the write at the sequential zone in whole blocks: 10 KiB of room and 4 KiB blocks
        // leave 8 KiB. If not even one block fits, the write moves back to the last block before
        // that zone.
        uint64_t len = (n->start - u->offset) / min_bs * min_bs;
        if (len >= min_bs) {
          u->buflen = len;
        } else {
          dprint(FD_ZBD, "%s: off=%llu + min_bs=%llu > next zone %llu\n", f->file_name, u->offset,
                 static_cast<unsigned long long>(min_bs),
                 static_cast<unsigned long long>(n->start));
          if (n->start - z->start < min_bs) return io_u_eof;
          u->offset = n->start - min_bs;
          u->buflen = min_bs;
        }
        break;
      }
    }
    return io_u_accept;
  }

  if (u->ddir == DDIR_READ && td->o.read_beyond_wp && z->cond != ZBD_ZONE_COND_OFFLINE)
    return io_u_accept;

  zone_lock(td, f, z);
  switch (u->ddir) {
    case DDIR_READ: {
      uint64_t range = z->cond != ZBD_ZONE_COND_OFFLINE ? z->wp - z->start : 0;
      // A sequential read that would cross the write pointer goes on to the next zone with data; a
      // random one only needs a minimum block somewhere in this zone.
      if (range < min_bs || (!td_random(td) && u->offset + u->buflen > z->wp)) {
        // Released before the search, which may wait for other zones: holding one lock while
        // waiting for another could leave two jobs waiting for each other.
        zone_unlock(f, z);
        z = find_zone(td, u, min_bs, zb, zone_at(f, f->max_zone));
        if (!z) {
          dprint(FD_ZBD, "%s: zbd_find_zone(%lld, %llu) failed\n", f->file_name,
                 static_cast<long long>(u->offset), u->buflen);
          return io_u_eof;
        }
        if (!td_random(td)) u->offset = z->start;
        range = z->wp - z->start;
      }
      if (range <= u->buflen) {
        u->offset = z->start;
      } else if (td_random(td)) {
        // Folds the requested distance into the written part, leaving room for the whole unit. At
        // 900 KiB into the zone, with 512 KiB written and a 64 KiB unit, 900 modulo 448 gives 4
        // KiB. The branch above rules out a zero divisor.
        const uint64_t rel = (u->offset - zb->start) % (range - u->buflen);
        u->offset = z->start + rel / min_bs * min_bs;
      }
      if (u->offset + u->buflen > z->wp) {
        // Shortens the read to whole blocks before the write pointer: 40 KiB of data and 16 KiB
        // blocks give 32 KiB.
        const uint64_t len = z->wp > u->offset ? (z->wp - u->offset) / min_bs * min_bs : 0;
        dprint(FD_ZBD, "Changed length from %u into %llu\n", static_cast<unsigned int>(u->buflen),
               static_cast<unsigned long long>(len));
        if (!len) goto eof;
        u->buflen = len;
      }
      goto accept;
    }
    case DDIR_WRITE: {
      if (u->buflen > zbd->zone_size) {
        dprint(FD_ZBD, "%s: I/O buflen %llu exceeds zone size %llu\n", f->file_name, u->buflen,
               static_cast<unsigned long long>(zbd->zone_size));
        record_job_error(td, EINVAL, "I/O buflen exceeds zone size");
        goto eof;
      }
    open_again:
      if (!open_zone(td, f, zi)) {
        // convert_to_open_zone takes locks of its own and may wait, so the refused zone is
        // released first. It returns another zone already locked.
        zone_unlock(f, z);
        z = convert_to_open_zone(td, u);
        if (!z) {
          dprint(FD_ZBD, "%s: can't convert to open zone", f->file_name);
          return io_u_eof;
        }
        zi = zone_index(f, z);
      }
      if (td->o.zrf > 0) {
        std::lock_guard<std::mutex> hold(zbd->mutex);
        // Forced resets begin only when enough of the range holds data. With zrt 0.5 and an
        // io_size of 1000 MiB that is 500 MiB, and with zrf 0.25 every fourth write from then on
        // resets its zone.
        if (static_cast<double>(zbd->wp_sectors_with_data) >=
            static_cast<double>(f->io_size) * td->o.zrt) {
          if (zbd->write_cnt) zbd->write_cnt--;
          if (!zbd->write_cnt) {
            z->reset_zone = 1;
            zbd->write_cnt = reset_countdown(td);
          }
        }
      }
      if (td->o.verify != VERIFY_NONE) z->reset_zone = 0;
      if (z->reset_zone || zone_full(z, min_bs)) {
        // A verified zone is never reset while the job runs; open_zone
        // keeps full ones out.
        if (td->o.verify != VERIFY_NONE) goto eof;
        // Units still in flight were placed for the old write pointer, so they must be done before
        // the pointer goes back to the zone start.
        wait_zone_units(td, f, z);
        z->reset_zone = 0;
        if (reset_zone(td, f, z) < 0) goto eof;
        // Even an empty zone could not hold one block, so neither a reset nor another attempt
        // would help.
        if (z->capacity < min_bs) {
          log_err("zone capacity %llu smaller than minimum block size %llu\n",
                  static_cast<unsigned long long>(z->capacity),
                  static_cast<unsigned long long>(min_bs));
          record_job_error(td, EINVAL, "ZCAP is less min_bs");
          goto eof;
        }
        // The units just reaped may have closed the zone; the write that
        // follows opens it on the drive, so it must count as open here.
        if (zbd->max_open_zones && !zone_is_open(f, z)) goto open_again;
      }
      // The offset asked for only chose the zone; within it a write goes exactly at the write
      // pointer.
      u->offset = z->wp;
      if (!is_valid_offset(f, u->offset)) {
        dprint(FD_ZBD, "%s: dropped request with offset %llu\n", f->file_name, u->offset);
        record_job_error(td, EINVAL, "invalid WP value");
        goto eof;
      }
      {
        const uint64_t room = zone_capacity_end(z) - u->offset;
        // Cuts the write to whole blocks that fit: a 64 KiB unit with 40 KiB of room and 16 KiB
        // blocks becomes 32 KiB.
        const uint64_t len = std::min<uint64_t>(u->buflen, room) / min_bs * min_bs;
        if (len < min_bs) {
          log_err("zone remainder %lld smaller than min block size %llu\n",
                  static_cast<long long>(room), static_cast<unsigned long long>(min_bs));
          record_job_error(td, EIO, "zone remainder too small");
          goto eof;
        }
        u->buflen = len;
      }
      goto accept;
    }
    case DDIR_TRIM:
      if (td_random(td) && z->wp == z->start) {
        // A random trim of an empty zone would do nothing, so a zone with at least one byte of
        // data is looked for. The lock is dropped first, as it is for reads.
        zone_unlock(f, z);
        z = find_zone(td, u, 1, zb, zone_at(f, f->max_zone));
        if (!z) return io_u_eof;
        u->offset = z->start;
        dprint(FD_ZBD, "%s: found new zone(%lld) for trim\n", f->file_name,
               static_cast<long long>(u->offset));
      }
      goto accept;
    default:
      goto accept;
  }

accept:
  // A unit that still had hooks would also still hold a zone, and setting new ones would lose
  // track of that lock.
  assert(!u->zbd_queue_io && !u->zbd_put_io);
  {
    std::lock_guard<std::mutex> hold(zbd->mutex);
    // From here until zbd_queue_io or zbd_put_io lowers it, neither this job nor another can place
    // a unit in the zone.
    z->pending++;
  }
  u->zbd_queue_io = zbd_queue_io;
  u->zbd_put_io = zbd_put_io;
  return io_u_accept;

eof:
  // Reached only while z is the locked zone; paths that have already released it return directly.
  zone_unlock(f, z);
  return io_u_eof;
}

// Carries out a trim as a zone reset. Returns io_u_completed when that is done, a negative error
// when it fails, and 0 when there is no zone with a write pointer and nothing was done. The unit
// already holds the zone lock from zbd_adjust_block, so none is taken here.
int zbd_do_io_u_trim(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  if (!f->zbd_info) return 0;
  kiv_zone_info* z = zone_at(f, zone_idx(f, u->offset));
  if (!z->has_wp) return 0;
  if (u->offset != z->start) {
    log_err("Trim offset not at zone start (%lld)\n", static_cast<long long>(u->offset));
    return -EINVAL;
  }
  int r = reset_zone(td, f, z);
  return r < 0 ? r : io_u_completed;
}
