/*
 * Computes an MD5 digest from data that may arrive in pieces of any size. Update first fills up a
 * partly used block, then hashes whole blocks straight from the input and keeps the rest in the
 * context. The low six bits of byte_count say how many bytes are pending, so count and block must
 * change together. Final pads the pending bytes, appends the bit length and leaves the state words
 * as the result. Init must come first, and again before a context is reused.
 */
#include "crc/md5.h"

#include <cstring>

#include "crc/byteorder.h"

namespace {

inline uint32_t rol32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// Picks bits without a branch: where x has a 1 the result takes y, elsewhere z.
#define MD5_F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z as the selector, choosing x where z is 1 and y where it is 0.
#define MD5_F2(x, y, z) MD5_F1(z, x, y)
#define MD5_F3(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_F4(x, y, z) ((y) ^ ((x) | ~(z)))
// The macro assigns to w and evaluates x more than once, so its arguments must be plain variables.
// The roles of a, b, c and d rotate from step to step, which saves moving the values.
#define MD5_STEP(f, w, x, y, z, in, s) (w += f(x, y, z) + (in), w = rol32(w, s) + (x))

// One 64-byte block given as 16 little-endian message words.
void md5_transform(uint32_t* hash, const uint32_t* in) {
  uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];

  // Each of the four rounds uses all 16 words once; this one takes them in order.
  MD5_STEP(MD5_F1, a, b, c, d, in[0] + 0xd76aa478, 7);
  MD5_STEP(MD5_F1, d, a, b, c, in[1] + 0xe8c7b756, 12);
  MD5_STEP(MD5_F1, c, d, a, b, in[2] + 0x242070db, 17);
  MD5_STEP(MD5_F1, b, c, d, a, in[3] + 0xc1bdceee, 22);
  MD5_STEP(MD5_F1, a, b, c, d, in[4] + 0xf57c0faf, 7);
  MD5_STEP(MD5_F1, d, a, b, c, in[5] + 0x4787c62a, 12);
  MD5_STEP(MD5_F1, c, d, a, b, in[6] + 0xa8304613, 17);
  MD5_STEP(MD5_F1, b, c, d, a, in[7] + 0xfd469501, 22);
  MD5_STEP(MD5_F1, a, b, c, d, in[8] + 0x698098d8, 7);
  MD5_STEP(MD5_F1, d, a, b, c, in[9] + 0x8b44f7af, 12);
  MD5_STEP(MD5_F1, c, d, a, b, in[10] + 0xffff5bb1, 17);
  MD5_STEP(MD5_F1, b, c, d, a, in[11] + 0x895cd7be, 22);
  MD5_STEP(MD5_F1, a, b, c, d, in[12] + 0x6b901122, 7);
  MD5_STEP(MD5_F1, d, a, b, c, in[13] + 0xfd987193, 12);
  MD5_STEP(MD5_F1, c, d, a, b, in[14] + 0xa679438e, 17);
  MD5_STEP(MD5_F1, b, c, d, a, in[15] + 0x49b40821, 22);

  // The word index advances by 5 modulo 16, starting at 1: 1, 6, 11, 0.
  MD5_STEP(MD5_F2, a, b, c, d, in[1] + 0xf61e2562, 5);
  MD5_STEP(MD5_F2, d, a, b, c, in[6] + 0xc040b340, 9);
  MD5_STEP(MD5_F2, c, d, a, b, in[11] + 0x265e5a51, 14);
  MD5_STEP(MD5_F2, b, c, d, a, in[0] + 0xe9b6c7aa, 20);
  MD5_STEP(MD5_F2, a, b, c, d, in[5] + 0xd62f105d, 5);
  MD5_STEP(MD5_F2, d, a, b, c, in[10] + 0x02441453, 9);
  MD5_STEP(MD5_F2, c, d, a, b, in[15] + 0xd8a1e681, 14);
  MD5_STEP(MD5_F2, b, c, d, a, in[4] + 0xe7d3fbc8, 20);
  MD5_STEP(MD5_F2, a, b, c, d, in[9] + 0x21e1cde6, 5);
  MD5_STEP(MD5_F2, d, a, b, c, in[14] + 0xc33707d6, 9);
  MD5_STEP(MD5_F2, c, d, a, b, in[3] + 0xf4d50d87, 14);
  MD5_STEP(MD5_F2, b, c, d, a, in[8] + 0x455a14ed, 20);
  MD5_STEP(MD5_F2, a, b, c, d, in[13] + 0xa9e3e905, 5);
  MD5_STEP(MD5_F2, d, a, b, c, in[2] + 0xfcefa3f8, 9);
  MD5_STEP(MD5_F2, c, d, a, b, in[7] + 0x676f02d9, 14);
  MD5_STEP(MD5_F2, b, c, d, a, in[12] + 0x8d2a4c8a, 20);

