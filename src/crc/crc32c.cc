#include "crc/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

shared_word<bool> crc32c_intel_available;
shared_word<bool> crc32c_probed;

namespace {

constexpr uint32_t kPoly = 0x82F63B78U;

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint32_t, 256> crc32c_table = make_table();

}  // namespace

uint32_t crc32c_sw(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint32_t crc = 0xFFFFFFFFU;
  while (len--) crc = (crc >> 8) ^ crc32c_table[(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)

namespace {

// The hardware form runs three independent CRCs over three equal parts of a
// chunk, so that the instruction's latency is hidden, and joins them with
//   crc(A B) = crc(A) * x^(8 |B|) mod P  xor  crc_from_zero(B),
// which holds because the register update is linear over GF(2).

// Product of two polynomials modulo P, in the reflected form where bit 31 is
// the coefficient of x^0.
constexpr uint32_t multmodp(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 1U << 31; m; m >>= 1) {
    if (a & m) p ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// x^(8 n) mod P.
constexpr uint32_t x8nmodp(size_t n) {
  uint32_t result = 1U << 31;  // x^0
  uint32_t base = 1U << 23;    // x^8
  for (; n; n >>= 1) {
    if (n & 1) result = multmodp(base, result);
    base = multmodp(base, base);
  }
  return result;
}

// Multiplication by x^(8 n) mod P as four byte-indexed tables.
struct shift_table {
  uint32_t t[4][256];
};

constexpr shift_table make_shift_table(size_t n) {
  shift_table s{};
  const uint32_t k = x8nmodp(n);
  for (int byte = 0; byte < 4; byte++)
    for (uint32_t v = 0; v < 256; v++) s.t[byte][v] = multmodp(k, v << (8 * byte));
  return s;
}

// Bytes per stream of the three-way chunk sizes, longest first: the long
// chunks carry big buffers, the shorter ones keep the serial tail of a 4 KiB
// block short.
constexpr size_t kLong = 1024;
constexpr size_t kMid = 256;
constexpr size_t kShort = 64;
constexpr shift_table shift_long = make_shift_table(kLong);
constexpr shift_table shift_mid = make_shift_table(kMid);
constexpr shift_table shift_short = make_shift_table(kShort);

inline uint32_t shift(const shift_table& s, uint32_t crc) {
  return s.t[0][crc & 0xff] ^ s.t[1][(crc >> 8) & 0xff] ^ s.t[2][(crc >> 16) & 0xff] ^
         s.t[3][crc >> 24];
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

__attribute__((target("sse4.2"))) inline uint32_t crc_3way(uint32_t crc, const uint8_t* p,
                                                           size_t part, const shift_table& s) {
  uint64_t c0 = crc, c1 = 0, c2 = 0;
  for (size_t i = 0; i < part; i += 8) {
    c0 = _mm_crc32_u64(c0, load64(p + i));
    c1 = _mm_crc32_u64(c1, load64(p + part + i));
    c2 = _mm_crc32_u64(c2, load64(p + 2 * part + i));
  }
  uint32_t c = shift(s, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
  return shift(s, c) ^ static_cast<uint32_t>(c2);
}

}  // namespace

void crc32c_intel_probe(void) {
  if (crc32c_probed) return;
  unsigned int eax, ebx, ecx = 0, edx;
  bool sse42 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1U << 20));
  crc32c_intel_available = sse42;
  crc32c_probed = true;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_intel(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint32_t crc = 0xFFFFFFFFU;

  for (; len >= 3 * kLong; p += 3 * kLong, len -= 3 * kLong)
    crc = crc_3way(crc, p, kLong, shift_long);
  for (; len >= 3 * kMid; p += 3 * kMid, len -= 3 * kMid) crc = crc_3way(crc, p, kMid, shift_mid);
  for (; len >= 3 * kShort; p += 3 * kShort, len -= 3 * kShort)
    crc = crc_3way(crc, p, kShort, shift_short);

  uint64_t c = crc;
  for (; len >= 8; p += 8, len -= 8) c = _mm_crc32_u64(c, load64(p));
  crc = static_cast<uint32_t>(c);
  if (len >= 4) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));
    crc = _mm_crc32_u32(crc, w);
    p += 4;
    len -= 4;
  }
  while (len--) crc = _mm_crc32_u8(crc, *p++);
  return crc;
}

#else

void crc32c_intel_probe(void) {
  crc32c_intel_available = false;
  crc32c_probed = true;
}

uint32_t crc32c_intel(const void* buf, size_t len) { return crc32c_sw(buf, len); }

#endif
