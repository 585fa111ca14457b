/*
 * Checks the device lookup, member listing and scheduler file reads against a temporary tree from
 * fake_sysfs, and the path lookup against the running system's own /proc and /dev. The stat and
 * scheduler parsers take their input straight from tables of strings. Tests that need a tree build
 * their own, so no state passes between them.
 */
#include "os/blkdev.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "os/fake_sysfs_test_util.h"

namespace {

// Resolves symlinks, so that the comparison still holds when the temporary directory is itself
// reached through one.
std::string real(const std::string& p) { return std::filesystem::canonical(p).string(); }

TEST(Blkdev, ADeviceNumberFindsItsDiskAndAPartitionItsParent) {
  fake_sysfs fs;
  ASSERT_FALSE(fs.root().empty());
  const std::string disk = fs.add_disk("sdx", 8, 16);
  fs.add_partition("sdx", "sdx1", 8, 17);
  struct {
    unsigned int major, minor;
    int ret;
    std::string dir;
  } cases[] = {
      {8, 16, 0, disk},
      {8, 17, 0, disk},     // the partition's disk
      {0, 45, -ENOENT, ""}  // tmpfs and the like: no block device
  };
  for (const auto& c : cases) {
    std::string dir;
    // 8:17 links to sdx/sdx1 yet must give the same directory as 8:16; 0:45 has no dev/block link,
    // hence -ENOENT.
    EXPECT_EQ(kiv_sysfs_disk_dir(fs.root(), c.major, c.minor, &dir), c.ret)
        << c.major << ":" << c.minor;
    // A failing case has no directory to compare, and canonical throws on an empty path.
    if (!c.ret) {
      EXPECT_EQ(dir, real(c.dir)) << c.major << ":" << c.minor;
    }
  }
  EXPECT_EQ(kiv_sysfs_name(disk), "sdx");
}

TEST(Blkdev, MembersAreListedInNameOrder) {
  fake_sysfs fs;
  const std::string a = fs.add_disk("sdb", 8, 16);
  const std::string b = fs.add_disk("sda", 8, 0);
  const std::string md = fs.add_disk("md0", 9, 0);
  // sdb is created and attached before sda, so a listing in creation order would fail the checks
  // below.
  fs.add_member(md, a);
  fs.add_member(md, b);
  const std::vector<std::string> m = kiv_sysfs_slaves(md);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(kiv_sysfs_name(m[0]), "sda");
  EXPECT_EQ(kiv_sysfs_name(m[1]), "sdb");
  // add_disk makes no slaves directory, so a missing one must count as no members.
  EXPECT_TRUE(kiv_sysfs_slaves(a).empty());
}

TEST(Blkdev, StatFilesOfEveryKernelAgeParse) {
  struct {
    const char* text;
    int ret;
  } cases[] = {
      {"1 2 3 4 5 6 7 8 9 10 11\n", 0},
      {"   1    2    3 4 5 6 7 8 9 10 11 12 13 14 15\n", 0},  // with discards
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", 0},     // and flushes
      {"1 2 3 4 5 6 7 8 9 10\n", -EINVAL},
      {"", -EINVAL},
      {"1 2 x 4 5 6 7 8 9 10 11\n", -EINVAL},
  };
  for (const auto& c : cases) {
    kiv_disk_counters k = {};
    ASSERT_EQ(kiv_parse_disk_counters(c.text, &k), c.ret) << c.text;
    // Field 9 is the requests in flight, which the record leaves out.
    if (c.ret) continue;
    // Each input value equals its field number, so a misplaced field shows: 1 to 4 are reads and 5
    // to 8 writes, which puts 1 and 5 in ios, 4 and 8 in ticks.
    EXPECT_EQ(counters_text(k), counters_text({{1, 5}, {2, 6}, {3, 7}, {4, 8}, 10, 11}));
  }
}

TEST(Blkdev, SchedulerTextGivesTheCurrentAndTheOfferedNames) {
  struct {
    const char* text;
    const char* current;
    const char* offered;
  } cases[] = {
      {"none [mq-deadline] kyber bfq", "mq-deadline", "none mq-deadline kyber bfq"},
      {"[none] mq-deadline", "none", "none mq-deadline"},
      {"none", "", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv_current_scheduler(c.text), c.current) << c.text;
    EXPECT_EQ(kiv_offered_schedulers(c.text), c.offered) << c.text;
  }
  fake_sysfs fs;
  const std::string d = fs.add_disk("sdz", 8, 32);
  // set_scheduler appends a newline, which the text read back must lack.
  fs.set_scheduler(d, "none [mq-deadline] kyber");
  std::string text;
  ASSERT_EQ(kiv_read_scheduler(d, &text), 0);
  EXPECT_EQ(text, "none [mq-deadline] kyber");
  EXPECT_EQ(kiv_read_scheduler(fs.root() + "/nothing", &text), -ENOENT);
}

TEST(Blkdev, AFileIsOnItsFileSystemsDeviceAndADeviceIsItself) {
  struct stat st;
  ASSERT_EQ(stat("/proc/self/exe", &st), 0);
  unsigned int major = 0, minor = 0;
  ASSERT_EQ(kiv_blkdev_of_path("/proc/self/exe", &major, &minor), 0);
  // /proc/self/exe is followed: the binary's own file system.
  EXPECT_EQ(makedev(major, minor), st.st_dev);
  EXPECT_EQ(kiv_blkdev_of_path("/nonexistent/file", &major, &minor), -ENOENT);
  // A block device node stands for its own device, not for /dev's.
  if (stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
    ASSERT_EQ(kiv_blkdev_of_path("/dev/loop0", &major, &minor), 0);
    // The stat in the condition above has replaced the binary's data in st with the node's.
    EXPECT_EQ(makedev(major, minor), st.st_rdev);
  }
}

}  // namespace
