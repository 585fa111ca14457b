/*
 * Runs one test body over a table of four SHA-3 variants. Each table row supplies the init
 * function, the digest length and the known answers; update and final are common to all rows.
 * Every answer is checked with the input cut in several ways, along with the byte just after the
 * digest.
 */
#include "crc/sha3.h"

#include <gtest/gtest.h>

#include "crc/crc_test_util.h"

namespace {

// md_len is stated here independently of the value init puts in the context. If init set a shorter
// length, 0xee filler would remain in the compared digest; a longer one would overwrite the guard
// byte.
struct sha3_variant {
  const char* name;
  void (*init)(kiv_sha3_ctx*);
  unsigned int md_len;
  std::vector<crc_vector> vectors;  // includes lengths rate - 1, rate, rate + 1
};

// The rates are 144, 136, 104 and 72 bytes, and each variant has inputs around its own. At rate -
// 1 both padding marks fall in one byte, at rate the last block is padding only, and at rate + 1
// one data byte is carried into it. A new variant needs its three lengths worked out from 200 - 2
// * md_len.
const sha3_variant kVariants[] = {
    {"sha3_224",
     kiv_sha3_224_init,
     28,
     {
         {"", 0, "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
         {"abc", 0, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
         {"123456789", 0, "5795c3d628fd638c9835a4c79a55809f265068c88729a1a3fcdf8522"},
         {nullptr, 143, "09c43b6c532a3f67537b0f3458d9c5f5812c7fb7c0f4dbbed531354e"},
         {nullptr, 144, "d331e95c5e11be9780b732e5d9941339e7114665f9fae5797d504624"},
         {nullptr, 145, "f05dc5d1f72b6386148fe8a9c6f41b312a7811a157abb961b0190e1e"},
         {nullptr, 1000, "50bafebb7b2a3f59520b964539c8fab616ad8932654c9b7a17d9bd96"},
     }},
    {"sha3_256",
     kiv_sha3_256_init,
     32,
     {
         {"", 0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
         {"abc", 0, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
         {"123456789", 0, "87cd084d190e436f147322b90e7384f6a8e0676c99d21ef519ea718e51d45f9c"},
         {nullptr, 135, "c1c59baa2e4c2b65db8e7052e5a13da0193201fc02fe87a73d2b93171e0aa0b0"},
         {nullptr, 136, "b92494014a7de41a8a93e09a1959aaf7d0284c257fb29674277c4dad60615126"},
         {nullptr, 137, "44bbab603e06df9f152544023d8cb9326a5e3893ab9b4d73058afdadc0c491db"},
         {nullptr, 1000, "385ec802242673881536c64dfb03d7a2383fe8af882c506c22fd1587f86193f5"},
     }},
    {"sha3_384",
     kiv_sha3_384_init,
     48,
     {
         {"", 0,
          "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e0"
          "58d5f004"},
         {"abc", 0,
          "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf2"
          "28376d25"},
         {"123456789", 0,
          "8b90ede4d095409f1a12492c2520599683a9478dc70b7566d23b3e41ece8538c6cde92382a5e38786490375c"
          "54672abf"},
         {nullptr, 103,
          "9c513d2e44825f7627f6886f1f694b075c628357be25da682e7699c92352b52a29c99bc06ecdf609d9bcce12"
          "e0e66c79"},
         {nullptr, 104,
          "feb8e6d35b99b3581d9242cef7fd642766e7876292bca5839db1bad8f9a525206da8f7600e6723bae3c0e4b9"
          "ef2f48fc"},
         {nullptr, 105,
          "e1ee1010fc63a7a02a7228f6b9065024f99de7e9c07acfe8f07665ff73d1962ceac0913a72346c55d02a618c"
          "fbd39624"},
         {nullptr, 1000,
          "bbeb26f06fec6e95486e2f1bb64a4098c8eb7a309acd391a0bb184f186077827821cead23513cb4b70868135"
          "2f62279f"},
     }},
    {"sha3_512",
     kiv_sha3_512_init,
     64,
     {
         {"", 0,
          "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e940"
          "2c3ac558f500199d95b6d3e301758586281dcd26"},
         {"abc", 0,
          "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec576"
          "47e3934057340b4cf408d5a56592f8274eec53f0"},
         {"123456789", 0,
          "e1e44d20556e97a180b6dd3ed7ae5c465cafd553fa8747dca038fb95635b77a37318f7ddf7aec1f6c3c14bb1"
          "60ba2497007decf38dd361cab199e3b8c8fe1f5c"},
         {nullptr, 71,
          "c26c8200e42affb89bf6568050d6601a608adaa3add8019fea2baf595e9ef955f18adccef24d44f4d76a5591"
          "f6c1b9a85071fadaa7376e3f54f28303f7fa5a18"},
         {nullptr, 72,
          "170bb24376e1da7ce1dfc98c85e3088ede89db41bf436eba4ab36fd08890e14e969aa7618317024cd431d2c6"
          "66371aacd614aae6542902d32b2f03b9a2494473"},
         {nullptr, 73,
          "450207c6db695cc96a22a39ed99129e11d99ec91dfb808093c9ccd616b2870e69fc29307d572985615e63c10"
          "bcf031fc18ee978f35d6ed2db880c67739190b67"},
         {nullptr, 1000,
          "b7e81b349b67fca89906b6df568af105604c78904a5219e670e8550d6eba7ed71ae95905412aec52db0ad003"
          "c11292c937b21167f34a663725ac2240822bc383"},
     }},
};

// The fixture holds no state; it only passes the table row, so each variant runs and is reported
// as a separate test.
class Sha3 : public ::testing::TestWithParam<sha3_variant> {};

TEST_P(Sha3, KnownAnswersWholeAndInPieces) {
  const sha3_variant& var = GetParam();
  for (const crc_vector& v : var.vectors) {
    std::vector<uint8_t> data = crc_vector_input(v);
    // The piece sizes meet the rates differently. Nine divides 144 and 72, so pieces end exactly
    // on a block there, but they straddle the boundary at 136 and 104. Pieces of 136 go straight
    // through for SHA3-256, stay short of a block for SHA3-224, and leave 32 or 64 bytes over for
    // the other two after the first piece.
    for (size_t piece : {size_t{1000000}, size_t{1}, size_t{9}, size_t{136}}) {
      // One byte past the digest catches a final step that writes too much.
      uint8_t out[65];
      // The array is refilled for each run, so a digest left by the previous piece size cannot
      // make a run pass.
      memset(out, 0xee, sizeof(out));
      kiv_sha3_ctx ctx{};
      var.init(&ctx);
      ctx.sha = out;
      // Empty input skips the loop, so final then pads a block with no data in it.
      for (size_t off = 0; off < data.size(); off += piece)
        kiv_sha3_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
      kiv_sha3_final(&ctx);
      EXPECT_EQ(crc_hex(out, var.md_len), v.hex) << data.size() << " bytes, pieces of " << piece;
      // For the 64-byte digest this is index 64, the last element, which is why out has 65.
      EXPECT_EQ(out[var.md_len], 0xee);
    }
  }
}

// GoogleTest appends the returned string to the test name. It must be unique and contain only
// letters, digits and underscores, so the name field of each row is bound by the same rule.
INSTANTIATE_TEST_SUITE_P(All, Sha3, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
