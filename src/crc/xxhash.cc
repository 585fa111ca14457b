/*
 * Computes the 32-bit hash in one call or piece by piece, with the same helpers behind both. Four
 * lanes are seeded, whole 16-byte stripes are folded into them, and the merged lanes, the length
 * and the tail go through finish. The streaming state keeps bytes that do not yet fill a stripe,
 * so the way the input is cut does not change the result. A state must be set up by init or reset
 * before the first update, and the final digest ends its life.
 */
#include "crc/xxhash.h"

#include <cstdlib>
#include <cstring>

#include "crc/byteorder.h"

namespace {

constexpr uint32_t PRIME32_1 = 2654435761U;
constexpr uint32_t PRIME32_2 = 2246822519U;
constexpr uint32_t PRIME32_3 = 3266489917U;
constexpr uint32_t PRIME32_4 = 668265263U;
constexpr uint32_t PRIME32_5 = 374761393U;

// s must stay within 1..31, since a shift by 32 is undefined.
inline uint32_t rotl32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

inline uint32_t round32(uint32_t acc, uint32_t input) {
  acc += input * PRIME32_2;
  return rotl32(acc, 13) * PRIME32_1;
}

// The tail (fewer than 16 bytes) and the avalanche, shared by both interfaces.
uint32_t finish(uint32_t h32, const uint8_t* p, size_t len) {
  // Words first, then single bytes: a 7-byte tail takes one word step and three byte steps.
  for (; len >= 4; p += 4, len -= 4)
    h32 = rotl32(h32 + crc_load_le32(p) * PRIME32_3, 17) * PRIME32_4;
  for (; len; p++, len--) h32 = rotl32(h32 + *p * PRIME32_5, 11) * PRIME32_1;
  h32 ^= h32 >> 15;
  h32 *= PRIME32_2;
  h32 ^= h32 >> 13;
  h32 *= PRIME32_3;
  h32 ^= h32 >> 16;
  return h32;
}

// Consumes whole 16-byte stripes; returns the bytes used.
size_t stripes(uint32_t* v, const uint8_t* p, size_t len) {
  uint32_t v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3];
  size_t done = 0;
  // done grows only while 16 bytes remain, so len - done cannot wrap.
  for (; len - done >= 16; done += 16) {
    v1 = round32(v1, crc_load_le32(p + done));
    v2 = round32(v2, crc_load_le32(p + done + 4));
    v3 = round32(v3, crc_load_le32(p + done + 8));
    v4 = round32(v4, crc_load_le32(p + done + 12));
  }
  v[0] = v1;
  v[1] = v2;
  v[2] = v3;
  v[3] = v4;
  return done;
}

inline uint32_t merge(const uint32_t* v) {
  return rotl32(v[0], 1) + rotl32(v[1], 7) + rotl32(v[2], 12) + rotl32(v[3], 18);
}

inline void init_lanes(uint32_t* v, uint32_t seed) {
  v[0] = seed + PRIME32_1 + PRIME32_2;
  v[1] = seed + PRIME32_2;
  v[2] = seed;
  v[3] = seed - PRIME32_1;
}

}  // namespace

uint32_t XXH32(const void* input, size_t len, uint32_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(input);
  uint32_t h32;
  size_t done = 0;
  // Input under 16 bytes never touches the lanes and starts from the seed alone.
  if (len >= 16) {
    uint32_t v[4];
    init_lanes(v, seed);
    done = stripes(v, p, len);
    h32 = merge(v);
  } else {
    h32 = seed + PRIME32_5;
  }
  // The length enters modulo 2^32, here and in the streaming digest, so both agree on huge inputs.
  h32 += static_cast<uint32_t>(len);
  return finish(h32, p + done, len - done);
}

XXH_errorcode XXH32_resetState(XXH_state32_t* state, uint32_t seed) {
  uint32_t v[4];
  init_lanes(v, seed);
  state->total_len = 0;
  state->seed = seed;
  state->v1 = v[0];
  state->v2 = v[1];
  state->v3 = v[2];
  state->v4 = v[3];
  // With memsize 0 the old bytes in memory are never read, so they need no clearing.
  state->memsize = 0;
  return XXH_OK;
}

XXH_state32_t* XXH32_init(uint32_t seed) {
  XXH_state32_t* state = static_cast<XXH_state32_t*>(malloc(sizeof(XXH_state32_t)));
  if (state) XXH32_resetState(state, seed);
  return state;
}

int XXH32_sizeofState(void) { return static_cast<int>(sizeof(XXH_state32_t)); }

XXH_errorcode XXH32_update(XXH_state32_t* state, const void* input, size_t len) {
  // Null input is accepted only with length 0; either way the state is unchanged.
  if (!input) return len ? XXH_ERROR : XXH_OK;
  const uint8_t* p = static_cast<const uint8_t*>(input);
  state->total_len += len;

  // Fewer than 16 bytes wait between calls. With 10 waiting, 5 more are just stored, while 6 more
  // complete a stripe.
  if (state->memsize + len < 16) {
    memcpy(state->memory + state->memsize, p, len);
    state->memsize += static_cast<uint32_t>(len);
    return XXH_OK;
  }

  uint32_t v[4] = {state->v1, state->v2, state->v3, state->v4};
  if (state->memsize) {
    // With 10 waiting and 20 arriving, 6 fill the stripe and the other 14 end up in memory.
    size_t take = 16 - state->memsize;
    memcpy(state->memory + state->memsize, p, take);
    stripes(v, state->memory, 16);
    p += take;
    len -= take;
    state->memsize = 0;
  }
  size_t done = stripes(v, p, len);
  memcpy(state->memory, p + done, len - done);
  state->memsize = static_cast<uint32_t>(len - done);
  state->v1 = v[0];
  state->v2 = v[1];
  state->v3 = v[2];
  state->v4 = v[3];
  return XXH_OK;
}

uint32_t XXH32_intermediateDigest(XXH_state32_t* state) {
  uint32_t h32;
  // total_len decides, not memsize: after exactly 16 bytes nothing is waiting, yet the lanes hold
  // data.
  if (state->total_len >= 16) {
    const uint32_t v[4] = {state->v1, state->v2, state->v3, state->v4};
    h32 = merge(v);
  } else {
    h32 = state->seed + PRIME32_5;
  }
  h32 += static_cast<uint32_t>(state->total_len);
  return finish(h32, state->memory, state->memsize);
}

uint32_t XXH32_digest(XXH_state32_t* state) {
  uint32_t h32 = XXH32_intermediateDigest(state);
  // The state must come from malloc, as in XXH32_init, and is invalid afterwards.
  free(state);
  return h32;
}
