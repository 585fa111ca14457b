/*
 * Hashes a key to 32 bits by mixing 4-byte little-endian words into the seed, then the tail, the
 * length and a final scramble.
 */
#include "crc/murmur3.h"

#include "crc/byteorder.h"

namespace {

inline uint32_t rotl32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

constexpr uint32_t c1 = 0xcc9e2d51;
constexpr uint32_t c2 = 0x1b873593;

inline uint32_t mix_k(uint32_t k) { return rotl32(k * c1, 15) * c2; }

}  // namespace

uint32_t murmurhash3(const void* key, size_t len, uint32_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(key);
  const size_t nblocks = len / 4;
  uint32_t h = seed;

  for (size_t i = 0; i < nblocks; i++, p += 4) {
    h ^= mix_k(crc_load_le32(p));
    h = rotl32(h, 13) * 5 + 0xe6546b64;
  }

  uint32_t k = 0;
  // The loop has left p at the tail. For 13 bytes, three words are done and p[0] remains; with no
  // tail, h is unchanged.
  switch (len & 3) {
    case 3:
      k ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= p[0];
      h ^= mix_k(k);
  }

  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}
