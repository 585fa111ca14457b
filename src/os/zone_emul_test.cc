// The emulated zoned drive: its state file, the requests it takes and the
// ones it fails as a host-managed drive fails them, and its write pointers
// across a put and a new get (a new run).
#include "os/zone_emul.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "os/test_dir_test_util.h"

namespace {

// Must match the zone_size=64k in the state texts, or the offsets computed from it miss the zone
// starts.
constexpr uint64_t kZone = 65536;

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A drive in a directory of its own. get writes the state file before asking for the drive. The
// destructor's body runs while dir still exists, so the put can save into it, and a put of null
// does nothing, so refused states need no special care.
struct drive {
  test_dir dir;
  std::string data = dir.path + "/dev";
  kiv_zone_emul* e = nullptr;
  std::string why;
  int get(const std::string& state) {
    write_text(data + ".zones", state);
    return kiv_zone_emul_get(data.c_str(), &e, &why);
  }
  ~drive() { kiv_zone_emul_put(e); }
};

struct state_case {
  const char* text;
  const char* why;  // "" when the state file is sound
};

class ZoneEmulState : public ::testing::TestWithParam<state_case> {};

TEST_P(ZoneEmulState, AStateFileIsTakenOrRefusedWithItsReason) {
  drive d;
  const state_case& c = GetParam();
  int r = d.get(c.text);
  if (!*c.why) {
    EXPECT_EQ(r, 0) << d.why;
    EXPECT_NE(d.e, nullptr);
    return;
  }
  // A refusal must leave the pointer null, and the reason need only contain the expected words.
  EXPECT_EQ(r, -EINVAL);
  EXPECT_EQ(d.e, nullptr);
  EXPECT_NE(d.why.find(c.why), std::string::npos) << d.why;
}

// Several cases sit just past a limit: index 4 is the first beyond four zones, 65537 is one byte
// over the default capacity of 65536, and 5 conventional zones are one more than the drive has.
INSTANTIATE_TEST_SUITE_P(
    ZoneEmul, ZoneEmulState,
    ::testing::Values(
        state_case{"zone_size=64k\nnr_zones=4\n", ""},
        state_case{"# a drive\nzone_size=64k  # per zone\nnr_zones=4\nzone 2 closed 4096\n", ""},
        state_case{"nr_zones=4\n", "zone_size must be given"},
        state_case{"zone_size=1000\nnr_zones=4\n", "multiple of 512"},
        state_case{"zone_size=64k\n", "nr_zones must be given"},
        state_case{"zone_size=64k\nnr_zones=4\nzone_capacity=128k\n", "at most zone_size"},
        state_case{"zone_size=64k\nnr_zones=4\nconventional_zones=5\n", "larger than nr_zones"},
        state_case{"zone_size=64k\nnr_zones=4\nread_beyond_wp=maybe\n", "zeros or error"},
        state_case{"zone_size=64k\nnr_zones=4\ncolour=blue\n", "unknown setting colour"},
        state_case{"zone_size=64k\nnr_zones=4\nzone 4 closed 0\n", "zone 4 is not a sequential"},
        state_case{"zone_size=64k\nnr_zones=4\nzone 1 closed 65537\n", "beyond the zone capacity"},
        state_case{"zone_size=64k\nnr_zones=4\nzone 1 sideways 0\n", "line 3: expected \"zone"},
        state_case{"zone_size\n", "line 1: expected name=value"}));

// Zone 1 starts at 65536 and takes 48k, up to 114688. The 4k write and the 44k write fill it
// exactly, so the 512 bytes after them are refused although they start at the pointer.
TEST(ZoneEmul, WritesAreTakenOnlyAtTheWritePointerWithinTheCapacity) {
  drive d;
  ASSERT_EQ(d.get("zone_size=64k\nnr_zones=4\nzone_capacity=48k\nconventional_zones=1\n"), 0);
  EXPECT_EQ(kiv_zone_emul_capacity(d.e), 4 * kZone);
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 4096, 4096), 0u) << "a conventional zone";
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone + 4096, 4096), static_cast<unsigned int>(EIO));
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone, 4096), 0u);
  // The same write again fails because the first one moved the pointer to kZone + 4096.
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone, 4096), static_cast<unsigned int>(EIO));
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone + 4096, 48 * 1024), static_cast<unsigned int>(EIO))
      << "past the zone capacity";
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone + 4096, 44 * 1024), 0u);
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone + 48 * 1024, 512), static_cast<unsigned int>(EIO))
      << "a full zone";
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 4 * kZone, 512), static_cast<unsigned int>(EIO))
      << "beyond the drive";
  zbd_zone z[8];
  // The array has room for 8, so the count shows that the report stops at the drive's end.
  ASSERT_EQ(kiv_zone_emul_report(d.e, 0, z, 8), 4);
  EXPECT_EQ(z[0].type, ZBD_ZONE_TYPE_CNV);
  EXPECT_EQ(z[1].cond, ZBD_ZONE_COND_FULL);
  EXPECT_EQ(z[1].wp, kZone + 48 * 1024);
  EXPECT_EQ(z[1].capacity, 48u * 1024);
  EXPECT_EQ(z[2].cond, ZBD_ZONE_COND_EMPTY);
  ASSERT_EQ(kiv_zone_emul_report(d.e, 3 * kZone, z, 8), 1);
  EXPECT_EQ(z[0].start, 3 * kZone);
}

