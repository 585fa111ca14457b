/*
 * Seeds the generator states and expands 64-bit seeds into reproducible buffer contents. The fill
 * functions that take a state draw a seed from it, pass it to their double-underscore counterparts
 * and return it, so the same bytes can be produced again without the state.
 */
#include "lib/rand.h"

#include <cstring>

namespace {

// The multiplier is odd, so multiplying modulo 2^64 loses nothing and a non-zero stream value
// never becomes 0.
constexpr uint64_t kGoldenMult = 0x61C8864680B583EBULL;

// Lifts values below m so that the result is at least m: seed32(3, 7) gives 10.
inline uint32_t seed32(uint32_t x, uint32_t m) { return x < m ? x + m : x; }
inline uint64_t seed64(uint64_t x, uint64_t m) { return x < m ? x + m : x; }

// Shifting fixes the byte order on every host; n below 8 stores only the low n bytes.
void put_le64(unsigned char* p, uint64_t v, size_t n = 8) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The filler of a compressible segment: the pattern repeated from its start,
// or zeros.
void fill_filler(unsigned char* p, size_t len, const char* pattern, size_t pbytes) {
  if (!pbytes || !pattern) {
    memset(p, 0, len);
    return;
  }
  while (len) {
    size_t n = len < pbytes ? len : pbytes;
    memcpy(p, pattern, n);
    p += n;
    len -= n;
  }
}

uint64_t seed_from_state(frand_state* state) {
  // Two separate statements fix the order of the draws, which the seed depends on.
  uint64_t r1 = __rand(state);
  uint64_t r2 = __rand(state) & 0xffffffffULL;
  return r1 * r2;
}

}  // namespace

void init_rand_seed(frand_state* state, uint64_t seed, bool use64) {
  state->use64 = use64;
  if (!use64) {
    uint32_t s = static_cast<uint32_t>(seed);
    taus88_state* t = &state->state32;
    t->s1 = seed32(3660657U ^ s, 1);
    t->s2 = seed32(t->s1 * 69069U ^ s, 7);
    t->s3 = seed32(t->s2 * 69069U ^ s, 15);
    // Six discarded steps mix the related starting components; changing the count changes every
    // sequence.
    for (int i = 0; i < 6; i++) __rand32(t);
    return;
  }
  constexpr uint64_t mult = 6906969069ULL;
  taus258_state* t = &state->state64;
  t->s1 = seed64(366069360657ULL ^ seed, 1);
  t->s2 = seed64(t->s1 * mult ^ seed, 7);
  t->s3 = seed64(t->s2 * mult ^ seed, 15);
  t->s4 = seed64(t->s3 * mult ^ seed, 33);
  t->s5 = seed64(t->s4 * mult ^ seed, 49);
  for (int i = 0; i < 6; i++) __rand64(t);
}

void init_rand(frand_state* state, bool use64) { init_rand_seed(state, 1, use64); }

void __fill_random_buf(void* buf, size_t len, uint64_t seed) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  uint64_t r1 = seed, r2 = 2 * seed, r3 = 3 * seed, r4 = 5 * seed;
  while (len >= 32) {
    put_le64(p, r1);
    put_le64(p + 8, r2);
    put_le64(p + 16, r3);
    put_le64(p + 24, r4);
    r1 *= kGoldenMult;
    r2 *= kGoldenMult;
    r3 *= kGoldenMult;
    r4 *= kGoldenMult;
    p += 32;
    len -= 32;
  }
  // Only the first stream serves the tail: 45 bytes take one 32-byte block, one 8-byte word and 5
  // low bytes.
  while (len >= 8) {
    put_le64(p, r1);
    r1 *= kGoldenMult;
    p += 8;
    len -= 8;
  }
  if (len) put_le64(p, r1, len);
}

uint64_t fill_random_buf(frand_state* state, void* buf, size_t len) {
  uint64_t seed = seed_from_state(state);
  __fill_random_buf(buf, len, seed);
  return seed;
}

void __fill_random_buf_percentage(uint64_t seed, void* buf, unsigned int percentage, size_t segment,
                                  size_t len, const char* pattern, size_t pbytes) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  // Returning here also keeps 100 - percentage below from wrapping.
  if (percentage >= 100) {
    fill_filler(p, len, pattern, pbytes);
    return;
  }
  if (!segment || segment > len) segment = len;
  // A 4096-byte segment at 30 percent gets 4096 * 70 / 100 = 2867 random bytes and 1229 of filler.
  const size_t random_len =
      static_cast<size_t>(static_cast<uint64_t>(segment) * (100 - percentage) / 100);
  while (len) {
    // Each segment restarts from the same seed.
    size_t n = random_len < len ? random_len : len;
    __fill_random_buf(p, n, seed);
    p += n;
    len -= n;
    if (!len) break;
    n = segment - random_len;
    // Filler is cut at the buffer's end, and it absorbs a remainder of 4 bytes or fewer instead of
    // starting another segment.
    if (n > len || len - n <= 4) n = len;
    fill_filler(p, n, pattern, pbytes);
    p += n;
    len -= n;
  }
}

uint64_t fill_random_buf_percentage(frand_state* state, void* buf, unsigned int percentage,
                                    size_t segment, size_t len, const char* pattern,
                                    size_t pbytes) {
  uint64_t seed = seed_from_state(state);
  __fill_random_buf_percentage(seed, buf, percentage, segment, len, pattern, pbytes);
  return seed;
}
