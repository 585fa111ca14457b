/*
 * Produces the contents of write buffers and the dedupe working set. fill_io_buffer either fills a
 * buffer in one go or, with compression or dedupe, builds it chunk by chunk from a generator
 * chosen by get_buf_state. A duplicate is made by replaying a saved generator state, not by
 * copying bytes, so the states in thread_data decide what repeats. In working-set mode those
 * states come from build_dedupe_working_set, which has to run before the first fill.
 */
#include "io/buffers.h"

#include <cassert>
#include <climits>
#include <cstring>
#include <new>

#include "base/log.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "lib/pattern.h"
#include "lib/rand.h"
#include "options/option_set.h"

namespace {

// The generator for one whole buffer, so that a duplicate replays every
// chunk of the buffer it copies.
frand_state* get_buf_state(thread_data* td) {
  const thread_options* o = &td->o;
  unsigned int pct = o->dedupe_percentage;
  if (!pct) return &td->buf_state;
  if (pct == 100) {
    // save_buf_state rewinds to here after every chunk: all buffers are alike.
    td->buf_state_prev = td->buf_state;
    return &td->buf_state;
  }
  // The draw is from 1 to 100 inclusive, so with pct 30 the values 31 to 100, 70 in 100, give a
  // unique buffer.
  if (rand_between(&td->dedupe_state, 1, 100) > pct) {
    // A unique buffer: remember where it starts, for "repeat" duplicates.
    td->buf_state_prev = td->buf_state;
    return &td->buf_state;
  }
  switch (o->dedupe_mode) {
    case DEDUPE_MODE_REPEAT:
      // The duplicate draws from a copy, so buf_state does not move and the next unique buffer is
      // still new data.
      td->buf_state_ret = td->buf_state_prev;
      break;
    case DEDUPE_MODE_WORKING_SET: {
      const thread_data::dedupe_working_set* ws = &td->dedupe_working_set_states;
      // Built before any worker runs; without one the buffer stays unique.
      if (!ws->num_unique_pages) return &td->buf_state;
      // Both bounds are inclusive, hence the - 1; an empty set, which would make it wrap, has
      // already returned.
      uint64_t i = rand_between(&td->dedupe_working_set_index_state, 0, ws->num_unique_pages - 1);
      td->buf_state_ret = ws->states[i];
      break;
    }
    default:
      log_err("unexpected dedupe mode %u\n", o->dedupe_mode);
      assert(false);
      return &td->buf_state;
  }
  return &td->buf_state_ret;
}

// Duplicates pick a page of the set: an empty set has none to pick.
void log_no_page(const thread_options* o) {
  log_err(
      "kiv: dedupe working set of %u%% of size %llu holds no %llu-byte page; raise "
      "dedupe_working_set_percentage or size\n",
      o->dedupe_working_set_percentage, o->size, o->min_bs[DDIR_WRITE]);
}

void save_buf_state(thread_data* td) {
  // Undoes the chunk's draws, so at 100 percent the equal-sized chunks inside one buffer are alike
  // too.
  if (td->o.dedupe_percentage == 100) td->buf_state = td->buf_state_prev;
}

}  // namespace

unsigned char choose_buf_write_action(const thread_data* td) {
  if (td->flags & TD_F_REFILL_BUFFERS) return BUF_WRITE_REFILL;
  // Equality with the scramble flag alone means that it is set and the other two are clear.
  if ((td->flags & (TD_F_SCRAMBLE_BUFFERS | TD_F_COMPRESS | TD_F_DO_VERIFY)) ==
      TD_F_SCRAMBLE_BUFFERS)
    return BUF_WRITE_SCRAMBLE;
  return BUF_WRITE_KEEP;
}

void fill_buffer_pattern(thread_data* td, void* buf, unsigned long long len) {
  const thread_options* o = &td->o;
  unsigned int plen = o->buffer_pattern_bytes;
  // Also guards the division below against a zero pattern length.
  if (!plen) return;
  // Whole periods keep the pattern in phase across pieces: for 4 bytes, step is 4294967292, so the
  // next piece starts at pattern byte 0.
  char* p = static_cast<char*>(buf);
  // cpy_pattern takes 32-bit lengths: longer buffers go in whole periods.
  const unsigned long long step = UINT_MAX / plen * plen;
  while (len) {
    unsigned long long n = len < step ? len : step;
    cpy_pattern(o->buffer_pattern, plen, p, static_cast<unsigned int>(n));
    p += n;
    len -= n;
  }
}

