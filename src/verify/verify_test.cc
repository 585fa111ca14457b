#include "verify/verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crc/crc32c.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"
#include "verify/iolog.h"

namespace {

// A writing job and one unit whose buffer is exactly the unit's length (so
// the address sanitizer sees any read or write past a block).
class Verify : public ::testing::Test {
 public:
  void SetUp() override {
    td_ = std::make_unique<thread_data>();
    td_->o.td_ddir = TD_DDIR_WRITE;
    td_->o.verify = VERIFY_CRC32C;
    td_->thread_number = 3;
    init_rand_seed(&td_->verify_state, 1234, false);
    iolog_init(td_.get());
    file_.file_name = name_;
    file_.flags = KIV_FILE_open;
    file_.fd = -1;
  }
  void TearDown() override { prune_io_piece_log(td_.get()); }

  // A write unit of len bytes at off, populated.
  io_u* write_unit(unsigned long long off, unsigned long long len, uint16_t numberio = 0) {
    buf_.assign(len, 0);
    unit_ = io_u{};
    unit_.buf = unit_.xfer_buf = buf_.data();
    unit_.buflen = unit_.xfer_buflen = len;
    unit_.offset = unit_.verify_offset = off;
    unit_.ddir = DDIR_WRITE;
    unit_.numberio = numberio;
    unit_.file = &file_;
    return &unit_;
  }
  int populate(unsigned long long off, unsigned long long len, uint16_t numberio = 0) {
    return populate_verify_io_u(td_.get(), write_unit(off, len, numberio));
  }
  // Reads the unit back as the verify phase would.
  int check() {
    unit_.ddir = DDIR_READ;
    io_u* u = &unit_;
    return verify_io_u(td_.get(), &u);
  }
  uint8_t* bytes() { return buf_.data(); }
  template <typename T>
  T field(size_t at) {
    T v;
    memcpy(&v, buf_.data() + at, sizeof(v));
    return v;
  }

  std::unique_ptr<thread_data> td_;
  char name_[16] = "/tmp/vfile";
  kiv_file file_{};
  std::vector<uint8_t> buf_;
  io_u unit_{};
};

TEST(VerifyTypes, HeaderSizesAreThoseOfTheStoredLayout) {
  const struct {
    unsigned int type, size;
  } cases[] = {
      {VERIFY_NONE, 40},          {VERIFY_HDR_ONLY, 40}, {VERIFY_MD5, 56},
      {VERIFY_CRC64, 48},         {VERIFY_CRC32, 44},    {VERIFY_CRC32C, 44},
      {VERIFY_CRC32C_INTEL, 44},  {VERIFY_CRC16, 42},    {VERIFY_CRC7, 41},
      {VERIFY_SHA256, 104},       {VERIFY_SHA512, 168},  {VERIFY_SHA3_224, 68},
      {VERIFY_SHA3_256, 72},      {VERIFY_SHA3_384, 88}, {VERIFY_SHA3_512, 104},
      {VERIFY_XXHASH, 44},        {VERIFY_SHA1, 60},     {VERIFY_PATTERN, 40},
      {VERIFY_PATTERN_NO_HDR, 0}, {VERIFY_NULL, 40},
  };
  for (const auto& c : cases) EXPECT_EQ(hdr_size(c.type), c.size) << c.type;
  EXPECT_FALSE(verify_type_known(20));
}

TEST_F(Verify, Crc32cHeaderOfAFourKiBBlock) {
  ASSERT_EQ(populate(8192, 4096, 7), 0);
  EXPECT_EQ(field<uint16_t>(0), VERIFY_MAGIC);
  EXPECT_EQ(field<uint16_t>(2), VERIFY_CRC32C);
  EXPECT_EQ(field<uint32_t>(4), 4096u);
  EXPECT_EQ(field<uint64_t>(8), unit_.rand_seed);
  EXPECT_EQ(field<uint64_t>(16), 8192u);
  EXPECT_EQ(field<uint16_t>(32), 3);
  EXPECT_EQ(field<uint16_t>(34), 7);
  EXPECT_EQ(field<uint32_t>(36), kiv_crc32c(bytes(), 36));
  EXPECT_EQ(field<uint32_t>(40), kiv_crc32c(bytes() + 44, 4052));
  EXPECT_EQ(check(), 0);
}

TEST_F(Verify, EachIntervalGetsItsOwnHeader) {
  td_->o.verify_interval = 512;
  ASSERT_EQ(populate(65536, 4096), 0);
  for (unsigned int n = 0; n < 8; n++) {
    EXPECT_EQ(field<uint16_t>(512 * n), VERIFY_MAGIC);
    EXPECT_EQ(field<uint32_t>(512 * n + 4), 512u);
    EXPECT_EQ(field<uint64_t>(512 * n + 16), 65536u + 512 * n);
  }
  EXPECT_EQ(check(), 0);
}

// Every checksum type passes its own check and catches one changed byte at
// the end of the block (the one part that "sha512" covers too).
TEST_F(Verify, EveryChecksumTypeCatchesACorruptByte) {
  const struct {
    unsigned int type;
    const char* name;
  } types[] = {
      {VERIFY_MD5, "md5"},           {VERIFY_CRC64, "crc64"},         {VERIFY_CRC32, "crc32"},
      {VERIFY_CRC32C, "crc32c"},     {VERIFY_CRC32C_INTEL, "crc32c"}, {VERIFY_CRC16, "crc16"},
      {VERIFY_CRC7, "crc7"},         {VERIFY_SHA1, "sha1"},           {VERIFY_SHA256, "sha256"},
      {VERIFY_SHA512, "sha512"},     {VERIFY_SHA3_224, "sha3-224"},   {VERIFY_SHA3_256, "sha3-256"},
      {VERIFY_SHA3_384, "sha3-384"}, {VERIFY_SHA3_512, "sha3-512"},   {VERIFY_XXHASH, "xxhash"},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.name);
    td_->o.verify = t.type;
    ASSERT_EQ(populate(4096, 4096), 0);
    EXPECT_EQ(check(), 0);
    bytes()[4095] ^= 0x10;
    log_capture log;
    EXPECT_EQ(check(), EILSEQ);
    EXPECT_NE(log.str().find(std::string(t.name).substr(0, 8) +
                             ": verify failed at file /tmp/vfile offset 4096, length 4096"),
              std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("       Expected CRC: "), std::string::npos);
    EXPECT_NE(log.str().find("       Received CRC: "), std::string::npos);
  }
}

