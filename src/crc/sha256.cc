/*
 * Runs the SHA-256 compression over a byte stream and ends with a final step of its own. Input
 * collects in the caller's buffer until 64 bytes are there; further whole blocks are compressed
 * straight from the input, and the remainder goes to the front of the buffer. The final step pads
 * in that same buffer and writes the result over its start, so the buffer must stay valid and
 * untouched by others from the first update to the end.
 */
#include "crc/sha256.h"

#include <cstring>

#include "crc/byteorder.h"
#include "crc/sha_ni.h"

const uint32_t sha256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

inline uint32_t ror32(uint32_t v, int s) { return (v >> s) | (v << (32 - s)); }

using blocks_fn = void (*)(uint32_t*, const uint8_t*, size_t);

blocks_fn pick_blocks() {
#if defined(__x86_64__)
  if (kiv_sha_ni_available()) return sha256_blocks_ni;
#endif
  return sha256_blocks_sw;
}

// Decided once per process.
void sha256_blocks(uint32_t* state, const uint8_t* p, size_t nblocks) {
  static const blocks_fn fn = pick_blocks();
  fn(state, p, nblocks);
}

}  // namespace

void sha256_blocks_sw(uint32_t* state, const uint8_t* p, size_t nblocks) {
  for (; nblocks; nblocks--, p += 64) {
    uint32_t W[64];
    for (int t = 0; t < 16; t++) W[t] = crc_load_be32(p + 4 * t);
    for (int t = 16; t < 64; t++) {
      uint32_t s0 = ror32(W[t - 15], 7) ^ ror32(W[t - 15], 18) ^ (W[t - 15] >> 3);
      uint32_t s1 = ror32(W[t - 2], 17) ^ ror32(W[t - 2], 19) ^ (W[t - 2] >> 10);
      W[t] = W[t - 16] + s0 + W[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t++) {
      // (e & f) ^ (~e & g) takes each bit from f where e has a 1 and from g where it has a 0. In
      // t2, the three ANDs give the majority bit of a, b and c: for 1, 0, 1 they are 0, 1, 0,
      // whose XOR is 1.
      uint32_t t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) +
                    sha256_K[t] + W[t];
      uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift must run from h down to a, so that each variable is read before it is
      // overwritten; e takes d + t1 while d still has its old value.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void kiv_sha256_init(kiv_sha256_ctx* ctx) {
  ctx->count = 0;
  ctx->state[0] = 0x6a09e667;
  ctx->state[1] = 0xbb67ae85;
  ctx->state[2] = 0x3c6ef372;
  ctx->state[3] = 0xa54ff53a;
  ctx->state[4] = 0x510e527f;
  ctx->state[5] = 0x9b05688c;
  ctx->state[6] = 0x1f83d9ab;
  ctx->state[7] = 0x5be0cd19;
}

void kiv_sha256_update(kiv_sha256_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The buffer offset comes from the count before this call's bytes are added; reading it
  // afterwards would place the data wrongly.
  size_t used = ctx->count & 63;
  ctx->count += static_cast<uint32_t>(len);

  if (used) {
    size_t avail = 64 - used;
    if (len < avail) {
      memcpy(ctx->buf + used, p, len);
      return;
    }
    memcpy(ctx->buf + used, p, avail);
    sha256_blocks(ctx->state, ctx->buf, 1);
    p += avail;
    len -= avail;
  }
  if (len >= 64) {
    sha256_blocks(ctx->state, p, len / 64);
    p += len & ~static_cast<size_t>(63);
    len &= 63;
  }
  memcpy(ctx->buf, p, len);
}

// The padding is standard but the bit count goes in little-endian, the last
// block stays in the area, and only the low byte of each state word is kept:
// stored checksums depend on exactly this.
void kiv_sha256_final(kiv_sha256_ctx* ctx) {
  size_t used = ctx->count & 63;
  const uint64_t bits = static_cast<uint64_t>(ctx->count) << 3;

  // There is room for this byte because update leaves at most 63 bytes waiting.
  ctx->buf[used++] = 0x80;
  if (used > 56) {
    memset(ctx->buf + used, 0, 64 - used);
    sha256_blocks(ctx->state, ctx->buf, 1);
    used = 0;
  }
  memset(ctx->buf + used, 0, 56 - used);
  // The lowest byte goes first: 1000 bytes are 8000 bits, 0x1f40, stored as 40 1f and six zeros.
  for (int i = 0; i < 8; i++) ctx->buf[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
  sha256_blocks(ctx->state, ctx->buf, 1);
  // This must follow the last compression, which still needs the padding block intact. It also
  // destroys the first eight bytes of that block, so the context needs a new init before it takes
  // more data.
  for (int i = 0; i < 8; i++) ctx->buf[i] = static_cast<uint8_t>(ctx->state[i]);
}
