// Unaligned little- and big-endian loads for the checksum code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// memcpy allows any alignment. Bytes 01 02 03 04 give 0x04030201 on either kind of host, as the
// swap runs only where the native order differs.
static inline uint32_t crc_load_le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
}

static inline uint64_t crc_load_le64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
}

// The same four bytes give 0x01020304 here, and little-endian hosts do the swap.
static inline uint32_t crc_load_be32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return std::endian::native == std::endian::big ? v : __builtin_bswap32(v);
}

static inline uint64_t crc_load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return std::endian::native == std::endian::big ? v : __builtin_bswap64(v);
}