TEST(ZoneEmul, OpeningMoreZonesThanTheLimitFailsAsTheDriveFailsIt) {
  drive d;
  ASSERT_EQ(d.get("zone_size=64k\nnr_zones=4\nmax_open_zones=2\n"), 0);
  EXPECT_EQ(kiv_zone_emul_max_open(d.e), 2u);
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 0, 4096), 0u);
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone, 4096), 0u);
  // Zones 0 and 1 hold both places, so a third zone can open neither by a write nor by request.
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 2 * kZone, 4096), static_cast<unsigned int>(ETOOMANYREFS));
  EXPECT_EQ(kiv_zone_emul_manage(d.e, -1, KIV_ZONE_OPEN, 3 * kZone, kZone), -ETOOMANYREFS);
  // A zone that fills, a finished one and a closed one no longer count.
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 4096, kZone - 4096), 0u);
  // Zone 2 takes the place that zone 0 gave up by filling; the finish and the close below then
  // leave no zone open.
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 2 * kZone, 4096), 0u);
  EXPECT_EQ(kiv_zone_emul_manage(d.e, -1, KIV_ZONE_FINISH, 2 * kZone, kZone), 0);
  EXPECT_EQ(kiv_zone_emul_manage(d.e, -1, KIV_ZONE_CLOSE, kZone, kZone), 0);
  EXPECT_EQ(kiv_zone_emul_manage(d.e, -1, KIV_ZONE_OPEN, 3 * kZone, kZone), 0);
  // Zone 3 holds one of the two places, so the closed zone 1 can open again by a write at its kept
  // pointer.
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone + 4096, 4096), 0u);
  EXPECT_EQ(kiv_zone_emul_manage(d.e, -1, KIV_ZONE_RESET, 4096, kZone), -EINVAL)
      << "not a zone start";
}

