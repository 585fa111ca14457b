/*
 * Hashes known inputs whole and in pieces and compares the hex digests, so that buffering between
 * updates is tested along with the transform.
 */
#include "crc/md5.h"

#include <gtest/gtest.h>

#include "crc/crc_test_util.h"

namespace {

// Lengths 55 and 56 lie on either side of the point where padding needs an extra block.
const crc_vector kMd5[] = {
    {"", 0, "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", 0, "900150983cd24fb0d6963f7d28e17f72"},
    {"123456789", 0, "25f9e794323b453885f5181f1b624d0b"},
    {nullptr, 55, "2a2ed03dd14678a897abdaeff0f42c4a"},
    {nullptr, 56, "8914ee67ccfeed6534636d8cce582c4b"},
    {nullptr, 63, "c410dc503290ae41305e87151336c325"},
    {nullptr, 64, "3565be3c383408f740faef9405371824"},
    {nullptr, 1000, "e4026fc120d885cabf777aa42d458106"},
};

// piece must not be 0, or the loop would never advance. Empty data makes no update call at all.
std::string md5_of(const std::vector<uint8_t>& data, size_t piece) {
  uint32_t digest[4];
  kiv_md5_ctx ctx{};
  ctx.hash = digest;
  kiv_md5_init(&ctx);
  for (size_t off = 0; off < data.size(); off += piece)
    kiv_md5_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
  kiv_md5_final(&ctx);
  // The words are in host order; on a little-endian host their bytes are the
  // standard digest.
  return crc_hex(digest, sizeof(digest));
}

TEST(Md5, KnownAnswersWholeAndInPieces) {
  for (const crc_vector& v : kMd5) {
    std::vector<uint8_t> data = crc_vector_input(v);
    // Pieces of 65 leave a different number of pending bytes after each full piece.
    for (size_t piece : {size_t{1000000}, size_t{1}, size_t{7}, size_t{64}, size_t{65}})
      EXPECT_EQ(md5_of(data, piece), v.hex) << data.size() << " bytes in pieces of " << piece;
  }
}

}  // namespace
