// Disk utilisation from the command line: a loop device set up by the test
// (when it runs as root) whose own counters the report must agree with, a
// file on tmpfs that has none, the off switch, and the records a server
// sends to its client.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <regex>
#include <string>

#include "e2e_util.h"

namespace {

constexpr unsigned long long kTmpfsMagic = 0x01021994;

struct disk_line {
  bool found = false;
  unsigned long long reads = 0, writes = 0;
  double util = -1;
};

// The first match of re, whose groups are the reads, the writes and the
// utilisation.
disk_line find_disk(const std::string& out, const std::string& re) {
  disk_line d;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(re))) return d;
  d.found = true;
  d.reads = std::stoull(m[1]);
  d.writes = std::stoull(m[2]);
  d.util = std::stod(m[3]);
  return d;
}

// The "  <name>: ios=R/W, ..." line of the normal report.
disk_line normal_line(const std::string& out, const std::string& name) {
  return find_disk(out, "\n  " + name +
                            R"(: ios=(\d+)/(\d+), merge=\d+/\d+, ticks=\d+/\d+, in_queue=\d+, )"
                            R"(util=([0-9.]+)%\n)");
}

// The ";<name>;R;W;..." fields of a terse line.
disk_line terse_fields(const std::string& out, const std::string& name) {
  return find_disk(out, ";" + name + R"(;(\d+);(\d+);\d+;\d+;\d+;\d+;\d+;([0-9.]+)%)");
}

// The "disk_util" entry named name in a JSON document.
disk_line json_entry(const std::string& out, const std::string& name) {
  return find_disk(out, "\"name\" : \"" + name +
                            R"(\",\s*\"read_ios\" : (\d+),\s*\"write_ios\" : (\d+),[^}]*)"
                            R"(\"util\" : ([0-9.]+))");
}

const char kRandRead[] =
    "[rr]\nrw=randread\nbs=4k\nsize=8m\ndirect=1\nioengine=psync\nfilename=%s\n%s";

std::string job_text(const std::string& file, const std::string& extra = "") {
  char buf[512];
  snprintf(buf, sizeof(buf), kRandRead, file.c_str(), extra.c_str());
  return buf;
}

class LoopDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    if (!loop_.ok()) GTEST_SKIP() << loop_.skip_reason();
  }
  temp_dir dir_;
  loop_device loop_{dir_.path(), 32ULL << 20};
};

// 8 MiB of 4 KiB direct reads are 2048 reads on the device: the report's
// count is at least that, and at most what the device's own counters grew by
// over the whole run (another process may read the device meanwhile).
TEST_F(LoopDisk, ReportedIosAgreeWithTheDevicesOwnCounters) {
  write_file(dir_.path() + "/rr.kiv", job_text(loop_.path()));
  const disk_ios before = read_disk_ios(loop_.name());
  run_result r =
      run_kiv({"--output-format=normal,terse,json", dir_.path() + "/rr.kiv"}, dir_.path());
  const disk_ios after = read_disk_ios(loop_.name());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "\nDisk stats (read/write):\n")) << r.out;
  const disk_line lines[] = {normal_line(r.out, loop_.name()), terse_fields(r.out, loop_.name()),
                             json_entry(r.out, loop_.name())};
  for (const disk_line& d : lines) {
    ASSERT_TRUE(d.found) << r.out;
    EXPECT_GE(d.reads, 2048u);
    EXPECT_LE(d.reads, after.reads - before.reads);
    EXPECT_LE(d.writes, after.writes - before.writes);
    EXPECT_GE(d.util, 0.0);
    EXPECT_LE(d.util, 100.0);
    EXPECT_EQ(d.reads, lines[0].reads);
  }
}

