// The table-driven CRCs against their catalogued check values and against a
// bit-at-a-time computation straight from the polynomial.
#include <gtest/gtest.h>

#include <cstring>

#include "crc/crc16.h"
#include "crc/crc32.h"
#include "crc/crc32c.h"
#include "crc/crc64.h"
#include "crc/crc7.h"
#include "crc/crc_test_util.h"

namespace {

// A CRC register of width bits, processed one message bit at a time.
struct bitwise_crc {
  int width;
  uint64_t poly;  // normal (not reflected) form, without the top bit
  bool reflected;
  uint64_t init;

  uint64_t run(const uint8_t* p, size_t len) const {
    const uint64_t top = 1ULL << (width - 1);
    const uint64_t mask = width == 64 ? ~0ULL : (1ULL << width) - 1;
    uint64_t reg = init;
    if (reflected) reg = reflect(reg, width);
    for (size_t i = 0; i < len; i++) {
      for (int b = 0; b < 8; b++) {
        int bit = reflected ? (p[i] >> b) & 1 : (p[i] >> (7 - b)) & 1;
        bool fb = ((reg & top) != 0) ^ bit;
        reg = (reg << 1) & mask;
        if (fb) reg ^= poly;
      }
    }
    return reflected ? reflect(reg, width) : reg;
  }

  static uint64_t reflect(uint64_t v, int width) {
    uint64_t r = 0;
    for (int i = 0; i < width; i++)
      if (v & (1ULL << i)) r |= 1ULL << (width - 1 - i);
    return r;
  }
};

struct crc_case {
  const char* name;
  uint64_t (*fn)(const void*, size_t);
  bitwise_crc ref;
  uint64_t check;  // of "123456789"
};

const crc_case kCrcs[] = {
    {"crc7",
     [](const void* p, size_t n) -> uint64_t { return kiv_crc7(p, n); },
     {7, 0x09, false, 0},
     0x75},
    {"crc16",
     [](const void* p, size_t n) -> uint64_t { return kiv_crc16(p, n); },
     {16, 0x8005, true, 0},
     0xBB3D},
    {"crc32",
     [](const void* p, size_t n) -> uint64_t { return kiv_crc32(p, n); },
     {32, 0x04C11DB7, false, 0},
     0x89A1897F},
    {"crc32c_sw",
     [](const void* p, size_t n) -> uint64_t { return crc32c_sw(p, n); },
     {32, 0x1EDC6F41, true, 0xFFFFFFFF},
     0x1CF96D7C},
    {"crc64",
     [](const void* p, size_t n) -> uint64_t { return kiv_crc64(p, n); },
     {64, 0xAD93D23594C935A9ULL, true, 0},
     0xE9C6D914C4B8D9CAULL},
};

class Crc : public ::testing::TestWithParam<crc_case> {};

TEST_P(Crc, CheckValueAndEmptyInput) {
  const crc_case& c = GetParam();
  EXPECT_EQ(c.fn("123456789", 9), c.check) << std::hex << c.fn("123456789", 9);
  // Nothing fed leaves the initial value, with no final XOR applied.
  EXPECT_EQ(c.fn("", 0), c.ref.init);
}

TEST_P(Crc, MatchesBitwiseComputationForEveryLength) {
  const crc_case& c = GetParam();
  std::vector<uint8_t> data = crc_random_bytes(600, 7);
  for (size_t len = 0; len <= data.size(); len += (len < 40 ? 1 : 37))
    ASSERT_EQ(c.fn(data.data(), len), c.ref.run(data.data(), len)) << "len " << len;
}

INSTANTIATE_TEST_SUITE_P(All, Crc, ::testing::ValuesIn(kCrcs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc32c, IsTheComplementOfPublishedCrc32c) {
  // The published CRC-32C check value is 0xE3069283.
  EXPECT_EQ(crc32c_sw("123456789", 9), ~0xE3069283U);
}

}  // namespace
