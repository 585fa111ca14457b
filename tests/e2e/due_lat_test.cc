// "due_lat": rate-limited units measured from their due time on the rate
// schedule as well as from their issue. A stall of the device delays the
// issue of every unit due during it; only the due-time record shows that.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "truth_util.h"

namespace {

// 2000 units at 1000 IOPS of 50 us each; unit 500 stalls for 200 ms.
std::vector<std::string> stalled_job(const temp_dir& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = timed_job(
      dir, {"--timed_service=fixed:50", "--timed_wait=sleep", "--timed_stall=500:200000",
            "--rate_iops=1000", "--number_ios=2000", "--write_lat_log=" + dir.path() + "/t",
            "--percentile_list=50:90:99:99.5:99.9"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Samples of a json+ latency object at or above ns.
double samples_from(const std::string& lat, double ns) {
  double n = 0;
  for (const auto& [value, count] : json_pairs(json_object(lat, "bins")))
    if (std::stod(value) >= ns) n += count;
  return n;
}

size_t lines(const std::string& text) { return occurrences(text, "\n"); }

TEST(DueLat, AStallShowsInEveryUnitItDelayed) {
  temp_dir dir;
  run_result r =
      run_kiv(stalled_job(dir, {"--due_lat=1", "--output-format=json+,normal"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string read = json_object(r.out, "read");
  const std::string clat = json_object(read, "clat_ns");
  const std::string due = json_object(read, "due_lat_ns");
  ASSERT_FALSE(due.empty()) << r.out;
  EXPECT_EQ(json_value(due, "N"), 2000);

  // The stall itself: one unit of the ordinary record, and its due-time
  // latency is at least as long.
  EXPECT_GE(json_value(clat, "max"), 200e6);
  EXPECT_EQ(samples_from(clat, 100e6), 1) << clat;
  EXPECT_GE(json_value(due, "max"), json_value(clat, "max"));
  EXPECT_LT(json_value(due, "max"), 400e6);
  // About 200 units were due during the stall and went late by up to
  // 200 ms: about a hundred of them by more than 100 ms (more when the
  // backlog drains slowly on a busy machine, never the whole run).
  EXPECT_GE(samples_from(due, 100e6), 80) << due;
  EXPECT_LE(samples_from(due, 100e6), 250) << due;
  const std::string pct = json_object(due, "percentile");
  EXPECT_GE(json_value(pct, "99.500000"), 150e6) << pct;
  EXPECT_GE(json_value(pct, "99.900000"), 190e6) << pct;
  EXPECT_LT(json_value(json_object(clat, "percentile"), "99.900000"), 100e6) << clat;

  // The normal report has the record's line and percentile table.
  EXPECT_TRUE(contains(r.out, "    due lat (")) << r.out;
  EXPECT_TRUE(contains(r.out, "    due lat percentiles (")) << r.out;

  // Its log has the latency log's columns, one line per unit.
  const std::string log = read_file(dir.path() + "/t_due_lat.1.log");
  const std::string lat_log = read_file(dir.path() + "/t_lat.1.log");
  EXPECT_EQ(lines(log), 2000U);
  EXPECT_EQ(occurrences(log, ", "), occurrences(lat_log, ", "));
}

struct absent_case {
  const char* what;
  std::vector<std::string> options;
};

class DueLatAbsent : public ::testing::TestWithParam<absent_case> {};

// Without the option, or without a rate limit, there is no such record: the
// report and the logs are as they always were.
TEST_P(DueLatAbsent, NoRecordNoLog) {
  temp_dir dir;
  std::vector<std::string> args = stalled_job(dir, {"--output-format=json+,normal"});
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "due_lat_ns")) << r.out;
  EXPECT_FALSE(contains(r.out, "due lat")) << r.out;
  EXPECT_TRUE(read_file(dir.path() + "/t_due_lat.1.log").empty());
  EXPECT_FALSE(read_file(dir.path() + "/t_lat.1.log").empty());
}

INSTANTIATE_TEST_SUITE_P(
    DueLat, DueLatAbsent,
    ::testing::Values(absent_case{"off", {}},
                      absent_case{"no_rate", {"--due_lat=1", "--rate_iops=0"}}),
    [](const ::testing::TestParamInfo<absent_case>& i) { return std::string(i.param.what); });

// Every unit counts, on the plain accounting path of a job without logs as
// on the others (a mixed job, offloaded submission).
TEST(DueLat, EveryUnitCounts) {
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {}, {"--rw=randrw", "--rate_iops=1000,1000"}, {"--io_submit_mode=offload"}}) {
    temp_dir dir;
    std::vector<std::string> args =
        timed_job(dir, {"--timed_service=fixed:50", "--rate_iops=2000", "--number_ios=400",
                        "--due_lat=1", "--output-format=json"});
    args.insert(args.end(), extra.begin(), extra.end());
    run_result r = run_kiv(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    double n = 0;
    for (const char* dir_name : {"read", "write"})
      n += json_value(json_object(json_object(r.out, dir_name), "due_lat_ns"), "N");
    EXPECT_EQ(n, 400) << r.out;
  }
}

// The terse line is a fixed list of fields that parsers index by position:
// the option adds none.
TEST(DueLat, TerseLineKeepsItsFields) {
  temp_dir dir;
  auto terse = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = timed_job(dir, {"--timed_service=fixed:50", "--rate_iops=2000",
                                                    "--number_ios=200", "--output-format=terse"});
    args.insert(args.end(), extra.begin(), extra.end());
    run_result r = run_kiv(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return occurrences(r.out, ";");
  };
  const size_t without = terse({});
  EXPECT_GT(without, 100U);
  EXPECT_EQ(terse({"--due_lat=1"}), without);
}

TEST(DueLat, DocumentedInCmdhelp) {
  run_result r = run_kiv({"--cmdhelp=due_lat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out + r.err, "due time")) << r.out << r.err;
}

}  // namespace
