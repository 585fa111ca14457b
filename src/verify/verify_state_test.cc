/*
 * Checks the saved verify state: the record that a job's progress is packed into, the header that
 * guards it, the file it is loaded from, and the decision it later drives about when verify reads
 * must stop. A sample state is encoded once per test, and the tests either read it back or damage
 * one property of the bytes and expect a refusal. The loading tests put a header and record into a
 * file in a fresh temporary directory, at the path that the loader derives from prefix, job name
 * and index.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crc/crc32c.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"
#include "verify/verify.h"

namespace {

// With depth 4 and 2 files the record has 8 completion slots, of which these 3 completions fill
// some and leave 5 spare. Other tests rely on these numbers, so changing them shifts the expected
// sizes and offsets.
thread_io_list sample_state() {
  thread_io_list s{};
  s.depth = 4;
  s.nofiles = 2;
  s.numberio = 100;
  s.index = 3;
  s.rand_use64 = 1;
  // The words differ, so a swapped or skipped one shows: word 5 is 6 times the base,
  // 0x6666666666666666.
  for (int i = 0; i < 6; i++) s.rand_state[i] = 0x1111111111111111ULL * (i + 1);
  snprintf(s.name, sizeof(s.name), "job");
  s.comps = {{0, 4096}, {0, 8192}, {1, 0}};
  s.no_comps = s.comps.size();
  return s;
}

// Stores x least significant byte first whatever the host order, so 1000 (0x3e8) becomes e8 03 and
// six zeros. The vector must already hold at + 8 bytes, as indexing does not grow it.
void put64(std::vector<uint8_t>* v, size_t at, uint64_t x) {
  for (int i = 0; i < 8; i++) (*v)[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

TEST(VerifyStateFile, NameIsPrefixJobAndIndex) {
  EXPECT_EQ(verify_state_file_name("local", "a/b/c", 2), "local-a.b.c-2-verify.state");
  // Uncut, this name would come to 6 + 400 + 15 = 421 characters; the expected result is cut to
  // 259.
  std::string long_name(400, 'x');
  EXPECT_EQ(verify_state_file_name("local", long_name.c_str(), 0).size(), 259u);
}

TEST(VerifyStateFile, RecordRoundTripsFieldByField) {
  thread_io_list s = sample_state();
  std::vector<uint8_t> rec = encode_thread_io_list(s);
  // The size follows from the slots, not from the completions in use: 152 + 4 * 2 * 16 = 280
  // bytes, though just 3 entries are filled.
  ASSERT_EQ(rec.size(), 152u + 4 * 2 * 16);
  // A few fields at their fixed offsets, little-endian.
  EXPECT_EQ(rec[0], 3);     // no_comps
  EXPECT_EQ(rec[8], 4);     // depth
  EXPECT_EQ(rec[12], 2);    // nofiles
  EXPECT_EQ(rec[16], 100);  // numberio
  EXPECT_EQ(rec[24], 3);    // index
  EXPECT_EQ(rec[32], 1);    // use64
  EXPECT_EQ(rec[88], 'j');  // name
  // 4096 is 0x1000, so its low byte is 00 and the next one 10. The offset starts 8 bytes into the
  // 16-byte entry.
  EXPECT_EQ(rec[152 + 8], 0x00);
  EXPECT_EQ(rec[152 + 9], 0x10);  // first completion offset 4096

  thread_io_list back{};
  ASSERT_EQ(decode_thread_io_list(rec.data(), rec.size(), &back), 0);
  EXPECT_EQ(back.no_comps, 3u);
  EXPECT_EQ(back.depth, 4u);
  EXPECT_EQ(back.nofiles, 2u);
  EXPECT_EQ(back.numberio, 100u);
  EXPECT_EQ(back.index, 3u);
  EXPECT_EQ(back.rand_state[5], 0x6666666666666666ULL);
  EXPECT_STREQ(back.name, "job");
  ASSERT_EQ(back.comps.size(), 3u);
  EXPECT_EQ(back.comps[1].offset, 8192u);
  EXPECT_EQ(back.comps[2].fileno, 1u);
}

// The counts in a record come from a file or a peer: a record whose size
// does not follow from them is refused before any entry is read.
TEST(VerifyStateFile, InconsistentRecordsAreRefused) {
  const std::vector<uint8_t> good = encode_thread_io_list(sample_state());
  // Each case overwrites one count in a valid 280-byte record. Nine completions exceed the 8
  // slots; depth 5 would need 152 + 5 * 2 * 16 = 312 bytes; 3 files would need 344.
  const struct {
    const char* what;
    size_t at;
    uint64_t value;
    unsigned int bytes;
  } cases[] = {
      {"more completions than slots", 0, 9, 8},
      {"depth larger than the record", 8, 5, 4},
      {"files larger than the record", 12, 3, 4},
      {"slot count past the bound", 8, 0xffffffff, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec = good;
    for (unsigned int i = 0; i < c.bytes; i++)
      rec[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
    thread_io_list out{};
    log_capture log;
    EXPECT_EQ(decode_thread_io_list(rec.data(), rec.size(), &out), 1);
    EXPECT_NE(log.str().find("kiv: verify state does not add up"), std::string::npos);
  }
  thread_io_list out{};
  log_capture log;
  // One byte short of the full record, then too short even for the 152-byte fixed part.
  EXPECT_EQ(decode_thread_io_list(good.data(), good.size() - 1, &out), 1);
  EXPECT_EQ(decode_thread_io_list(good.data(), 100, &out), 1);
}

TEST(VerifyStateFile, HeaderNeedsVersionThreeSizeAndCrc) {
  const std::vector<uint8_t> rec = encode_thread_io_list(sample_state());
  // The struct keyword is required here, because a function of the same name hides the type.
  struct verify_state_hdr hdr {
    3, rec.size(), kiv_crc32c(rec.data(), rec.size())
  };
  log_capture log;
  EXPECT_EQ(verify_state_hdr(&hdr, rec.data(), rec.size()), 0);
  hdr.version = 2;
  EXPECT_EQ(verify_state_hdr(&hdr, rec.data(), rec.size()), 1);
  EXPECT_NE(log.str().find("kiv: unsupported (2) version in verify state header\n"),
            std::string::npos);
  // The version is put back before the CRC is spoiled, and the CRC before the size, so each
  // refusal has a single cause.
  hdr.version = 3;
  hdr.crc ^= 1;
  EXPECT_EQ(verify_state_hdr(&hdr, rec.data(), rec.size()), 1);
  EXPECT_NE(log.str().find("kiv: verify state is corrupt\n"), std::string::npos);
  hdr.crc ^= 1;
  hdr.size = rec.size() + 16;
  EXPECT_EQ(verify_state_hdr(&hdr, rec.data(), rec.size()), 1);
}

// A job loading its state file from a prefix in a temporary directory.
class LoadState : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kiv_vstate_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    prefix_ = dir_ + "/local";
    td_ = std::make_unique<thread_data>();
    td_->o.verify_state = 1;
    td_->o.name = name_;
    td_->thread_number = 4;  // index 3
  }
  void TearDown() override {
    verify_free_state(td_.get());
    // The name points into the fixture's own array, so it is detached before td_ is destroyed.
    td_->o.name = nullptr;
    // rmdir removes an empty directory only, so the file goes first. In a test that wrote no file
    // this unlink simply fails.
    unlink(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return verify_state_file_name(prefix_.c_str(), name_, 3); }
  // The size and CRC are taken as given instead of being computed from rec, which lets a test
  // write a header that disagrees with the bytes after it. A failed ASSERT leaves this function
  // but not the calling test.
  void write_file(const std::vector<uint8_t>& rec, uint64_t size, uint64_t crc,
                  const std::vector<uint8_t>& extra = {}) {
    // The 24-byte header is three little-endian 64-bit words: version, record size, CRC.
    std::vector<uint8_t> all(24, 0);
    put64(&all, 0, 3);
    put64(&all, 8, size);
    put64(&all, 16, crc);
    all.insert(all.end(), rec.begin(), rec.end());
    all.insert(all.end(), extra.begin(), extra.end());
    FILE* f = fopen(path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(all.data(), 1, all.size(), f);
    fclose(f);
  }
  void write_good(const std::vector<uint8_t>& rec) {
    write_file(rec, rec.size(), kiv_crc32c(rec.data(), rec.size()));
  }

  std::string dir_, prefix_;
  char name_[8] = "job";
  std::unique_ptr<thread_data> td_;
};

TEST_F(LoadState, AGoodFileBecomesTheJobsState) {
  write_good(encode_thread_io_list(sample_state()));
  ASSERT_EQ(verify_load_state(td_.get(), prefix_.c_str()), 0);
  ASSERT_NE(td_->vstate, nullptr);
  EXPECT_EQ(td_->vstate->numberio, 100u);
  EXPECT_EQ(td_->vstate->comps.size(), 3u);
}

TEST_F(LoadState, NotAskedForMeansNothingIsLoaded) {
  // No file exists in this test, so success shows that a missing file is no error when the option
  // is off.
  td_->o.verify_state = 0;
  EXPECT_EQ(verify_load_state(td_.get(), prefix_.c_str()), 0);
  EXPECT_EQ(td_->vstate, nullptr);
}

TEST_F(LoadState, DamagedFilesAreRefusedWithAMessage) {
  const std::vector<uint8_t> rec = encode_thread_io_list(sample_state());
  std::vector<uint8_t> tampered = rec;
  put64(&tampered, 0, 1000);  // completions, with the CRC made to match
  // "short" promises 296 bytes where 280 follow. "huge size" must fail with the consistency
  // message and not the read one, so a claimed size of 2^40 is rejected as such.
  const struct {
    const char* what;
    std::vector<uint8_t> rec;
    uint64_t size;
    uint64_t crc;
    std::vector<uint8_t> extra;
    const char* message;
  } cases[] = {
      {"crc",
       rec,
       rec.size(),
       kiv_crc32c(rec.data(), rec.size()) ^ 1,
       {},
       "kiv: verify state is corrupt\n"},
      {"short", rec, rec.size() + 16, 0, {}, "kiv: failed reading verity state\n"},
      {"trailing bytes",
       rec,
       rec.size(),
       kiv_crc32c(rec.data(), rec.size()),
       {1, 2, 3},
       "kiv: verify state does not add up"},
      {"huge size", rec, 1ULL << 40, 0, {}, "kiv: verify state does not add up"},
      {"counts",
       tampered,
       tampered.size(),
       kiv_crc32c(tampered.data(), tampered.size()),
       {},
       "kiv: verify state does not add up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening with "wb" truncates, so nothing of the previous case's file remains.
    write_file(c.rec, c.size, c.crc, c.extra);
    log_capture log;
    EXPECT_EQ(verify_load_state(td_.get(), prefix_.c_str()), 1);
    EXPECT_EQ(td_->vstate, nullptr);
    EXPECT_NE(log.str().find(c.message), std::string::npos) << log.str();
  }
  // With the file gone, the same call must now fail at opening it.
  unlink(path().c_str());
  log_capture log;
  EXPECT_EQ(verify_load_state(td_.get(), prefix_.c_str()), 1);
  EXPECT_NE(log.str().find("(for_write=0)"), std::string::npos);
}

TEST(VerifyStateStop, OnlyWritesThatMayNotHaveCompletedStopTheReads) {
  auto td = std::make_unique<thread_data>();
  kiv_file f{};
  f.fileno = 0;
  io_u u{};
  u.file = &f;
  EXPECT_FALSE(verify_state_should_stop(td.get(), &u));  // nothing loaded

  // Allocated with new and owned through td until verify_free_state releases it at the end.
  td->vstate = new thread_io_list{};
  td->vstate->depth = 4;
  td->vstate->numberio = 100;
  td->vstate->comps = {{0, 4096}};
  td->vstate->no_comps = 1;
  // With 100 writes issued at depth 4, writes 96 to 99 may have been in flight. Read 50 lies
  // before them and goes on; read 96 stops at offset 0 but not at 4096, which is among the saved
  // completions.
  const struct {
    uint64_t reads;
    unsigned long long offset;
    bool stop;
  } cases[] = {
      {0, 0, false},                     // before the window: written long ago
      {50, 0, false},    {96, 0, true},  // in the window of the last four writes, not saved
      {96, 4096, false},                 // a saved completion
      {99, 8192, true},
  };
  for (const auto& c : cases) {
    td->io_blocks[DDIR_READ] = c.reads;
    u.verify_offset = c.offset;
    EXPECT_EQ(verify_state_should_stop(td.get(), &u), c.stop) << c.reads << " " << c.offset;
  }
  verify_free_state(td.get());
}

}  // namespace
