// The zone model and open-zone limit of a disk as sysfs shows them.
#include "os/blkzoned.h"

#include <gtest/gtest.h>

#include "os/fake_sysfs_test_util.h"

namespace {

TEST(Blkzoned, TheZonedAttributeNamesTheModel) {
  int m = 0;
  EXPECT_EQ(kiv_zoned_model_of("none\n", &m), 0);
  EXPECT_EQ(m, ZBD_NONE);
  EXPECT_EQ(kiv_zoned_model_of("host-aware", &m), 0);
  EXPECT_EQ(m, ZBD_HOST_AWARE);
  EXPECT_EQ(kiv_zoned_model_of("host-managed\n", &m), 0);
  EXPECT_EQ(m, ZBD_HOST_MANAGED);
  // An unknown name must be an error rather than fall back to ZBD_NONE.
  EXPECT_EQ(kiv_zoned_model_of("sideways\n", &m), -EINVAL);
}

TEST(Blkzoned, ADiskTellsItsModelAndLimitAndAPartitionItsDisks) {
  fake_sysfs sys;
  const std::string disk = sys.add_disk("nvme0n2", 259, 3);
  sys.add_partition("nvme0n2", "nvme0n2p1", 259, 4);
  fake_sysfs::write(disk + "/queue/zoned", "host-managed\n");
  fake_sysfs::write(disk + "/queue/max_open_zones", "14\n");
  const std::string plain = sys.add_disk("sda", 8, 0);
  int m = 0;
  unsigned int open = 99;
  // The attributes were written under the disk's queue directory alone, so asking by 259:4, the
  // partition, has to go through its disk.
  EXPECT_EQ(kiv_blkzoned_model(sys.root(), 259, 4, &m), 0);
  EXPECT_EQ(m, ZBD_HOST_MANAGED);
  EXPECT_EQ(kiv_blkzoned_max_open(sys.root(), 259, 3, &open), 0);
  EXPECT_EQ(open, 14u);
  EXPECT_EQ(kiv_blkzoned_model(sys.root(), 8, 0, &m), 0);
  EXPECT_EQ(m, ZBD_NONE) << "no zoned attribute";
  // open still holds 14 here, so the 0 expected below must be written by this call even though the
  // attribute is absent.
  EXPECT_EQ(kiv_blkzoned_max_open(sys.root(), 8, 0, &open), 0);
  EXPECT_EQ(open, 0u);
  // No link exists for 7:7: an unknown device is an error, unlike a missing attribute.
  EXPECT_EQ(kiv_blkzoned_model(sys.root(), 7, 7, &m), -ENOENT);
}

}  // namespace
