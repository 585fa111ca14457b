/*
 * Computes SHA-3 digests of four lengths with one sponge state of 25 64-bit lanes. Init sets the
 * digest length and, from it, the rate; update XORs each full rate-sized block into the state and
 * permutes, keeping an incomplete block in buf; final pads that block, absorbs it and reads the
 * digest from the first lanes. Between calls partial stays below rsiz, so final has at least one
 * free byte for padding.
 */
#include "crc/sha3.h"

#include <cstring>

#include "crc/byteorder.h"

// The extern declarations in the header give these three tables external linkage, which constexpr
// alone would not.
constexpr uint64_t keccakf_rndc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

constexpr int keccakf_rotc[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                  27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};

constexpr int keccakf_piln[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                  15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

namespace {

inline uint64_t rol64(uint64_t v, int s) { return (v << s) | (v >> (64 - s)); }

// The loops are unrolled so that every index is a constant and the 25 lanes
// live in registers; the permutation is the standard one.
void keccakf(uint64_t st[25]) {
  uint64_t s[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; i++) s[i] = st[i];

  for (int round = 0; round < 24; round++) {
    uint64_t bc[5];
    // Theta
#pragma GCC unroll 5
    for (int i = 0; i < 5; i++) bc[i] = s[i] ^ s[i + 5] ^ s[i + 10] ^ s[i + 15] ^ s[i + 20];
#pragma GCC unroll 5
    for (int i = 0; i < 5; i++) {
      // Adding 4 modulo 5 means the column to the left without a negative index: column 0 mixes
      // bc[4] with bc[1] rotated by one.
      const uint64_t t = bc[(i + 4) % 5] ^ rol64(bc[(i + 1) % 5], 1);
#pragma GCC unroll 5
      for (int j = 0; j < 25; j += 5) s[j + i] ^= t;
    }
    // Rho and pi
    uint64_t t = s[1];
#pragma GCC unroll 24
    // Moves 24 lanes around a single cycle with one saved value: lane 1 goes to lane 10 rotated by
    // 1, the old lane 10 to lane 7 rotated by 3, and the last step fills lane 1. Lane 0 stays in
    // place.
    for (int i = 0; i < 24; i++) {
      const int j = keccakf_piln[i];
      const uint64_t next = s[j];
      s[j] = rol64(t, keccakf_rotc[i]);
      t = next;
    }
    // Chi
#pragma GCC unroll 5
    for (int j = 0; j < 25; j += 5) {
#pragma GCC unroll 5
      // The row is copied first because s[j + 3] and s[j + 4] still need the old s[j], which the
      // next loop changes at once.
      for (int i = 0; i < 5; i++) bc[i] = s[j + i];
#pragma GCC unroll 5
      for (int i = 0; i < 5; i++) s[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    // Iota
    s[0] ^= keccakf_rndc[round];
  }

#pragma GCC unroll 25
  for (int i = 0; i < 25; i++) st[i] = s[i];
}

void absorb_block(kiv_sha3_ctx* ctx, const uint8_t* p) {
  // Only the first rsizw lanes take input; the others change through the permutation alone.
  for (unsigned int i = 0; i < ctx->rsizw; i++) ctx->st[i] ^= crc_load_le64(p + 8 * i);
  keccakf(ctx->st);
}

void sha3_init(kiv_sha3_ctx* ctx, unsigned int md_len) {
  memset(ctx->st, 0, sizeof(ctx->st));
  ctx->md_len = md_len;
  // 28 digest bytes give a rate of 144, or 18 lanes, and 64 give 72, or 9 lanes. All four rates
  // are multiples of 8 and larger than their digest, so final needs no further permutation for
  // output.
  ctx->rsiz = 200 - 2 * md_len;
  ctx->rsizw = ctx->rsiz / 8;
  ctx->partial = 0;
}

}  // namespace

void kiv_sha3_224_init(kiv_sha3_ctx* ctx) { sha3_init(ctx, 28); }
void kiv_sha3_256_init(kiv_sha3_ctx* ctx) { sha3_init(ctx, 32); }
void kiv_sha3_384_init(kiv_sha3_ctx* ctx) { sha3_init(ctx, 48); }
void kiv_sha3_512_init(kiv_sha3_ctx* ctx) { sha3_init(ctx, 64); }

void kiv_sha3_update(kiv_sha3_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);

  if (ctx->partial) {
    size_t take = ctx->rsiz - ctx->partial;
    if (len < take) {
      memcpy(ctx->buf + ctx->partial, p, len);
      ctx->partial += static_cast<unsigned int>(len);
      return;
    }
    memcpy(ctx->buf + ctx->partial, p, take);
    absorb_block(ctx, ctx->buf);
    ctx->partial = 0;
    p += take;
    len -= take;
  }
  for (; len >= ctx->rsiz; p += ctx->rsiz, len -= ctx->rsiz) absorb_block(ctx, p);
  memcpy(ctx->buf, p, len);
  ctx->partial = static_cast<unsigned int>(len);
}

void kiv_sha3_final(kiv_sha3_ctx* ctx) {
  memset(ctx->buf + ctx->partial, 0, ctx->rsiz - ctx->partial);
  // XOR lets the two marks share a byte: when partial is rsiz - 1, both land on the last byte and
  // give 0x86.
  ctx->buf[ctx->partial] ^= 0x06;
  ctx->buf[ctx->rsiz - 1] ^= 0x80;
  absorb_block(ctx, ctx->buf);
  // Bytes leave each lane lowest first on any host: byte 9 is lane 1 shifted right by 8. A 28-byte
  // digest ends halfway through lane 3.
  for (unsigned int i = 0; i < ctx->md_len; i++)
    ctx->sha[i] = static_cast<uint8_t>(ctx->st[i / 8] >> (8 * (i % 8)));
}
