// A fake sysfs block-device tree in a temporary directory, for tests of the
// code that reads the kernel's device tree: disks with partitions, devices
// with members, their "stat" files and schedulers, and the dev/block links.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/blkdev.h"

class fake_sysfs {
 public:
  fake_sysfs() {
    char tmpl[] = "/tmp/kiv_sysfs_XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
  }
  ~fake_sysfs() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  fake_sysfs(const fake_sysfs&) = delete;
  fake_sysfs& operator=(const fake_sysfs&) = delete;

  const std::string& root() const { return root_; }

  // A whole disk, returning its directory; its stat file holds zeros.
  std::string add_disk(const std::string& name, unsigned int major, unsigned int minor) {
    const std::string dir = root_ + "/devices/virtual/block/" + name;
    std::filesystem::create_directories(dir + "/queue");
    set_stat(dir, "0 0 0 0 0 0 0 0 0 0 0");
    link(major, minor, "../../devices/virtual/block/" + name);
    return dir;
  }

  std::string add_partition(const std::string& disk, const std::string& name, unsigned int major,
                            unsigned int minor) {
    const std::string dir = root_ + "/devices/virtual/block/" + disk + "/" + name;
    std::filesystem::create_directories(dir);
    write(dir + "/partition", "1\n");
    set_stat(dir, "0 0 0 0 0 0 0 0 0 0 0");
    link(major, minor, "../../devices/virtual/block/" + disk + "/" + name);
    return dir;
  }

  // member_dir becomes a member ("slave") of the device at dir.
  void add_member(const std::string& dir, const std::string& member_dir) {
    std::filesystem::create_directories(dir + "/slaves");
    const std::string name = member_dir.substr(member_dir.find_last_of('/') + 1);
    std::filesystem::create_symlink(member_dir, dir + "/slaves/" + name);
  }

  void set_stat(const std::string& dir, const std::string& fields) {
    write(dir + "/stat", "    " + fields + "\n");
  }
  void set_scheduler(const std::string& dir, const std::string& text) {
    write(dir + "/queue/scheduler", text + "\n");
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }

 private:
  void link(unsigned int major, unsigned int minor, const std::string& target) {
    std::filesystem::create_directories(root_ + "/dev/block");
    std::filesystem::create_symlink(
        target, root_ + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
  }

  std::string root_;
};

// The counters as text, so that a comparison shows every field.
inline std::string counters_text(const kiv_disk_counters& c) {
  char buf[256];
  snprintf(
      buf, sizeof(buf),
      "ios=%llu/%llu merges=%llu/%llu sectors=%llu/%llu ticks=%llu/%llu "
      "io_ticks=%llu in_queue=%llu",
      static_cast<unsigned long long>(c.ios[0]), static_cast<unsigned long long>(c.ios[1]),
      static_cast<unsigned long long>(c.merges[0]), static_cast<unsigned long long>(c.merges[1]),
      static_cast<unsigned long long>(c.sectors[0]), static_cast<unsigned long long>(c.sectors[1]),
      static_cast<unsigned long long>(c.ticks[0]), static_cast<unsigned long long>(c.ticks[1]),
      static_cast<unsigned long long>(c.io_ticks),
      static_cast<unsigned long long>(c.time_in_queue));
  return buf;
}
