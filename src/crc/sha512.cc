/*
 * Applies the SHA-512 block function to a byte stream, with the chaining state, a bit count and a
 * 128-byte area kept in the context. Init must come first; update then finds its place in the area
 * from the count, advances the count, and compresses each block as it becomes complete. Neither
 * step pads, so bytes of an unfinished block stay in the area, and area bytes that a copy does not
 * reach keep their earlier contents.
 */
#include "crc/sha512.h"

#include <cstring>

#include "crc/byteorder.h"

const uint64_t sha512_K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

namespace {

inline uint64_t ror64(uint64_t v, int s) { return (v >> s) | (v << (64 - s)); }

#define SHA512_S0(x) (ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39))
#define SHA512_S1(x) (ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41))
// One round with the working variables renamed instead of moved.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, t)                                \
  do {                                                                         \
    uint64_t t1 = h + SHA512_S1(e) + (g ^ (e & (f ^ g))) + sha512_K[t] + W[t]; \
    d += t1;                                                                   \
    h = t1 + SHA512_S0(a) + ((a & b) | (c & (a | b)));                         \
  } while (0)

// W is scratch space for 80 words, completely rewritten for each block. p needs no alignment to a
// word as long as the load works bytewise, and 128 bytes must be readable there.
void sha512_transform(uint64_t* state, uint64_t* W, const uint8_t* p) {
  for (int t = 0; t < 16; t++) W[t] = crc_load_be64(p + 8 * t);
  // Each word depends on four earlier ones, so the order must be ascending: W[16] is built from
  // W[0], W[1], W[9] and W[14].
  for (int t = 16; t < 80; t++) {
    uint64_t s0 = ror64(W[t - 15], 1) ^ ror64(W[t - 15], 8) ^ (W[t - 15] >> 7);
    uint64_t s1 = ror64(W[t - 2], 19) ^ ror64(W[t - 2], 61) ^ (W[t - 2] >> 6);
    W[t] = W[t - 16] + s0 + W[t - 7] + s1;
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  // A round changes only d and h, and the new h acts as a in the next round, so each call lists
  // the names rotated by one place. After eight rounds they are back where they started, which is
  // why the loop steps by 8 and the sums below need no reordering.
  for (int t = 0; t < 80; t += 8) {
    SHA512_ROUND(a, b, c, d, e, f, g, h, t);
    SHA512_ROUND(h, a, b, c, d, e, f, g, t + 1);
    SHA512_ROUND(g, h, a, b, c, d, e, f, t + 2);
    SHA512_ROUND(f, g, h, a, b, c, d, e, t + 3);
    SHA512_ROUND(e, f, g, h, a, b, c, d, t + 4);
    SHA512_ROUND(d, e, f, g, h, a, b, c, t + 5);
    SHA512_ROUND(c, d, e, f, g, h, a, b, t + 6);
    SHA512_ROUND(b, c, d, e, f, g, h, a, t + 7);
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

#undef SHA512_S0
#undef SHA512_S1
#undef SHA512_ROUND

}  // namespace

void kiv_sha512_init(kiv_sha512_ctx* ctx) {
  ctx->state[0] = 0x6a09e667f3bcc908ULL;
  ctx->state[1] = 0xbb67ae8584caa73bULL;
  ctx->state[2] = 0x3c6ef372fe94f82bULL;
  ctx->state[3] = 0xa54ff53a5f1d36f1ULL;
  ctx->state[4] = 0x510e527fade682d1ULL;
  ctx->state[5] = 0x9b05688c2b3e6c1fULL;
  ctx->state[6] = 0x1f83d9abfb41bd6bULL;
  ctx->state[7] = 0x5be0cd19137e2179ULL;
  memset(ctx->count, 0, sizeof(ctx->count));
  memset(ctx->W, 0, sizeof(ctx->W));
}

// Only the first complete block passes through the area; the following ones
// are compressed where they lie, and the remainder is copied to the front of
// the area. The area after the update is the stored checksum, so this copying
// must stay exactly as it is.
void kiv_sha512_update(kiv_sha512_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The count is in bits, so shifting by 3 gives bytes and the mask gives the place in the area:
  // after 200 bytes it is 1600, and 200 modulo 128 is 72. This must be read before the count is
  // advanced.
  size_t index = (ctx->count[0] >> 3) & 0x7f;

  // 128-bit bit count, least significant word first.
  uint64_t bits_lo = static_cast<uint64_t>(len) << 3;
  // These are the three bits that the shift by 3 above pushes out of the low half.
  uint64_t bits_hi = static_cast<uint64_t>(len) >> 61;
  uint64_t carry = 0;
  for (int i = 0; i < 4; i++) {
    // Words 0 and 1 take their 32 bits from bits_lo, words 2 and 3 from bits_hi. The sum is formed
    // in 64 bits, so it cannot overflow and the carry is 0 or 1: 0xfffffff8 plus 8 for one more
    // byte stores 0 and carries 1.
    uint64_t add = (i < 2 ? bits_lo >> (32 * i) : bits_hi >> (32 * (i - 2))) & 0xffffffffULL;
    uint64_t sum = ctx->count[i] + add + carry;
    ctx->count[i] = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }

  size_t part_len = 128 - index;
  size_t i = 0;
  // With index 100 and len 300, 28 bytes complete the area, the blocks at offsets 28 and 156 are
  // compressed in place, and 16 bytes from offset 284 go to the front. Area bytes 16 to 127 still
  // hold the first completed block.
  if (len >= part_len) {
    memcpy(ctx->buf + index, p, part_len);
    sha512_transform(ctx->state, ctx->W, ctx->buf);
    // i + 127 < len means that a full 128 bytes remain; a block ending exactly at len is
    // compressed too, leaving nothing to copy.
    for (i = part_len; i + 127 < len; i += 128) sha512_transform(ctx->state, ctx->W, p + i);
    index = 0;
  }
  memcpy(ctx->buf + index, p + i, len - i);

  // Nothing in W carries over to the next update, since the transform rebuilds it for every block;
  // clearing it does not affect the state or the area.
  memset(ctx->W, 0, sizeof(ctx->W));
}
