#include "io/io_u_fill.h"

#include <sys/random.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "files/file.h"
#include "io/distributions.h"
#include "io/fill_plan.h"
#include "io/io_u.h"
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
#include "os/gettime.h"

namespace {

constexpr uint64_t kNone = ~0ULL;
// Length draws before falling back to the smallest block size, for split
// lists whose only fitting entry can never be drawn.
constexpr unsigned int kMaxBuflenTries = 1024;

inline bool td_trimwrite(const thread_data* td) {
  return (td->o.td_ddir & TD_DDIR_TRIMWRITE) == TD_DDIR_TRIMWRITE;
}
inline bool td_randtrimwrite(const thread_data* td) {
  return (td->o.td_ddir & TD_DDIR_RANDTRIMWRITE) == TD_DDIR_RANDTRIMWRITE;
}
inline bool should_fsync(const thread_data* td) { return td_write(td) || td->o.override_sync; }

inline bool file_usable(const kiv_file* f) {
  return (f->flags & KIV_FILE_open) && !(f->flags & KIV_FILE_closing);
}

// x / d for the block sizes and alignments of the unit path: a shift for
// the usual power of two, where a 64-bit division costs tens of cycles.
inline uint64_t div_bs(uint64_t x, uint64_t d) {
  return (d & (d - 1)) == 0 ? x >> __builtin_ctzll(d) : x / d;
}

// Opens f for the file choice unless it already is; false when it cannot be
// used now. *busy is set when the open-files limit stopped it.
bool open_for_choice(thread_data* td, kiv_file* f, bool* opened, bool* busy) {
  *opened = false;
  if (f->flags & KIV_FILE_open) return true;
  if (td->nr_open_files >= td->o.open_files) {
    *busy = true;
    return false;
  }
  if (td_io_open_file(td, f)) {
    dprint(FD_FILE, "error %d on open of %s\n", td->error.load(), f->file_name);
    return false;
  }
  log_file(td, f, KIV_LOG_OPEN_FILE);
  *opened = true;
  return true;
}

kiv_file* get_next_file_rr(thread_data* td, int* err) {
  unsigned int start = td->next_file;
  kiv_file* f = nullptr;
  for (;;) {
    f = td->files[td->next_file];
    if (++td->next_file >= td->o.nr_files) td->next_file = 0;
    dprint(FD_FILE, "trying file %s %x\n", f->file_name, f->flags.load());
    if (!(f->flags & KIV_FILE_done)) {
      bool opened, busy = false;
      if (open_for_choice(td, f, &opened, &busy)) {
        dprint(FD_FILE, "goodf=%x, badf=%x, ff=%x\n", KIV_FILE_open, KIV_FILE_closing,
               f->flags.load());
        if (file_usable(f)) break;
        if (opened) td_io_close_file(td, f);
      } else if (busy) {
        *err = EBUSY;
        return nullptr;
      }
    }
    f = nullptr;
    if (td->next_file == start) break;
  }
  dprint(FD_FILE, "get_next_file_rr: %p\n", static_cast<void*>(f));
  return f;
}

kiv_file* get_next_file_rand(thread_data* td, int* err) {
  unsigned int open_failures = 0;
  for (;;) {
    uint64_t fno;
    if (td->o.file_service_type == KIV_FSERVICE_RANDOM) {
      uint64_t r = __rand(&td->next_file_state);
      fno = pick_below(td->o.nr_files, r, rand_max(&td->next_file_state));
    } else if (td->o.file_service_type & __KIV_FSERVICE_NONUNIFORM) {
      fno = file_service_next(td) >> KIV_FSERVICE_SHIFT;
      // The generator spans the file count of job creation; a count cut
      // since then must not index past the files.
      if (fno >= td->o.nr_files) fno %= td->o.nr_files;
    } else {
      log_err("kiv: bad file service type: %d\n", td->o.file_service_type);
      assert(0);
      return nullptr;
    }
    kiv_file* f = td->files[fno];
    if (f->flags & KIV_FILE_done) continue;
    bool opened, busy = false;
    if (!open_for_choice(td, f, &opened, &busy)) {
      if (busy) {
        *err = EBUSY;
        return nullptr;
      }
      // Files that cannot be opened would be drawn forever.
      if (++open_failures > td->o.nr_files) return nullptr;
      continue;
    }
    if (file_usable(f)) {
      dprint(FD_FILE, "get_next_file_rand: %p\n", static_cast<void*>(f));
      return f;
    }
    if (opened) td_io_close_file(td, f);
  }
}

// Rate limits: the direction that may go now, sleeping until one may; the
// invalid direction when the run time ends first.
int rate_ddir(thread_data* td, int ddir) {
  if (!(td->flags & TD_F_CHECK_RATE)) return ddir;
  uint64_t now = utime_since_now(&td->epoch);
  if (td->rate_next_io_time[ddir] <= now) return ddir;

  int odir = ddir ^ 1;
  uint64_t usec;
  if (td_rw(td) && ddir <= DDIR_WRITE && td->o.rwmix[odir]) {
    if (td->rate_next_io_time[odir] <= now) return odir;
    if (td->rate_next_io_time[odir] < td->rate_next_io_time[ddir]) {
      usec = td->rate_next_io_time[odir] - now;
      ddir = odir;
    } else {
      usec = td->rate_next_io_time[ddir] - now;
    }
  } else {
    usec = td->rate_next_io_time[ddir] - now;
  }

  if (td->o.io_submit_mode == IO_MODE_INLINE) io_u_quiesce(td);

  if (td->o.timeout && now + usec > td->o.timeout) {
    if (now > td->o.timeout) return DDIR_INVAL;
    usec = td->o.timeout - now;
  }
  usec_sleep(td, static_cast<unsigned long>(usec));
  now = utime_since_now(&td->epoch);
  if ((td->o.timeout && now > td->o.timeout) || td->terminate) return DDIR_INVAL;
  return ddir;
}

void set_rw_ddir(thread_data* td, io_u* u) {
  int ddir = get_rw_ddir(td);
  if (td->o.zone_mode == ZONE_MODE_ZBD) ddir = zbd_adjust_ddir(td, u, ddir);
  if (td_trimwrite(td) && ddir_data(ddir)) {
    // Trim a block, then write it: a trim once the last trimmed block has
    // been written, else the write of the block just trimmed.
    kiv_file* f = u->file;
    ddir = f->last_start[DDIR_WRITE] == f->last_start[DDIR_TRIM] ? DDIR_TRIM : DDIR_WRITE;
  }
  u->ddir = u->acct_ddir = ddir;
  if (ddir == DDIR_WRITE && td_ioengine_flagged(td, KIV_BARRIER) && td->o.barrier_blocks &&
      td->io_issues[DDIR_WRITE] && !(td->io_issues[DDIR_WRITE] % td->o.barrier_blocks))
    u->flags |= IO_U_F_BARRIER;
}

inline bool should_do_random(thread_data* td, int ddir) {
  if (td->o.perc_rand[ddir] == 100) return true;
  uint64_t v = rand_between(&td->seq_rand_state[ddir], 1, 100);
  return v <= td->o.perc_rand[ddir];
}

// The length of f's region that offsets are drawn from.
inline uint64_t region_len(const kiv_file* f) {
  uint64_t avail = f->real_file_size > f->file_offset ? f->real_file_size - f->file_offset : 0;
  return f->io_size < avail ? f->io_size : avail;
}

// The next sequential offset, relative to the region's start.
int get_next_seq_offset(thread_data* td, kiv_file* f, int ddir, uint64_t* offset) {
  assert(ddir_data(ddir));
  // A region of unknown length ("fill_device") has no end to wrap at.
  const uint64_t start = get_start_offset(td, f);
  const uint64_t end = f->io_size > ~0ULL - start ? ~0ULL : f->io_size + start;
  if (f->last_pos[ddir] >= end && td->o.time_based && td->o.nr_files == 1) {
    f->last_pos[ddir] = f->file_offset;
    if (td->o.invalidate_cache && !td->o.odirect) file_invalidate_cache(td, f);
  }
  if (f->last_pos[ddir] >= f->real_file_size) return 1;

  const uint64_t len = region_len(f);
  const long long add = td->o.ddir_seq_add;
  if (f->last_pos[ddir] == f->file_offset && f->file_offset && add < 0)
    f->last_pos[ddir] = f->file_offset + len;

  uint64_t pos = f->last_pos[ddir] - f->file_offset;
  if (pos && add) {
    pos += static_cast<uint64_t>(add);
    // Holes wrap within the region: a position past its end (or before its
    // start, walking backwards) goes back to its start (or end).
    if (pos >= len) {
      if (add > 0)
        pos = 0;
      else
        pos = static_cast<uint64_t>(-add) <= len ? len + static_cast<uint64_t>(add) : 0;
    }
  }
  *offset = pos;
  return 0;
}

uint64_t last_block(thread_data* td, const kiv_file* f, int ddir) {
  uint64_t max = f->real_file_size < f->io_size ? f->real_file_size : f->io_size;
  if (td->o.zone_mode == ZONE_MODE_STRIDED && td->o.zone_range) max = td->o.zone_range;
  if (td->o.min_bs[ddir] > td->o.ba[ddir]) {
    uint64_t diff = td->o.min_bs[ddir] - td->o.ba[ddir];
    max = max > diff ? max - diff : 0;
  }
  return td->o.ba[ddir] ? div_bs(max, td->o.ba[ddir]) : 0;
}

// A uniform block below lastb from the job's Tausworthe state.
inline uint64_t uniform_block(thread_data* td, uint64_t lastb) {
  uint64_t r = __rand(&td->random_state);
  dprint(FD_RANDOM, "off rand %llu\n", static_cast<unsigned long long>(r));
  return pick_below(lastb, r, rand_max(&td->random_state));
}

int next_free_block(thread_data*, kiv_file* f, uint64_t lastb, uint64_t* b);

// A uniform block below lastb, moved to the next free one when the random
// map says it was used.
int __get_next_rand_offset(thread_data* td, kiv_file* f, uint64_t lastb, uint64_t* b) {
  if (td->o.random_generator == KIV_RAND_GEN_LFSR) {
    if (!(f->flags & KIV_FILE_lfsr) || lfsr_next(&f->lfsr, b)) return 1;
  } else {
    *b = uniform_block(td, lastb);
  }

  if (!(f->flags & KIV_FILE_axmap) || td->o.norandommap) return 0;
  if (!axmap_isset(f->io_axmap, *b)) return 0;
  return next_free_block(td, f, lastb, b);
}

// The drawn block *b is used: the next free one, wrapping once.
int next_free_block(thread_data*, kiv_file* f, uint64_t lastb, uint64_t* b) {
  dprint(FD_RANDOM, "get_next_rand_offset: offset %llu busy\n",
         static_cast<unsigned long long>(*b));
  *b = axmap_next_free(f->io_axmap, *b);
  // The map counts the job's smallest blocks: a direction with larger ones
  // has fewer, and a free bit past its last block sends it to the lowest one.
  if (*b != kNone && *b >= lastb) *b = axmap_next_free(f->io_axmap, f->io_axmap->nr_bits - 1);
  return *b < lastb ? 0 : 1;
}

// A uniform block of the zone [start, start + n) of the file (n at least 1).
int zone_rand_block(thread_data* td, kiv_file* f, uint64_t start, uint64_t n, uint64_t lastb,
                    uint64_t* b) {
  if (!n) n = 1;
  if (__get_next_rand_offset(td, f, n, b)) return 1;
  // An LFSR walks the whole file, not the zone.
  if (*b >= n) *b %= n;
  *b += start;
  if (*b >= lastb) *b = lastb - 1;
  return 0;
}

std::atomic<unsigned int> kiv_warned{0};
enum { KIV_WARN_ZONED_BUG = 1U << 0 };

// "zoned" and "zoned_abs": a draw in 1..100 picks the zone from the
// direction's lookup table, then a uniform block inside it.
int get_next_zoned_block(thread_data* td, kiv_file* f, int ddir, uint64_t lastb, uint64_t* b) {
  uint64_t v = rand_between(&td->zone_state, 1, 100);
  const zone_split_index* zsi = &td->zone_state_index[ddir][v - 1];
  if (td->o.random_distribution == KIV_RAND_DIST_ZONED) {
    uint64_t start = lastb * zsi->size_perc_prev / 100;
    uint64_t n = lastb * (zsi->size_perc - zsi->size_perc_prev) / 100;
    return zone_rand_block(td, f, start, n, lastb, b);
  }
  uint64_t start = zsi->size_prev / td->o.ba[ddir];
  uint64_t end = zsi->size / td->o.ba[ddir];
  if (end == FRAND32_MAX) {
    if (!(kiv_warned.fetch_or(KIV_WARN_ZONED_BUG) & KIV_WARN_ZONED_BUG))
      log_err("kiv: bug in zoned generation\n");
    return __get_next_rand_offset(td, f, lastb, b);
  }
  if (end > lastb) {
    log_err("kiv: zoned_abs sizes exceed file size\n");
    return 1;
  }
  return zone_rand_block(td, f, start, end - start, lastb, b);
}

int get_next_rand_offset(thread_data* td, kiv_file* f, int ddir, uint64_t* b) {
  uint64_t lastb = last_block(td, f, ddir);
  if (!lastb) return 1;
  switch (td->o.random_distribution) {
    case KIV_RAND_DIST_RANDOM: {
      int r = __get_next_rand_offset(td, f, lastb, b);
      // An LFSR also walks the blocks of the job's smallest size: a direction
      // with larger blocks skips those past its last one.
      while (!r && *b >= lastb) r = __get_next_rand_offset(td, f, lastb, b);
      return r;
    }
    case KIV_RAND_DIST_ZONED:
    case KIV_RAND_DIST_ZONED_ABS:
      // The worker builds the tables; a job set up without them is uniform.
      if (!td->o.zone_split_nr[ddir] || !td->zone_state_index[ddir])
        return __get_next_rand_offset(td, f, lastb, b);
      return get_next_zoned_block(td, f, ddir, lastb, b);
    case KIV_RAND_DIST_ZIPF:
    case KIV_RAND_DIST_PARETO:
    case KIV_RAND_DIST_GAUSS:
      // The generator's range counts the smallest blocks of both directions
      // and rounds up; a block past this direction's last one folds back.
      *b = file_distribution_next(td, f);
      if (*b >= lastb) *b %= lastb;
      return 0;
    default:
      log_err("kiv: unknown random distribution: %d\n", td->o.random_distribution);
      return 1;
  }
}

// A draw failed (the map is full): a time-based job or one with non-uniform
// file service starts the file over and draws again.
int rand_block_retry(thread_data* td, kiv_file* f, int ddir, uint64_t* b) {
  if (td->o.time_based || (td->o.file_service_type & __KIV_FSERVICE_NONUNIFORM)) {
    kiv_file_reset(td, f);
    if (td->o.invalidate_cache && !td->o.odirect) file_invalidate_cache(td, f);
    if (!get_next_rand_offset(td, f, ddir, b)) return 0;
  }
  dprint(FD_IO, "%s: rand offset failed, last=%llu, size=%llu\n", f->file_name,
         static_cast<unsigned long long>(f->last_pos[ddir]),
         static_cast<unsigned long long>(f->real_file_size));
  return 1;
}

int get_next_rand_block(thread_data* td, kiv_file* f, int ddir, uint64_t* b) {
  if (!get_next_rand_offset(td, f, ddir, b)) return 0;
  return rand_block_retry(td, f, ddir, b);
}

// The unit's offset relative to the region (u->offset), and whether it is
// random.
int get_next_block(thread_data* td, io_u* u, int ddir, bool rw_seq_hit, bool* is_random) {
  kiv_file* f = u->file;
  uint64_t b = kNone, offset = kNone;
  int ret = 0;

  if (td_randtrimwrite(td) && ddir == DDIR_WRITE) {
    // The block just trimmed is written next.
    u->flags |= IO_U_F_BUSY_OK;
    uint64_t last = f->last_start[DDIR_TRIM];
    offset = last != kNone && last >= f->file_offset ? last - f->file_offset : 0;
    *is_random = true;
  } else if (rw_seq_hit) {
    if (td_random(td)) {
      if (should_do_random(td, ddir)) {
        ret = get_next_rand_block(td, f, ddir, &b);
        *is_random = true;
      } else {
        *is_random = false;
        u->flags |= IO_U_F_BUSY_OK;
        ret = get_next_seq_offset(td, f, ddir, &offset);
        if (ret) ret = get_next_rand_block(td, f, ddir, &b);
      }
    } else {
      *is_random = false;
      ret = get_next_seq_offset(td, f, ddir, &offset);
    }
  } else {
    u->flags |= IO_U_F_BUSY_OK;
    *is_random = false;
    if (td->o.rw_seq == RW_SEQ_SEQ) {
      ret = get_next_seq_offset(td, f, ddir, &offset);
      if (ret) ret = get_next_rand_block(td, f, ddir, &b);
    } else if (td->o.rw_seq == RW_SEQ_IDENT) {
      uint64_t last = f->last_start[ddir];
      offset = last != kNone && last >= f->file_offset ? last - f->file_offset : 0;
    } else {
      log_err("kiv: unknown rw_seq=%d\n", td->o.rw_seq);
      ret = 1;
    }
  }
  if (ret) return ret;

  if (offset != kNone) {
    u->offset = offset;
  } else if (b != kNone) {
    u->offset = b * td->o.ba[ddir];
  } else {
    log_err("kiv: bug in offset generation: offset=%llu, b=%llu\n",
            static_cast<unsigned long long>(offset), static_cast<unsigned long long>(b));
    return 1;
  }
  return 0;
}

int get_next_offset(thread_data* td, io_u* u, bool* is_random) {
  kiv_file* f = u->file;
  int ddir = u->ddir;
  bool rw_seq_hit = false;
  if (td->o.ddir_seq_nr && !--td->ddir_seq_nr) {
    rw_seq_hit = true;
    td->ddir_seq_nr = td->o.ddir_seq_nr;
  }
  if (get_next_block(td, u, ddir, rw_seq_hit, is_random)) return 1;

  if (u->offset >= f->io_size) {
    dprint(FD_IO, "get_next_offset: offset %llu >= io_size %llu\n", u->offset,
           static_cast<unsigned long long>(f->io_size));
    return 1;
  }
  u->offset += f->file_offset;
  if (u->offset >= f->real_file_size) {
    dprint(FD_IO, "get_next_offset: offset %llu >= size %llu\n", u->offset,
           static_cast<unsigned long long>(f->real_file_size));
    return 1;
  }
  // A trim of the block trimmed last: its write is still to come.
  if (td_randtrimwrite(td) && ddir == DDIR_TRIM && u->offset == f->last_start[DDIR_TRIM])
    f->last_start[DDIR_WRITE]--;
  u->verify_offset = u->offset;
  return 0;
}

// Records the unit in the random map; a unit whose later blocks were used
// already is cut short before the first of them.
unsigned long long mark_random_map(thread_data* td, io_u* u, uint64_t offset,
                                   unsigned long long len) {
  kiv_file* f = u->file;
  uint64_t m = td->o.min_bs[u->ddir];
  if (!m) return len;
  uint64_t block = div_bs(offset - f->file_offset, m);
  uint64_t nr = div_bs(len + m - 1, m);
  if (!nr) nr = 1;
  if (!(u->flags & IO_U_F_BUSY_OK)) {
    nr = axmap_set_nr(f->io_axmap, block, static_cast<unsigned int>(nr));
    if (!nr) nr = 1;
  }
  if (nr * m < len) len = nr * m;
  return len;
}

// Strided zones: zone_size bytes are done in each zone of zone_range bytes,
// then the region moves on by zone_range + zone_skip.
void setup_strided_zone_mode(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  int ddir = u->ddir;
  thread_options* o = &td->o;
  assert(o->zone_size && o->zone_range);

  if (td->zone_bytes >= o->zone_size) {
    td->zone_bytes = 0;
    f->file_offset += o->zone_range + o->zone_skip;
    if (f->file_offset >= f->real_file_size) f->file_offset = get_start_offset(td, f);
    f->last_pos[ddir] = f->file_offset;
    td->io_skip_bytes += o->zone_skip;
  }
  if (f->last_pos[ddir] >= f->file_offset + o->zone_range) {
    dprint(FD_IO, "io_u maintain zone offset=%llu/last_pos=%llu\n",
           static_cast<unsigned long long>(f->file_offset),
           static_cast<unsigned long long>(f->last_pos[ddir]));
    f->last_pos[ddir] = f->file_offset;
  }
  if (td->zone_bytes % o->zone_range == 0) kiv_file_reset(td, f);
}

// Direction, offset and length of a unit that has its file; 0 or 1.
int __fill_io_u(thread_data* td, io_u* u) {
  bool is_random = false;
  uint64_t chosen = 0;
  if (td_ioengine_flagged(td, KIV_NOIO)) goto out;

  set_rw_ddir(td, u);
  if (u->ddir == DDIR_INVAL) {
    dprint(FD_IO, "invalid direction received ddir = %d", u->ddir);
    return 1;
  }
  if (!ddir_data(u->ddir)) goto out;

  if (td->o.zone_mode == ZONE_MODE_STRIDED)
    setup_strided_zone_mode(td, u);
  else if (td->o.zone_mode == ZONE_MODE_ZBD)
    setup_zbd_zone_mode(td, u);

  if (get_next_offset(td, u, &is_random)) {
    dprint(FD_IO, "io_u %p, failed getting offset\n", static_cast<void*>(u));
    return 1;
  }
  u->buflen = get_next_buflen(td, u, is_random);
  if (!u->buflen) {
    dprint(FD_IO, "io_u %p, failed getting buflen\n", static_cast<void*>(u));
    return 1;
  }
  // The random map keeps the offset drawn; zone management may move the
  // unit to a write pointer.
  chosen = u->offset;
  if (td->o.zone_mode == ZONE_MODE_ZBD && zbd_adjust_block(td, u) == io_u_eof) {
    dprint(FD_IO, "io_u %p, zbd_adjust_block() failed\n", static_cast<void*>(u));
    return 1;
  }
  if (u->offset + u->buflen > u->file->real_file_size) {
    dprint(FD_IO, "io_u %p, off=0x%llx + len=0x%llx exceeds file size=0x%llx\n",
           static_cast<void*>(u), u->offset, u->buflen,
           static_cast<unsigned long long>(u->file->real_file_size));
    return 1;
  }
  if (td_random(td) && (u->file->flags & KIV_FILE_axmap) && !td->o.norandommap) {
    if (chosen != u->offset) {
      // Marked at the drawn offset, the unit's length stays as zones chose it.
      const unsigned long long len = u->buflen;
      const uint64_t off = u->offset;
      u->offset = chosen;
      mark_random_map(td, u, chosen, len);
      u->offset = off;
    } else {
      u->buflen = mark_random_map(td, u, u->offset, u->buflen);
    }
  }

out:
  dprint_io_u(u, "fill");
  u->verify_offset = u->offset;
  td->zone_bytes += u->buflen;
  return 0;
}

// The part of __fill_io_u_simple after the offset choice: the bound checks,
// the length and the random map.
[[gnu::always_inline]] inline int simple_fill_place(thread_data* td, io_u* u, kiv_file* f, int ddir,
                                                    uint64_t b, bool one_free_bit, bool mapped) {
  if (u->offset >= f->io_size) {
    dprint(FD_IO, "get_next_offset: offset %llu >= io_size %llu\n", u->offset,
           static_cast<unsigned long long>(f->io_size));
    dprint(FD_IO, "io_u %p, failed getting offset\n", static_cast<void*>(u));
    return 1;
  }
  u->offset += f->file_offset;
  if (u->offset >= f->real_file_size) {
    dprint(FD_IO, "get_next_offset: offset %llu >= size %llu\n", u->offset,
           static_cast<unsigned long long>(f->real_file_size));
    dprint(FD_IO, "io_u %p, failed getting offset\n", static_cast<void*>(u));
    return 1;
  }
  u->buflen = td->o.min_bs[ddir];
  if (u->offset + u->buflen > f->real_file_size) {
    dprint(FD_IO, "io_u %p, off=0x%llx + len=0x%llx exceeds file size=0x%llx\n",
           static_cast<void*>(u), u->offset, u->buflen,
           static_cast<unsigned long long>(f->real_file_size));
    return 1;
  }
  if (one_free_bit)
    axmap_set_free(f->io_axmap, b);
  else if (mapped)
    u->buflen = mark_random_map(td, u, u->offset, u->buflen);
  dprint_io_u(u, "fill");
  u->verify_offset = u->offset;
  td->zone_bytes += u->buflen;
  return 0;
}

// __fill_io_u for a job that simple_fill_possible() accepted: the direction
// is the job's only one (get_rw_ddir has no sync, mix or rate to weigh), the
// sequencer hits every unit, the length is the fixed block size and random
// offsets are uniform. Same states, same order, same results. Inlined into
// both callers: the fused loop's one call per unit is fill_io_u_untraced.
[[gnu::always_inline]] inline int __fill_io_u_simple(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  const int ddir = td_read(td) ? DDIR_READ : DDIR_WRITE;
  td->rwmix_ddir = ddir;
  u->ddir = u->acct_ddir = ddir;

  const bool is_random = td_random(td);
  const bool mapped = is_random && (f->flags & KIV_FILE_axmap) && !td->o.norandommap;
  // The drawn block was free in the map and is the one bit the unit marks.
  bool one_free_bit = false;
  uint64_t b = 0;
  if (is_random) {
    // get_next_rand_block without the distribution switch; its retry after a
    // full map is taken as it is.
    if (f != td->simple_lastb_file || f->real_file_size != td->simple_lastb_of[0] ||
        f->io_size != td->simple_lastb_of[1]) {
      td->simple_lastb = last_block(td, f, ddir);
      td->simple_lastb_file = f;
      td->simple_lastb_of[0] = f->real_file_size;
      td->simple_lastb_of[1] = f->io_size;
    }
    const uint64_t lastb = td->simple_lastb;
    int ret = 1;
    if (lastb) {
      b = uniform_block(td, lastb);
      ret = 0;
      // Beyond the map a block counts as free (axmap_isset), and is marked
      // by the general code.
      axmap* map = f->io_axmap;
      if (mapped && b < map->nr_bits) {
        if (axmap_isset_fast(map, b)) ret = next_free_block(td, f, lastb, &b);
        // The block found is free: a unit of one bit takes just that bit.
        one_free_bit = !ret && b < map->nr_bits && td->o.ba[ddir] == td->o.min_bs[ddir] &&
                       !(u->flags & IO_U_F_BUSY_OK);
      }
    }
    if (ret && rand_block_retry(td, f, ddir, &b)) {
      dprint(FD_IO, "io_u %p, failed getting offset\n", static_cast<void*>(u));
      return 1;
    }
    u->offset = b * td->o.ba[ddir];
  } else {
    uint64_t offset;
    if (get_next_seq_offset(td, f, ddir, &offset)) {
      dprint(FD_IO, "io_u %p, failed getting offset\n", static_cast<void*>(u));
      return 1;
    }
    u->offset = offset;
  }
  return simple_fill_place(td, u, f, ddir, b, one_free_bit, mapped);
}

// get_next_file for a job with one file: the file of the last unit while it
// is usable.
kiv_file* get_next_file_simple(thread_data* td, int* err) {
  kiv_file* f = td->file_service_file;
  if (kiv_likely(f && file_usable(f) && td->nr_done_files < td->o.nr_files)) {
    *err = 0;
    dprint(FD_FILE, "get_next_file: %p [%s]\n", static_cast<void*>(f), f->file_name);
    return f;
  }
  return get_next_file(td, err);
}

inline void seed_state(frand_state* s, uint64_t seed, bool use64) {
  init_rand_seed(s, seed, use64);
}

}  // namespace

