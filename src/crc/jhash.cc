/*
 * Hashes a byte string to 32 bits by adding it in 12-byte blocks to three running words. Each
 * block but the last goes through jhash_mix, and the last 1 to 12 bytes go through jhash_final,
 * whose third word is the result.
 */
#include "crc/jhash.h"

#include "crc/byteorder.h"

namespace {

// s must stay between 1 and 31, since a shift by 32 is undefined.
inline uint32_t rol32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

inline void jhash_mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;
  a ^= rol32(c, 4);
  c += b;
  b -= a;
  b ^= rol32(a, 6);
  a += c;
  c -= b;
  c ^= rol32(b, 8);
  b += a;
  a -= c;
  a ^= rol32(c, 16);
  c += b;
  b -= a;
  b ^= rol32(a, 19);
  a += c;
  c -= b;
  c ^= rol32(b, 4);
  b += a;
}

inline void jhash_final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b;
  c -= rol32(b, 14);
  a ^= c;
  a -= rol32(c, 11);
  b ^= a;
  b -= rol32(a, 25);
  c ^= b;
  c -= rol32(b, 16);
  a ^= c;
  a -= rol32(c, 4);
  b ^= a;
  b -= rol32(a, 14);
  c ^= b;
  c -= rol32(b, 24);
}

}  // namespace

uint32_t jhash(const void* key, uint32_t length, uint32_t initval) {
  const uint8_t* k = static_cast<const uint8_t*>(key);
  uint32_t a, b, c;
  a = b = c = JHASH_GOLDEN_RATIO + length + initval;

  // A tail of 12 bytes goes to the final mix, not through the block loop.
  for (; length > 12; length -= 12, k += 12) {
    a += crc_load_le32(k);
    b += crc_load_le32(k + 4);
    c += crc_load_le32(k + 8);
    jhash_mix(a, b, c);
  }

  // The cases fall through to add the remaining bytes in little-endian order. With 6 left, k[5]
  // and k[4] go into b and k[3] to k[0] into a, while c gets nothing.
  switch (length) {
    case 12:
      c += static_cast<uint32_t>(k[11]) << 24;
      [[fallthrough]];
    case 11:
      c += static_cast<uint32_t>(k[10]) << 16;
      [[fallthrough]];
    case 10:
      c += static_cast<uint32_t>(k[9]) << 8;
      [[fallthrough]];
    case 9:
      c += k[8];
      [[fallthrough]];
    case 8:
      b += static_cast<uint32_t>(k[7]) << 24;
      [[fallthrough]];
    case 7:
      b += static_cast<uint32_t>(k[6]) << 16;
      [[fallthrough]];
    case 6:
      b += static_cast<uint32_t>(k[5]) << 8;
      [[fallthrough]];
    case 5:
      b += k[4];
      [[fallthrough]];
    case 4:
      a += static_cast<uint32_t>(k[3]) << 24;
      [[fallthrough]];
    case 3:
      a += static_cast<uint32_t>(k[2]) << 16;
      [[fallthrough]];
    case 2:
      a += static_cast<uint32_t>(k[1]) << 8;
      [[fallthrough]];
    case 1:
      a += k[0];
      jhash_final(a, b, c);
      break;
    // Only an empty key gets here, as the loop leaves at least one byte of any other; c is
    // returned unmixed.
    case 0:
      break;
  }
  return c;
}
