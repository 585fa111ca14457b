/*
 * Hashes the data with five functions, each giving one bit position modulo the filter's size, then
 * tests those bits and, on request, sets the clear ones. No bit is cleared again, so a filter only
 * fills up. Strings and word arrays go through the same check, as raw bytes.
 */
#include "lib/bloom.h"

#include <cstdlib>
#include <new>

#include "crc/crc32c.h"
#include "crc/fnv.h"
#include "crc/jhash.h"
#include "crc/murmur3.h"
#include "crc/xxhash.h"

namespace {

enum { BLOOM_SEED = 0x8989 };

struct bloom_hash {
  unsigned int seed;
  uint32_t (*fn)(const void* data, size_t len, uint32_t seed);
};

uint32_t bloom_jhash(const void* data, size_t len, uint32_t seed) {
  return jhash(data, static_cast<uint32_t>(len), seed);
}

// The seed in the table has no effect on this hash.
uint32_t bloom_crc32c(const void* data, size_t len, uint32_t) { return kiv_crc32c(data, len); }

uint32_t bloom_fnv(const void* data, size_t len, uint32_t seed) {
  return static_cast<uint32_t>(fnv(data, len, seed));
}

const bloom_hash hashes[] = {
    {BLOOM_SEED, bloom_jhash},  {BLOOM_SEED, XXH32},     {BLOOM_SEED, murmurhash3},
    {BLOOM_SEED, bloom_crc32c}, {BLOOM_SEED, bloom_fnv},
};

bool bloom_check(bloom* b, const void* data, size_t len, bool set) {
  // Two hashes may land on one bit; when setting, the second then counts it as set. The first
  // still found it clear, so the total stays below five unless all the bits were set before the
  // call.
  unsigned int was_set = 0;
  for (const bloom_hash& h : hashes) {
    const uint64_t bit = h.fn(data, len, h.seed) % b->nentries;
    const uint32_t mask = 1U << (bit % 32);
    uint32_t* word = &b->map[bit / 32];
    if (*word & mask)
      was_set++;
    else if (set)
      *word |= mask;
  }
  return was_set == sizeof(hashes) / sizeof(hashes[0]);
}

}  // namespace

bloom* bloom_new(uint64_t entries) {
  if (!entries) return nullptr;
  crc32c_intel_probe();
  auto* b = new (std::nothrow) bloom{};
  if (!b) return nullptr;
  b->nentries = entries;
  // Rounds up to whole words, all clear: 33 bits take two.
  b->map = static_cast<uint32_t*>(calloc((entries + 31) / 32, sizeof(uint32_t)));
  if (!b->map) {
    delete b;
    return nullptr;
  }
  return b;
}

void bloom_free(bloom* b) {
  if (!b) return;
  free(b->map);
  delete b;
}

bool bloom_string(bloom* b, const char* data, size_t len, bool set) {
  return bloom_check(b, data, len, set);
}

bool bloom_set(bloom* b, const uint32_t* words, unsigned int nwords) {
  return bloom_check(b, words, nwords * sizeof(uint32_t), true);
}
