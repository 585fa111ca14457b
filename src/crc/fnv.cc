#include "crc/fnv.h"

#include "crc/byteorder.h"

uint64_t fnv(const void* buf, size_t len, uint64_t hval) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);

  for (; len >= 8; p += 8, len -= 8) {
    hval *= KIV_FNV_PRIME;
    hval ^= crc_load_le64(p);
  }
  if (len) {
    // Unlike the whole words, the tail is read first byte most significant.
    uint64_t word = 0;
    for (size_t i = 0; i < len; i++) word = (word << 8) | p[i];
    hval *= KIV_FNV_PRIME;
    hval ^= word;
  }
  return hval;
}
