#include "crc/sha_ni.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

bool probe_sha_ni() {
  unsigned int eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1U << 9), sse41 = ecx & (1U << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ssse3 && sse41 && (ebx & (1U << 29));
}

}  // namespace

bool kiv_sha_ni_available(void) {
  static const bool available = probe_sha_ni();
  return available;
}

// Each group of four SHA-1 rounds takes one vector of four message words; the
// schedule W[i] = msg2(msg1(W[i-4], W[i-3]) ^ W[i-2], W[i-1]) runs four groups
// ahead in a ring of four vectors. sha1rnds4 needs its round function as an
// immediate, hence one loop per function.
#define SHA1_GROUP(i, func)                                                                \
  do {                                                                                     \
    __m128i prev = abcd;                                                                   \
    abcd = _mm_sha1rnds4_epu32(abcd, e, func);                                             \
    if ((i) < 19)                                                                          \
      e = _mm_sha1nexte_epu32(prev, w[((i) + 1) & 3]);                                     \
    else                                                                                   \
      e = _mm_sha1nexte_epu32(prev, e_save);                                               \
    if ((i) + 4 <= 19)                                                                     \
      w[(i)&3] = _mm_sha1msg2_epu32(                                                       \
          _mm_xor_si128(_mm_sha1msg1_epu32(w[(i)&3], w[((i) + 1) & 3]), w[((i) + 2) & 3]), \
          w[((i) + 3) & 3]);                                                               \
  } while (0)

__attribute__((target("sha,sse4.1"))) void sha1_blocks_ni(uint32_t* H, const uint8_t* p,
                                                          size_t nblocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(H[4]), 0, 0, 0);

  for (; nblocks; nblocks--, p += 64) {
    const __m128i abcd_save = abcd, e_save = e0;
    __m128i w[4];
    for (int i = 0; i < 4; i++)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
    __m128i e = _mm_add_epi32(e0, w[0]);

#pragma GCC unroll 5
    for (int i = 0; i < 5; i++) SHA1_GROUP(i, 0);
#pragma GCC unroll 5
    for (int i = 5; i < 10; i++) SHA1_GROUP(i, 1);
#pragma GCC unroll 5
    for (int i = 10; i < 15; i++) SHA1_GROUP(i, 2);
#pragma GCC unroll 5
    for (int i = 15; i < 20; i++) SHA1_GROUP(i, 3);

    e0 = e;
    abcd = _mm_add_epi32(abcd, abcd_save);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), _mm_shuffle_epi32(abcd, 0x1B));
  H[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

// The state is kept as ABEF and CDGH, the operand layout of sha256rnds2. Each
// group of four rounds takes one vector of four message words; the schedule
// W[i] = msg2(msg1(W[i-4], W[i-3]) + (W[i-2]:W[i-1] shifted by one word), W[i-1])
// runs four groups ahead in a ring of four vectors.
__attribute__((target("sha,sse4.1"))) void sha256_blocks_ni(uint32_t* state, const uint8_t* p,
                                                            size_t nblocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH

  for (; nblocks; nblocks--, p += 64) {
    const __m128i s0_save = s0, s1_save = s1;
    __m128i w[4];
    for (int i = 0; i < 4; i++)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);

#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      __m128i m = _mm_add_epi32(
          w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_K + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, m);
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(m, 0x0E));
      if (g < 12) {
        __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        w[g & 3] = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
      }
    }

    s0 = _mm_add_epi32(s0, s0_save);
    s1 = _mm_add_epi32(s1, s1_save);
  }

  tmp = _mm_shuffle_epi32(s0, 0x1B);    // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);     // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);  // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

#else

bool kiv_sha_ni_available(void) { return false; }

#endif