kiv_file* get_next_file(thread_data* td, int* err) {
  *err = 0;
  assert(td->o.nr_files <= td->files_index);
  if (td->nr_done_files >= td->o.nr_files) {
    dprint(FD_FILE, "get_next_file: nr_open=%d, nr_done=%d, nr_files=%d\n",
           td->nr_open_files.load(), td->nr_done_files, td->o.nr_files);
    return nullptr;
  }

  kiv_file* f = td->file_service_file;
  if (f && file_usable(f)) {
    // A job's only file is its next file, whatever the service type.
    if (td->o.file_service_type == KIV_FSERVICE_SEQ || td->o.nr_files == 1) goto out;
    if (td->file_service_left) {
      td->file_service_left--;
      goto out;
    }
  }

  if (td->o.file_service_type == KIV_FSERVICE_RR || td->o.file_service_type == KIV_FSERVICE_SEQ)
    f = get_next_file_rr(td, err);
  else
    f = get_next_file_rand(td, err);
  if (*err) return nullptr;
  td->file_service_file = f;
  td->file_service_left = td->file_service_nr ? td->file_service_nr - 1 : 0;

out:
  if (f)
    dprint(FD_FILE, "get_next_file: %p [%s]\n", static_cast<void*>(f), f->file_name);
  else
    dprint(FD_FILE, "get_next_file: NULL\n");
  return f;
}