TEST(ZoneEmul, AResetZoneReadsZerosOrFailsPastTheWritePointer) {
  for (const char* model : {"zeros", "error"}) {
    drive d;
    ASSERT_EQ(d.get(std::string("zone_size=64k\nnr_zones=2\nread_beyond_wp=") + model + "\n"), 0);
    int fd = open(d.data.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    ASSERT_EQ(kiv_zone_emul_io(d.e, true, 0, 4096), 0u);
    // kiv_zone_emul_io only judges the write and moves the pointer; the test has to put the bytes
    // into the file itself.
    ASSERT_EQ(pwrite(fd, block.data(), 4096, 0), 4096);
    EXPECT_EQ(kiv_zone_emul_io(d.e, false, 0, 4096), 0u);
    // Reaches 4096 bytes past the pointer, where the two models differ.
    const unsigned int past = kiv_zone_emul_io(d.e, false, 0, 8192);
    EXPECT_EQ(past, std::string(model) == "error" ? static_cast<unsigned int>(EIO) : 0u) << model;
    ASSERT_EQ(kiv_zone_emul_manage(d.e, fd, KIV_ZONE_RESET, 0, kZone), 0);
    char back[4096];
    // Reads the file directly, without asking the drive, so it shows that the reset removed the
    // data under either model.
    ASSERT_EQ(pread(fd, back, sizeof(back), 0), 4096);
    EXPECT_EQ(std::string(back, sizeof(back)), std::string(4096, '\0')) << model;
    EXPECT_EQ(kiv_zone_emul_io(d.e, true, 0, 4096), 0u) << "a reset zone is written from its start";
    close(fd);
  }
}

TEST(ZoneEmul, WritePointersOutliveTheRunAndOpenZonesComeBackClosed) {
  drive d;
  ASSERT_EQ(d.get("zone_size=64k\nnr_zones=3\nmax_open_zones=1\n"), 0);
  ASSERT_EQ(kiv_zone_emul_io(d.e, true, 0, kZone), 0u);
  ASSERT_EQ(kiv_zone_emul_io(d.e, true, kZone, 8192), 0u);
  // This is the only reference, so the put saves the state and frees the drive; the next get has
  // to build it from the file.
  kiv_zone_emul_put(d.e);
  // Keeps the destructor from putting the freed drive again should an ASSERT return before the
  // next get.
  d.e = nullptr;
  const std::string saved = read_text(d.data + ".zones");
  EXPECT_NE(saved.find("zone 0 full 65536\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("zone 1 closed 8192\n"), std::string::npos) << saved;
  // Zone 2 was never written, and empty zones get no line.
  EXPECT_EQ(saved.find("zone 2"), std::string::npos) << saved;
  ASSERT_EQ(kiv_zone_emul_get(d.data.c_str(), &d.e, &d.why), 0) << d.why;
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone, 4096), static_cast<unsigned int>(EIO));
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, kZone + 8192, 4096), 0u);
  // The write above took the single place, which shows that the reloaded zone 1 was not counted as
  // open before it.
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 2 * kZone, 4096), static_cast<unsigned int>(ETOOMANYREFS))
      << "zone 1 is open again";
}

TEST(ZoneEmul, EveryNameOfTheFileIsTheSameDrive) {
  drive d;
  ASSERT_EQ(d.get("zone_size=64k\nnr_zones=2\n"), 0);
  const std::string other = d.dir.path + "/./dev";
  kiv_zone_emul* e = nullptr;
  ASSERT_EQ(kiv_zone_emul_get(other.c_str(), &e, &d.why), 0);
  EXPECT_EQ(e, d.e);
  ASSERT_EQ(kiv_zone_emul_io(e, true, 0, 4096), 0u);
  // The write through the other name already moved the shared pointer to 4096, so offset 0 is
  // refused here.
  EXPECT_EQ(kiv_zone_emul_io(d.e, true, 0, 4096), static_cast<unsigned int>(EIO));
  // Returns the second reference; the first is put by the destructor of d.
  kiv_zone_emul_put(e);
}

TEST(ZoneEmul, AFileWithoutStateIsNoDrive) {
  test_dir dir;
  const std::string data = dir.path + "/plain";
  write_text(data, "data");
  kiv_zone_emul* e = nullptr;
  std::string why;
  EXPECT_FALSE(kiv_zone_emul_present(data.c_str()));
  // Having no state file is no error: the result is 0, and the null pointer tells that there is no
  // drive.
  EXPECT_EQ(kiv_zone_emul_get(data.c_str(), &e, &why), 0);
  EXPECT_EQ(e, nullptr);
}

}  // namespace
