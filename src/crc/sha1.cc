/*
 * Hashes a byte stream into five 32-bit words held in the caller's memory. Init loads the starting
 * words, update compresses whole 64-byte blocks and keeps the tail in ctx->W, used as plain bytes,
 * and final pads that tail and compresses one or two more blocks. The size modulo 64 is the only
 * record of how many tail bytes are waiting, so the buffer and ctx->size must move together.
 */
#include "crc/sha1.h"

#include <cstring>

#include "crc/byteorder.h"
#include "crc/sha_ni.h"

namespace {

inline uint32_t rol32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

using blocks_fn = void (*)(uint32_t*, const uint8_t*, size_t);

blocks_fn pick_blocks() {
#if defined(__x86_64__)
  if (kiv_sha_ni_available()) return sha1_blocks_ni;
#endif
  return sha1_blocks_sw;
}

// Decided once per process.
void sha1_blocks(uint32_t* H, const uint8_t* p, size_t nblocks) {
  static const blocks_fn fn = pick_blocks();
  fn(H, p, nblocks);
}

}  // namespace

void sha1_blocks_sw(uint32_t* H, const uint8_t* p, size_t nblocks) {
  for (; nblocks; nblocks--, p += 64) {
    uint32_t W[16];
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
    for (int t = 0; t < 80; t++) {
      uint32_t w;
      if (t < 16) {
        w = W[t] = crc_load_be32(p + 4 * t);
      } else {
        // A ring of 16 words stands in for the 80-word schedule: modulo 16, t+13, t+8, t+2 and t
        // are t-3, t-8, t-14 and t-16. At t=16 the slots are 13, 8, 2 and 0, and slot 0 can then
        // be overwritten because no later round needs its old word.
        w = rol32(W[(t + 13) & 15] ^ W[(t + 8) & 15] ^ W[(t + 2) & 15] ^ W[t & 15], 1);
        W[t & 15] = w;
      }
      uint32_t f, k;
      if (t < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      uint32_t temp = rol32(a, 5) + f + e + k + w;
      e = d;
      d = c;
      c = rol32(b, 30);
      b = a;
      a = temp;
    }
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
  }
}

void kiv_sha1_init(kiv_sha1_ctx* ctx) {
  ctx->H[0] = 0x67452301;
  ctx->H[1] = 0xefcdab89;
  ctx->H[2] = 0x98badcfe;
  ctx->H[3] = 0x10325476;
  ctx->H[4] = 0xc3d2e1f0;
  ctx->size = 0;
}

void kiv_sha1_update(kiv_sha1_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint8_t* block = reinterpret_cast<uint8_t*>(ctx->W);
  size_t used = ctx->size & 63;
  ctx->size += len;

  if (used) {
    size_t avail = 64 - used;
    if (len < avail) {
      memcpy(block + used, p, len);
      return;
    }
    memcpy(block + used, p, avail);
    sha1_blocks(ctx->H, block, 1);
    p += avail;
    len -= avail;
  }
  if (len >= 64) {
    sha1_blocks(ctx->H, p, len / 64);
    p += len & ~static_cast<size_t>(63);
    len &= 63;
  }
  memcpy(block, p, len);
}

void kiv_sha1_final(kiv_sha1_ctx* ctx) {
  uint8_t* block = reinterpret_cast<uint8_t*>(ctx->W);
  size_t used = ctx->size & 63;
  const uint64_t bits = ctx->size << 3;

  block[used++] = 0x80;
  // used already counts the 0x80 byte. A 55-byte tail gives 56, leaving exactly 8 bytes for the
  // bit count; a 56-byte tail gives 57, so the count moves to an extra block.
  if (used > 56) {
    memset(block + used, 0, 64 - used);
    sha1_blocks(ctx->H, block, 1);
    used = 0;
  }
  memset(block + used, 0, 56 - used);
  for (int i = 0; i < 8; i++) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha1_blocks(ctx->H, block, 1);
}