int due_sync_ddir(const thread_data* td) {
  // One sync per write count: with a queued engine the sync has not
  // completed when the next unit is chosen, and a read in between clears
  // last_was_sync, so neither may issue the same sync again.
  if (!should_fsync(td) || td->last_was_sync) return DDIR_INVAL;
  const uint64_t w = td->io_issues[DDIR_WRITE];
  if (!w || w == td->sync_issued_writes) return DDIR_INVAL;
  if (td->o.fsync_blocks && !(w % td->o.fsync_blocks)) return DDIR_SYNC;
  if (td->o.fdatasync_blocks && !(w % td->o.fdatasync_blocks)) return DDIR_DATASYNC;
  if (td->o.sync_file_range_nr && !(w % td->o.sync_file_range_nr)) return DDIR_SYNC_FILE_RANGE;
  return DDIR_INVAL;
}

int get_rw_ddir(thread_data* td) {
  // Syncs come between writes and are never rate limited.
  const int sync = due_sync_ddir(td);
  if (sync != DDIR_INVAL) {
    td->sync_issued_writes = td->io_issues[DDIR_WRITE];
    return sync;
  }

  int ddir;
  if (td_rw(td)) {
    // After the run time ran out the last answer was the invalid direction.
    if (td->rwmix_ddir != DDIR_READ && td->rwmix_ddir != DDIR_WRITE) td->rwmix_ddir = DDIR_READ;
    int old = td->rwmix_ddir;
    if (td->io_issues[old] >= td->rwmix_issues) {
      uint64_t v = rand_between(&td->rwmix_state, 1, 100);
      ddir = v <= td->o.rwmix[DDIR_READ] ? DDIR_READ : DDIR_WRITE;
      if (ddir != old) td->rwmix_issues = (td->io_issues[old] * td->o.rwmix[old ^ 1]) / 100;
      td->rwmix_ddir = ddir;
    }
    ddir = td->rwmix_ddir;
  } else if (td_read(td)) {
    ddir = DDIR_READ;
  } else if (td_write(td)) {
    ddir = DDIR_WRITE;
  } else {
    assert(td_trim(td));
    ddir = DDIR_TRIM;
  }
  td->rwmix_ddir = rate_ddir(td, ddir);
  return td->rwmix_ddir;
}

