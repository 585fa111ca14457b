#include "lib/axmap.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int kUnitShift = 5;  // 32 bits per word
constexpr uint32_t kUnitMask = 31;
constexpr uint32_t kFull = 0xffffffffU;

// Entry k: the k lowest bits.
constexpr uint32_t bit_masks[33] = {
    0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000f, 0x0000001f, 0x0000003f,
    0x0000007f, 0x000000ff, 0x000001ff, 0x000003ff, 0x000007ff, 0x00000fff, 0x00001fff,
    0x00003fff, 0x00007fff, 0x0000ffff, 0x0001ffff, 0x0003ffff, 0x0007ffff, 0x000fffff,
    0x001fffff, 0x003fffff, 0x007fffff, 0x00ffffff, 0x01ffffff, 0x03ffffff, 0x07ffffff,
    0x0fffffff, 0x1fffffff, 0x3fffffff, 0x7fffffff, 0xffffffff,
};

inline unsigned int ffz32(uint32_t w) { return static_cast<unsigned int>(__builtin_ctz(~w)); }

}  // namespace

void axmap_mark_full(axmap* map, uint64_t word) {
  for (unsigned int i = 1; i < map->nr_levels; i++) {
    axmap_level* al = &map->levels[i];
    uint32_t* w = &al->map[word >> kUnitShift];
    *w |= 1U << (word & kUnitMask);
    if (*w != kFull) return;
    word >>= kUnitShift;
  }
}

namespace {

// The lowest free bit at or after b, not wrapping; all ones when none. It
// climbs from b's word to the first level with a free unit after the one
// it came from, then descends through the first free bits: the cost grows
// with how far the free bit is, not with the map's size.
uint64_t find_first_free(axmap* map, uint64_t b) {
  if (b >= map->nr_bits) return ~0ULL;
  uint64_t pos = b;
  unsigned int level = 0;
  for (;;) {
    const axmap_level* al = &map->levels[level];
    const uint64_t word = pos >> kUnitShift;
    if (word >= al->map_size) return ~0ULL;
    const uint32_t w = al->map[word] | bit_masks[pos & kUnitMask];
    if (w != kFull) {
      pos = (word << kUnitShift) + ffz32(w);
      break;
    }
    if (++level == map->nr_levels) return ~0ULL;
    // The next word of this level, as a bit of the level above.
    pos = word + 1;
  }
  // A free bit above stands for a word that is not full; one past the last
  // word is free too, and ends the search.
  while (level--) {
    const axmap_level* al = &map->levels[level];
    if (pos >= al->map_size) return ~0ULL;
    pos = (pos << kUnitShift) + ffz32(al->map[pos]);
  }
  return pos < map->nr_bits ? pos : ~0ULL;
}

}  // namespace

axmap* axmap_new(uint64_t nr_bits) {
  axmap* map = static_cast<axmap*>(calloc(1, sizeof(axmap)));
  if (!map) return nullptr;

  unsigned int levels = 1;
  uint64_t words = (nr_bits + kUnitMask) >> kUnitShift;
  while (words > 1) {
    words = (words + kUnitMask) >> kUnitShift;
    levels++;
  }
  map->levels = static_cast<axmap_level*>(calloc(levels, sizeof(axmap_level)));
  if (!map->levels) {
    free(map);
    return nullptr;
  }
  map->nr_levels = levels;
  map->nr_bits = nr_bits;

  words = (nr_bits + kUnitMask) >> kUnitShift;
  for (unsigned int i = 0; i < levels; i++) {
    axmap_level* al = &map->levels[i];
    al->level = static_cast<int>(i);
    al->map_size = static_cast<unsigned long>(words);
    // A map of no bits still has one (never used) word, so every level exists.
    al->map = static_cast<uint32_t*>(calloc(words ? words : 1, sizeof(uint32_t)));
    if (!al->map) {
      axmap_free(map);
      return nullptr;
    }
    words = (words + kUnitMask) >> kUnitShift;
  }
  return map;
}

void axmap_free(axmap* map) {
  if (!map) return;
  for (unsigned int i = 0; i < map->nr_levels; i++) free(map->levels[i].map);
  free(map->levels);
  free(map);
}

void axmap_reset(axmap* map) {
  for (unsigned int i = 0; i < map->nr_levels; i++) {
    axmap_level* al = &map->levels[i];
    memset(al->map, 0, (al->map_size ? al->map_size : 1) * sizeof(uint32_t));
  }
}

unsigned int axmap_set_nr(axmap* map, uint64_t bit_nr, unsigned int nr) {
  unsigned int set = 0;
  uint32_t* level0 = map->levels[0].map;
  while (nr && bit_nr < map->nr_bits) {
    unsigned int off = static_cast<unsigned int>(bit_nr & kUnitMask);
    unsigned int take = kUnitMask + 1 - off;
    if (take > nr) take = nr;
    if (bit_nr + take > map->nr_bits) take = static_cast<unsigned int>(map->nr_bits - bit_nr);

    uint64_t word = bit_nr >> kUnitShift;
    uint32_t mask = bit_masks[take] << off;
    uint32_t overlap = level0[word] & mask;
    bool whole = true;
    if (overlap == mask) break;
    if (overlap) {
      // Only the free bits before the first one already set.
      take = static_cast<unsigned int>(__builtin_ctz(overlap)) - off;
      if (!take) break;
      mask = bit_masks[take] << off;
      whole = false;
    }
    level0[word] |= mask;
    if (level0[word] == kFull) axmap_mark_full(map, word);
    set += take;
    if (!whole) break;
    bit_nr += take;
    nr -= take;
  }
  return set;
}

void axmap_set(axmap* map, uint64_t bit_nr) {
  if (bit_nr >= map->nr_bits) return;
  axmap_set_nr(map, bit_nr, 1);
}

bool axmap_isset(axmap* map, uint64_t bit_nr) {
  if (bit_nr >= map->nr_bits) return false;
  // An upper-level bit is only ever set once all the level-0 bits under it
  // are, so level 0 alone answers: one load instead of one per level.
  return map->levels[0].map[bit_nr >> kUnitShift] & (1U << (bit_nr & kUnitMask));
}

uint64_t axmap_next_free(axmap* map, uint64_t bit_nr) {
  if (bit_nr >= map->nr_bits) return ~0ULL;
  uint64_t next = bit_nr + 1;
  if (next == map->nr_bits) next = 0;

  // Usually the next free bit is in the same word.
  uint32_t w = map->levels[0].map[next >> kUnitShift] | bit_masks[next & kUnitMask];
  if (w != kFull) {
    uint64_t b = (next & ~static_cast<uint64_t>(kUnitMask)) + ffz32(w);
    if (b < map->nr_bits) return b;
  }
  uint64_t r = find_first_free(map, next);
  if (r == ~0ULL && next) r = find_first_free(map, 0);
  return r;
}
