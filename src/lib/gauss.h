// A normal (Gaussian-like) generator over the values 0 .. nranges - 1: the
// mean of 12 uniform draws, optionally widened by a uniform deviation, so
// values near the middle of the range (or near a given center) are the
// most frequent.
//
// It draws from its own 32-bit Tausworthe state; a state belongs to one
// thread and nothing here locks or allocates.
#pragma once

#include <cstdint>

#include "lib/rand.h"

struct gauss_state {
  frand_state r;          // always the 32-bit variant
  uint64_t nranges;       // set from a 32-bit count
  unsigned int stddev;    // deviation in values, at most nranges / 2
  unsigned int rand_off;  // rotation, below nranges
  bool disable_hash;
};

// The low 32 bits of seed seed the state. dev is the deviation in percent
// of the range (0 <= dev < 100; 0 adds none); center is in 0..1, or
// negative for none (the peak is then the middle of the range).
void gauss_init(gauss_state* gs, unsigned int nranges, double dev, double center, uint64_t seed);
uint64_t gauss_next(gauss_state* gs);
void gauss_disable_hash(gauss_state* gs);