unsigned long long get_next_buflen(thread_data* td, io_u* u, bool is_random) {
  int ddir = u->ddir;
  if (td->o.bs_is_seq_rand) ddir = is_random ? DDIR_WRITE : DDIR_READ;
  const uint64_t mn = td->o.min_bs[ddir];
  const uint64_t mx = td->o.max_bs[ddir];
  if (mn == mx) return mn;

  uint64_t end = u->file->io_size + get_start_offset(td, u->file);
  // A region of unknown length ("fill_device") has no end.
  if (end < u->file->io_size) end = ~0ULL;
  auto fits = [&](uint64_t len) { return u->offset + len <= end; };
  if (!fits(mn)) return 0;

  frand_state* st = &td->bsrange_state[ddir];
  const uint64_t rmax = rand_max(st);
  const bool pow2 = !(mn & (mn - 1));
  uint64_t buflen = mn;
  for (unsigned int tries = 0;; tries++) {
    if (tries == kMaxBuflenTries) return mn;
    uint64_t r = __rand(st);
    if (!td->o.bssplit_nr[ddir]) {
      buflen =
          mn + static_cast<uint64_t>(static_cast<double>(mx) *
                                     (static_cast<double>(r) / (static_cast<double>(rmax) + 1.0)));
    } else {
      uint64_t perc = 0;
      for (unsigned int i = 0; i < td->o.bssplit_nr[ddir]; i++) {
        const struct bssplit* bsp = &td->o.bssplit[ddir][i];
        if (!bsp->perc) continue;
        buflen = bsp->bs;
        perc += bsp->perc;
        if (r / perc <= rmax / 100ULL && fits(buflen)) break;
      }
    }
    if (!td->o.bs_unaligned && mn) buflen = pow2 ? buflen & ~(mn - 1) : buflen - buflen % mn;
    if (buflen > mx) buflen = mx;
    if (fits(buflen)) return buflen;
  }
}

