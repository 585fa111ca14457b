/*
 * Checks SHA-1 at two levels: complete digests through init, update and final, and the block
 * routines called directly on ready-made blocks.
 */
#include "crc/sha1.h"

#include <gtest/gtest.h>

#include "crc/crc_test_util.h"
#include "crc/sha_ni.h"

namespace {

// The lengths surround the padding limit: 55 bytes, 0x80 and the 8-byte count fill one block
// exactly, while 56 and 63 need a second one and 64 leaves an empty tail.
const crc_vector kSha1[] = {
    {"", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", 0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"123456789", 0, "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
    {nullptr, 55, "0c06bc1cf775e02aed69e04bb3d6c81b3f6d75ce"},
    {nullptr, 56, "88f6a07eb4e5273c3e7511c00dfdd5e5431ae50a"},
    {nullptr, 63, "559aba0117dfe119e8fa2d691837ba65749b51b0"},
    {nullptr, 64, "94f8d4b4c87808278be05cd61af0ace90f487af9"},
    {nullptr, 1000, "ffd149adde1f5a54f6867caab24706fe406ff41f"},
};

std::string sha1_of(const std::vector<uint8_t>& data, size_t piece) {
  uint32_t H[5];
  kiv_sha1_ctx ctx{};
  ctx.H = H;
  kiv_sha1_init(&ctx);
  for (size_t off = 0; off < data.size(); off += piece)
    kiv_sha1_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
  kiv_sha1_final(&ctx);
  return crc_hex_be_words(H, 5);
}

TEST(Sha1, KnownAnswersWholeAndInPieces) {
  for (const crc_vector& v : kSha1) {
    std::vector<uint8_t> data = crc_vector_input(v);
    // 1000000 exceeds every input, so it means a single update. 64 never leaves a tail before the
    // last piece, while 65 shifts the buffer offset by one byte per call.
    for (size_t piece : {size_t{1000000}, size_t{1}, size_t{7}, size_t{64}, size_t{65}})
      EXPECT_EQ(sha1_of(data, piece), v.hex) << data.size() << " bytes in pieces of " << piece;
  }
}

// Calling the routine by name covers it even on a processor where the dispatcher picks the SHA
// extensions.
TEST(Sha1, SoftwareBlocksGiveTheStandardDigest) {
  // "abc" padded by hand: 0x80, zeros, and the bit count 24 big-endian.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  uint32_t H[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  sha1_blocks_sw(H, block, 1);
  EXPECT_EQ(crc_hex_be_words(H, 5), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

#if defined(__x86_64__)
TEST(Sha1, ShaExtensionsMatchSoftware) {
  if (!kiv_sha_ni_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::vector<uint8_t> data = crc_random_bytes(64 * 37, 21);
  for (size_t nblocks : {1, 2, 37}) {
    // Any equal starting state will do, since the two routines must compute the same function.
    // Counts above 1 also check that the state carries from block to block.
    uint32_t a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 5};
    sha1_blocks_sw(a, data.data(), nblocks);
    sha1_blocks_ni(b, data.data(), nblocks);
    EXPECT_EQ(crc_hex_be_words(a, 5), crc_hex_be_words(b, 5)) << nblocks << " blocks";
  }
}
#endif

}  // namespace
