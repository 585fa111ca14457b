// Trims of verified blocks from job files: trim_percentage trims a share of
// the written blocks (at the end of the writes, or every trim_backlog
// writes), and verification expects those blocks to read back as zeros
// unless trim_verify_zero is off.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e_util.h"

namespace {

constexpr size_t kBs = 4096;
constexpr unsigned long long kBlocks = 256;

// The trims of the "issued rwts" line; -1 when there is none.
long long trims_issued(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(issued rwts: total=\d+,\d+,(\d+),)"))) return -1;
  return std::stoll(m[1]);
}

unsigned long long zero_blocks(const std::string& data) {
  const std::string zeros(kBs, '\0');
  unsigned long long n = 0;
  for (size_t off = 0; off + kBs <= data.size(); off += kBs)
    n += data.compare(off, kBs, zeros) == 0;
  return n;
}

struct trim_case {
  const char* what;
  const char* options;
  bool during_writes;  // a backlog trims before the last write is issued
};

class TrimVerify : public ::testing::TestWithParam<trim_case> {};

// Every block written is verified; the trimmed ones are the zero blocks of
// the file, about half of them, and the report shows their trims.
TEST_P(TrimVerify, TrimmedBlocksReadBackAsZeros) {
  const trim_case& c = GetParam();
  temp_dir dir;
  write_file(dir.path() + "/t.kiv",
             std::string("[t]\nfilename=data\nbs=4k\nsize=1m\nverify=crc32c\n"
                         "trim_percentage=50\n") +
                 c.options);
  run_result r = run_kiv({"--debug=io", dir.path() + "/t.kiv"}, dir.path());
  ASSERT_EQ(r.status, 0) << c.what << r.err;
  size_t first_trim = 0, last_write = 0, n = 0;
  for (const queued_unit& u : queued_units(r.out)) {
    n++;
    if (u.ddir == 2 && !first_trim) first_trim = n;
    if (u.ddir == 1) last_write = n;
  }
  EXPECT_EQ(first_trim && first_trim < last_write, c.during_writes) << c.what;
  const long long trims = trims_issued(r.out);
  EXPECT_GT(trims, static_cast<long long>(kBlocks / 4)) << c.what << r.out;
  EXPECT_LT(trims, static_cast<long long>(3 * kBlocks / 4)) << c.what << r.out;
  EXPECT_TRUE(contains(r.out, "\n  trim: IOPS=")) << c.what << r.out;
  EXPECT_EQ(zero_blocks(read_file(dir.path() + "/data")), static_cast<unsigned long long>(trims))
      << c.what;
  EXPECT_FALSE(contains(r.out + r.err, "verify failed")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Trim, TrimVerify,
    ::testing::Values(
        trim_case{"after the writes", "rw=write\nioengine=psync\n", false},
        trim_case{"backlog", "rw=randwrite\ntrim_backlog=16\ntrim_backlog_batch=4\n", true},
        trim_case{"backlog, deep queue",
                  "rw=randwrite\nioengine=libaio\niodepth=8\ndirect=1\ntrim_backlog=8\n", true},
        trim_case{"with a verify backlog", "rw=randwrite\nverify_backlog=32\ntrim_backlog=16\n",
                  true}));

// An engine whose trims leave the data alone: the check of trimmed blocks
// finds the old contents, unless it is turned off.
TEST(Trim, BlocksThatWereNotZeroedFailTheCheck) {
  temp_dir dir;
  const std::string job = std::string("[t]\nfilename=data\nbs=4k\nsize=256k\nrw=write\n") +
                          "verify=crc32c\ntrim_percentage=50\nioengine=external:" KIV_EXT_ENGINE
                          "\n";
  write_file(dir.path() + "/t.kiv", job);
  run_result r = run_kiv({dir.path() + "/t.kiv"}, dir.path());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "trim: verify failed at file ")) << r.out << r.err;

  write_file(dir.path() + "/t.kiv", job + "trim_verify_zero=0\n");
  r = run_kiv({dir.path() + "/t.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "verify failed")) << r.out << r.err;
}

}  // namespace
