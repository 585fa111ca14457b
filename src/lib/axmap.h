// A multi-level bitmap of used blocks. Level 0 holds one bit per block; a bit
// of level i+1 is set exactly when the 32-bit word it covers at level i is
// full, so a free block is found in a few word operations per level.
//
// A map belongs to one thread; it is changed without locks.
#pragma once

#include <cstdint>

struct axmap_level {
  int level;               // 0 is the bit level
  unsigned long map_size;  // number of words
  uint32_t* map;
};

struct axmap {
  unsigned int nr_levels;
  axmap_level* levels;
  uint64_t nr_bits;
};

// Null when memory runs out.
axmap* axmap_new(uint64_t nr_bits);
void axmap_free(axmap* map);
void axmap_reset(axmap* map);
// Sets one bit; a bit at or beyond nr_bits is ignored.
void axmap_set(axmap* map, uint64_t bit_nr);
// Sets up to nr consecutive free bits from bit_nr on, stopping at the first
// bit already set; returns how many were set (0 when bit_nr was set).
unsigned int axmap_set_nr(axmap* map, uint64_t bit_nr, unsigned int nr);
bool axmap_isset(axmap* map, uint64_t bit_nr);
// Marks level-0 word `word`, just filled, full one level up, and so on while
// words fill.
void axmap_mark_full(axmap* map, uint64_t word);

// The unit path's one-bit forms, for a bit below nr_bits. A bit of an upper
// level is set only over a full word, so the level-0 bit alone answers
// axmap_isset, and setting a free bit is axmap_set_nr(map, bit_nr, 1).
inline bool axmap_isset_fast(const axmap* map, uint64_t bit_nr) {
  return (map->levels[0].map[bit_nr >> 5] >> (bit_nr & 31)) & 1;
}
inline void axmap_set_free(axmap* map, uint64_t bit_nr) {
  uint32_t* w = &map->levels[0].map[bit_nr >> 5];
  *w |= 1U << (bit_nr & 31);
  if (*w == 0xffffffffU) axmap_mark_full(map, bit_nr >> 5);
}
// The first free bit after bit_nr, wrapping around once; all ones when the
// map is full or bit_nr is beyond it.
uint64_t axmap_next_free(axmap* map, uint64_t bit_nr);
// axmap_next_free with its usual case inline: a free bit after bit_nr in the
// word of the bit after it.
inline uint64_t axmap_next_free_fast(axmap* map, uint64_t bit_nr) {
  const uint64_t next = bit_nr + 1;
  if (next < map->nr_bits) {
    const uint32_t w = map->levels[0].map[next >> 5] | ((1U << (next & 31)) - 1);
    if (w != 0xffffffffU) {
      const uint64_t b = (next & ~31ULL) + static_cast<unsigned int>(__builtin_ctz(~w));
      if (b < map->nr_bits) return b;
    }
  }
  return axmap_next_free(map, bit_nr);
}