TEST_F(LoopDisk, TheOffSwitchLeavesTheDeviceOut) {
  write_file(dir_.path() + "/rr.kiv", job_text(loop_.path(), "disk_util=0\n"));
  run_result r =
      run_kiv({"--output-format=normal,terse,json", dir_.path() + "/rr.kiv"}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Disk stats")) << r.out;
  EXPECT_FALSE(contains(r.out, "\"disk_util\" : [")) << r.out;
  EXPECT_FALSE(terse_fields(r.out, loop_.name()).found) << r.out;
}

// The server sends one record per disk; the client prints it under the
// server's output and puts it in its JSON with the server's name.
TEST_F(LoopDisk, AClientShowsTheServersDisks) {
  write_file(dir_.path() + "/rr.kiv", job_text(loop_.path()));
  // The device lies outside the server's job directory.
  remote_server srv(dir_.path(), {"--server-allow=paths"});
  run_result r = run_kiv({srv.client_arg(), dir_.path() + "/rr.kiv"}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "\nDisk stats (read/write):\n")) << r.out;
  const disk_line d = normal_line(r.out, loop_.name());
  ASSERT_TRUE(d.found) << r.out;
  EXPECT_GE(d.reads, 2048u);

  run_result j =
      run_kiv({"--output-format=json", srv.client_arg(), dir_.path() + "/rr.kiv"}, dir_.path());
  ASSERT_EQ(j.status, 0) << j.out << j.err;
  const disk_line jd = json_entry(j.out, loop_.name());
  ASSERT_TRUE(jd.found) << j.out;
  EXPECT_GE(jd.reads, 2048u);
  const size_t at = j.out.find("\"name\" : \"" + loop_.name() + "\"");
  EXPECT_NE(j.out.find("\"hostname\" : ", at), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"port\" : ", at), std::string::npos) << j.out;
}

// A file system made on the loop device and mounted in the test's
// directory; unmounted again when the test ends.
class mounted_fs {
 public:
  mounted_fs(const loop_device& dev, const std::string& at) {
    if (!dev.ok() || shell("command -v mkfs.ext4").empty()) return;
    int st = 0;
    shell("mkfs.ext4 -q -F '" + dev.path() + "' 2>&1", &st);
    if (st) return;
    shell("mkdir -p '" + at + "' && mount '" + dev.path() + "' '" + at + "' 2>&1", &st);
    if (!st) at_ = at;
  }
  ~mounted_fs() {
    if (!at_.empty()) shell("umount '" + at_ + "' 2>&1");
  }
  mounted_fs(const mounted_fs&) = delete;
  mounted_fs& operator=(const mounted_fs&) = delete;
  bool ok() const { return !at_.empty(); }
  const std::string& path() const { return at_; }

 private:
  std::string at_;
};

// A file on a file system counts for the file system's device.
TEST_F(LoopDisk, AFileOnTheDevicesFileSystemCountsForTheDevice) {
  mounted_fs fs(loop_, dir_.path() + "/mnt");
  if (!fs.ok()) GTEST_SKIP() << "cannot make and mount a file system here";
  write_file(dir_.path() + "/rr.kiv", job_text(fs.path() + "/data", "size=4m\n"));
  run_result r = run_kiv({dir_.path() + "/rr.kiv"}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const disk_line d = normal_line(r.out, loop_.name());
  ASSERT_TRUE(d.found) << r.out;
  EXPECT_GE(d.reads, 1024u);
}

// tmpfs keeps no device statistics: no heading, no fields, no JSON key, and
// nothing said about it.
TEST(Disks, AFileOnTmpfsHasNoStatistics) {
  struct statfs sf;
  if (statfs("/dev/shm", &sf) || static_cast<unsigned long long>(sf.f_type) != kTmpfsMagic)
    GTEST_SKIP() << "/dev/shm is not tmpfs here";
  char tmpl[] = "/dev/shm/kiv-e2e.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string job =
      "[t]\nrw=randread\nbs=4k\nsize=1m\nioengine=psync\nfilename=" + dir + "/data\n";
  write_file(dir + "/t.kiv", job);
  run_result r = run_kiv({"--output-format=normal,terse,json", dir + "/t.kiv"}, dir);
  shell("rm -rf '" + dir + "'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Disk stats")) << r.out;
  EXPECT_FALSE(contains(r.out, "\"disk_util\" : [")) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
