// Helpers shared by the checksum unit tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The known-answer inputs: a text, or (text null) pattern_len bytes of
// crc_test_pattern().
struct crc_vector {
  const char* text;
  size_t pattern_len;
  const char* hex;  // expected digest bytes
};

// Byte i is i * 13 + 5 (mod 256): covers every byte value, repeats only every
// 256 bytes.
inline std::vector<uint8_t> crc_test_pattern(size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; i++) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

inline std::vector<uint8_t> crc_vector_input(const crc_vector& v) {
  if (v.text) return std::vector<uint8_t>(v.text, v.text + std::char_traits<char>::length(v.text));
  return crc_test_pattern(v.pattern_len);
}

inline std::string crc_hex(const void* p, size_t len) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < len; i++) {
    snprintf(b, sizeof(b), "%02x", static_cast<const uint8_t*>(p)[i]);
    s += b;
  }
  return s;
}

// Host-order words shown as their big-endian bytes (how SHA digests are
// written).
inline std::string crc_hex_be_words(const uint32_t* w, size_t n) {
  std::string s;
  char b[9];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%08x", w[i]);
    s += b;
  }
  return s;
}

// A deterministic pseudo-random buffer (xorshift64).
inline std::vector<uint8_t> crc_random_bytes(size_t len, uint64_t seed) {
  std::vector<uint8_t> v(len);
  uint64_t x = seed | 1;
  for (size_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}
