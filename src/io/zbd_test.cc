// Zone management on files laid out in zones of "zonesize" and on a device
// whose zones a fake engine reports: the zone reports are checked, writes
// land at write pointers, open-zone limits hold, and a zone lock taken on
// one thread is given back on another.
#include "io/zbd.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "io/fill_test_job.h"
#include "io/io_u_test_util.h"
#include "os/blkzoned.h"

namespace {

constexpr uint64_t kMiB = 1ULL << 20;

// The zones the fake engine reports, and how the report goes wrong.
struct fake_device {
  std::vector<zbd_zone> zones;
  int extra = 0;           // zones reported beyond those asked
  unsigned int limit = 0;  // zones reported per call at most (0: all asked)
};
fake_device device;

int fake_model(thread_data*, kiv_file*, int* model) {
  *model = ZBD_HOST_MANAGED;
  return 0;
}

int fake_report(thread_data*, kiv_file*, uint64_t offset, zbd_zone* zones, unsigned int nr) {
  unsigned int n = 0;
  if (device.limit && nr > device.limit) nr = device.limit;
  for (const zbd_zone& z : device.zones) {
    if (z.start + z.len <= offset) continue;
    if (n >= nr) break;
    zones[n++] = z;
  }
  return static_cast<int>(n) + device.extra;
}

int fake_max_open(thread_data*, kiv_file*, unsigned int* max) {
  *max = 0;
  return 0;
}

void zoned_engine(ioengine_ops* ops) {
  ops->get_zoned_model = fake_model;
  ops->report_zones = fake_report;
  ops->get_max_open_zones = fake_max_open;
}

// n empty sequential zones of 1 MiB.
std::vector<zbd_zone> empty_zones(unsigned int n) {
  std::vector<zbd_zone> v;
  for (unsigned int i = 0; i < n; i++)
    v.push_back({i * kMiB, i * kMiB, kMiB, kMiB, ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_EMPTY});
  return v;
}

struct report_case {
  const char* what;
  void (*spoil)(fake_device* d);
  const char* message;  // "" when the report is sound
};

class ZbdReport : public ::testing::TestWithParam<report_case> {};

TEST_P(ZbdReport, EveryReportIsCheckedAgainstTheDevice) {
  const report_case& c = GetParam();
  device = {empty_zones(8), 0, 0};
  c.spoil(&device);
  log_capture log;
  fill_test::job j({"name=z", "filename=zdev", "size=8m", "zonemode=zbd", "rw=randwrite"}, 1,
                   zoned_engine);
  if (!*c.message) {
    EXPECT_TRUE(j.ok()) << log.str();
    return;
  }
  EXPECT_FALSE(j.ok()) << c.what;
  EXPECT_NE(log.str().find(c.message), std::string::npos) << c.what << ": " << log.str();
}

INSTANTIATE_TEST_SUITE_P(
    Zbd, ZbdReport,
    ::testing::Values(
        report_case{"sound", [](fake_device*) {}, ""},
        report_case{"sound, in batches of three", [](fake_device* d) { d->limit = 3; }, ""},
        report_case{"a zone beyond the capacity",
                    [](fake_device* d) { d->zones[7].start = d->zones[7].wp = 9 * kMiB; },
                    "zone report beyond the capacity (zone at 9437184, capacity 8388608)"},
        report_case{"zones that are not contiguous",
                    [](fake_device* d) { d->zones[3].start = d->zones[3].wp = 3 * kMiB + 512; },
                    "invalid zone data"},
        report_case{"more zones than asked", [](fake_device* d) { d->extra = 9000; },
                    "report zones gave"},
        report_case{"a write pointer past its zone",
                    [](fake_device* d) {
                      d->zones[2].wp = 3 * kMiB + 4096;
                      d->zones[2].cond = ZBD_ZONE_COND_CLOSED;
                    },
                    "write pointer 3149824 of the zone at 2097152 is outside the zone"},
        report_case{"a write pointer before its zone",
                    [](fake_device* d) {
                      d->zones[5].wp = 4096;
                      d->zones[5].cond = ZBD_ZONE_COND_IMP_OPEN;
                    },
                    "is outside the zone"},
        report_case{"fewer zones than the capacity holds",
                    [](fake_device* d) { d->zones.resize(6); },
                    "the device reported 6 zones; its capacity holds 8"},
        report_case{"a capacity above the zone length",
                    [](fake_device* d) { d->zones[1].capacity = 2 * kMiB; }, "invalid zone data"},
        report_case{"nothing reported", [](fake_device* d) { d->zones.clear(); },
                    "report zones from sector 0 is empty"}));

// Runs units of j like a synchronous engine that completes each at once;
// the offsets of the writes.
std::vector<io_u> issue(fill_test::job& j, size_t max) {
  std::vector<io_u> done;
  thread_data* td = j.td();
  for (size_t i = 0; i < max; i++) {
    io_u u{};
    u.acct_ddir = -1;
    if (fill_io_u(td, &u)) break;
    kiv_file* f = u.file;
    f->last_start[u.ddir] = u.offset;
    f->last_pos[u.ddir] = u.offset + u.buflen;
    if (u.zbd_queue_io) u.zbd_queue_io(td, &u, KIV_Q_COMPLETED, true);
    if (u.zbd_put_io) u.zbd_put_io(td, &u);
    put_file(td, f);
    done.push_back(u);
  }
  return done;
}

TEST(Zbd, WritesLandAtWritePointersOfAtMostTheOpenLimit) {
  fill_test::job j({"name=z", "filename=zfile", "size=16m", "zonemode=zbd", "zonesize=1m",
                    "rw=randwrite", "bs=64k", "max_open_zones=2"});
  ASSERT_TRUE(j.ok());
  std::map<uint64_t, uint64_t> wp;  // zone start -> next offset
  std::set<uint64_t> unfilled;
  for (const io_u& u : issue(j, 256)) {
    ASSERT_EQ(u.ddir, DDIR_WRITE);
    const uint64_t zone = u.offset / kMiB * kMiB;
    auto it = wp.find(zone);
    const uint64_t expect = it == wp.end() || it->second == zone + kMiB ? zone : it->second;
    ASSERT_EQ(u.offset, expect) << "zone " << zone / kMiB;
    wp[zone] = u.offset + u.buflen;
    if (wp[zone] == zone + kMiB)
      unfilled.erase(zone);
    else
      unfilled.insert(zone);
    ASSERT_LE(unfilled.size(), 2u);
  }
}

TEST(Zbd, AZoneLockTakenOnOneThreadIsGivenBackOnAnother) {
  fill_test::job a({"name=a", "filename=zshared", "size=4m", "zonemode=zbd", "zonesize=1m",
                    "rw=write", "bs=64k"});
  fill_test::job b({"name=b", "filename=zshared", "size=4m", "zonemode=zbd", "zonesize=1m",
                    "rw=write", "bs=64k"},
                   2);
  ASSERT_TRUE(a.ok() && b.ok());
  // Job a positions a unit in zone 0 and hands it on, as an offloaded
  // submission does: another thread queues it and releases it.
  io_u u{};
  u.acct_ddir = -1;
  ASSERT_EQ(fill_io_u(a.td(), &u), 0);
  ASSERT_EQ(u.offset, 0u);
  ASSERT_NE(u.zbd_put_io, nullptr);
  std::thread([&] {
    u.zbd_queue_io(a.td(), &u, KIV_Q_QUEUED, true);
    u.zbd_put_io(a.td(), &u);
  }).join();
  put_file(a.td(), u.file);
  // Job b may now take zone 0; were the lock still held, it would wait.
  auto next = std::async(std::launch::async, [&] {
    io_u v{};
    v.acct_ddir = -1;
    int r = fill_io_u(b.td(), &v);
    if (!r && v.zbd_put_io) v.zbd_put_io(b.td(), &v);
    if (!r) put_file(b.td(), v.file);
    return r == 0 ? v.offset : ~0ULL;
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(next.get(), 64u * 1024);
}

}  // namespace
