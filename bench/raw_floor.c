// The floor under kiv's null engine: a loop that records for every I/O what
// kiv records, and does no I/O. Per I/O: a uniform random block (the 32-bit
// Tausworthe generator kiv uses, scaled the same way) taken in a one-bit
// random map, moved to the next free block when taken already and the map
// cleared when full; three clock reads (start, issue, completion) on the
// processor's counter, converted to nanoseconds with a multiplier and a
// shift as kiv's CPU clock is; the total and completion latencies in running
// records (minimum, maximum, Welford's mean and sum of squares, count); the
// completion latency histogram (6 bits per power of two) and its coarse
// bucket; and the issue, completion, byte, depth and pass counters.
//
// Takes the raw loops' command line (-f is not opened) and prints their
// result line; with -n IOS (for instruction counts) it runs that many I/Os
// instead of -t SECONDS.
#include <math.h>
#include <x86intrin.h>

#include "raw_common.h"

#define PLAT_BITS 6
#define PLAT_VAL (1 << PLAT_BITS)
#define PLAT_NR (29 * PLAT_VAL)

struct stat_rec {
  uint64_t max_val, min_val, samples;
  double mean, S;
};

struct floor_state {
  struct stat_rec lat, clat;
  uint64_t plat[PLAT_NR];
  uint64_t lat_n[10], lat_u[10], lat_m[12];
  uint64_t issues, issue_bytes, rate_bytes, blocks, bytes, this_blocks, this_bytes, done_bytes;
  uint64_t depth_map[7], total_io_u;
};

struct taus88 {
  uint32_t s1, s2, s3;
};

static inline uint32_t taus88_next(struct taus88* s) {
#define TAUSWORTHE(s, a, b, c, d) ((s & c) << d) ^ (((s << a) ^ s) >> b)
  s->s1 = TAUSWORTHE(s->s1, 13, 19, 4294967294UL, 12);
  s->s2 = TAUSWORTHE(s->s2, 2, 25, 4294967288UL, 4);
  s->s3 = TAUSWORTHE(s->s3, 3, 11, 4294967280UL, 17);
  return s->s1 ^ s->s2 ^ s->s3;
#undef TAUSWORTHE
}

static void taus88_seed(struct taus88* s, uint32_t seed) {
  s->s1 = 3660657U ^ seed;
  if (s->s1 < 2) s->s1 += 2;
  s->s2 = s->s1 * 69069U ^ seed;
  if (s->s2 < 8) s->s2 += 8;
  s->s3 = s->s2 * 69069U ^ seed;
  if (s->s3 < 16) s->s3 += 16;
  for (int i = 0; i < 6; i++) taus88_next(s);
}

static inline void add_sample(struct stat_rec* r, uint64_t v) {
  const double val = (double)v;
  if (v > r->max_val) r->max_val = v;
  if (v < r->min_val) r->min_val = v;
  const double delta = val - r->mean;
  if (delta != 0.0) {
    r->mean += delta / (double)(r->samples + 1);
    r->S += delta * (val - r->mean);
  }
  r->samples++;
}

static inline unsigned int plat_idx(uint64_t v) {
  if (v < 2 * PLAT_VAL) return (unsigned int)v;
  const unsigned int msb = 63 - (unsigned int)__builtin_clzll(v);
  const unsigned int err = msb - PLAT_BITS;
  const unsigned int idx = (err + 1) * PLAT_VAL + (unsigned int)((v >> err) & (PLAT_VAL - 1));
  return idx < PLAT_NR ? idx : PLAT_NR - 1;
}

static inline unsigned int bucket(uint64_t v, const uint64_t* bounds, unsigned int n) {
  unsigned int i = 0;
  while (i < n && v >= bounds[i]) i++;
  return i;
}

static const uint64_t lat_n_bounds[] = {2, 4, 10, 20, 50, 100, 250, 500, 750};
static const uint64_t lat_u_bounds[] = {2000,   4000,   10000,  20000, 50000,
                                        100000, 250000, 500000, 750000};
static const uint64_t lat_m_bounds[] = {2000000,   4000000,    10000000,  20000000,
                                        50000000,  100000000,  250000000, 500000000,
                                        750000000, 1000000000, 2000000000};

