// The "sha256" verify checksum: standard SHA-256 compression, and the
// program's own final step that stored checksums depend on.
#include "crc/sha256.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crc/crc_test_util.h"
#include "crc/sha_ni.h"

namespace {

// Message followed by 0x80, zeros up to 56 mod 64, and the bit count as 8
// bytes, big-endian (the standard) or little-endian (the stored form).
std::vector<uint8_t> padded(std::vector<uint8_t> m, bool big_endian_count) {
  // The length is taken before any padding is appended, because the count covers the message
  // alone.
  const uint64_t bits = m.size() * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  // For a 3-byte message the count is 24: big-endian puts 0x18 in the last of the eight bytes,
  // little-endian in the first.
  for (int i = 0; i < 8; i++)
    m.push_back(static_cast<uint8_t>(bits >> (big_endian_count ? 56 - 8 * i : 8 * i)));
  return m;
}

// The state after compressing whole blocks through update (no final step).
void compress_only(const std::vector<uint8_t>& blocks, uint32_t state[8]) {
  // The input length must be a multiple of 64. Update then compresses everything straight from the
  // vector and leaves no tail, so ctx.state is complete without a final call.
  uint8_t area[KIV_SHA256_AREA];
  kiv_sha256_ctx ctx{};
  ctx.buf = area;
  kiv_sha256_init(&ctx);
  kiv_sha256_update(&ctx, blocks.data(), blocks.size());
  memcpy(state, ctx.state, sizeof(ctx.state));
}

// The area starts as 0xee so that a byte the final step fails to set shows up in the hex string.
// Empty data makes no update call at all, which tests final directly after init.
std::string stored_value(const std::vector<uint8_t>& data, size_t piece) {
  uint8_t area[KIV_SHA256_AREA];
  memset(area, 0xee, sizeof(area));
  kiv_sha256_ctx ctx{};
  ctx.buf = area;
  kiv_sha256_init(&ctx);
  for (size_t off = 0; off < data.size(); off += piece)
    kiv_sha256_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
  kiv_sha256_final(&ctx);
  return crc_hex(area, sizeof(area));
}

// Standard padding is built by hand and fed as ordinary data, bypassing the program's final step.
// A failure here therefore points at the compression or update, not at the stored form.
TEST(Sha256, CompressionGivesStandardDigestWithStandardPadding) {
  const crc_vector kStandard[] = {
      {"abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {nullptr, 1000, "7994e00959d889b2edd138584884b26ecd04053d86779cb88d89202dea18e599"},
  };
  for (const crc_vector& v : kStandard) {
    uint32_t state[8];
    compress_only(padded(crc_vector_input(v), true), state);
    EXPECT_EQ(crc_hex_be_words(state, 8), v.hex);
  }
}

// The rows can be read by hand. With 55 bytes, data stays visible from byte 8 on, followed by 80
// and b801, which is 440 bits. With 56 bytes the 0x80 falls in the previous block, so the last one
// holds only zeros before c001, which is 448 bits.
TEST(Sha256, StoredValuesOfKnownInputs) {
  // Computed by a separate implementation of the compression and final step.
  const crc_vector kStored[] = {
      {"", 0,
       "4214c824e44c1b55000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000"},
      {"abc", 0,
       "ecd746f40a9bf568000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000001800000000000000"},
      {nullptr, 55,
       "4bc99ffe24cec0336d7a8794a1aebbc8d5e2effc091623303d4a5764717e8b98a5b2bfccd9e6f3000d1a2734"
       "414e5b6875828f9ca9b6c380b801000000000000"},
      {nullptr, 56,
       "6ec8789508068b3c000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000c001000000000000"},
      {nullptr, 1000,
       "45b2c7c5034120e62d3a4754616e7b8895a2afbcc9d6e3f0fd0a1724313e4b5865727f8c99a6b3c080000000"
       "000000000000000000000000401f000000000000"},
  };
  for (const crc_vector& v : kStored) {
    std::vector<uint8_t> data = crc_vector_input(v);
    // Pieces of 13 do not divide 64, so blocks are completed from the end of one piece and the
    // start of the next.
    for (size_t piece : {size_t{1000000}, size_t{1}, size_t{13}, size_t{64}})
      EXPECT_EQ(stored_value(data, piece), v.hex) << data.size() << " bytes, pieces of " << piece;
  }
}

TEST(Sha256, StoredValueIsLowStateBytesOverTheLastPaddedBlock) {
  // Every padding case: the count fits in the last data block or needs one more.
  std::vector<uint8_t> data = crc_test_pattern(200);
  // Lengths up to 200 cross the padding limit three times, at 55 to 56, 119 to 120 and 183 to 184,
  // each time adding a block.
  for (size_t len = 0; len <= 200; len++) {
    std::vector<uint8_t> m(data.begin(), data.begin() + static_cast<long>(len));
    std::vector<uint8_t> p = padded(m, false);
    uint32_t state[8];
    compress_only(p, state);
    // Padding makes p at least 64 bytes long, even for an empty message, so stepping back 64 from
    // the end stays inside it.
    std::vector<uint8_t> expect(p.end() - 64, p.end());
    for (int i = 0; i < 8; i++) expect[i] = static_cast<uint8_t>(state[i] & 0xff);
    ASSERT_EQ(stored_value(m, 1000), crc_hex(expect.data(), expect.size())) << "len " << len;
  }
}

#if defined(__x86_64__)
TEST(Sha256, ShaExtensionsMatchSoftware) {
  if (!kiv_sha_ni_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::vector<uint8_t> data = crc_random_bytes(64 * 37, 22);
  // 37 blocks use up the random data exactly; 1 and 2 separate a fault within a block from one in
  // passing state to the next.
  for (size_t nblocks : {1, 2, 37}) {
    uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sha256_blocks_sw(a, data.data(), nblocks);
    sha256_blocks_ni(b, data.data(), nblocks);
    EXPECT_EQ(crc_hex_be_words(a, 8), crc_hex_be_words(b, 8)) << nblocks << " blocks";
  }
}
#endif

// Checks the software routine against a fixed answer, which the comparison of the two routines
// alone cannot do: they could agree on a wrong result.
TEST(Sha256, SoftwareBlocksGiveTheStandardDigest) {
  std::vector<uint8_t> p = padded({'a', 'b', 'c'}, true);
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  sha256_blocks_sw(state, p.data(), 1);
  EXPECT_EQ(crc_hex_be_words(state, 8),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
