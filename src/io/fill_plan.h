// The uniform random or plain sequential offsets of a simple_fill job,
// worked out once per pass for the fused loop: what fill_io_u_untraced()
// would do for every unit of such a job, with the tests whose answer cannot
// change in the pass made when the plan is made. Same draws, same blocks,
// same map bits, same positions.
//
// Called by the job's worker only, with the file and random traces off.
#pragma once

#include <cstdint>

#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "lib/axmap.h"
#include "lib/rand.h"

// A uniform pick among n items from r, a draw of a state whose maximum is
// max; the result is below n even where r / (max + 1) rounds up to 1.
inline uint64_t pick_below(uint64_t n, uint64_t r, uint64_t max) {
  // max + 1 is 2^32 or 2^64, so the quotient is exact and a multiplication
  // by its inverse gives the same bits without a division.
  const double scale = max == FRAND32_MAX   ? 0x1p-32
                       : max == FRAND64_MAX ? 0x1p-64
                                            : 1.0 / (static_cast<double>(max) + 1.0);
  uint64_t v = static_cast<uint64_t>(static_cast<double>(n) * (static_cast<double>(r) * scale));
  return v < n ? v : n - 1;
}

// Made for one file whose sizes stay those of the plan. Random: every block
// below lastb is inside the file, and a unit is one block of the map (or
// the job keeps no map). Sequential: a unit starts at the file's last
// position, without holes or a wrap.
struct fill_plan {
  kiv_file* f = nullptr;  // null: no plan
  bool random = false;
  // Sequential: a unit that starts at or past seq_end wraps, one that ends
  // past seq_limit leaves the region or the file.
  uint64_t seq_end = 0, seq_limit = 0;
  axmap* map = nullptr;  // null: the job keeps no random map
  uint64_t lastb = 0;
  double lastb_d = 0;  // lastb as pick_below scales it
  bool use64 = false;  // the job's random_state
  uint64_t file_offset = 0;
  uint64_t real_file_size = 0, io_size = 0;
  unsigned long long bs = 0;
  unsigned int ba_shift = 0;
  int ddir = 0;
};

// Fills *p for the job's pass; false (and no plan) for any job shape it does
// not cover: those take fill_io_u_untraced.
bool make_fill_plan(thread_data* td, fill_plan* p);

// Whether p still answers for the next unit u: what fill_io_u_untraced tests
// of the file and the unit, which an engine's I/O could change...
inline bool fill_plan_file_holds(const fill_plan* p, const io_u* u) {
  const kiv_file* f = p->f;
  return (f->flags & (KIV_FILE_open | KIV_FILE_closing)) == KIV_FILE_open &&
         f->real_file_size == p->real_file_size && f->io_size == p->io_size &&
         !(u->flags & IO_U_F_BUSY_OK);
}
// ... and of the job's file choice, which only the file choice and the file
// set-up change: a planned fill that succeeded leaves it as it was.
inline bool fill_plan_holds(const thread_data* td, const fill_plan* p, const io_u* u) {
  return p->f && p->f == td->file_service_file && td->nr_done_files < td->o.nr_files &&
         fill_plan_file_holds(p, u);
}

// The rest of a planned fill whose drawn block was used and whose next-free
// search failed (the map is full): the general code's retry and its checks.
int fill_io_u_planned_rest(thread_data* td, io_u* u, uint64_t b);
// A planned sequential fill at the region's end: the general code's wrap and
// its checks.
int fill_io_u_planned_seq_rest(thread_data* td, io_u* u);

// fill_io_u_untraced for a unit that fill_plan_holds() accepted. A unit that
// already holds the plan's file and its reference (has_file) was filled for
// the job's one file and direction before: it keeps them, and the direction
// stays the job's.
inline int fill_io_u_planned(thread_data* td, io_u* u, const fill_plan* p, bool has_file) {
  kiv_file* f = p->f;
  const int ddir = p->ddir;
  if (!has_file) {
    u->file = f;
    f->references++;
    td->rwmix_ddir = ddir;
    u->ddir = u->acct_ddir = ddir;
  }
  if (!p->random) {
    const uint64_t last = f->last_pos[ddir];
    if (kiv_unlikely(last < p->file_offset || last >= p->seq_end || last + p->bs > p->seq_limit))
      return fill_io_u_planned_seq_rest(td, u);
    u->offset = last;
    u->buflen = p->bs;
    u->verify_offset = last;
    td->zone_bytes += p->bs;
    return 0;
  }
  uint64_t b;
  if (kiv_likely(!p->use64)) {
    // pick_below of a 32-bit draw: the same product, and below 2^62 (the
    // plan's bound on lastb) the signed conversion truncates alike.
    const uint32_t r = __rand32(&td->random_state.state32);
    const auto v = static_cast<uint64_t>(
        static_cast<int64_t>(p->lastb_d * (static_cast<double>(r) * 0x1p-32)));
    b = v < p->lastb ? v : p->lastb - 1;
  } else {
    b = pick_below(p->lastb, __rand64(&td->random_state.state64), FRAND64_MAX);
  }
  axmap* map = p->map;
  if (map && axmap_isset_fast(map, b)) {
    b = axmap_next_free_fast(map, b);
    // The map counts the job's smallest blocks, which are the plan's.
    if (kiv_unlikely(b >= p->lastb)) return fill_io_u_planned_rest(td, u, b);
  }
  u->offset = (b << p->ba_shift) + p->file_offset;
  u->buflen = p->bs;
  if (map) axmap_set_free(map, b);
  u->verify_offset = u->offset;
  td->zone_bytes += p->bs;
  return 0;
}
