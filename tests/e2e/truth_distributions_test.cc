// The access distributions over 10^5 units, each put to a chi-square test
// against the shares the distribution's definition gives: zipf, pareto and
// normal by their laws, the zoned ones by their tables. The file has 2^16
// blocks, so the scatter of the hot blocks (a multiplication by an odd
// constant modulo the block count) can be undone and the ranks counted; a
// center of 0 keeps them unrotated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "truth_util.h"

namespace {

constexpr uint64_t kBlocks = 1 << 16;
constexpr double kUnits = 100000;

// The inverse of the scatter multiplier modulo 2^64 (Newton's iteration).
uint64_t scatter_inverse() {
  const uint64_t c = 0x61C8864680B583EBULL;
  uint64_t x = c;
  for (int i = 0; i < 6; i++) x *= 2 - c * x;
  return x;
}

// The blocks of the reads in a trace log.
std::vector<uint64_t> read_blocks(const std::string& path) {
  std::vector<uint64_t> v;
  for (const traced_read& r : trace_reads(path)) v.push_back(r.offset / 4096);
  return v;
}

// A bin: values in [lo, hi) and the share the law gives them.
struct bin {
  uint64_t lo, hi;
  double p;
};

// Bins [0,1), [1,2), [2,4), ... up to the block count, from the law's CDF.
std::vector<bin> octave_bins(const std::function<double(double)>& cdf_below) {
  std::vector<bin> b;
  uint64_t lo = 0;
  for (uint64_t hi = 1; hi <= kBlocks; hi *= 2) {
    b.push_back({lo, hi, cdf_below(static_cast<double>(hi)) - cdf_below(static_cast<double>(lo))});
    lo = hi;
  }
  return b;
}

// Equal bins within each zone: {first block, blocks, share of the I/O}.
std::vector<bin> zone_bins(const std::vector<std::vector<double>>& zones, unsigned int per_zone) {
  std::vector<bin> b;
  for (const auto& z : zones) {
    const uint64_t start = static_cast<uint64_t>(z[0]), n = static_cast<uint64_t>(z[1]);
    for (unsigned int i = 0; i < per_zone; i++)
      b.push_back({start + n * i / per_zone, start + n * (i + 1) / per_zone, z[2] / per_zone});
  }
  return b;
}

// The Irwin-Hall CDF of the sum of 12 uniform values on [0, 1).
double irwin_hall12(double x) {
  if (x <= 0) return 0;
  if (x >= 12) return 1;
  double sum = 0, binom = 1, fact = 1;
  for (int k = 1; k <= 12; k++) fact *= k;
  for (int k = 0; k <= static_cast<int>(x); k++) {
    sum += (k % 2 ? -1 : 1) * binom * std::pow(x - k, 12);
    binom = binom * (12 - k) / (k + 1);
  }
  return sum / fact;
}

struct dist_case {
  const char* what;
  const char* option;
  bool scattered;  // the values are ranks scattered over the blocks
  std::function<std::vector<bin>()> bins;
};

void PrintTo(const dist_case& c, std::ostream* os) { *os << c.what; }

class DistributionTruth : public ::testing::TestWithParam<dist_case> {};

TEST_P(DistributionTruth, SharesPassAChiSquareTest) {
  const dist_case& c = GetParam();
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=d", "--ioengine=null", "--filename=f", "--size=256m", "--bs=4k", "--rw=randread",
       "--io_size=409600000", std::string("--random_distribution=") + c.option,
       "--write_iolog=" + dir.path() + "/trace"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<uint64_t> blocks = read_blocks(dir.path() + "/trace");
  ASSERT_EQ(blocks.size(), static_cast<size_t>(kUnits));
  const uint64_t inv = scatter_inverse();

  std::vector<bin> bins = c.bins();
  std::vector<double> seen(bins.size() + 1, 0);  // the last: outside every bin
  for (uint64_t b : blocks) {
    const uint64_t v = c.scattered ? (b * inv) & (kBlocks - 1) : b;
    size_t i = 0;
    while (i < bins.size() && !(v >= bins[i].lo && v < bins[i].hi)) i++;
    seen[i]++;
  }
  EXPECT_EQ(seen.back(), 0) << "units outside the distribution's range";

  // Bins expected to hold fewer than 20 units join the next one.
  double chi2 = 0, e = 0, o = 0;
  unsigned int cells = 0;
  for (size_t i = 0; i < bins.size(); i++) {
    e += bins[i].p * kUnits;
    o += seen[i];
    if (e < 20 && i + 1 < bins.size()) continue;
    chi2 += (o - e) * (o - e) / e;
    cells++;
    e = o = 0;
  }
  ASSERT_GT(cells, 3U);
  // The run is the same every time (repeatable seeds): 1 % is the level.
  EXPECT_LT(chi2, chi_square_limit(cells - 1, 0.01)) << cells << " cells";
}

INSTANTIATE_TEST_SUITE_P(
    Truth, DistributionTruth,
    ::testing::Values(
        dist_case{"zipf", "zipf:1.2:0", true,
                  [] {
                    // Rank 0 below 1 of zetan, rank 1 below 1 + 0.5^theta, then
                    // n * (eta * u - eta + 1)^alpha, increasing in u.
                    const double theta = 1.2, n = kBlocks;
                    double zetan = 0;
                    for (uint64_t i = 1; i <= kBlocks; i++)
                      zetan += std::pow(1.0 / static_cast<double>(i), theta);
                    const double zeta2 = 1 + std::pow(0.5, theta);
                    const double alpha = 1 / (1 - theta);
                    const double eta = (1 - std::pow(2 / n, 1 - theta)) / (1 - zeta2 / zetan);
                    return octave_bins([=](double a) {
                      if (a <= 0) return 0.0;
                      if (a <= 1) return 1 / zetan;
                      if (a >= n) return 1.0;
                      const double u = 1 + (std::pow(a / n, 1 / alpha) - 1) / eta;
                      return std::min(1.0, std::max(u, zeta2 / zetan));
                    });
                  }},
        dist_case{"pareto", "pareto:0.2:0", true,
                  [] {
                    const double pw = std::log(0.2) / std::log(0.8);
                    return octave_bins([=](double a) {
                      return a >= kBlocks - 1.0 ? 1.0 : std::pow(a / (kBlocks - 1.0), 1 / pw);
                    });
                  }},
        dist_case{"normal", "normal", true,
                  [] {
                    // The rounded-up mean of 12 draws of 0..n.
                    std::vector<bin> b;
                    for (uint64_t lo = 0; lo < kBlocks; lo += kBlocks / 32) {
                      auto below = [](double a) { return irwin_hall12(12 * a / (kBlocks + 1.0)); };
                      b.push_back({lo, lo + kBlocks / 32,
                                   below(static_cast<double>(lo + kBlocks / 32)) -
                                       below(static_cast<double>(lo))});
                    }
                    return b;
                  }},
        dist_case{"zoned", "zoned:50/5:30/15:20/80", false,
                  [] {
                    // 5 % of 65536 blocks is 3276, 15 % 9830, 80 % 52428;
                    // the zones start at 0, 3276 and 13107.
                    return zone_bins({{0, 3276, 0.5}, {3276, 9830, 0.3}, {13107, 52428, 0.2}}, 4);
                  }},
        dist_case{"zoned_abs", "zoned_abs:60/32m:40/224m", false,
                  [] {
                    return zone_bins({{0, 8192, 0.6}, {8192, 57344, 0.4}}, 5);
                  }}),
    [](const ::testing::TestParamInfo<dist_case>& i) { return std::string(i.param.what); });

}  // namespace