namespace {

// f could not fill u: it is given back and closed, then reset (zipf, pareto
// or normal file service, counted in *failed) or marked done. True when no
// other file can help.
bool drop_failed_file(thread_data* td, io_u* u, kiv_file* f, unsigned int* failed) {
  if (u->zbd_put_io) {
    u->zbd_put_io(td, u);
    u->zbd_put_io = nullptr;
    u->zbd_queue_io = nullptr;
  }
  put_file_log(td, f);
  td_io_close_file(td, f);
  u->file = nullptr;
  if (td->o.file_service_type & __KIV_FSERVICE_NONUNIFORM) {
    kiv_file_reset(td, f);
    if (++*failed >= td->o.nr_files) return true;
  } else {
    f->flags |= KIV_FILE_done;
    td->nr_done_files++;
    dprint(FD_FILE, "%s: is done (%d of %d)\n", f->file_name, td->nr_done_files, td->o.nr_files);
  }
  // The run time is over or a rate limit ended it: no other file helps.
  return u->ddir == DDIR_INVAL;
}

// fill_io_u from the given count of files that failed in a row.
int fill_io_u_from(thread_data* td, io_u* u, unsigned int failed) {
  const bool simple = td->simple_fill;
  for (;;) {
    int err;
    kiv_file* f = simple ? get_next_file_simple(td, &err) : get_next_file(td, &err);
    if (err == EBUSY) return -EBUSY;
    if (!f) return 1;

    u->file = f;
    get_file(f);
    if (!(simple ? __fill_io_u_simple(td, u) : __fill_io_u(td, u))) return 0;
    if (drop_failed_file(td, u, f, &failed)) return 1;
  }
}

}  // namespace

