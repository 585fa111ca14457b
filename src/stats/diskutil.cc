/*
 * Keeps a process-wide list of block devices and works out how far their counters have moved since
 * each was added. Adding a device reads a baseline, sampling overwrites only the latest figures,
 * and a report subtracts one from the other. A change therefore shows only after a sampling pass,
 * so the last pass has to come before the final report, and clearing the list after it. Reports
 * are copied out under the lock, and the text and JSON writers work on those copies without it.
 */
#include "stats/diskutil.h"

#include <time.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "os/gettime.h"

namespace {

// One device's counters when tracking began and at the latest sample.
struct tracked_dev {
  std::string dir;  // its sysfs directory
  std::string name;
  kiv_disk_counters first = {};
  kiv_disk_counters last = {};
  timespec first_time = {};
  timespec last_time = {};
};

// A device with the readable devices that sysfs lists as its slaves; members stays empty when
// there are none.
struct tracked_disk {
  tracked_dev dev;
  std::vector<tracked_dev> members;
};

// Guards disks and the records it points to. The helpers that sample or report a record take no
// lock themselves and rely on their caller holding it.
std::mutex disks_lock;
std::vector<std::unique_ptr<tracked_disk>> disks;

// Takes the baseline. The latest figures start as a copy of it, so a report before the first
// sample gives a change of 0 over 0 ms. On false the caller drops the record.
bool start_dev(tracked_dev* d, const std::string& dir) {
  d->dir = dir;
  d->name = kiv_sysfs_name(dir);
  if (kiv_read_disk_counters(dir, &d->first)) return false;
  kiv_get_mono_time(&d->first_time);
  d->last = d->first;
  d->last_time = d->first_time;
  return true;
}

// A device that cannot be read any more (removed) keeps its last figures.
void sample_dev(tracked_dev* d) {
  // Read into a local first, so that a failed read leaves the old counters and their time as a
  // matching pair.
  kiv_disk_counters c;
  if (kiv_read_disk_counters(d->dir, &c)) return;
  d->last = c;
  kiv_get_mono_time(&d->last_time);
}

// A counter that fell, say from 10 to 0, would wrap to a huge number if subtracted, so it counts
// as 0; from 10 to 14 gives 4.
uint64_t grown(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

// Every counter of the kernel's record, for the field-by-field arithmetic.
template <class C>
auto counters_of(C* c) {
  // Callers pair these arrays by index, so the order has to be the same for each record type. A
  // counter left out here would stay 0 in changes, sums and means.
  return std::array{&c->ios[0],     &c->ios[1],   &c->merges[0], &c->merges[1], &c->sectors[0],
                    &c->sectors[1], &c->ticks[0], &c->ticks[1],  &c->io_ticks,  &c->time_in_queue};
}

// The change of a device's counters since tracking began.
disk_util_stats dev_change(const tracked_dev* d) {
  disk_util_stats s = {};
  const auto from = counters_of(&d->first), to = counters_of(&d->last);
  const auto out = counters_of(&s);
  for (size_t i = 0; i < out.size(); i++) *out[i] = grown(*from[i], *to[i]);
  // The time runs between the two readings, not up to now, so it covers the same span as the
  // counters.
  s.msec = mtime_since(&d->first_time, &d->last_time);
  return s;
}

disk_util_report report_of(const tracked_disk* t) {
  disk_util_report r = {};
  // At most 63 bytes are copied and a longer name is cut; the zeroed record supplies the
  // terminator.
  const size_t n =
      t->dev.name.size() < sizeof(r.dus.name) - 1 ? t->dev.name.size() : sizeof(r.dus.name) - 1;
  memcpy(r.dus.name, t->dev.name.data(), n);
  r.dus.s = dev_change(&t->dev);
  const auto sum = counters_of(&r.agg);
  for (const tracked_dev& m : t->members) {
    disk_util_stats s = dev_change(&m);
    const auto add = counters_of(&s);
    for (size_t i = 0; i < sum.size(); i++) *sum[i] += *add[i];
    // Taken per member over its own measured time, because summed io_ticks would count time in
    // which members were busy together more than once.
    const double util = disk_util_percent(s.io_ticks, s.msec);
    if (util > r.agg.max_util) r.agg.max_util = util;
    r.agg.slavecount++;
  }
  return r;
}

// The members' mean figures, as the reports show them.
kiv_disk_counters member_mean(const disk_util_agg* agg) {
  kiv_disk_counters m = {};
  const auto sum = counters_of(agg);
  const auto out = counters_of(&m);
  // Whole-number division drops the remainder: 7 over 2 members gives 3. slavecount must not be 0,
  // which both callers test first.
  for (size_t i = 0; i < out.size(); i++) *out[i] = *sum[i] / agg->slavecount;
  return m;
}

// report_of stores a maximum already held to 100, but the writers accept any aggregate, and one
// filled in by hand may exceed it.
double member_util(const disk_util_agg* agg) {
  return agg->max_util > 100.0 ? 100.0 : agg->max_util;
}

using ull = unsigned long long;

}  // namespace

bool disk_util_add_path(const char* path, const char* sysfs) {
  unsigned int major, minor;
  if (kiv_blkdev_of_path(path, &major, &minor)) return false;
  std::string dir;
  if (kiv_sysfs_disk_dir(sysfs, major, minor, &dir)) {
    dprint(FD_DISKUTIL, "%s: device %u:%u has no statistics\n", path, major, minor);
    return false;
  }
  // Held from the duplicate check to the push, so that two threads adding files on one device
  // cannot both create a record.
  std::lock_guard<std::mutex> hold(disks_lock);
  // The directory identifies the device, so files on the same disk share one record and its
  // original baseline.
  for (const auto& t : disks)
    if (t->dev.dir == dir) return true;
  auto t = std::make_unique<tracked_disk>();
  if (!start_dev(&t->dev, dir)) return false;
  for (const std::string& m : kiv_sysfs_slaves(dir)) {
    tracked_dev d;
    // A member whose counters cannot be read is left out, and slavecount and the means then leave
    // it out too.
    if (start_dev(&d, m)) t->members.push_back(std::move(d));
  }
  dprint(FD_DISKUTIL, "%s: device %u:%u is %s (%zu members)\n", path, major, minor,
         t->dev.name.c_str(), t->members.size());
  disks.push_back(std::move(t));
  return true;
}

void update_io_ticks(void) {
  std::lock_guard<std::mutex> hold(disks_lock);
  for (const auto& t : disks) {
    sample_dev(&t->dev);
    for (tracked_dev& m : t->members) sample_dev(&m);
  }
}

std::vector<disk_util_report> disk_util_reports(void) {
  std::lock_guard<std::mutex> hold(disks_lock);
  std::vector<disk_util_report> out;
  out.reserve(disks.size());
  for (const auto& t : disks) out.push_back(report_of(t.get()));
  return out;
}

void disk_util_free(void) {
  std::lock_guard<std::mutex> hold(disks_lock);
  disks.clear();
}

double disk_util_percent(uint64_t io_ticks, uint64_t msec) {
  if (!msec) return 0.0;
  const double util = static_cast<double>(io_ticks) * 100.0 / static_cast<double>(msec);
  return util > 100.0 ? 100.0 : util;
}

void print_disk_util(const disk_util_stat* dus, const disk_util_agg* agg, int terse,
                     buf_output* out) {
  const disk_util_stats* s = &dus->s;
  // io_ticks is not printed itself; it shows only through this percentage.
  const double util = disk_util_percent(s->io_ticks, s->msec);
  if (!terse) {
    __log_buf(out,
              "  %s: ios=%llu/%llu, merge=%llu/%llu, ticks=%llu/%llu, in_queue=%llu, "
              "util=%3.2f%%",
              dus->name, static_cast<ull>(s->ios[0]), static_cast<ull>(s->ios[1]),
              static_cast<ull>(s->merges[0]), static_cast<ull>(s->merges[1]),
              static_cast<ull>(s->ticks[0]), static_cast<ull>(s->ticks[1]),
              static_cast<ull>(s->time_in_queue), util);
  } else {
    // Each terse field brings its own leading separator and no newline follows, so the fields can
    // extend a line already begun.
    __log_buf(out, ";%s;%llu;%llu;%llu;%llu;%llu;%llu;%llu;%3.2f%%", dus->name,
              static_cast<ull>(s->ios[0]), static_cast<ull>(s->ios[1]),
              static_cast<ull>(s->merges[0]), static_cast<ull>(s->merges[1]),
              static_cast<ull>(s->ticks[0]), static_cast<ull>(s->ticks[1]),
              static_cast<ull>(s->time_in_queue), util);
  }
  if (agg->slavecount) {
    const kiv_disk_counters m = member_mean(agg);
    // One argument list serves both formats, so their conversions must keep the same order and
    // types.
    __log_buf(out,
              terse ? ";slaves;%llu;%llu;%llu;%llu;%llu;%llu;%llu;%3.2f%%"
                    : ", aggrios=%llu/%llu, aggrmerge=%llu/%llu, aggrticks=%llu/%llu, "
                      "aggrin_queue=%llu, aggrutil=%3.2f%%",
              static_cast<ull>(m.ios[0]), static_cast<ull>(m.ios[1]), static_cast<ull>(m.merges[0]),
              static_cast<ull>(m.merges[1]), static_cast<ull>(m.ticks[0]),
              static_cast<ull>(m.ticks[1]), static_cast<ull>(m.time_in_queue), member_util(agg));
  }
  if (!terse) __log_buf(out, "\n");
}

void show_disk_util(int terse, buf_output* out) {
  // Working on a copy means the lock is not held while text is written.
  const std::vector<disk_util_report> reports = disk_util_reports();
  if (reports.empty()) return;
  if (!terse) __log_buf(out, "\nDisk stats (read/write):\n");
  for (const disk_util_report& r : reports) print_disk_util(&r.dus, &r.agg, terse, out);
}

json_object* disk_util_json(const disk_util_stat* dus, const disk_util_agg* agg) {
  json_object* obj = json_create_object();
  if (!obj) return nullptr;
  const disk_util_stats* s = &dus->s;
  json_object_add_value_string(obj, "name", dus->name);
  json_object_add_value_int(obj, "read_ios", static_cast<long long>(s->ios[0]));
  json_object_add_value_int(obj, "write_ios", static_cast<long long>(s->ios[1]));
  json_object_add_value_int(obj, "read_merges", static_cast<long long>(s->merges[0]));
  json_object_add_value_int(obj, "write_merges", static_cast<long long>(s->merges[1]));
  json_object_add_value_int(obj, "read_ticks", static_cast<long long>(s->ticks[0]));
  json_object_add_value_int(obj, "write_ticks", static_cast<long long>(s->ticks[1]));
  json_object_add_value_int(obj, "in_queue", static_cast<long long>(s->time_in_queue));
  json_object_add_value_float(obj, "util", disk_util_percent(s->io_ticks, s->msec));
  // Without members the aggr_ keys are absent rather than 0, and member_mean is kept from dividing
  // by 0.
  if (!agg->slavecount) return obj;
  const kiv_disk_counters m = member_mean(agg);
  json_object_add_value_int(obj, "aggr_read_ios", static_cast<long long>(m.ios[0]));
  json_object_add_value_int(obj, "aggr_write_ios", static_cast<long long>(m.ios[1]));
  json_object_add_value_int(obj, "aggr_read_merges", static_cast<long long>(m.merges[0]));
  json_object_add_value_int(obj, "aggr_write_merge", static_cast<long long>(m.merges[1]));
  json_object_add_value_int(obj, "aggr_read_ticks", static_cast<long long>(m.ticks[0]));
  json_object_add_value_int(obj, "aggr_write_ticks", static_cast<long long>(m.ticks[1]));
  json_object_add_value_int(obj, "aggr_in_queue", static_cast<long long>(m.time_in_queue));
  json_object_add_value_float(obj, "aggr_util", member_util(agg));
  return obj;
}

void json_add_disk_util(json_object* root) {
  const std::vector<disk_util_report> reports = disk_util_reports();
  if (reports.empty()) return;
  json_array* array = json_create_array();
  if (json_object_add_value_array(root, "disk_util", array)) return;
  for (const disk_util_report& r : reports)
    json_array_add_value_object(array, disk_util_json(&r.dus, &r.agg));
}
