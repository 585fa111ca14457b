// Runs with non-uniform access: random_distribution (zipf, normal, zoned,
// zoned_abs) on one file and file_service_type (zipf, normal) over several,
// checked on the units the "--debug=io" trace shows. Pareto shares the
// zipf state and wiring; its shape is checked in the unit tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

constexpr unsigned long long KiB = 1024;
constexpr unsigned long long MiB = 1024 * KiB;

struct issued {
  unsigned long long offset;
  unsigned long long len;
  std::string file;
};

// The units handed to the engine, in order.
std::vector<issued> queued_units(const std::string& out) {
  std::vector<issued> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t q = line.find(" queue: io_u ");
    if (q == std::string::npos) continue;
    issued u;
    int ddir;
    char file[4096] = {};
    if (sscanf(line.c_str() + line.find("off=", q), "off=0x%llx,len=0x%llx,ddir=%d,file=%4095s",
               &u.offset, &u.len, &ddir, file) != 4)
      continue;
    u.file = file;
    v.push_back(u);
  }
  return v;
}

double share_in(const std::vector<issued>& v, unsigned long long from, unsigned long long to) {
  double n = 0;
  for (const issued& u : v) n += u.offset >= from && u.offset < to;
  return v.empty() ? 0 : n / static_cast<double>(v.size());
}

// The share of the units that went to the `top` most used blocks.
double hottest_blocks(const std::vector<issued>& v, size_t top) {
  std::map<unsigned long long, int> per_block;
  for (const issued& u : v) per_block[u.offset]++;
  std::vector<int> c;
  for (const auto& [off, n] : per_block) c.push_back(n);
  std::sort(c.begin(), c.end(), std::greater<int>());
  double sum = 0;
  for (size_t i = 0; i < top && i < c.size(); i++) sum += c[i];
  return sum / static_cast<double>(v.size());
}

struct offset_case {
  const char* distribution;
  std::function<void(const std::vector<issued>&)> check;
};

class RandomDistribution : public ::testing::TestWithParam<offset_case> {};

// 1024 reads of 4 KiB on a 1 MiB file (256 blocks). Uniform reads would
// give the hottest tenth of the blocks (25) about 0.3 of the units, the
// hottest fifth about half.
TEST_P(RandomDistribution, RunsAndShapesTheOffsets) {
  temp_dir dir;
  run_result r =
      run_kiv({"--name=d", "--filename=f", "--size=1m", "--io_size=4m", "--bs=4k", "--rw=randread",
               "--debug=io", std::string("--random_distribution=") + GetParam().distribution},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<issued> v = queued_units(r.out);
  ASSERT_EQ(v.size(), 1024U);
  for (const issued& u : v) {
    ASSERT_EQ(u.len, 4 * KiB);
    ASSERT_EQ(u.offset % (4 * KiB), 0U);
    ASSERT_LT(u.offset, MiB);
  }
  GetParam().check(v);
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, RandomDistribution,
    ::testing::Values(
        offset_case{"zipf:1.2", [](const auto& v) { EXPECT_GT(hottest_blocks(v, 25), 0.7); }},
        offset_case{"normal", [](const auto& v) { EXPECT_GT(hottest_blocks(v, 25), 0.4); }},
        offset_case{"zoned:50/5:30/15:20/80",
                    [](const auto& v) {
                      // 5 % of 256 blocks is 12 of them, 20 % is 51.
                      EXPECT_NEAR(share_in(v, 0, 12 * 4 * KiB), 0.5, 0.05);
                      EXPECT_NEAR(share_in(v, 12 * 4 * KiB, 51 * 4 * KiB), 0.3, 0.05);
                    }},
        offset_case{"zoned_abs:60/128k:40/896k", [](const auto& v) {
                      EXPECT_NEAR(share_in(v, 0, 128 * KiB), 0.6, 0.05);
                      EXPECT_NEAR(share_in(v, 128 * KiB, MiB), 0.4, 0.05);
                    }}));

TEST(RandomDistribution, RefusedValuesAndTooSmallFiles) {
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=d", "--filename=f", "--size=1m", "--rw=randread", "--random_distribution=zipf:1"},
      dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "kiv: zipf theta must different than 1.0\n")) << r.err;

  // Zones beyond the end of the file: no unit is issued.
  r = run_kiv({"--name=d", "--filename=f", "--size=1m", "--rw=randread", "--debug=io",
               "--random_distribution=zoned_abs:50/1g:50/9g"},
              dir.path());
  EXPECT_TRUE(contains(r.err, "kiv: zoned_abs sizes exceed file size\n")) << r.err;
  EXPECT_TRUE(queued_units(r.out).empty());
}

class FileService : public ::testing::TestWithParam<const char*> {};

// Eight files of 256 KiB read sequentially, 512 units in all: a uniform
// choice would give each file an eighth. A file that reaches its end is
// started over, so the hot files get more than their size.
TEST_P(FileService, ServesFilesUnevenly) {
  temp_dir dir;
  run_result r = run_kiv({"--name=s", "--nrfiles=8", "--size=2m", "--bs=4k", "--rw=read",
                          "--debug=io", std::string("--file_service_type=") + GetParam()},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<issued> v = queued_units(r.out);
  ASSERT_EQ(v.size(), 512U);
  std::map<std::string, int> per_file;
  for (const issued& u : v) {
    per_file[u.file]++;
    ASSERT_LT(u.offset, 256 * KiB);
  }
  int most = 0, least = 1 << 30;
  for (int n = 0; n < 8; n++) {
    int c = per_file["s.0." + std::to_string(n)];
    most = std::max(most, c);
    least = std::min(least, c);
  }
  EXPECT_GT(most, 150) << GetParam();
  EXPECT_LT(least, 20) << GetParam();
  EXPECT_TRUE(contains(r.out, "io=2048KiB")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Distributions, FileService, ::testing::Values("zipf", "normal:10:0.9"));

}  // namespace
