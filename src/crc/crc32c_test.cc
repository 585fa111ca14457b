// The processor form of CRC-32C against the software form: every length from 0
// to 300 at every alignment, the lengths at the edges of the three-way chunks,
// and large buffers.
#include "crc/crc32c.h"

#include <gtest/gtest.h>

#include "crc/crc_test_util.h"

namespace {

class Crc32cIntel : public ::testing::Test {
 protected:
  void SetUp() override {
    crc32c_intel_probe();
    if (!crc32c_intel_available) GTEST_SKIP() << "no CRC32 instruction on this processor";
  }
};

TEST_F(Crc32cIntel, CheckValue) { EXPECT_EQ(crc32c_intel("123456789", 9), 0x1CF96D7CU); }

TEST_F(Crc32cIntel, SameAsSoftwareForShortLengthsAtEveryAlignment) {
  std::vector<uint8_t> data = crc_random_bytes(300 + 16, 11);
  for (size_t align = 0; align < 16; align++)
    for (size_t len = 0; len + align <= data.size() && len <= 300; len++)
      ASSERT_EQ(crc32c_intel(data.data() + align, len), crc32c_sw(data.data() + align, len))
          << "align " << align << " len " << len;
}

TEST_F(Crc32cIntel, SameAsSoftwareAroundChunkEdges) {
  // Three streams of 1024, 256 and 64 bytes are joined after each chunk.
  std::vector<uint8_t> data = crc_random_bytes(4 * 3072 + 64, 12);
  const size_t kEdges[] = {192, 384, 768, 768 + 192, 3072, 3072 + 768 + 192, 6144, 4052, 4096};
  for (size_t base : kEdges)
    for (size_t len = base - 9; len <= base + 9; len++)
      for (size_t align : {0, 1, 3, 7})
        ASSERT_EQ(crc32c_intel(data.data() + align, len), crc32c_sw(data.data() + align, len))
            << "align " << align << " len " << len;
}

TEST_F(Crc32cIntel, SameAsSoftwareForLargeRandomBuffers) {
  for (uint64_t seed : {1, 2, 3}) {
    const size_t len = (1 << 20) + seed * 1237;
    std::vector<uint8_t> data = crc_random_bytes(len, seed);
    ASSERT_EQ(crc32c_intel(data.data(), len), crc32c_sw(data.data(), len)) << "seed " << seed;
  }
}

TEST(Crc32c, DispatchFollowsTheProbe) {
  crc32c_intel_probe();
  EXPECT_TRUE(crc32c_probed);
  std::vector<uint8_t> data = crc_random_bytes(5000, 4);
  EXPECT_EQ(kiv_crc32c(data.data(), data.size()), crc32c_sw(data.data(), data.size()));
  EXPECT_EQ(kiv_crc32c("123456789", 9), 0x1CF96D7CU);
}

}  // namespace
