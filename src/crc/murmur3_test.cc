/*
 * Runs the hash over a table of keys, seeds and expected values, with a message that names the
 * length and seed of a failing case.
 */
#include "crc/murmur3.h"

#include <gtest/gtest.h>

namespace {

struct murmur_case {
  const char* key;
  // The length is given explicitly because some keys contain zero bytes, where a string length
  // would stop early: "\0\0" must count as 2 bytes.
  size_t len;
  uint32_t seed;
  uint32_t hash;
};

// Published vectors of MurmurHash3 x86 32-bit; every tail length.
const murmur_case kMurmur[] = {
    {"", 0, 0, 0x00000000},
    {"", 0, 1, 0x514E28B7},
    {"", 0, 0xffffffff, 0x81F16F39},
    {"\xff\xff\xff\xff", 4, 0, 0x76293B50},
    {"!Ce\x87", 4, 0, 0xF55B516B},
    {"!Ce\x87", 4, 0x5082EDEE, 0x2362F9DE},
    {"!Ce", 3, 0, 0x7E4A8634},
    {"!C", 2, 0, 0xA0F7B07A},
    {"!", 1, 0, 0x72661CF4},
    {"\0\0\0\0", 4, 0, 0x2362F9DE},
    {"\0\0\0", 3, 0, 0x85F0B427},
    {"\0\0", 2, 0, 0x30F4C306},
    {"\0", 1, 0, 0x514E28B7},
    {"aaaa", 4, 0x9747b28c, 0x5A97808A},
    {"Hello, world!", 13, 0x9747b28c, 0x24884CBA},
    {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2FA826CD},
};

TEST(Murmur3, PublishedVectors) {
  for (const murmur_case& c : kMurmur)
    EXPECT_EQ(murmurhash3(c.key, c.len, c.seed), c.hash) << c.len << " bytes, seed " << c.seed;
}

}  // namespace