void fill_io_buffer(thread_data* td, void* buf, unsigned long long min_write,
                    unsigned long long max_bs) {
  const thread_options* o = &td->o;
  // CUDA device memory cannot be written through a plain host pointer.
  if (o->mem_type == MEM_CUDA_MALLOC) return;

  // Without compression or dedupe a pattern wins over zeros, and random data is the fallback.
  if (!o->compress_percentage && !o->dedupe_percentage) {
    if (o->buffer_pattern_bytes)
      fill_buffer_pattern(td, buf, max_bs);
    else if (o->zero_buffers)
      memset(buf, 0, max_bs);
    else
      fill_random_buf(&td->buf_state, buf, max_bs);
    return;
  }

  // Chosen once per buffer: a choice per chunk would mix unique and duplicate chunks in one
  // buffer.
  frand_state* rs = get_buf_state(td);
  char* p = static_cast<char*>(buf);
  unsigned long long left = max_bs;
  while (left) {
    if (min_write > left) min_write = left;
    unsigned long long chunk = min_write;
    // The smaller non-zero limit wins: a write minimum of 4096 with compress_chunk 1024 gives
    // 1024-byte chunks. With compress_chunk 0, a 10000-byte buffer becomes 4096, 4096 and 1808.
    if (o->compress_chunk && (!chunk || o->compress_chunk < chunk)) chunk = o->compress_chunk;
    // A chunk never runs past the buffer, and is never empty (no write
    // minimum and no compress_chunk: the rest is one chunk).
    if (!chunk || chunk > left) chunk = left;
    fill_random_buf_percentage(rs, p, o->compress_percentage, chunk, chunk, o->buffer_pattern,
                               o->buffer_pattern_bytes);
    p += chunk;
    left -= chunk;
    save_buf_state(td);
  }
}

void io_u_fill_buffer(thread_data* td, io_u* u, unsigned long long min_write,
                      unsigned long long max_bs) {
  u->buf_filled_len = 0;
  fill_io_buffer(td, u->buf, min_write, max_bs);
}

void io_u_scramble(io_u* u) {
  unsigned long long nblocks = u->buflen / 512;
  if (!nblocks) return;
  u->buf_filled_len = 0;
  const uint32_t nsec32 = static_cast<uint32_t>(u->start_time.tv_nsec);
  // Picks which of the block's eight 64-byte parts takes the offset. Its first 8 bytes never
  // overlap the times at 48 to 63, even when k is 0.
  const unsigned int k = static_cast<unsigned int>((nsec32 ^ u->offset) & 7);
  const uint64_t sec = static_cast<uint64_t>(u->start_time.tv_sec);
  // Sign-extends the low 32 bits: 0x80000002 is stored as 0xffffffff80000002.
  const uint64_t nsec = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(nsec32)));
  char* p = static_cast<char*>(u->buf);
  uint64_t boff = u->offset;
  for (unsigned long long i = 0; i < nblocks; i++, p += 512, boff += 512) {
    memcpy(p + k * 64, &boff, sizeof(boff));
    memcpy(p + 48, &sec, sizeof(sec));
    memcpy(p + 56, &nsec, sizeof(nsec));
  }
}

unsigned long long dedupe_working_set_pages(const thread_data* td) {
  const thread_options* o = &td->o;
  unsigned long long page = o->min_bs[DDIR_WRITE];
  if (!page) return 0;
  // percentage x size / 100 without overflowing 64 bits.
  unsigned long long pct = o->dedupe_working_set_percentage;
  unsigned long long bytes = o->size / 100 * pct + o->size % 100 * pct / 100;
  // For 1 MiB at 10 percent, bytes is 10485 x 10 + 76 x 10 / 100 = 104857, which holds 25 whole
  // 4096-byte pages.
  return bytes / page;
}

