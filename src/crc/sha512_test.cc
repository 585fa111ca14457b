// The "sha512" verify checksum: the stored value is the block buffer after
// the update, which must keep exactly the bytes that earlier runs stored.
#include "crc/sha512.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crc/crc_test_util.h"

namespace {

TEST(Sha512, CompressionGivesStandardDigestWithStandardPadding) {
  const crc_vector kStandard[] = {
      {"abc", 0,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {nullptr, 1000,
       "f4ba19368b78c37d6be5c5ade6beaa2cfd73292e0cfcea4144165f391e91cc7b46ff2b03c3ba3d5b80b1f83cb3"
       "0b454c212c2758b47607e97df251c406ffedfe"},
  };
  for (const crc_vector& v : kStandard) {
    // Padded by hand: 0x80, zeros up to 112 mod 128, 128-bit big-endian bit count.
    std::vector<uint8_t> m = crc_vector_input(v);
    const uint64_t bits = m.size() * 8;
    m.push_back(0x80);
    while (m.size() % 128 != 120) m.push_back(0);
    for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(bits >> (56 - 8 * i)));

    uint8_t area[KIV_SHA512_AREA];
    kiv_sha512_ctx ctx{};
    ctx.buf = area;
    kiv_sha512_init(&ctx);
    kiv_sha512_update(&ctx, m.data(), m.size());
    char hex[17];
    std::string digest;
    for (uint64_t s : ctx.state) {
      snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(s));
      digest += hex;
    }
    EXPECT_EQ(digest, v.hex);
  }
}

TEST(Sha512, StoredAreaAfterOneUpdate) {
  std::vector<uint8_t> data = crc_test_pattern(1000);
  for (size_t len : {0, 1, 100, 127, 128, 129, 200, 255, 256, 257, 1000}) {
    uint8_t area[KIV_SHA512_AREA] = {};
    kiv_sha512_ctx ctx{};
    ctx.buf = area;
    kiv_sha512_init(&ctx);
    kiv_sha512_update(&ctx, data.data(), len);

    // Short data: the data over the zeroed area. Otherwise the last len mod
    // 128 bytes, then bytes r..127 of the first block.
    std::vector<uint8_t> expect(KIV_SHA512_AREA, 0);
    if (len < 128) {
      std::copy(data.begin(), data.begin() + static_cast<long>(len), expect.begin());
    } else {
      const size_t r = len % 128;
      std::copy(data.begin() + static_cast<long>(len - r), data.begin() + static_cast<long>(len),
                expect.begin());
      std::copy(data.begin() + static_cast<long>(r), data.begin() + 128,
                expect.begin() + static_cast<long>(r));
    }
    EXPECT_EQ(crc_hex(area, sizeof(area)), crc_hex(expect.data(), expect.size())) << "len " << len;
    for (uint64_t w : ctx.W) ASSERT_EQ(w, 0U) << "schedule left after update, len " << len;
  }
}

TEST(Sha512, BitCountCarriesAcrossWords) {
  uint8_t area[KIV_SHA512_AREA] = {};
  kiv_sha512_ctx ctx{};
  ctx.buf = area;
  kiv_sha512_init(&ctx);
  ctx.count[0] = 0xFFFFFFF8U;  // one byte short of 2^32 bits
  kiv_sha512_update(&ctx, "ab", 2);
  EXPECT_EQ(ctx.count[0], 8U);
  EXPECT_EQ(ctx.count[1], 1U);
}

}  // namespace
