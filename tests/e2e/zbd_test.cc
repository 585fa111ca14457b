// zonemode=zbd end to end, on regular files laid out in zones of zonesize and
// on emulated host-managed drives (a data file with a ".zones" state file):
// writes land only at write pointers under the open-zone limits, resets are
// counted in the report, reads stay within written data, verification of
// zoned writes passes and catches a corrupted block, and every set-up check
// has its message.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "e2e_util.h"

namespace {

constexpr unsigned long long kZone = 1ULL << 20;

// The zone resets of the report's write line; -1 when it has none.
long long zone_resets(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(write: .*; (\d+) zone resets)"))) return -1;
  return std::stoll(m[1]);
}

// Replays the writes of a trace on a drive of empty zones of kZone bytes:
// each must be at its zone's write pointer, or at the start of a zone that
// is full (reset first), and at most max_open zones may be partly written.
// Returns what went wrong, or "".
std::string check_writes(const std::vector<queued_unit>& units, size_t max_open,
                         std::map<unsigned long long, unsigned long long> wp = {}) {
  std::set<unsigned long long> open;
  for (const auto& [zone, p] : wp)
    if (p != zone && p != zone + kZone) open.insert(zone);
  size_t writes = 0;
  for (const queued_unit& u : units) {
    if (u.ddir != 1) continue;
    writes++;
    const unsigned long long zone = u.offset / kZone * kZone;
    auto it = wp.find(zone);
    const unsigned long long at = it == wp.end() ? zone : it->second;
    const bool reset = u.offset == zone && at == zone + kZone;
    if (u.offset != at && !reset)
      return "write at " + std::to_string(u.offset) + ", write pointer " + std::to_string(at);
    if (u.offset + u.len > zone + kZone) return "write across a zone end";
    wp[zone] = u.offset + u.len;
    if (wp[zone] == zone + kZone)
      open.erase(zone);
    else
      open.insert(zone);
    if (open.size() > max_open) return std::to_string(open.size()) + " zones open";
  }
  return writes ? "" : "no writes";
}

struct drive {
  temp_dir dir;
  std::string data() const { return dir.path() + "/dev"; }
  explicit drive(const std::string& state) { write_file(data() + ".zones", state); }
};

class ZbdEngine : public ::testing::TestWithParam<const char*> {};

// The command line that closes the work: it runs to the end, resets zones
// and says so; a second run with verification passes.
TEST_P(ZbdEngine, RandomWritesResetZonesAndASecondRunVerifies) {
  drive d("zone_size=1m\nnr_zones=16\nmax_open_zones=4\n");
  const std::vector<std::string> job = {
      "--name=z",   "--zonemode=zbd", "--filename=dev",     "--rw=randwrite",
      "--bs=64k",   "--size=32m",     "--max_open_zones=4", std::string("--ioengine=") + GetParam(),
      "--iodepth=4"};
  std::vector<std::string> first = job;
  first.push_back("--debug=io");
  run_result r = run_kiv(first, d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "err= 0")) << r.out;
  // The size is cut to the drive's 16 MiB, written over zones that fill.
  EXPECT_GT(zone_resets(r.out), 0) << r.out;
  EXPECT_EQ(check_writes(queued_units(r.out), 4), "");
  EXPECT_TRUE(contains(read_file(d.data() + ".zones"), "zone ")) << "write pointers kept";

  std::vector<std::string> second = job;
  second.push_back("--verify=crc32c");
  r = run_kiv(second, d.dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "err= 0")) << r.out;
  EXPECT_TRUE(contains(r.out, "read: IOPS=")) << "the verification pass reads" << r.out;
  EXPECT_FALSE(contains(r.err, "verify")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Zbd, ZbdEngine, ::testing::Values("psync", "libaio", "io_uring"));

TEST(Zbd, SeveralJobsAndOffloadedSubmissionShareTheOpenZoneLimit) {
  drive d("zone_size=1m\nnr_zones=8\nmax_open_zones=3\n");
  for (const char* extra : {"--numjobs=3", "--io_submit_mode=offload"}) {
    run_result r = run_kiv({"--name=z", "--zonemode=zbd", "--filename=dev", "--rw=randwrite",
                            "--bs=64k", "--size=16m", "--iodepth=4", "--ioengine=io_uring", extra},
                           d.dir.path());
    EXPECT_EQ(r.status, 0) << extra << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "error")) << extra << r.err;
  }
}