TEST_F(Verify, ABlockOfExactlyTheHeaderSizeCannotBeFilled) {
  EXPECT_EQ(populate(0, 44), EINVAL);
  EXPECT_EQ(td_->error, EINVAL);
  EXPECT_NE(std::string(td_->verror).find("Blocksize too small"), std::string::npos);
  // No header goes into a block too small for it (the buffer is 100 bytes:
  // the sanitizer sees a write of the 168-byte header and area).
  td_->error = 0;
  td_->o.verify = VERIFY_SHA512;
  EXPECT_EQ(populate(0, 100), EINVAL);
  EXPECT_NE(field<uint16_t>(0), VERIFY_MAGIC);
}

TEST_F(Verify, VerifyOffsetMovesTheHeaderIntoTheBlock) {
  td_->o.verify_offset = 64;
  ASSERT_EQ(populate(4096, 4096), 0);
  EXPECT_NE(field<uint16_t>(0), VERIFY_MAGIC);
  EXPECT_EQ(field<uint16_t>(64), VERIFY_MAGIC);
  EXPECT_EQ(field<uint64_t>(64 + 16), 4096u);
  EXPECT_EQ(check(), 0);
}

// The unit's buffer is written again without a refill: the header that the
// previous write moved into the pattern must not be left there.
TEST_F(Verify, AReusedPatternBufferKeepsThePatternUnderAMovedHeader) {
  td_->o.verify = VERIFY_PATTERN;
  td_->o.verify_offset = 100;
  const char pattern[] = {'\x11', '\x22', '\x33'};
  memcpy(td_->o.verify_pattern, pattern, 3);
  td_->o.verify_pattern_bytes = 3;
  ASSERT_EQ(populate(0, 4096), 0);
  unit_.offset = unit_.verify_offset = 4096;
  ASSERT_EQ(populate_verify_io_u(td_.get(), &unit_), 0);
  EXPECT_EQ(field<uint64_t>(100 + 16), 4096u);
  EXPECT_EQ(check(), 0);
}

// The buffer still holds the block as it was generated, but the read that
// should have brought it back transferred nothing (or part of it).
TEST_F(Verify, AReadThatEndedShortIsNotCheckedAgainstItsStaleBuffer) {
  for (unsigned long long resid : {4096ULL, 1000ULL}) {
    ASSERT_EQ(populate(8192, 4096), 0);
    unit_.resid = resid;
    log_capture log;
    EXPECT_EQ(check(), EIO) << resid;
    EXPECT_NE(log.str().find("verify: short read at file /tmp/vfile offset 8192, length 4096: " +
                             std::to_string(4096 - resid) + " bytes read\n"),
              std::string::npos)
        << log.str();
  }
  EXPECT_EQ(td_->verify_failures, 2u);
}

