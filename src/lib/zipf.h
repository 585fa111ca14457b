// Zipf and Pareto generators over the values 0 .. nranges - 1, for skewed
// ("hot spot") access: a few values are drawn very often, most rarely.
//
// Both draw from their own 32-bit Tausworthe state, so the same seed always
// gives the same sequence. A state belongs to one thread; nothing here locks
// or allocates. zipf_init costs one power per value, up to ZIPF_MAX_GEN.
#pragma once

#include <cstdint>

#include "lib/rand.h"

// Ranks are scattered over the range by multiplying with this, so that hot
// values are not all next to each other.
#define KIV_DIST_HASH_MULT 0x61C8864680B583EBULL

// The scattered place of rank val in 0 .. nranges - 1 (nranges > 0), a
// permutation so that no value becomes unreachable. For a power of two it
// is val * KIV_DIST_HASH_MULT mod nranges (an odd multiplier permutes the
// residues). Any other range walks that permutation of the next power of
// two until it lands inside: the product taken modulo such a range would
// merge values (1000 ranges would reach only 308 of them).
static inline uint64_t dist_scatter(uint64_t val, uint64_t nranges) {
  if (!(nranges & (nranges - 1))) return (val * KIV_DIST_HASH_MULT) & (nranges - 1);
  const uint64_t mask = ~0ULL >> __builtin_clzll(nranges);
  val %= nranges;
  do {
    val = (val * KIV_DIST_HASH_MULT) & mask;
  } while (val >= nranges);
  return val;
}

// zetan sums at most this many terms: it bounds zipf_init to about a second.
#define ZIPF_MAX_GEN 10000000ULL

struct zipf_state {
  uint64_t nranges;
  double theta;
  double zeta2;       // 1 + 0.5^theta
  double zetan;       // sum of (1/i)^theta, i = 1 .. min(nranges, ZIPF_MAX_GEN)
  double pareto_pow;  // ln(h) / ln(1 - h)
  frand_state rand;   // always the 32-bit variant
  uint64_t rand_off;  // rotation added to every result
  bool disable_hash;  // results in rank order (rank 0 at rand_off)
};

// The low 32 bits of seed seed the state. center is in 0..1, or negative
// for none: the rotation is then the first value drawn from the state.
// theta must not be 1; h must be in (0, 1).
void zipf_init(zipf_state* zs, uint64_t nranges, double theta, double center, uint64_t seed);
uint64_t zipf_next(zipf_state* zs);

void pareto_init(zipf_state* zs, uint64_t nranges, double h, double center, uint64_t seed);
uint64_t pareto_next(zipf_state* zs);

// Keeps the hottest values together (file choice wants neighbours).
void zipf_disable_hash(zipf_state* zs);
