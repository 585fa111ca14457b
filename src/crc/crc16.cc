/*
 * Computes a 16-bit CRC one byte at a time, using a 256-entry table built at compile time.
 */
#include "crc/crc16.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned int i = 0; i < 256; i++) {
    unsigned int r = i;
    // For i = 128, seven plain shifts bring r to 1 and the eighth step leaves 0xA001.
    for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}

constexpr std::array<uint16_t, 256> crc16_table = make_table();

}  // namespace

uint16_t kiv_crc16(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint16_t crc = 0;
  while (len--) crc = static_cast<uint16_t>((crc >> 8) ^ crc16_table[(crc ^ *p++) & 0xff]);
  return crc;
}