int fill_io_u(thread_data* td, io_u* u) {
  // With zipf, pareto or normal file service a file that failed is reset and
  // may be drawn again; once every file failed in a row, there is nothing.
  return fill_io_u_from(td, u, 0);
}

int fill_io_u_untraced(thread_data* td, io_u* u) {
  kiv_file* f = td->file_service_file;
  if (!td->simple_fill || !f || !file_usable(f) || td->nr_done_files >= td->o.nr_files)
    return fill_io_u(td, u);
  u->file = f;
  assert(f->flags & KIV_FILE_open);
  f->references++;
  if (kiv_likely(!__fill_io_u_simple(td, u))) return 0;
  unsigned int failed = 0;
  if (drop_failed_file(td, u, f, &failed)) return 1;
  return fill_io_u_from(td, u, failed);
}

bool make_fill_plan(thread_data* td, fill_plan* p) {
  *p = fill_plan{};
  const thread_options* o = &td->o;
  kiv_file* f = td->file_service_file;
  if (!td->simple_fill || !f || !file_usable(f) || td->nr_done_files >= o->nr_files) return false;
  const int ddir = td_read(td) ? DDIR_READ : DDIR_WRITE;
  if (!td_random(td)) {
    // Holes (rw=read:N) move the position by more than the unit.
    if (o->ddir_seq_add) return false;
    const uint64_t start = get_start_offset(td, f);
    p->seq_end = f->io_size > ~0ULL - start ? ~0ULL : f->io_size + start;
    const uint64_t region_end =
        f->io_size > ~0ULL - f->file_offset ? ~0ULL : f->file_offset + f->io_size;
    p->seq_limit = region_end < f->real_file_size ? region_end : f->real_file_size;
    p->bs = o->min_bs[ddir];
  } else {
    const unsigned long long ba = o->ba[ddir];
    // A unit of one block of the map, found with a shift.
    if (!ba || (ba & (ba - 1)) || ba != o->min_bs[ddir]) return false;
    const uint64_t lastb = last_block(td, f, ddir);
    if (!lastb || lastb >= (1ULL << 62)) return false;
    const bool mapped = (f->flags & KIV_FILE_axmap) && !o->norandommap;
    // The map's blocks are the plan's: the next-free search then never finds
    // one past the last, and every block is marked by its one bit.
    if (mapped && (!f->io_axmap || f->io_axmap->nr_bits != lastb)) return false;
    // Every block below lastb lies inside the file: none of the general
    // code's bound checks can fail.
    const uint64_t span = f->real_file_size < f->io_size ? f->real_file_size : f->io_size;
    if (f->file_offset > f->real_file_size || span > f->real_file_size - f->file_offset)
      return false;
    p->random = true;
    p->map = mapped ? f->io_axmap : nullptr;
    p->lastb = lastb;
    p->lastb_d = static_cast<double>(lastb);
    p->use64 = td->random_state.use64 != 0;
    p->bs = ba;
    p->ba_shift = static_cast<unsigned int>(__builtin_ctzll(ba));
  }
  p->f = f;
  p->file_offset = f->file_offset;
  p->real_file_size = f->real_file_size;
  p->io_size = f->io_size;
  p->ddir = ddir;
  return true;
}