  // Here the index starts at 5 and advances by 3 modulo 16.
  MD5_STEP(MD5_F3, a, b, c, d, in[5] + 0xfffa3942, 4);
  MD5_STEP(MD5_F3, d, a, b, c, in[8] + 0x8771f681, 11);
  MD5_STEP(MD5_F3, c, d, a, b, in[11] + 0x6d9d6122, 16);
  MD5_STEP(MD5_F3, b, c, d, a, in[14] + 0xfde5380c, 23);
  MD5_STEP(MD5_F3, a, b, c, d, in[1] + 0xa4beea44, 4);
  MD5_STEP(MD5_F3, d, a, b, c, in[4] + 0x4bdecfa9, 11);
  MD5_STEP(MD5_F3, c, d, a, b, in[7] + 0xf6bb4b60, 16);
  MD5_STEP(MD5_F3, b, c, d, a, in[10] + 0xbebfbc70, 23);
  MD5_STEP(MD5_F3, a, b, c, d, in[13] + 0x289b7ec6, 4);
  MD5_STEP(MD5_F3, d, a, b, c, in[0] + 0xeaa127fa, 11);
  MD5_STEP(MD5_F3, c, d, a, b, in[3] + 0xd4ef3085, 16);
  MD5_STEP(MD5_F3, b, c, d, a, in[6] + 0x04881d05, 23);
  MD5_STEP(MD5_F3, a, b, c, d, in[9] + 0xd9d4d039, 4);
  MD5_STEP(MD5_F3, d, a, b, c, in[12] + 0xe6db99e5, 11);
  MD5_STEP(MD5_F3, c, d, a, b, in[15] + 0x1fa27cf8, 16);
  MD5_STEP(MD5_F3, b, c, d, a, in[2] + 0xc4ac5665, 23);

  // Here the index starts at 0 and advances by 7 modulo 16.
  MD5_STEP(MD5_F4, a, b, c, d, in[0] + 0xf4292244, 6);
  MD5_STEP(MD5_F4, d, a, b, c, in[7] + 0x432aff97, 10);
  MD5_STEP(MD5_F4, c, d, a, b, in[14] + 0xab9423a7, 15);
  MD5_STEP(MD5_F4, b, c, d, a, in[5] + 0xfc93a039, 21);
  MD5_STEP(MD5_F4, a, b, c, d, in[12] + 0x655b59c3, 6);
  MD5_STEP(MD5_F4, d, a, b, c, in[3] + 0x8f0ccc92, 10);
  MD5_STEP(MD5_F4, c, d, a, b, in[10] + 0xffeff47d, 15);
  MD5_STEP(MD5_F4, b, c, d, a, in[1] + 0x85845dd1, 21);
  MD5_STEP(MD5_F4, a, b, c, d, in[8] + 0x6fa87e4f, 6);
  MD5_STEP(MD5_F4, d, a, b, c, in[15] + 0xfe2ce6e0, 10);
  MD5_STEP(MD5_F4, c, d, a, b, in[6] + 0xa3014314, 15);
  MD5_STEP(MD5_F4, b, c, d, a, in[13] + 0x4e0811a1, 21);
  MD5_STEP(MD5_F4, a, b, c, d, in[4] + 0xf7537e82, 6);
  MD5_STEP(MD5_F4, d, a, b, c, in[11] + 0xbd3af235, 10);
  MD5_STEP(MD5_F4, c, d, a, b, in[2] + 0x2ad7d2bb, 15);
  MD5_STEP(MD5_F4, b, c, d, a, in[9] + 0xeb86d391, 21);

  // The old state is added to the new one, so every block depends on those before it.
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
}

#undef MD5_F1
#undef MD5_F2
#undef MD5_F3
#undef MD5_F4
#undef MD5_STEP

void md5_block(uint32_t* hash, const uint8_t* p) {
  uint32_t in[16];
  // Loading byte by byte position into words lets p have any alignment.
  for (int i = 0; i < 16; i++) in[i] = crc_load_le32(p + 4 * i);
  md5_transform(hash, in);
}

// block holds the pending bytes in memory order; the transform wants words.
void md5_transform_pending(kiv_md5_ctx* ctx) {
  md5_block(ctx->hash, reinterpret_cast<const uint8_t*>(ctx->block));
}

}  // namespace

void kiv_md5_init(kiv_md5_ctx* ctx) {
  ctx->hash[0] = 0x67452301;
  ctx->hash[1] = 0xefcdab89;
  ctx->hash[2] = 0x98badcfe;
  ctx->hash[3] = 0x10325476;
  ctx->byte_count = 0;
}

void kiv_md5_update(kiv_md5_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint8_t* block = reinterpret_cast<uint8_t*>(ctx->block);
  // This has to be read before byte_count grows, as it is the fill level left by earlier calls.
  size_t used = ctx->byte_count & 0x3f;
  ctx->byte_count += len;

  if (used) {
    size_t avail = 64 - used;
    // A piece that exactly fills the block is not caught here, so a full block is hashed at once
    // and never stays pending.
    if (len < avail) {
      memcpy(block + used, p, len);
      return;
    }
    memcpy(block + used, p, avail);
    md5_transform_pending(ctx);
    p += avail;
    len -= avail;
  }
  for (; len >= 64; p += 64, len -= 64) md5_block(ctx->hash, p);
  // Fewer than 64 bytes remain and block is free. With 10 pending and 200 new bytes, 54 complete
  // the first block, two more are hashed directly and 18 stay, matching 210 & 0x3f.
  memcpy(block, p, len);
}

void kiv_md5_final(kiv_md5_ctx* ctx) {
  uint8_t* block = reinterpret_cast<uint8_t*>(ctx->block);
  size_t used = ctx->byte_count & 0x3f;
  // Padding is never added to byte_count, so this covers the message alone.
  const uint64_t bits = ctx->byte_count << 3;

  block[used++] = 0x80;
  // The length needs the last 8 bytes. With 55 pending bytes the marker ends at 56 and one block
  // is enough; with 56 it ends at 57, so the length moves to a second block.
  if (used > 56) {
    memset(block + used, 0, 64 - used);
    md5_transform_pending(ctx);
    used = 0;
  }
  memset(block + used, 0, 56 - used);
  // The length is stored low byte first: a 3-byte message has 24 bits, so block[56] is 0x18 and
  // the rest are 0.
  for (int i = 0; i < 8; i++) block[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
  md5_transform_pending(ctx);
}
