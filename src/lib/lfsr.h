// A maximal-length linear feedback shift register in Galois form: it visits
// every value below max_val + 1 exactly once, in a scrambled order, without
// any memory beyond the register. Random I/O uses it to touch each block of a
// file exactly once per pass without a bitmap.
#pragma once

#include <cstdint>

struct kiv_lfsr {
  uint64_t xormask;     // tap mask
  uint64_t last_val;    // current register
  uint64_t cached_bit;  // the register's top bit, 2^(n-1)
  uint64_t max_val;     // largest value to emit
  uint64_t num_vals;    // values emitted so far
  uint64_t cycle_length;
  uint64_t cached_cycle_length;
  unsigned int spin;
};

// All three return 0 on success and 1 on failure: lfsr_init when nums is
// 2^63 or more or spin is above 15, lfsr_next when every value was emitted,
// lfsr_reset when the seed masks to the all-ones (forbidden) state.
int lfsr_init(kiv_lfsr* fl, uint64_t nums, uint64_t seed, unsigned int spin);
int lfsr_next(kiv_lfsr* fl, uint64_t* off);
int lfsr_reset(kiv_lfsr* fl, uint64_t seed);
