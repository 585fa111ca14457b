#include "crc/crc7.h"

#include <array>

namespace {

// Entry i is the CRC of the byte i started from 0, so that a step is
// table[(crc << 1) ^ byte]: the 7-bit register lines up with the byte's top bits.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned int i = 0; i < 256; i++) {
    unsigned int r = i;
    for (int bit = 0; bit < 8; bit++) r = ((r & 0x80) ? (r << 1) ^ (0x09 << 1) : r << 1) & 0xff;
    t[i] = static_cast<uint8_t>(r >> 1);
  }
  return t;
}

constexpr std::array<uint8_t, 256> crc7_table = make_table();

}  // namespace

uint8_t kiv_crc7(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint8_t crc = 0;
  while (len--) crc = crc7_table[static_cast<uint8_t>((crc << 1) ^ *p++)];
  return crc;
}
