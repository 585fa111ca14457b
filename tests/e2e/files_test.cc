// Runs of the binary on real files in a temporary directory: where the I/O
// goes (read from the "--debug=io" trace of each issued unit), how files are
// laid out, and the refusals of bad sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using issued = queued_unit;

// Reduces a trace to its order of offsets, so that whole runs can be compared with one == in the
// seeding test.
std::vector<unsigned long long> offsets(const std::vector<issued>& v) {
  std::vector<unsigned long long> o;
  for (const issued& u : v) o.push_back(u.offset);
  return o;
}

// Gives -1 when stat fails, so a missing file stays distinct from an empty one, which gives 0.
// BadSizesAreRefused relies on this to show that no file was left behind.
off_t file_size(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) ? -1 : sb.st_size;
}

// Runs kiv with the temporary directory as its second argument, so a relative "--filename=f" ends
// up as dir.path() + "/f", the path under which the tests look for it afterwards.
run_result run_in(const temp_dir& dir, std::vector<std::string> args) {
  return run_kiv(args, dir.path());
}

// The parameter is the list of options added to the common ones: the direction and, where given,
// the random generator.
class FilesRandom : public ::testing::TestWithParam<std::vector<std::string>> {};

// 1 MiB in 4 KiB blocks is 256 units a pass, so two loops must issue 512.
TEST_P(FilesRandom, EveryBlockOncePerPass) {
  temp_dir dir;
  std::vector<std::string> args = {"--name=r", "--filename=f", "--size=1m",
                                   "--bs=4k",  "--loops=2",    "--debug=io"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  run_result r = run_in(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<issued> v = queued_units(r.out);
  // Has to be fatal: the loops and std::equal below index 512 units without checking the size
  // again.
  ASSERT_EQ(v.size(), 512U);
  for (int pass = 0; pass < 2; pass++) {
    std::set<unsigned long long> seen;
    for (int i = 0; i < 256; i++) {
      const issued& u = v[static_cast<size_t>(pass * 256 + i)];
      EXPECT_EQ(u.len, 4096U);
      EXPECT_EQ(u.offset % 4096, 0U);
      seen.insert(u.offset);
    }
    // 256 distinct multiples of 4096 whose largest is 1044480 (block 255) can only be blocks 0 to
    // 255, so these two checks together rule out repeats, holes and offsets past the end.
    EXPECT_EQ(seen.size(), 256U) << "pass " << pass;
    EXPECT_EQ(*seen.rbegin(), 1048576U - 4096U);
  }
  // With randrepeat (the default) every pass repeats the same order.
  EXPECT_TRUE(std::equal(v.begin(), v.begin() + 256, v.begin() + 256,
                         [](const issued& a, const issued& b) { return a.offset == b.offset; }));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FilesRandom,
    ::testing::Values(std::vector<std::string>{"--rw=randread"},
                      std::vector<std::string>{"--rw=randwrite"},
                      std::vector<std::string>{"--rw=randread", "--random_generator=lfsr"},
                      std::vector<std::string>{"--rw=randwrite", "--random_generator=lfsr"}));

// The lambda runs the same random read job with extra options and returns its order of offsets. It
// uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
TEST(Files, SeededRunsRepeatAndUnseededDoNot) {
  temp_dir dir;
  auto order = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--name=r", "--filename=f",  "--size=1m",
                                     "--bs=4k",  "--rw=randread", "--debug=io"};
    args.insert(args.end(), extra.begin(), extra.end());
    run_result r = run_in(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return offsets(queued_units(r.out));
  };
  std::vector<unsigned long long> a = order({}), b = order({});
  // Stops two empty traces from passing as equal orders.
  ASSERT_EQ(a.size(), 256U);
  EXPECT_EQ(a, b);
  EXPECT_NE(order({"--randseed=42"}), a);
  // Two unseeded orders of 256 blocks agreeing by chance is too unlikely to matter. The size check
  // on c is needed because an empty trace would also differ from a.
  std::vector<unsigned long long> c = order({"--randrepeat=0"}), d = order({"--randrepeat=0"});
  EXPECT_EQ(c.size(), 256U);
  EXPECT_NE(c, d);
  EXPECT_NE(c, a);
}

// The suffix is a hole skipped after each block. "read:4k" steps by 4 + 4 = 8 KiB. "write:12k"
// steps by 16 KiB: 0, 16, 32, 48, and then 64 is the end of the file, so it starts again at 0. Its
// 16 units therefore cover the same four blocks four times.
TEST(Files, SequentialModesWalkInOrderWithTheirSuffix) {
  temp_dir dir;
  struct {
    const char* rw;
    std::vector<unsigned long long> first_kib;
  } cases[] = {{"--rw=read", {0, 4, 8, 12, 16, 20}},
               {"--rw=write", {0, 4, 8, 12, 16, 20}},
               {"--rw=read:4k", {0, 8, 16, 24, 32, 40}},
               {"--rw=write:12k", {0, 16, 32, 48, 0, 16}}};
  for (const auto& c : cases) {
    run_result r =
        run_in(dir, {"--name=s", "--filename=f", "--size=64k", "--bs=4k", c.rw, "--debug=io"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<issued> v = queued_units(r.out);
    // Guards the indexing of v in the loop below.
    ASSERT_GE(v.size(), c.first_kib.size()) << c.rw;
    std::vector<unsigned long long> got;
    for (size_t i = 0; i < c.first_kib.size(); i++) got.push_back(v[i].offset / 1024);
    EXPECT_EQ(got, c.first_kib) << c.rw;
    // The pass moves size bytes, holes or not.
    EXPECT_EQ(v.size(), 16U) << c.rw;
  }
}

// 16 MiB in 4 KiB blocks gives 4096 units. The tolerance of 0.02 accepts from 2786 to 2949 reads,
// since the mix is drawn at random and need not be exact.
TEST(Files, RwmixreadSeventyGivesSeventyThirty) {
  temp_dir dir;
  run_result r = run_in(dir, {"--name=m", "--filename=f", "--size=16m", "--bs=4k", "--rw=randrw",
                              "--rwmixread=70", "--debug=io"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<issued> v = queued_units(r.out);
  ASSERT_EQ(v.size(), 4096U);
  size_t reads = 0;
  // A ddir of 0 is a read; the comparison adds 1 or 0.
  for (const issued& u : v) reads += u.ddir == 0;
  EXPECT_NEAR(static_cast<double>(reads) / static_cast<double>(v.size()), 0.70, 0.02);
}

// Three files of 1 MiB make the 3MiB in the message. No file name is given, so kiv builds them
// from job name, job number and file number: lay.0.0 to lay.0.2. The names collected from the
// trace show that each file also received I/O and was not merely created.
TEST(Files, NrfilesAndFilesizeLayOutEachFile) {
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=lay", "--nrfiles=3", "--filesize=1m", "--directory=" + dir.path(), "--debug=io"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("lay: Laying out IO files (3 files / total 3MiB)\n"), std::string::npos)
      << r.out;
  std::set<std::string> files;
  for (const issued& u : queued_units(r.out)) files.insert(u.file);
  for (int i = 0; i < 3; i++) {
    std::string name = dir.path() + "/lay.0." + std::to_string(i);
    EXPECT_EQ(file_size(name), 1048576) << name;
    EXPECT_EQ(files.count(name), 1U) << name;
  }

  // A second run finds the files in place and lays nothing out.
  r = run_kiv({"--name=lay", "--nrfiles=3", "--filesize=1m", "--directory=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Laying out"), std::string::npos) << r.out;
}

TEST(Files, BadSizesAreRefused) {
  temp_dir dir;
  run_result r = run_in(dir, {"--name=b", "--filename=f", "--size=4k", "--bs=8k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiv: size too small, must not be less than minimum block size: 4096 < "
                       "8192\n"),
            std::string::npos)
      << r.err;

  r = run_in(dir, {"--name=n", "--filename=newfile"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("n: you need to specify size=\n"), std::string::npos) << r.err;
  // The refused job must leave no file behind.
  EXPECT_EQ(file_size(dir.path() + "/newfile"), -1);
}

// A file count the shared pools cannot hold ends with their out-of-memory
// message once they are used up, instead of growing the job without end.
TEST(Files, MoreFilesThanThePoolsHoldFailTheJob) {
  // 2147483647 is the largest signed 32-bit value, so the count itself is a valid int and the
  // failure has to come from the pools.
  temp_dir dir;
  run_result r =
      run_in(dir, {"--name=many", "--nrfiles=2147483647", "--size=1g", "--ioengine=null"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err,
                       "smalloc: OOM. Consider using --alloc-size to increase the shared memory "
                       "available.\n"))
      << r.err.substr(0, 2000);
  // Both streams are searched, so the check does not depend on which one carries the message.
  EXPECT_TRUE(contains(r.out + r.err, "func=add_file, error=Cannot allocate memory")) << r.out;
  EXPECT_FALSE(contains(r.out, "Starting")) << r.out;
}

TEST(Files, MixedBlockSizesMoveTheWholeSizeInsideTheFile) {
  // Reads of 4 KiB and writes of 8 KiB share one map of 4 KiB blocks; a
  // write must not be sent past its last block when its drawn one is used.
  temp_dir dir;
  for (const char* gen : {"--random_generator=tausworthe", "--random_generator=lfsr"}) {
    run_result r = run_in(dir, {"--name=x", "--filename=f", "--size=64k", "--bs=4k,8k",
                                "--rw=randrw", gen, "--debug=io"});
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long bytes = 0;
    for (const issued& u : queued_units(r.out)) {
      // Checks the end of the unit, not its start: an 8 KiB write at 61440 starts inside the file
      // but would end at 69632, past 65536.
      EXPECT_LE(u.offset + u.len, 65536U) << gen << " " << u;
      bytes += u.len;
    }
    // Compares bytes and not a count of units, because the number of units depends on how reads
    // and writes were mixed.
    EXPECT_EQ(bytes, 65536U) << gen;
  }
}

// The job only reads, so what is in the file afterwards came from the layout.
TEST(Files, LayoutIsWrittenWithTheJobsBufferContents) {
  temp_dir dir;
  struct {
    const char* opt;
    // Built with a length because a plain literal would end at its first zero byte, and the loop
    // that repeats the word would then never finish.
    std::string word;
  } cases[] = {{"--zero_buffers=1", std::string(4, '\0')},
               {"--buffer_pattern=0x5a5aa5a5", "\x5a\x5a\xa5\xa5"}};
  for (const auto& c : cases) {
    std::string name = dir.path() + "/f";
    // A file already in place is not laid out again, so the previous case's file has to go first.
    std::remove(name.c_str());
    run_result r = run_in(dir, {"--name=l", "--filename=f", "--size=16k", "--rw=read", c.opt});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    while (want.size() < 16384) want += c.word;
    // Compared inside EXPECT_TRUE so that a failure does not print 16 KiB of binary data.
    EXPECT_TRUE(read_file(name) == want) << c.opt;
  }
}

// The block device of a mounted file system, when one is visible.
std::string mounted_block_device() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of fields before the " - " separator varies, so the type and source are read from
    // behind it: "... - ext4 /dev/sda1 rw" gives ext4 and /dev/sda1.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string fstype, source;
    rest >> fstype >> source;
    struct stat sb;
    // Sources such as tmpfs or overlay are not paths under /dev. The stat is needed because a
    // container can list a device whose node does not exist inside it.
    if (source.rfind("/dev/", 0) == 0 && !stat(source.c_str(), &sb) && S_ISBLK(sb.st_mode))
      return source;
  }
  return "";
}

TEST(Files, WritingToAMountedDeviceIsRefused) {
  std::string dev = mounted_block_device();
  if (dev.empty()) GTEST_SKIP() << "no mounted block device visible";
  // The null engine never touches the device, should the guard fail.
  run_result r =
      run_kiv({"--name=m", "--ioengine=null", "--filename=" + dev, "--rw=write", "--size=1m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiv: " + dev +
                       " appears mounted, and 'allow_mounted_write' isn't set. "
                       "Aborting.\n"),
            std::string::npos)
      << r.err;
  // The message alone would not prove that the job was stopped before it started.
  EXPECT_EQ(r.out.find("Starting"), std::string::npos) << r.out;
}

}  // namespace
