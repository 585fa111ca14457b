/*
 * Computes a 32-bit CRC one byte at a time, using a table built at compile time.
 */
#include "crc/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    // The byte starts in the top eight bits because the loop tests and shifts out bit 31.
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; bit++) r = (r & 0x80000000U) ? (r << 1) ^ 0x04C11DB7U : r << 1;
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint32_t, 256> crc32_table = make_table();

}  // namespace

uint32_t kiv_crc32(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint32_t crc = 0;
  while (len--) crc = (crc << 8) ^ crc32_table[((crc >> 24) ^ *p++) & 0xff];
  return crc;
}
