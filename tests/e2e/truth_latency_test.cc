// The latency, IOPS and bandwidth figures of the report against a truth kiv
// did not compute: jobs over the timed test engine, whose service time per
// unit is chosen, and which measures on its own clock how long it held each
// unit. kiv's completion latencies must match what the engine measured
// (min, max, mean and every percentile), and on a quiet machine also the
// chosen service times; the json+ bins must hold every unit and give back
// the reported percentiles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "truth_util.h"

namespace {

constexpr double kBs = 4096;

struct service_case {
  const char* what;
  const char* service;
  const char* wait;
  int depth;
  int units;
  double short_ns, long_ns;  // the two service times of a two-point mix, else 0
  // Served inside queue(), as a synchronous engine, over a sequential read
  // of units blocks: the loop of one synchronous depth-1 job.
  bool sync = false;
  // Served inside commit(), as an engine that moves the data when told to go.
  bool at_commit = false;
};

void PrintTo(const service_case& c, std::ostream* os) { *os << c.what; }

// The value at percentile p of sorted values, as the report defines it: the
// first value at which p % of all are counted.
double percentile_of(const std::vector<unsigned long long>& v, double p) {
  const long double want = static_cast<long double>(p) / 100 * static_cast<long double>(v.size());
  size_t i = 0;
  while (i + 1 < v.size() && static_cast<long double>(i + 1) < want) i++;
  return static_cast<double>(v[i]);
}

// The json+ bins of a latency object hold all its samples and yield its
// percentiles again (a bucket's middle held within the observed minimum and
// maximum, as the report does).
void expect_bins_match(const std::string& lat, const char* name) {
  const double n = json_value(lat, "N");
  const auto bins = json_pairs(json_object(lat, "bins"));
  ASSERT_FALSE(bins.empty()) << name << ": " << lat;
  double sum = 0;
  for (const auto& [value, count] : bins) sum += count;
  EXPECT_EQ(sum, n) << name;
  for (const auto& [p, reported] : json_pairs(json_object(lat, "percentile"))) {
    const long double want = std::stold(p) / 100 * static_cast<long double>(n);
    long double running = 0;
    double found = -1;
    for (const auto& [value, count] : bins) {
      running += count;
      if (running >= want) {
        found =
            std::min(std::max(std::stod(value), json_value(lat, "min")), json_value(lat, "max"));
        break;
      }
    }
    EXPECT_EQ(found, reported) << name << " p" << p;
  }
}

class Truth : public ::testing::TestWithParam<service_case> {};

TEST_P(Truth, LatencyIopsAndBandwidthMatchTheEngine) {
  const service_case& c = GetParam();
  check_with_retry([&]() -> std::vector<bound_check> {
    temp_dir dir;
    const std::string amount = c.sync ? "--size=" + std::to_string(c.units * 4096)
                                      : "--number_ios=" + std::to_string(c.units);
    run_result r =
        run_kiv(timed_job(dir, {"--iodepth=" + std::to_string(c.depth), amount,
                                std::string("--rw=") + (c.sync ? "read" : "randread"),
                                std::string("--timed_sync=") + (c.sync ? "1" : "0"),
                                std::string("--timed_commit=") + (c.at_commit ? "1" : "0"),
                                std::string("--timed_service=") + c.service,
                                std::string("--timed_wait=") + c.wait, "--lat_percentiles=1",
                                "--percentile_list=1:10:50:90:98:99:99.5:99.9:99.99",
                                "--output-format=json+"}),
                dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string read = json_object(r.out, "read");
    const std::string clat = json_object(read, "clat_ns");
    const std::string lat = json_object(read, "lat_ns");
    const std::string slat = json_object(read, "slat_ns");
    auto summary = timed_summary(dir.path() + "/summary");
    const std::vector<unsigned long long> seen = timed_units(dir.path() + "/units");
    if (clat.empty() || seen.size() != static_cast<size_t>(c.units)) {
      ADD_FAILURE() << "no report or no engine record: " << r.out << r.err;
      return {};
    }
    const double units = c.units;

    // Counts have no tolerance.
    EXPECT_EQ(json_value(read, "total_ios"), units);
    EXPECT_EQ(json_value(read, "io_bytes"), units * kBs);
    EXPECT_EQ(json_value(clat, "N"), units);
    EXPECT_EQ(json_value(lat, "N"), units);
    EXPECT_EQ(summary["units"], static_cast<unsigned long long>(c.units));
    expect_bins_match(clat, "clat");
    expect_bins_match(lat, "lat");
    // The total latency is issue plus completion latency, unit by unit. The
    // timed engine has a commit() that does not report its units' issue to
    // kiv (a library cannot call kiv), so there is no issue latency, only the
    // moment between a unit's preparation and the call, checked below.
    if (json_value(slat, "N") > 0) {
      EXPECT_NEAR(json_value(lat, "mean"), json_value(clat, "mean") + json_value(slat, "mean"),
                  1e-6 * json_value(lat, "mean") + 1);
    }
    EXPECT_GE(json_value(lat, "min"), json_value(clat, "min"));
    EXPECT_GE(json_value(lat, "max"), json_value(clat, "max"));

    // IOPS and bandwidth are the units and bytes over the runtime.
    const double runtime = json_value(read, "runtime");
    EXPECT_NEAR(json_value(read, "iops"), units * 1000 / runtime, units * 1000 / runtime * 0.001);
    EXPECT_NEAR(json_value(read, "bw_bytes"), units * kBs * 1000 / runtime,
                units * kBs * 1000 / runtime * 0.001);

    double sum = 0;
    for (unsigned long long v : seen) sum += static_cast<double>(v);
    const double mean = sum / units;
    const double min = static_cast<double>(seen.front()), max = static_cast<double>(seen.back());
    auto measured = [](const char* what, double value, double truth) {
      return bound_check{what, value, truth, lat_tolerance(truth), std::max(truth * 0.1, 50000.0)};
    };
    // A unit that waited for the processor between the engine's clock and
    // kiv's makes an extreme that the other did not see.
    auto extreme = [](const char* what, double value, double truth) {
      return bound_check{what, value, truth, lat_tolerance(truth), truth * 0.25 + 200e6};
    };
    // The chosen service time: a busy machine mostly adds to it. A unit
    // whose issue kiv stamps only after the processor was taken away from it
    // (between the engine's queue() and kiv's clock) shows less, down to 0
    // when the wait was longer than the service.
    auto chosen = [](const char* what, double value, double truth) {
      return bound_check{what, value, truth, lat_tolerance(truth),
                         value < truth ? truth : truth * 5 + 5e6};
    };
    std::vector<bound_check> checks = {
        bound_check{"lat mean over clat mean", json_value(lat, "mean") - json_value(clat, "mean"),
                    json_value(slat, "mean"), 2000, 50000},
        measured("clat mean", json_value(clat, "mean"), mean),
        extreme("clat min", json_value(clat, "min"), min),
        extreme("clat max", json_value(clat, "max"), max),
        measured("lat mean", json_value(lat, "mean"), mean + json_value(slat, "mean")),
        chosen("clat min, chosen", json_value(clat, "min"), static_cast<double>(summary["min_ns"])),
        // One unit whose worker lost the processor for long.
        bound_check{"clat max, chosen", json_value(clat, "max"),
                    static_cast<double>(summary["max_ns"]),
                    lat_tolerance(static_cast<double>(summary["max_ns"])), 1e9},
        bound_check{"runtime against the engine's span", runtime,
                    static_cast<double>(summary["span_ns"]) / 1e6,
                    std::max(static_cast<double>(summary["span_ns"]) / 1e9, 1.0),
                    std::max(static_cast<double>(summary["span_ns"]) / 5e7, 20.0)},
    };
    for (const auto& [p, reported] : json_pairs(json_object(clat, "percentile"))) {
      const double pv = std::stod(p), truth = percentile_of(seen, pv);
      const std::string what = "clat p" + p;
      checks.push_back(pv < 99.9 ? bound_check{what, reported, truth, lat_tolerance(truth),
                                               std::max(truth * 0.25, 1e6)}
                                 : extreme(what.c_str(), reported, truth));
    }
    // Units served one after another inside commit() wait for each other
    // until they are reaped: their latencies are not their service times.
    if (c.at_commit && c.depth > 1) return checks;
    checks.push_back(chosen("clat mean, chosen", json_value(clat, "mean"),
                            static_cast<double>(summary["sum_ns"]) / units));
    if (c.long_ns) {
      const std::string pc = json_object(clat, "percentile");
      for (const char* p : {"50.000000", "98.000000"})
        checks.push_back(chosen(("clat p" + std::string(p) + ", chosen").c_str(), json_value(pc, p),
                                c.short_ns));
      for (const char* p : {"99.500000", "99.900000", "99.990000"})
        checks.push_back(
            chosen(("clat p" + std::string(p) + ", chosen").c_str(), json_value(pc, p), c.long_ns));
    }
    return checks;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Truth, Truth,
    ::testing::Values(
        service_case{"fixed_1ms_spin_depth1", "fixed:1000", "spin", 1, 1000, 0, 0},
        service_case{"fixed_1ms_sleep_depth16", "fixed:1000", "sleep", 16, 16000, 0, 0},
        service_case{"two_point_sleep_depth1", "two:50:5000:100", "sleep", 1, 4000, 50000, 5e6},
        service_case{"two_point_spin_depth16", "two:50:5000:100", "spin", 16, 16000, 50000, 5e6},
        service_case{"uniform_sleep_depth16", "uniform:100:2000", "sleep", 16, 8000, 0, 0},
        service_case{"fixed_1ms_spin_sync", "fixed:1000", "spin", 1, 1000, 0, 0, true},
        service_case{"two_point_sleep_sync", "two:50:5000:100", "sleep", 1, 4000, 50000, 5e6, true},
        service_case{"fixed_1ms_spin_commit_depth1", "fixed:1000", "spin", 1, 1000, 0, 0, false,
                     true},
        service_case{"two_point_sleep_commit_depth4", "two:50:5000:100", "sleep", 4, 4000, 50000,
                     5e6, false, true}),
    [](const ::testing::TestParamInfo<service_case>& i) { return std::string(i.param.what); });

}  // namespace
