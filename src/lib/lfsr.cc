/*
 * Walks a shift register through its states and hands out those not above max_val. lfsr_init picks
 * the width and taps, works out the spin correction and sets the seed through lfsr_reset; after
 * that each lfsr_next moves the register until a value fits. All state is in the caller's
 * kiv_lfsr.
 */
#include "lib/lfsr.h"

namespace {

constexpr unsigned int kMaxTaps = 6;
constexpr unsigned int kMaxSpin = 15;

// Row n: the taps of a maximal-length register of n bits (rows 0-2 unused).
const uint8_t lfsr_taps[64][kMaxTaps] = {
    {0},
    {0},
    {0},
    {3, 2},
    {4, 3},
    {5, 3},
    {6, 5},
    {7, 6},
    {8, 6, 5, 4},
    {9, 5},
    {10, 7},
    {11, 9},
    {12, 6, 4, 1},
    {13, 4, 3, 1},
    {14, 5, 3, 1},
    {15, 14},
    {16, 15, 13, 4},
    {17, 14},
    {18, 11},
    {19, 6, 2, 1},
    {20, 17},
    {21, 19},
    {22, 21},
    {23, 18},
    {24, 23, 22, 17},
    {25, 22},
    {26, 6, 2, 1},
    {27, 5, 2, 1},
    {28, 25},
    {29, 27},
    {30, 6, 4, 1},
    {31, 28},
    {32, 31, 29, 1},
    {33, 20},
    {34, 27, 2, 1},
    {35, 33},
    {36, 25},
    {37, 5, 4, 3, 2, 1},
    {38, 6, 5, 1},
    {39, 35},
    {40, 38, 21, 19},
    {41, 38},
    {42, 41, 20, 19},
    {43, 42, 38, 37},
    {44, 43, 18, 17},
    {45, 44, 42, 41},
    {46, 45, 26, 25},
    {47, 42},
    {48, 47, 21, 20},
    {49, 40},
    {50, 49, 24, 23},
    {51, 50, 36, 35},
    {52, 49},
    {53, 52, 38, 37},
    {54, 53, 18, 17},
    {55, 31},
    {56, 55, 35, 34},
    {57, 50},
    {58, 39},
    {59, 58, 38, 37},
    {60, 59},
    {61, 60, 46, 45},
    {62, 61, 6, 5},
    {63, 62},
};

inline void lfsr_step(kiv_lfsr* fl, unsigned int steps) {
  uint64_t v = fl->last_val;
  for (unsigned int i = 0; i < steps; i++) {
    // The taps apply when the low bit is 0, so zero is an ordinary state and all-ones the one that
    // maps to itself. With 4 bits (xormask 12, cached_bit 8), 0 goes to 4, 1 to 8, and 15 stays
    // 15.
    uint64_t mask = (v & 1) ? 0 : fl->xormask;
    v = ((v >> 1) | fl->cached_bit) ^ mask;
  }
  fl->last_val = v;
}

// Spinning skips values; a cycle correction keeps every value reachable.
void prepare_spin(kiv_lfsr* fl, unsigned int spin) {
  uint64_t max = fl->cached_bit * 2 - 1;
  uint64_t x = max / (spin + 1);
  uint64_t y = max % (spin + 1);
  fl->cycle_length = 0;
  for (unsigned int i = 1; i <= spin; i++) {
    // Looks for the number of moves after which strides of spin + 1 are back at their start too
    // early. For 15 states and spin 2 that is 5; with spin 1 none is found, and the 0 left in
    // place means no correction.
    if ((y * i) % (spin + 1) == 0) {
      fl->cycle_length = x * i + (y * i) / (spin + 1);
      break;
    }
  }
  fl->cached_cycle_length = fl->cycle_length;
}

}  // namespace

int lfsr_reset(kiv_lfsr* fl, uint64_t seed) {
  uint64_t mask = fl->cached_bit * 2 - 1;
  fl->num_vals = 0;
  fl->last_val = seed & mask;
  return fl->last_val == mask ? 1 : 0;
}

int lfsr_init(kiv_lfsr* fl, uint64_t nums, uint64_t seed, unsigned int spin) {
  unsigned int n;
  // The power must exceed nums itself, so that the all-ones state lies above max_val: 15 values
  // take 4 bits, 16 take 5.
  for (n = 3; n < 64; n++)
    if ((1ULL << n) > nums) break;
  if (n == 64 || spin > kMaxSpin) return 1;

  fl->max_val = nums - 1;
  fl->xormask = 0;
  for (unsigned int i = 0; i < kMaxTaps && lfsr_taps[n][i]; i++)
    fl->xormask |= 1ULL << (lfsr_taps[n][i] - 1);
  fl->cached_bit = 1ULL << (lfsr_taps[n][0] - 1);
  fl->spin = spin;
  prepare_spin(fl, spin);
  return lfsr_reset(fl, seed);
}

int lfsr_next(kiv_lfsr* fl, uint64_t* off) {
  if (fl->num_vals++ > fl->max_val) return 1;
  do {
    // One extra step at the end of a short cycle shifts the walk, which would otherwise repeat the
    // same states. Moves to rejected values count too.
    if (fl->cycle_length && !--fl->cycle_length) {
      lfsr_step(fl, fl->spin + 2);
      fl->cycle_length = fl->cached_cycle_length;
    } else {
      lfsr_step(fl, fl->spin + 1);
    }
  } while (fl->last_val > fl->max_val);
  *off = fl->last_val;
  return 0;
}
