// What kiv writes: runs that write a small file in a temporary directory,
// then look at the file's blocks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// Writes a 256 KiB file "f" in 4 KiB blocks with the extra options; returns
// its contents (empty when the run failed).
std::string write_file_with(const temp_dir& dir, std::vector<std::string> extra,
                            run_result* res = nullptr) {
  std::vector<std::string> args = {"--name=w", "--filename=f", "--rw=write",
                                   "--bs=4k",  "--size=256k",  "--ioengine=psync"};
  // The extra options go last so that they can override the defaults: a later --size=1m replaces
  // 256k.
  args.insert(args.end(), extra.begin(), extra.end());
  run_result r = run_kiv(args, dir.path());
  if (res) *res = r;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string. The empty result then fails the callers' size checks.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status ? std::string() : read_file(dir.path() + "/f");
}

// Cuts data into whole blocks and drops a shorter tail. 256 KiB gives 64 blocks, 1 MiB gives 256.
std::vector<std::string> blocks(const std::string& data, size_t bs = 4096) {
  std::vector<std::string> v;
  for (size_t i = 0; i + bs <= data.size(); i += bs) v.push_back(data.substr(i, bs));
  return v;
}

// Equal blocks collapse in the set, so the result falls below v.size() by the number of repeats.
size_t distinct(const std::vector<std::string>& v) {
  return std::set<std::string>(v.begin(), v.end()).size();
}

size_t zeros(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == 0;
  return n;
}

TEST(Buffers, PatternFillsTheFile) {
  temp_dir dir;
  std::string data = write_file_with(dir, {"--buffer_pattern=0xdeadbeef"});
  ASSERT_EQ(data.size(), 256u * 1024);
  const char want[] = {'\xde', '\xad', '\xbe', '\xef'};
  // The pattern is 4 bytes long and 4096 is a multiple of 4, so i % 4 holds across block borders.
  // ASSERT stops at the first wrong byte instead of reporting up to 262144 of them.
  for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(data[i], want[i % 4]) << "byte " << i;
}

// Nothing in this test creates missing-file, so the quoted pattern has no file to be read from.
TEST(Buffers, BadPatternsFailTheOption) {
  temp_dir dir;
  for (const char* bad :
       {"--buffer_pattern=%o", "--buffer_pattern='missing-file'", "--buffer_pattern=0xdead,beef"}) {
    run_result r = run_kiv({"--name=w", "--filename=f", "--rw=write", "--bs=4k", "--size=16k", bad},
                           dir.path());
    EXPECT_EQ(r.status, 1) << bad;
  }
}

TEST(Buffers, CompressSeventyFivePercent) {
  temp_dir dir;
  std::string data =
      write_file_with(dir, {"--buffer_compress_percentage=75", "--buffer_compress_chunk=4096"});
  std::vector<std::string> v = blocks(data);
  ASSERT_EQ(v.size(), 64u);
  for (const std::string& b : v) {
    // 1024 random bytes, then 3072 zeros.
    EXPECT_EQ(zeros(b.substr(1024)), 3072u);
    // Random data has about one zero byte in 256, so some 4 are expected in 1024; the limit of 512
    // only tells random bytes from a zero fill.
    EXPECT_LT(zeros(b.substr(0, 1024)), 512u);
  }
  EXPECT_EQ(distinct(v), 64u);
}

TEST(Buffers, DedupeHundredGivesOneBlock) {
  temp_dir dir;
  std::vector<std::string> v = blocks(write_file_with(dir, {"--dedupe_percentage=100"}));
  ASSERT_EQ(v.size(), 64u);
  EXPECT_EQ(distinct(v), 1u);
}

// The number of repeats is random, so the bounds are wide: of 256 blocks about 128 should differ,
// and 77 to 178 pass. The larger size steadies the ratio.
TEST(Buffers, DedupeFiftyRepeatsAboutHalf) {
  temp_dir dir;
  for (const char* mode : {"--dedupe_mode=repeat", "--dedupe_mode=working_set"}) {
    std::vector<std::string> v =
        blocks(write_file_with(dir, {"--dedupe_percentage=50", mode, "--size=1m"}));
    ASSERT_EQ(v.size(), 256u);
    EXPECT_GT(distinct(v), 256u * 3 / 10) << mode;
    EXPECT_LT(distinct(v), 256u * 7 / 10) << mode;
  }
}