namespace {

// A planned fill that the general code's checks refused: as fill_io_u_untraced
// goes on from a failed __fill_io_u_simple.
int planned_fill_failed(thread_data* td, io_u* u, kiv_file* f) {
  unsigned int failed = 0;
  if (drop_failed_file(td, u, f, &failed)) return 1;
  return fill_io_u_from(td, u, failed);
}

}  // namespace

int fill_io_u_planned_rest(thread_data* td, io_u* u, uint64_t b) {
  kiv_file* f = u->file;
  const int ddir = u->ddir;
  if (rand_block_retry(td, f, ddir, &b)) {
    dprint(FD_IO, "io_u %p, failed getting offset\n", static_cast<void*>(u));
  } else {
    u->offset = b * td->o.ba[ddir];
    if (!simple_fill_place(td, u, f, ddir, b, false, true)) return 0;
  }
  return planned_fill_failed(td, u, f);
}

int fill_io_u_planned_seq_rest(thread_data* td, io_u* u) {
  kiv_file* f = u->file;
  const int ddir = u->ddir;
  uint64_t offset;
  if (get_next_seq_offset(td, f, ddir, &offset)) {
    dprint(FD_IO, "io_u %p, failed getting offset\n", static_cast<void*>(u));
  } else {
    u->offset = offset;
    if (!simple_fill_place(td, u, f, ddir, 0, false, false)) return 0;
  }
  return planned_fill_failed(td, u, f);
}

bool simple_fill_possible(const thread_data* td) {
  const thread_options* o = &td->o;
  if (td_ioengine_flagged(td, KIV_NOIO) || (td->flags & (TD_F_READ_IOLOG | TD_F_CHECK_RATE)))
    return false;
  if (o->nr_files != 1 || td->files_index < 1) return false;
  if (td_rw(td) || td_trim(td) || !(td_read(td) || td_write(td))) return false;
  if (o->fsync_blocks || o->fdatasync_blocks || o->sync_file_range_nr) return false;
  if (o->barrier_blocks && td_ioengine_flagged(td, KIV_BARRIER)) return false;
  if (o->zone_mode == ZONE_MODE_STRIDED || o->zone_mode == ZONE_MODE_ZBD) return false;
  if (o->ddir_seq_nr != 1 || td->ddir_seq_nr != 1) return false;
  const int ddir = td_read(td) ? DDIR_READ : DDIR_WRITE;
  if (o->bs_is_seq_rand || !o->min_bs[ddir] || o->min_bs[ddir] != o->max_bs[ddir]) return false;
  if (td_random(td) &&
      (o->perc_rand[ddir] != 100 || o->random_distribution != KIV_RAND_DIST_RANDOM ||
       o->random_generator == KIV_RAND_GEN_LFSR))
    return false;
  return true;
}

void td_fill_rand_seeds(thread_data* td) {
  thread_options* o = &td->o;
  uint64_t* seeds = td->rand_seeds;
  const bool use64 = o->random_generator == KIV_RAND_GEN_TAUSWORTHE64;

  if (o->allrand_repeatable) {
    for (unsigned int i = 0; i < KIV_RAND_NR_OFFS; i++)
      seeds[i] = static_cast<uint32_t>(static_cast<uint32_t>(td->thread_number) * 0xb1899bedU + i);
  }

  seed_state(&td->bsrange_state[DDIR_READ], seeds[KIV_RAND_BS_OFF], use64);
  uint64_t wseed = o->verify != VERIFY_NONE ? seeds[KIV_RAND_BS_OFF] : seeds[KIV_RAND_BS1_OFF];
  seed_state(&td->bsrange_state[DDIR_WRITE], wseed, use64);
  uint64_t tseed = td_trimwrite(td) ? wseed : seeds[KIV_RAND_BS2_OFF];
  seed_state(&td->bsrange_state[DDIR_TRIM], tseed, use64);

  seed_state(&td->verify_state, seeds[KIV_RAND_VER_OFF], use64);
  seed_state(&td->rwmix_state, seeds[KIV_RAND_MIX_OFF], false);
  if (o->file_service_type == KIV_FSERVICE_RANDOM)
    seed_state(&td->next_file_state, seeds[KIV_RAND_FILE_OFF], use64);
  else
    td_init_file_service_distribution(td);
  seed_state(&td->file_size_state, seeds[KIV_RAND_FILE_SIZE_OFF], use64);
  seed_state(&td->trim_state, seeds[KIV_RAND_TRIM_OFF], use64);
  seed_state(&td->buf_state, seeds[KIV_RAND_BUF_OFF], use64);
  td->buf_state_prev = td->buf_state;
  seed_state(&td->delay_state, seeds[KIV_RAND_START_DELAY], use64);
  seed_state(&td->dedupe_state, seeds[KIV_DEDUPE_OFF], false);
  seed_state(&td->zone_state, seeds[KIV_RAND_ZONE_OFF], false);
  seed_state(&td->prio_state, seeds[KIV_RAND_PRIO_CMDS], false);
  seed_state(&td->dedupe_working_set_index_state, seeds[KIV_RAND_DEDUPE_WORKING_SET_IX], use64);
  seed_state(&td->poisson_state[DDIR_READ], seeds[KIV_RAND_POISSON_OFF], false);
  seed_state(&td->poisson_state[DDIR_WRITE], seeds[KIV_RAND_POISSON2_OFF], false);
  seed_state(&td->poisson_state[DDIR_TRIM], seeds[KIV_RAND_POISSON3_OFF], false);

  if (!td_random(td)) return;
  if (o->rand_repeatable)
    seeds[KIV_RAND_BLOCK_OFF] = static_cast<uint32_t>(td->thread_number) * 0xb1899bedU;
  seed_state(&td->random_state, seeds[KIV_RAND_BLOCK_OFF], use64);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++)
    seed_state(&td->seq_rand_state[d], seeds[KIV_RAND_SEQ_RAND_READ_OFF], false);
}