static inline void mark_coarse(struct floor_state* st, uint64_t ns) {
  if (ns < 1000)
    st->lat_n[bucket(ns, lat_n_bounds, 9)]++;
  else if (ns < 1000000)
    st->lat_u[bucket(ns, lat_u_bounds, 9)]++;
  else
    st->lat_m[bucket(ns, lat_m_bounds, 11)]++;
}

// Ticks to nanoseconds: mult / 2^shift nanoseconds per tick, measured
// against the monotonic clock over 20 ms.
static uint64_t clock_mult, clock_base;
static const unsigned int clock_shift = 24;

static void clock_calibrate(void) {
  const uint64_t n0 = raw_now_ns(), t0 = __rdtsc();
  while (raw_now_ns() - n0 < 20000000ULL) {
  }
  const uint64_t n1 = raw_now_ns(), t1 = __rdtsc();
  clock_mult = (uint64_t)((double)(n1 - n0) / (double)(t1 - t0) * (double)(1ULL << clock_shift));
  clock_base = __rdtsc();
}

static inline uint64_t clock_ns(void) {
  return ((__rdtsc() - clock_base) * clock_mult) >> clock_shift;
}

static inline uint64_t ns_since(uint64_t s, uint64_t e) { return e > s ? e - s : 0; }

int main(int argc, char** argv) {
  // -n is this loop's own: take it out before the shared parser sees it.
  uint64_t count = 0;
  int n = 1;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-n") && i + 1 < argc) {
      count = strtoull(argv[++i], NULL, 10);
      continue;
    }
    argv[n++] = argv[i];
  }
  argc = n;
  // The file (-f) is not opened: no I/O is done.
  struct raw_args a;
  raw_parse_args(argc, argv, &a);

  const uint64_t nr_blocks = a.size / a.bs;
  const uint64_t words = (nr_blocks + 63) / 64;
  uint64_t* map = calloc(words, sizeof(*map));
  struct floor_state* st = calloc(1, sizeof(*st));
  if (!map || !st) raw_io_error("calloc", -ENOMEM, 0);
  st->lat.min_val = st->clat.min_val = UINT64_MAX;
  struct taus88 rs;
  taus88_seed(&rs, 0x89);
  clock_calibrate();

  const uint64_t start = raw_now_ns();
  const uint64_t end = start + (uint64_t)(a.runtime * 1e9);
  uint64_t ios = 0, used = 0, now = start;
  for (;;) {
    if (count) {
      if (ios == count) break;
    } else if ((ios & 1023) == 0 && (now = raw_now_ns()) >= end) {
      break;
    }
    // The offset: a uniform block, the next free one when it is taken.
    const uint32_t r = taus88_next(&rs);
    uint64_t b = (uint64_t)((double)nr_blocks * ((double)r * 0x1p-32));
    if (b >= nr_blocks) b = nr_blocks - 1;
    uint64_t w = b >> 6, bit = 1ULL << (b & 63);
    if (map[w] & bit) {
      while (map[w] == ~0ULL) w = w + 1 < words ? w + 1 : 0;
      b = w * 64 + (uint64_t)__builtin_ctzll(~map[w]);
      bit = 1ULL << (b & 63);
    }
    map[w] |= bit;
    const uint64_t offset = b * a.bs;
    (void)offset;

    const uint64_t t_start = clock_ns();
    const uint64_t t_issue = clock_ns();
    st->issues++;
    st->issue_bytes += a.bs;
    st->rate_bytes += a.bs;
    st->depth_map[0]++;
    st->total_io_u++;
    const uint64_t t_done = clock_ns();
    st->blocks++;
    st->bytes += a.bs;
    st->this_blocks++;
    st->this_bytes += a.bs;
    st->done_bytes += a.bs;

    const uint64_t lat = ns_since(t_start, t_done), clat = ns_since(t_issue, t_done);
    add_sample(&st->lat, lat);
    add_sample(&st->clat, clat);
    st->plat[plat_idx(clat)]++;
    mark_coarse(st, clat);

    ios++;
    if (++used == nr_blocks) {
      memset(map, 0, words * sizeof(*map));
      used = 0;
    }
  }
  if (count) now = raw_now_ns();

  // Keeps the records live; never true.
  if (st->clat.mean < 0) printf("%f\n", sqrt(st->clat.S));
  struct raw_result res = {ios, ios * a.bs, now - start};
  raw_report(&res, 1);
  free(map);
  free(st);
  return 0;
}
