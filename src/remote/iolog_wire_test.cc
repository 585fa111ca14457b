/*
 * Checks the log message from both ends. One test builds a real log, encodes it, decodes it and
 * compares the written file with the one flush_log produces. Another feeds decode_iolog_pdu
 * hand-made headers whose counts, types or compressed bodies do not fit, and watches how far the
 * buffer grows. The last covers the file name rule of net_plain_file_name. Temporary files live in
 * a directory the fixture makes for each test.
 */
#include "remote/iolog_wire.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote/net_protocol.h"
#include "stats/sample_log.h"

namespace {

// A file that cannot be opened reads as empty text.
std::string slurp(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// log_ stays null unless a test calls make_log, and the teardown frees it only when it is set.
class IologWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it has to be writable.
    char tmpl[] = "/tmp/iolog_wire_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    if (log_) free_log(log_);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // A bandwidth log with offsets and priorities and a few samples.
  void make_log() {
    log_params p{};
    p.log_type = IO_LOG_TYPE_BW;
    p.log_offset = 1;
    p.log_prio = 1;
    p.log_entries = 4;  // several chunks
    ASSERT_EQ(0, setup_log(&log_, &p, (dir_ + "/local.log").c_str()));
    // The fields grow at different rates and the direction alternates, so a dropped or swapped
    // field shows in the printed lines.
    for (uint64_t i = 0; i < 11; i++) {
      io_sample_data d;
      d.val = 1000 + i;
      __add_log_sample(log_, d, static_cast<int>(i % 2), 4096 * (i + 1), 10 * i, i << 12,
                       static_cast<unsigned int>(i));
    }
  }
  std::string dir_;
  io_log* log_ = nullptr;
};

// Sent plain or deflated, the client writes the lines a local run writes.
TEST_F(IologWire, ReceivedLogMatchesTheLocalFile) {
  make_log();
  // Writes the reference file first. Both rounds below encode the same log afterwards, so flushing
  // and encoding must leave its samples in place.
  flush_log(log_, false);
  const std::string local = slurp(dir_ + "/local.log");
  ASSERT_EQ(11u, std::count(local.begin(), local.end(), '\n'));
  for (bool zlib : {false, true}) {
    std::vector<uint8_t> pdu;
    ASSERT_EQ(0, encode_iolog_pdu(log_, 3, "some/dir/bw.1.log", zlib, &pdu));
    EXPECT_EQ(zlib ? XMIT_COMPRESSED : XMIT_PLAIN, get_u32(pdu.data() + 16));
    received_iolog r;
    ASSERT_EQ(0, decode_iolog_pdu(pdu.data(), pdu.size(), &r));
    EXPECT_EQ("bw.1.log", r.name);  // the server's directories stay with it
    EXPECT_EQ(11u, r.nr_samples);
    EXPECT_EQ(3u, r.thread_number);
    const std::string out = dir_ + "/got.log";
    ASSERT_EQ(0, write_received_iolog(r, out.c_str(), false));
    EXPECT_EQ(local, slurp(out));
    // The write before this one truncated the file, so appending must give exactly two copies in
    // either round.
    ASSERT_EQ(0, write_received_iolog(r, out.c_str(), true));
    EXPECT_EQ(local + local, slurp(out));
  }
}

// The offset flag stays zero, so a bandwidth record counts 32 bytes in the cases below.
std::vector<uint8_t> header(uint64_t nr, uint32_t type, uint32_t compressed) {
  std::vector<uint8_t> p(KIV_IOLOG_PDU_HDR, 0);
  put_u64(p.data(), nr);
  put_u32(p.data() + 12, type);
  put_u32(p.data() + 16, compressed);
  put_str(p.data() + 32, KIV_IOLOG_NAME_SIZE, "x.log");
  return p;
}

std::vector<uint8_t> deflated(size_t zeros) {
  std::vector<uint8_t> in(zeros, 0);
  uLongf n = compressBound(zeros);
  std::vector<uint8_t> out(n);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. compress
  // sets n to the real length.
  EXPECT_EQ(Z_OK, compress(out.data(), &n, in.data(), zeros));
  out.resize(n);
  return out;
}

// Counts from the peer must describe the bytes that came; compressed data
// may not inflate beyond the samples announced.
TEST_F(IologWire, InconsistentOrOversizedLogsAreRefused) {
  // Entries 3, 6 and 7 are completed by index below, so the order matters.
  struct {
    const char* what;
    std::vector<uint8_t> pdu;
  } cases[] = {
      {"short header", std::vector<uint8_t>(100, 0)},
      {"unknown type", header(0, 9, XMIT_PLAIN)},
      {"unknown compression", header(0, IO_LOG_TYPE_BW, 7)},
      {"more samples than bytes", header(2, IO_LOG_TYPE_BW, XMIT_PLAIN)},
      {"count that overflows", header(1ULL << 60, IO_LOG_TYPE_BW, XMIT_PLAIN)},
      {"count beyond the cap",
       header(KIV_IOLOG_MAX_DATA / 32 + 1, IO_LOG_TYPE_BW, XMIT_COMPRESSED)},
      {"bomb", header(1, IO_LOG_TYPE_BW, XMIT_COMPRESSED)},
      {"hist bomb", header(1, IO_LOG_TYPE_HIST, XMIT_COMPRESSED)},
  };
  // Supplies one 32-byte record where the header announces two.
  cases[3].pdu.resize(KIV_IOLOG_PDU_HDR + 32, 0);
  // 16 MiB of zeros in about 16 KiB: one announced sample must not grow the
  // buffer beyond one sample.
  const std::vector<uint8_t> bomb = deflated(16 << 20);
  for (int i : {6, 7}) cases[i].pdu.insert(cases[i].pdu.end(), bomb.begin(), bomb.end());
  for (auto& c : cases) {
    received_iolog r;
    EXPECT_EQ(-EINVAL, decode_iolog_pdu(c.pdu.data(), c.pdu.size(), &r)) << c.what;
    // inflate_capped offers one byte beyond the announced sample: 33 bytes for the bandwidth case,
    // 14897 for the histogram.
    EXPECT_LE(r.data.capacity(), 65536u + 1) << c.what;
  }
  // A stream that holds exactly the samples announced is taken.
  std::vector<uint8_t> ok = header(2, IO_LOG_TYPE_BW, XMIT_COMPRESSED);
  // 64 zero bytes make two records of 32, so the extra byte of room stays unused.
  const std::vector<uint8_t> two = deflated(64);
  ok.insert(ok.end(), two.begin(), two.end());
  received_iolog r;
  ASSERT_EQ(0, decode_iolog_pdu(ok.data(), ok.size(), &r));
  EXPECT_EQ(64u, r.data.size());
}

TEST(NetPlainFileName, OnlyNamesInTheWorkingDirectory) {
  // Dots are refused only as the whole name, so "..x" passes; a slash is refused anywhere.
  const struct {
    const char* name;
    int want;
  } cases[] = {
      {"j1_bw.1.log", 0}, {"..x", 0},          {"sock-j-0-verify.state", 0},
      {"", -EINVAL},      {".", -EINVAL},      {"..", -EINVAL},
      {"../x", -EINVAL},  {"/etc/x", -EINVAL}, {"a/b", -EINVAL},
      {"x/", -EINVAL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, net_plain_file_name(c.name)) << c.name;
  EXPECT_EQ(-EINVAL, net_plain_file_name(nullptr));
}

}  // namespace
