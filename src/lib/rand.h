// Seedable pseudo-random generators: L'Ecuyer's maximally equidistributed
// combined Tausworthe generators, a 32-bit one with three components
// (taus88) and a 64-bit one with five (taus258), plus the range helpers and
// buffer fillers built on them.
//
// A state belongs to one thread; nothing here locks or allocates. The same
// seed always gives the same sequence on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

struct taus88_state {
  uint32_t s1, s2, s3;
};

struct taus258_state {
  uint64_t s1, s2, s3, s4, s5;
};

struct frand_state {
  unsigned int use64;
  union {
    taus88_state state32;
    taus258_state state64;
  };
};

// The seed slots of a job: which of its rand_seeds feeds which state.
enum {
  KIV_RAND_BS_OFF = 0,
  KIV_RAND_BS1_OFF,
  KIV_RAND_BS2_OFF,
  KIV_RAND_VER_OFF,
  KIV_RAND_MIX_OFF,
  KIV_RAND_FILE_OFF,
  KIV_RAND_BLOCK_OFF,
  KIV_RAND_FILE_SIZE_OFF,
  KIV_RAND_TRIM_OFF,
  KIV_RAND_BUF_OFF,
  KIV_RAND_SEQ_RAND_READ_OFF,
  KIV_RAND_SEQ_RAND_WRITE_OFF,
  KIV_RAND_SEQ_RAND_TRIM_OFF,
  KIV_RAND_START_DELAY,
  KIV_DEDUPE_OFF,
  KIV_RAND_POISSON_OFF,
  KIV_RAND_ZONE_OFF,
  KIV_RAND_POISSON2_OFF,
  KIV_RAND_POISSON3_OFF,
  KIV_RAND_PRIO_CMDS,
  KIV_RAND_DEDUPE_WORKING_SET_IX,
  KIV_RAND_NR_OFFS,
};

#define FRAND32_MAX (~0U)
#define FRAND64_MAX (~0ULL)

// Seeds with the value 1.
void init_rand(frand_state* state, bool use64);
// Seeds the chosen variant; the 32-bit one takes the low 32 bits of seed.
void init_rand_seed(frand_state* state, uint64_t seed, bool use64);

static inline uint32_t __rand32(taus88_state* s) {
#define TAUSWORTHE32(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
  s->s1 = TAUSWORTHE32(s->s1, 13, 19, 4294967294U, 12);
  s->s2 = TAUSWORTHE32(s->s2, 2, 25, 4294967288U, 4);
  s->s3 = TAUSWORTHE32(s->s3, 3, 11, 4294967280U, 17);
#undef TAUSWORTHE32
  return s->s1 ^ s->s2 ^ s->s3;
}

static inline uint64_t __rand64(taus258_state* s) {
#define TAUSWORTHE64(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
  s->s1 = TAUSWORTHE64(s->s1, 1, 53, 18446744073709551614ULL, 10);
  s->s2 = TAUSWORTHE64(s->s2, 24, 50, 18446744073709551104ULL, 5);
  s->s3 = TAUSWORTHE64(s->s3, 3, 23, 18446744073709547520ULL, 29);
  s->s4 = TAUSWORTHE64(s->s4, 5, 24, 18446744073709420544ULL, 23);
  s->s5 = TAUSWORTHE64(s->s5, 3, 33, 18446744073701163008ULL, 8);
#undef TAUSWORTHE64
  return s->s1 ^ s->s2 ^ s->s3 ^ s->s4 ^ s->s5;
}

// The next value of either variant (a 32-bit value for the 32-bit one).
static inline uint64_t __rand(frand_state* state) {
  return state->use64 ? __rand64(&state->state64) : __rand32(&state->state32);
}

static inline uint64_t rand_max(const frand_state* state) {
  return state->use64 ? FRAND64_MAX : FRAND32_MAX;
}

// A value in 0..end (inclusive), scaled in double precision.
static inline uint32_t rand32_upto(frand_state* state, uint32_t end) {
  uint32_t r = __rand32(&state->state32);
  return static_cast<uint32_t>((static_cast<double>(end) + 1.0) * (r / (FRAND32_MAX + 1.0)));
}

// Draws within 2^11 of 2^64 round up to 2^64 in double precision; the cap
// keeps them at end.
static inline uint64_t rand64_upto(frand_state* state, uint64_t end) {
  uint64_t r = __rand64(&state->state64);
  uint64_t v =
      static_cast<uint64_t>((static_cast<double>(end) + 1.0) *
                            (static_cast<double>(r) / (static_cast<double>(FRAND64_MAX) + 1.0)));
  return v > end ? end : v;
}

// A value in start..end (inclusive), by the state's variant.
static inline uint64_t rand_between(frand_state* state, uint64_t start, uint64_t end) {
  if (state->use64) return start + rand64_upto(state, end - start);
  return start + rand32_upto(state, static_cast<uint32_t>(end - start));
}

// Fills len bytes from four interleaved 64-bit streams started at seed,
// 2 seed, 3 seed and 5 seed; the same seed gives the same bytes.
void __fill_random_buf(void* buf, size_t len, uint64_t seed);
// Fills from a seed made of two draws of state; returns that seed.
uint64_t fill_random_buf(frand_state* state, void* buf, size_t len);
// Data that compresses by about percentage percent: segments of random
// bytes followed by filler (the pattern repeated, or zeros when pbytes is 0).
void __fill_random_buf_percentage(uint64_t seed, void* buf, unsigned int percentage, size_t segment,
                                  size_t len, const char* pattern, size_t pbytes);
uint64_t fill_random_buf_percentage(frand_state* state, void* buf, unsigned int percentage,
                                    size_t segment, size_t len, const char* pattern, size_t pbytes);
