// A Bloom filter: answers "certainly never seen" or "probably seen" for byte
// strings, with five hash functions over a bit map. Not thread-safe: the
// caller serialises use of one filter.
#pragma once

#include <cstddef>
#include <cstdint>

struct bloom {
  uint64_t nentries;  // bits
  uint32_t* map;      // bit i is bit (i % 32) of map[i / 32]
};

// Null when out of memory.
bloom* bloom_new(uint64_t entries);
void bloom_free(bloom* b);
// Without set: true when all five bits of the data are set. With set: sets
// them and tells whether all five were set already.
bool bloom_string(bloom* b, const char* data, size_t len, bool set);
// The same over nwords 32-bit words.
bool bloom_set(bloom* b, const uint32_t* words, unsigned int nwords);
