// xxHash32, the published algorithm with its standard primes: one-shot and
// streaming. Verification uses seed 1.
// XXH32() is pure; a streaming state belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum XXH_errorcode { XXH_OK = 0, XXH_ERROR };

struct XXH_state32_t {
  uint64_t total_len;
  uint32_t seed;
  uint32_t v1, v2, v3, v4;
  uint32_t memsize;  // bytes waiting in memory
  uint8_t memory[16];
};

uint32_t XXH32(const void* input, size_t len, uint32_t seed);

// Allocates a state (null when out of memory); XXH32_digest() frees it.
XXH_state32_t* XXH32_init(uint32_t seed);
XXH_errorcode XXH32_update(XXH_state32_t* state, const void* input, size_t len);
// The hash of everything fed so far; the state stays usable.
uint32_t XXH32_intermediateDigest(XXH_state32_t* state);
// The hash of everything fed so far, then frees the state.
uint32_t XXH32_digest(XXH_state32_t* state);
XXH_errorcode XXH32_resetState(XXH_state32_t* state, uint32_t seed);
int XXH32_sizeofState(void);