TEST_F(Verify, HeaderChecksNameWhatIsWrong) {
  const struct {
    const char* what;
    void (*spoil)(Verify*);
    const char* message;
  } cases[] = {
      {"magic", [](Verify* t) { t->bytes()[0] ^= 1; },
       "verify: bad magic header accb, wanted acca"},
      {"length", [](Verify* t) { t->bytes()[5] ^= 1; },
       "verify: bad header length 4352, wanted 4096"},
      {"offset", [](Verify* t) { t->unit_.verify_offset += 4096; },
       "verify: bad header offset 4096, wanted 8192"},
      {"numberio", [](Verify* t) { t->unit_.numberio = 9; },
       "verify: bad header numberio 0, wanted 9"},
      {"crc", [](Verify* t) { t->bytes()[30] ^= 1; }, "verify: bad header crc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(populate(4096, 4096), 0);
    c.spoil(this);
    log_capture log;
    EXPECT_EQ(check(), EILSEQ);
    EXPECT_NE(log.str().find(c.message), std::string::npos) << log.str();
    EXPECT_NE(log.str().find(" at file /tmp/vfile offset "), std::string::npos);
  }
}

TEST_F(Verify, NumberioIsNotCheckedWhenItCannotMatch) {
  td_->o.time_based = 1;
  ASSERT_EQ(populate(0, 4096, 5), 0);
  unit_.numberio = 6;
  EXPECT_EQ(check(), 0);
  td_->o.time_based = 0;
  td_->o.min_bs[DDIR_WRITE] = 512;  // mixed block sizes
  ASSERT_EQ(populate(0, 4096, 5), 0);
  unit_.numberio = 6;
  EXPECT_EQ(check(), 0);
}

// A header can pass its CRC and still name a type whose header and area do
// not fit the block: that block fails, nothing is read past it.
TEST_F(Verify, AMediumTypeTooLargeForTheBlockFailsTheBlock) {
  td_->o.verify = VERIFY_CRC7;
  ASSERT_EQ(populate(0, 80), 0);
  verify_header hdr;
  memcpy(&hdr, bytes(), sizeof(hdr));
  hdr.verify_type = VERIFY_SHA512;
  hdr.crc32 = kiv_crc32c(&hdr, 36);
  memcpy(bytes(), &hdr, sizeof(hdr));
  for (unsigned int job_type :
       {static_cast<unsigned int>(VERIFY_NONE), static_cast<unsigned int>(VERIFY_CRC7)}) {
    td_->o.verify = job_type;
    log_capture log;
    EXPECT_EQ(check(), EILSEQ);
    EXPECT_NE(log.str().find("needs 168 bytes, block has 80"), std::string::npos) << log.str();
  }
  {
    td_->o.verify = VERIFY_SHA512;  // the checked type's area is too large as well
    log_capture quiet;
    EXPECT_EQ(check(), EILSEQ);
  }

  hdr.verify_type = 25;
  hdr.crc32 = kiv_crc32c(&hdr, 36);
  memcpy(bytes(), &hdr, sizeof(hdr));
  td_->o.verify = VERIFY_NONE;
  log_capture log;
  EXPECT_EQ(check(), EILSEQ);
  EXPECT_NE(log.str().find("kiv: unknown verify header!\n"), std::string::npos);
}

TEST_F(Verify, WithoutVerifyFatalEveryBadBlockIsReported) {
  td_->o.verify_interval = 512;
  for (int fatal : {0, 1}) {
    SCOPED_TRACE(fatal);
    td_->o.verify_fatal = static_cast<unsigned int>(fatal);
    td_->terminate = false;
    ASSERT_EQ(populate(0, 4096), 0);
    bytes()[511] ^= 1;
    bytes()[3 * 512 + 100] ^= 1;
    const uint64_t before = td_->verify_failures;
    log_capture log;
    EXPECT_EQ(check(), EILSEQ);
    size_t reports = 0;
    for (size_t at = 0; (at = log.str().find("verify failed at", at)) != std::string::npos; at++)
      reports++;
    EXPECT_EQ(reports, fatal ? 1u : 2u);
    EXPECT_NE(log.str().find("offset 0, length 512"), std::string::npos);
    EXPECT_EQ(log.str().find("offset 1536, length 512") != std::string::npos, !fatal);
    EXPECT_EQ(bool(td_->terminate), bool(fatal));
    EXPECT_EQ(td_->verify_failures, before + 1);
  }
}

TEST_F(Verify, PatternMismatchReportsTheBytesAndTheBadBits) {
  td_->o.verify = VERIFY_PATTERN_NO_HDR;
  const char pattern[] = {'\xde', '\xad', '\xbe', '\xef'};
  memcpy(td_->o.verify_pattern, pattern, 4);
  td_->o.verify_pattern_bytes = 4;
  ASSERT_EQ(populate(0, 4096), 0);
  EXPECT_EQ(bytes()[0], 0xde);
  EXPECT_EQ(bytes()[4095], 0xef);
  EXPECT_EQ(check(), 0);
  bytes()[1029] = 0x2d;  // wanted 0xad: one bit
  log_capture log;
  EXPECT_EQ(check(), EILSEQ);
  EXPECT_NE(log.str().find("kiv: got pattern '2d', wanted 'ad'. Bad bits 1\n"), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("kiv: bad pattern block offset 1029\n"), std::string::npos);
  EXPECT_NE(log.str().find("pattern: verify failed at file /tmp/vfile offset 0, length 4096"),
            std::string::npos);
}

TEST_F(Verify, TheOffsetFormatIsPastedPerUnit) {
  unsigned int nfmt = 8;
  int n = parse_and_fill_pattern("0xaa%o", 6, td_->o.verify_pattern, 512, fmt_desc,
                                 td_->o.verify_fmt, &nfmt);
  ASSERT_EQ(n, 9);
  ASSERT_EQ(nfmt, 1u);
  td_->o.verify_pattern_bytes = 9;
  td_->o.verify_fmt_sz = nfmt;

  td_->o.verify = VERIFY_PATTERN;
  ASSERT_EQ(populate(0x123456, 4096), 0);
  // After the 40-byte header the pattern goes on as it would from byte 0.
  EXPECT_EQ(bytes()[45], 0xaa);  // 45 = 5 x 9
  EXPECT_EQ(field<uint64_t>(46), 0x123456u);
  EXPECT_EQ(check(), 0);

  td_->o.verify = VERIFY_PATTERN_NO_HDR;
  ASSERT_EQ(populate(0x123456, 4096), 0);
  EXPECT_EQ(bytes()[0], 0xaa);
  EXPECT_EQ(field<uint64_t>(1), 0x123456u);
  // A partial transfer moves the unit's offset on; the pasted one is the
  // request's.
  unit_.offset += 1024;
  EXPECT_EQ(check(), 0);
  // The same bytes read back for another block: the pasted offsets differ.
  unit_.verify_offset = 0x200000;
  log_capture log;
  EXPECT_EQ(check(), EILSEQ);
  EXPECT_NE(log.str().find("kiv: got pattern '56', wanted '00'. Bad bits 4\n"), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("kiv: bad pattern block offset 1\n"), std::string::npos);
}

TEST_F(Verify, NextVerifyReadComesFromTheHistory) {
  io_u w = {};
  w.file = &file_;
  w.ddir = DDIR_WRITE;
  w.offset = 12288;
  w.buflen = 8192;
  w.numberio = 42;
  w.rand_seed = 0x5eed;
  file_.flags = KIV_FILE_open | KIV_FILE_axmap;
  log_io_piece(td_.get(), &w);

  std::vector<uint8_t> buf(8192);
  io_u r = {};
  r.buf = buf.data();
  r.buf_filled_len = 8192;
  EXPECT_EQ(get_next_verify(td_.get(), &r), 1);  // the write is still in flight
  settle_io_piece(td_.get(), &w);
  const int refs = file_.references;
  ASSERT_EQ(get_next_verify(td_.get(), &r), 0);
  EXPECT_EQ(r.file, &file_);
  EXPECT_EQ(file_.references, refs + 1);
  EXPECT_EQ(r.ddir, DDIR_READ);
  EXPECT_EQ(r.offset, 12288u);
  EXPECT_EQ(r.verify_offset, 12288u);
  EXPECT_EQ(r.buflen, 8192u);
  EXPECT_EQ(r.xfer_buflen, 8192u);
  EXPECT_EQ(r.numberio, 42);
  EXPECT_EQ(r.rand_seed, 0x5eedu);  // what the write's headers carry
  EXPECT_TRUE(r.flags & IO_U_F_VER_LIST);
  EXPECT_EQ(r.buf_filled_len, 0u);
  EXPECT_EQ(td_->io_hist_len, 0u);

  io_u again = {};
  EXPECT_EQ(get_next_verify(td_.get(), &again), 1);  // empty now
}

}  // namespace