void td_fill_verify_state_seed(thread_data* td) {
  const bool use64 = td->o.random_generator == KIV_RAND_GEN_TAUSWORTHE64;
  init_rand_seed(&td->verify_state, td->rand_seeds[KIV_RAND_VER_OFF], use64);
}

int setup_random_seeds(thread_data* td) {
  thread_options* o = &td->o;
  bool seed_given = kiv_option_is_set(o, rand_seed);
  // A given seed is used as it is from the first pass on; passes do not
  // start the sequences over.
  if (seed_given) o->rand_repeatable = 0;

  if (o->rand_repeatable || seed_given) {
    uint64_t s = o->rand_seed * 0x5a4b9ee878dc0001ULL;
    for (unsigned int i = 0; i < KIV_RAND_NR_OFFS; i++) {
      td->rand_seeds[i] = s * static_cast<uint64_t>(td->thread_number) + i;
      s *= 0x9e370001ULL;
    }
  } else {
    char* p = reinterpret_cast<char*>(td->rand_seeds);
    size_t left = sizeof(td->rand_seeds);
    while (left) {
      ssize_t r = getrandom(p, left, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        int err = r < 0 ? errno : EIO;
        log_err("kiv: getrandom() failed: %s\n", strerror(err));
        record_job_error(td, err, "setup_random_seeds");
        return 1;
      }
      p += r;
      left -= static_cast<size_t>(r);
    }
  }
  td_fill_rand_seeds(td);
  return 0;
}

int fixup_io_layout(thread_data* td) {
  thread_options* o = &td->o;
  int ret = 0;

  // Zones.
  bool zone_mode_given = kiv_option_is_set(o, zone_mode);
  if (zone_mode_given && o->zone_mode == ZONE_MODE_NONE && o->zone_size) {
    log_err("kiv: --zonemode=none and --zonesize are not compatible.\n");
    ret = 1;
  }
  if (o->zone_mode == ZONE_MODE_ZBD && !o->create_serialize) {
    log_err("kiv: --zonemode=zbd and --create_serialize=0 are not compatible.\n");
    ret = 1;
  }
  if (zone_mode_given && o->zone_mode == ZONE_MODE_STRIDED && !o->zone_size) {
    log_err("kiv: --zonesize must be specified when using --zonemode=strided.\n");
    ret = 1;
  }
  if (!zone_mode_given && o->zone_mode != ZONE_MODE_ZBD)
    o->zone_mode = o->zone_size ? ZONE_MODE_STRIDED : ZONE_MODE_NONE;
  if (o->zone_mode == ZONE_MODE_STRIDED) {
    if (o->open_files > 1)
      o->zone_mode = ZONE_MODE_NONE;
    else if (!o->zone_range)
      o->zone_range = o->zone_size;
  }

  // A job that reads needs the data in place before it starts.
  if (td_read(td)) o->overwrite = 1;

  // Block sizes and their alignment.
  // "bsrange" and "bssplit" set the range themselves; otherwise it is "bs".
  const bool range_given = kiv_option_is_set(o, min_bs[DDIR_READ]);
  o->rw_min_bs = ~0ULL;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    if (!range_given && !o->bssplit_nr[d]) {
      o->min_bs[d] = o->bs[d];
      o->max_bs[d] = o->bs[d];
    }
    if (o->min_bs[d] < o->rw_min_bs) o->rw_min_bs = o->min_bs[d];
    if (!td_random(td) || !o->ba[d]) o->ba[d] = o->min_bs[d];
  }
  bool ba_differs = false;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++)
    if (o->ba[d] != o->min_bs[d]) ba_differs = true;
  if (ba_differs && !o->norandommap) {
    log_err("kiv: Any use of blockalign= turns off randommap\n");
    o->norandommap = 1;
    ret |= warnings_fatal;
  }

  if (!o->file_size_high) o->file_size_high = o->file_size_low;

  if (o->norandommap && o->verify != VERIFY_NONE) {
    bool varies = false;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++)
      if (o->min_bs[d] != o->max_bs[d] || o->min_bs[d] != o->min_bs[DDIR_READ]) varies = true;
    if (varies) {
      log_err("kiv: norandommap given for variable block sizes, verify limited\n");
      ret |= warnings_fatal;
    }
  }
  if (o->bs_unaligned && (o->odirect || td_ioengine_flagged(td, KIV_RAWIO)))
    log_err("kiv: bs_unaligned may not work with raw io\n");

  if (o->nr_files > td->files_index) o->nr_files = td->files_index;
  if (!o->open_files || o->open_files > o->nr_files) o->open_files = o->nr_files;

  if (o->fill_device && !o->size) o->size = ~0ULL;
  return ret;
}

int fixup_io_checks(thread_data* td) {
  thread_options* o = &td->o;
  int ret = 0;

  if (o->pre_read) {
    o->invalidate_cache = 0;
    if (td_ioengine_flagged(td, KIV_PIPEIO)) {
      log_info(
          "kiv: cannot pre-read files with an IO engine that isn't seekable. Pre-read "
          "disabled.\n");
      o->pre_read = 0;
      ret |= warnings_fatal;
    }
  }

  if (o->random_distribution != KIV_RAND_DIST_RANDOM) o->norandommap = 1;

  if (o->size && o->size < o->rw_min_bs) {
    log_err("kiv: size too small, must not be less than minimum block size: %llu < %llu\n", o->size,
            o->rw_min_bs);
    ret = 1;
  }

  if (td_ioengine_flagged(td, KIV_NOEXTEND) && o->file_append) {
    log_err("kiv: can't append/extent with IO engine %s\n", td->io_ops ? td->io_ops->name : "");
    ret = 1;
  }
  return ret;
}

int fixup_io_options(thread_data* td) {
  int ret = fixup_io_layout(td);
  return fixup_io_checks(td) | ret;
}