TEST(Buffers, DefaultAndRefillGiveDistinctRandomBlocks) {
  temp_dir dir;
  // The vector type is spelled out because auto cannot deduce an element type from nested brace
  // lists.
  for (std::vector<std::string> extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--refill_buffers"},
        std::vector<std::string>{"--iodepth=4"}}) {
    std::vector<std::string> v = blocks(write_file_with(dir, extra));
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(distinct(v), 64u);
    for (const std::string& b : v) EXPECT_LT(zeros(b), 2048u);
  }
}

TEST(Buffers, ZeroBuffersStayZeroUnlessScrambleIsAsked) {
  temp_dir dir;
  std::string data = write_file_with(dir, {"--zero_buffers"});
  EXPECT_EQ(zeros(data), data.size());
  std::vector<std::string> v =
      blocks(write_file_with(dir, {"--zero_buffers", "--scramble_buffers=1"}));
  ASSERT_EQ(v.size(), 64u);
  // The scramble touches 24 bytes of each 512-byte block and keeps blocks apart.
  EXPECT_EQ(distinct(v), 64u);
  // A 4 KiB block holds 8 blocks of 512 bytes, so at most 8 * 24 = 192 bytes may change and at
  // least 3904 stay zero.
  for (const std::string& b : v) EXPECT_GE(zeros(b), 4096u - 8 * 24);
}

TEST(Buffers, WorkingSetRefusals) {
  temp_dir dir;
  // With the 5% default, 64k gives a working set of 3276 bytes, less than one 4096-byte page. In
  // the last case 96% duplicates plus 5% reserved unique pages come to 101%, more than the whole
  // size.
  struct {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"--size=64k", "--dedupe_percentage=50", "--dedupe_mode=working_set"},
       "kiv: dedupe working set of 5% of size 65536 holds no 4096-byte page; raise "
       "dedupe_working_set_percentage or size\n"},
      {{"--size=64k", "--dedupe_percentage=50", "--dedupe_mode=working_set", "--dedupe_global=1"},
       "holds no 4096-byte page"},
      {{"--dedupe_percentage=50", "--dedupe_mode=working_set"},
       "kiv: pregenerated dedupe working set requires size to be set\n"},
      {{"--size=1m", "--nrfiles=2", "--dedupe_percentage=50", "--dedupe_mode=working_set"},
       "kiv: dedupe working set mode supported with single file per job, but 2 files provided\n"},
      {{"--size=1m", "--dedupe_percentage=96", "--dedupe_mode=working_set"},
       "kiv: impossible to reach expected dedupe percentage 96 since 5 percentage of size is "
       "reserved to dedupe working set (those are unique pages)\n"},
  };
  for (const auto& c : cases) {
    // No size is set here, since one of the cases needs it to be missing; the others bring their
    // own.
    std::vector<std::string> args = {"--name=w", "--rw=write", "--bs=4k"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run_kiv(args, dir.path());
    EXPECT_EQ(r.status, 1) << c.msg;
    EXPECT_TRUE(contains(r.out + r.err, c.msg)) << r.out << r.err;
  }
}

TEST(Buffers, GlobalWorkingSetRuns) {
  temp_dir dir;
  // Each --name starts a new job, so the dedupe options are given again for b. 25% of 256 KiB is
  // 65536 bytes, or 16 pages of working set for each job.
  run_result r = run_kiv(
      {"--name=a", "--filename=a", "--rw=write", "--bs=4k", "--size=256k", "--dedupe_percentage=50",
       "--dedupe_mode=working_set", "--dedupe_global=1", "--dedupe_working_set_percentage=25",
       "--name=b", "--filename=b", "--rw=write", "--bs=4k", "--size=256k", "--dedupe_percentage=50",
       "--dedupe_mode=working_set", "--dedupe_global=1", "--dedupe_working_set_percentage=25"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> a = blocks(read_file(dir.path() + "/a"));
  std::vector<std::string> b = blocks(read_file(dir.path() + "/b"));
  ASSERT_EQ(a.size(), 64u);
  ASSERT_EQ(b.size(), 64u);
  // The jobs draw duplicates from one shared set of pages: some blocks of
  // one file appear in the other.
  std::set<std::string> in_a(a.begin(), a.end());
  size_t shared = 0;
  // Counts the blocks of b that also occur in a, repeats included. Independent random 4 KiB blocks
  // would practically never match, so a single hit already shows the sharing.
  for (const std::string& blk : b) shared += in_a.count(blk);
  EXPECT_GT(shared, 0u);
}

}  // namespace