int check_dedupe_working_set(const thread_data* td) {
  const thread_options* o = &td->o;
  if (o->dedupe_mode != DEDUPE_MODE_WORKING_SET) return 0;
  if (!kiv_option_is_set(o, size)) {
    log_err("kiv: pregenerated dedupe working set requires size to be set\n");
    return 1;
  }
  if (o->nr_files != 1) {
    log_err(
        "kiv: dedupe working set mode supported with single file per job, but %d files "
        "provided\n",
        o->nr_files);
    return 1;
  }
  // The set's own pages are unique, so they and the duplicates must fit in 100 percent together:
  // 50 and 50 pass, 50 and 51 do not.
  if (o->dedupe_working_set_percentage + o->dedupe_percentage > 100) {
    log_err(
        "kiv: impossible to reach expected dedupe percentage %u since %u percentage of size is "
        "reserved to dedupe working set (those are unique pages)\n",
        o->dedupe_percentage, o->dedupe_working_set_percentage);
    return 1;
  }
  // With no duplicates wanted, an empty set does no harm and is accepted.
  if (o->dedupe_percentage && !dedupe_working_set_pages(td)) {
    log_no_page(o);
    return 1;
  }
  return 0;
}

int build_dedupe_working_set(thread_data* td, bool global, int nr_jobs, thread_data* (*job)(int)) {
  const thread_options* o = &td->o;
  if (!o->dedupe_percentage || o->dedupe_mode != DEDUPE_MODE_WORKING_SET) return 0;

  unsigned long long w = o->min_bs[DDIR_WRITE];
  // Must follow the chunk choice in fill_io_buffer, or the saved states would not line up with the
  // buffers the job writes. It is 0 when w is 0, which the next division guards against.
  unsigned long long chunk = o->compress_chunk && o->compress_chunk < w ? o->compress_chunk : w;
  // Seed draws per page: one per chunk that a unique page of w bytes takes.
  unsigned long long advances = w ? w / chunk : 0;
  unsigned long long pages = dedupe_working_set_pages(td);
  // Checked before the count is narrowed to the 32-bit num_unique_pages.
  if (pages > UINT_MAX) {
    log_err("kiv: could not allocate dedupe working set\n");
    return 1;
  }
  if (!pages) {
    log_no_page(o);
    return 1;
  }
  thread_data::dedupe_working_set* ws = &td->dedupe_working_set_states;
  ws->reset();
  ws->states = new (std::nothrow) frand_state[pages];
  if (!ws->states) {
    log_err("kiv: could not allocate dedupe working set\n");
    return 1;
  }
  ws->num_unique_pages = static_cast<unsigned int>(pages);

  // Page i is the state the job's unique data reaches after i pages; a
  // global set switches to the next job's seed every per_seed pages.
  if (nr_jobs < 1) nr_jobs = 1;
  // 8 pages over 2 jobs switch seed every 4 pages. With more jobs than pages the quotient is 0,
  // and 1 is used to keep the modulo below valid.
  unsigned long long per_seed = pages / static_cast<unsigned long long>(nr_jobs);
  if (!per_seed) per_seed = 1;
  // thread_number counts from 1, job indexes from 0, so a job's set starts with its own seed.
  int next = td->thread_number - 1;
  // A copy, so building the set does not use up the job's own data.
  frand_state cur = td->buf_state;
  ws->states[0] = cur;
  for (unsigned long long i = 1; i < pages; i++) {
    // Two draws per chunk have to match what a chunk fill takes from the generator; otherwise
    // pages after the first would drift from the job's real buffers.
    for (unsigned long long a = 0; a < advances; a++) {
      __rand(&cur);
      __rand(&cur);
    }
    if (global && i % per_seed == 0) {
      next = (next + 1) % nr_jobs;
      // The switch restarts from the other job's current buf_state, so that job must be seeded and
      // must not have written yet. If job returns null, the present sequence simply goes on.
      if (thread_data* other = job(next)) cur = other->buf_state;
    }
    ws->states[i] = cur;
  }
  return 0;
}

int init_dedupe_working_set_seeds(thread_data* td, bool global) {
  return build_dedupe_working_set(td, global, thread_number, tnumber_to_td);
}

int init_global_dedupe_working_set_seeds(void) {
  for_each_td(td) {
    if (!td->o.dedupe_global) continue;
    if (init_dedupe_working_set_seeds(td, true)) return 1;
  }
  return 0;
}