TEST(Zbd, JobMaxOpenZonesHoldsPerJob) {
  drive d("zone_size=1m\nnr_zones=8\nmax_open_zones=4\n");
  run_result r = run_kiv({"--name=z", "--zonemode=zbd", "--filename=dev", "--rw=randwrite",
                          "--bs=64k", "--size=16m", "--job_max_open_zones=2", "--debug=io"},
                         d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(check_writes(queued_units(r.out), 2), "");
}

// zone_reset_frequency 0.5 with threshold 0 resets every second zone a
// write finds holding data; without it a fill of empty zones resets none.
TEST(Zbd, ResetsComeByThresholdAndFrequencyAndAreCounted) {
  temp_dir dir;
  const std::vector<std::string> job = {"--name=z",      "--zonemode=zbd", "--filename=f",
                                        "--zonesize=1m", "--size=8m",      "--bs=256k"};
  std::vector<std::string> fill = job;
  fill.push_back("--rw=write");
  run_result r = run_kiv(fill, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zone_resets(r.out), 0) << r.out;
  std::vector<std::string> freq = job;
  for (const char* o : {"--rw=randwrite", "--zone_reset_threshold=0", "--zone_reset_frequency=0.5"})
    freq.push_back(o);
  r = run_kiv(freq, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // 32 writes, every second one resets its zone unless it is still empty.
  EXPECT_GE(zone_resets(r.out), 8) << r.out;
  EXPECT_LE(zone_resets(r.out), 16) << r.out;
}

TEST(Zbd, ReadsStayWithinWrittenData) {
  // A drive that fails reads past a write pointer: none may fail.
  drive d(
      "zone_size=1m\nnr_zones=4\nread_beyond_wp=error\nzone 1 closed 262144\nzone 3 full "
      "1048576\n");
  for (const char* rw : {"--rw=randread", "--rw=read"}) {
    run_result r = run_kiv({"--name=z", "--zonemode=zbd", "--filename=dev", rw, "--bs=64k",
                            "--size=4m", "--io_size=2m", "--debug=io"},
                           d.dir.path());
    ASSERT_EQ(r.status, 0) << rw << r.err;
    size_t reads = 0;
    for (const queued_unit& u : queued_units(r.out)) {
      ASSERT_EQ(u.ddir, 0);
      reads++;
      const bool in_zone1 = u.offset >= kZone && u.offset + u.len <= kZone + 262144;
      const bool in_zone3 = u.offset >= 3 * kZone && u.offset + u.len <= 4 * kZone;
      EXPECT_TRUE(in_zone1 || in_zone3) << rw << " read at " << u.offset;
    }
    EXPECT_GT(reads, 0u) << rw;
  }
  // With nothing written, a reading job ends without I/O.
  drive empty("zone_size=1m\nnr_zones=4\nread_beyond_wp=error\n");
  run_result r = run_kiv(
      {"--name=z", "--zonemode=zbd", "--filename=dev", "--rw=randread", "--bs=64k", "--size=4m"},
      empty.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "read: IOPS=")) << r.out;
}

TEST(Zbd, VerificationOfZonedWritesCatchesACorruptedBlock) {
  drive d("zone_size=1m\nnr_zones=4\n");
  run_result r = run_kiv({"--name=z", "--zonemode=zbd", "--filename=dev", "--rw=write", "--bs=64k",
                          "--verify=crc32c", "--do_verify=0"},
                         d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> check = {"--name=z",  "--zonemode=zbd", "--filename=dev",
                                          "--rw=read", "--bs=64k",       "--verify=crc32c"};
  r = run_kiv(check, d.dir.path());
  ASSERT_EQ(r.status, 0) << "intact data verifies" << r.err;
  {
    std::fstream f(d.data(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(2 * kZone + 4096 + 100));
    f.put('\x5a');
  }
  r = run_kiv(check, d.dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "verify failed at file") || contains(r.err, "verify: bad")) << r.err;
}

// A host-managed drive fails writes away from its write pointers: a job
// that does not know zones is told so. Strided zones are not zbd's.
TEST(Zbd, OtherZoneModesAreUnchanged) {
  drive d("zone_size=1m\nnr_zones=4\n");
  run_result r = run_kiv(
      {"--name=z", "--filename=dev", "--rw=randwrite", "--bs=64k", "--size=4m", "--randseed=3"},
      d.dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out + r.err, "Input/output error")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "If dev is a zoned block device, consider --zonemode=zbd"))
      << r.out << r.err;

  temp_dir dir;
  r = run_kiv({"--name=s", "--filename=f", "--size=4m", "--rw=write", "--bs=64k",
               "--zonemode=strided", "--zonesize=64k", "--zonerange=1m", "--debug=io"},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<unsigned long long> offsets;
  for (const queued_unit& u : queued_units(r.out)) offsets.push_back(u.offset);
  ASSERT_GE(offsets.size(), 3u);
  EXPECT_EQ(offsets[0], 0u);
  EXPECT_EQ(offsets[1], kZone);
  EXPECT_EQ(offsets[2], 2 * kZone);
}

// A trim of a sequential zone is a reset of its write pointer: the drive
// keeps no written zone, and a new sequential fill starts at zone 0.
TEST(Zbd, TrimsResetZones) {
  drive d("zone_size=1m\nnr_zones=4\n");
  run_result r = run_kiv({"--name=w", "--zonemode=zbd", "--filename=dev", "--rw=write", "--bs=64k"},
                         d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(contains(read_file(d.data() + ".zones"), "zone 3 full"));
  r = run_kiv({"--name=t", "--zonemode=zbd", "--filename=dev", "--rw=randtrim", "--bs=1m"},
              d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(read_file(d.data() + ".zones"), "zone ")) << read_file(d.data() + ".zones");
  r = run_kiv(
      {"--name=w", "--zonemode=zbd", "--filename=dev", "--rw=write", "--bs=64k", "--debug=io"},
      d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(check_writes(queued_units(r.out), 1), "");
}

// Sizes given in zones ("z") are zones of the device; zoneskip leaves
// whole zones out of a sequential job.
TEST(Zbd, SizesInZonesAndZoneSkip) {
  drive d("zone_size=1m\nnr_zones=8\n");
  run_result r = run_kiv({"--name=w", "--zonemode=zbd", "--filename=dev", "--rw=write", "--bs=64k",
                          "--size=2z", "--offset=1z", "--debug=io"},
                         d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<queued_unit> units = queued_units(r.out);
  ASSERT_EQ(units.size(), 32u);
  EXPECT_EQ(units.front().offset, kZone);
  EXPECT_EQ(units.back().offset + units.back().len, 3 * kZone);

  r = run_kiv({"--name=w", "--zonemode=zbd", "--filename=dev", "--rw=write", "--bs=256k",
               "--size=8m", "--offset=3z", "--zoneskip=1z", "--debug=io"},
              d.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<unsigned long long> zones;
  for (const queued_unit& u : queued_units(r.out)) zones.insert(u.offset / kZone);
  EXPECT_EQ(zones, (std::set<unsigned long long>{3, 5, 7})) << r.out;
}

struct setup_case {
  const char* what;
  const char* state;  // the drive's state file, or null for a regular file
  std::vector<std::string> options;
  const char* message;
};

class ZbdSetup : public ::testing::TestWithParam<setup_case> {};

TEST_P(ZbdSetup, EverySetUpCheckHasItsMessage) {
  const setup_case& c = GetParam();
  temp_dir dir;
  if (c.state) write_file(dir.path() + "/dev.zones", c.state);
  std::vector<std::string> args = {"--name=z", "--filename=dev", "--zonemode=zbd"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  run_result r = run_kiv(args, dir.path());
  EXPECT_NE(r.status, 0) << c.what;
  EXPECT_TRUE(contains(r.out + r.err, c.message)) << c.what << ":\n" << r.out << r.err;
}

const char* const kDrive = "zone_size=1m\nnr_zones=4\nmax_open_zones=4\n";

INSTANTIATE_TEST_SUITE_P(
    Zbd, ZbdSetup,
    ::testing::Values(
        setup_case{"no zone size",
                   nullptr,
                   {"--size=4m", "--rw=write"},
                   "dev: Specifying the zone size is mandatory for regular file/block device "
                   "with --zonemode=zbd"},
        setup_case{"zone size 256",
                   nullptr,
                   {"--size=4m", "--rw=write", "--zonesize=256"},
                   "dev: zone size must be at least 512 bytes for --zonemode=zbd"},
        setup_case{"file below one zone",
                   nullptr,
                   {"--size=512k", "--rw=write", "--zonesize=1m"},
                   "dev: file/device size 524288 is smaller than zone size 1048576"},
        setup_case{"capacity above the zone size",
                   nullptr,
                   {"--size=4m", "--rw=write", "--zonesize=1m", "--zonecapacity=2m"},
                   "dev: job parameter zonecapacity 2097152 is larger than zone size 1048576"},
        setup_case{"zone size other than the drive's",
                   kDrive,
                   {"--rw=write", "--zonesize=2m"},
                   "kiv: dev job parameter zonesize 2097152 does not match disk zone size "
                   "1048576."},
        setup_case{"more open zones than the drive",
                   kDrive,
                   {"--rw=write", "--max_open_zones=8"},
                   "Specified --max_open_zones (8) is larger than max (4)"},
        setup_case{"a job limit without a device limit",
                   nullptr,
                   {"--size=4m", "--rw=write", "--zonesize=1m", "--job_max_open_zones=2"},
                   "'job_max_open_zones' cannot be used without a global open zones limit"},
        setup_case{"a verified block size that does not divide the zone",
                   nullptr,
                   {"--size=4m", "--rw=write", "--zonesize=1m", "--bs=96k", "--verify=crc32c"},
                   "dev: block size 98304 is not a divisor of the zone size 1048576"},
        setup_case{"a trim block size other than the zone's",
                   nullptr,
                   {"--size=4m", "--rw=trim", "--zonesize=1m", "--bs=64k"},
                   "dev: trim block size 65536 is not the zone size 1048576"},
        setup_case{"no create_serialize",
                   nullptr,
                   {"--size=4m", "--rw=write", "--zonesize=1m", "--create_serialize=0"},
                   "kiv: --zonemode=zbd and --create_serialize=0 are not compatible."},
        setup_case{"an engine that cannot drive an emulated drive",
                   kDrive,
                   {"--rw=write", "--ioengine=vsync"},
                   "kiv: dev is an emulated zoned drive, which the vsync engine cannot drive"},
        setup_case{"a state file that is not sound",
                   "zone_size=1m\nnr_zones=4\nspeed=fast\n",
                   {"--rw=write"},
                   "dev.zones: line 3: unknown setting speed"}));

}  // namespace
