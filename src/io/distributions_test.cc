#include "io/distributions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/file.h"
#include "io/fill_test_job.h"
#include "io/io_u.h"
#include "io/io_u_fill.h"
#include "io/io_u_test_util.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "options/option_set.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

using fill_test::job;
using fill_test::unit;

// Units per block of bs bytes over a file of size bytes.
std::vector<int> block_counts(const std::vector<unit>& v, uint64_t size, uint64_t bs) {
  std::vector<int> c(size / bs);
  for (const unit& u : v) c.at(u.offset / bs)++;
  return c;
}

double share_below(const std::vector<unit>& v, uint64_t from, uint64_t to) {
  double n = 0;
  for (const unit& u : v) n += u.offset >= from && u.offset < to;
  return n / static_cast<double>(v.size());
}

double hottest_share(std::vector<int> c, size_t top, size_t total) {
  std::sort(c.begin(), c.end(), std::greater<int>());
  double sum = 0;
  for (size_t i = 0; i < top; i++) sum += c[i];
  return sum / static_cast<double>(total);
}

// --- zoned lookup tables ---

struct slot {
  unsigned int first, last;  // slots first..last
  unsigned int perc_prev, perc;
  uint64_t size_prev, size;
};

TEST(ZoneIndex, SlotsMapAccessSharesToZoneBounds) {
  struct {
    const char* option;
    int ddir;
    std::vector<slot> slots;
  } cases[] = {
      {"random_distribution=zoned:60/10:30/20:10/70",
       DDIR_READ,
       {{0, 59, 0, 10, 0, 0}, {60, 89, 10, 30, 0, 0}, {90, 99, 30, 100, 0, 0}}},
      {"random_distribution=zoned_abs:50/1g:50/9g",
       DDIR_READ,
       {{0, 49, 0, 0, 0, GiB}, {50, 99, 0, 0, GiB, 10 * GiB}}},
      // Two lists: reads, then writes and trims.
      {"random_distribution=zoned:100/50,25/10:75/90",
       DDIR_WRITE,
       {{0, 24, 0, 10, 0, 0}, {25, 99, 10, 100, 0, 0}}},
      {"random_distribution=zoned:100/50,25/10:75/90", DDIR_READ, {{0, 99, 0, 50, 0, 0}}},
  };
  for (const auto& c : cases) {
    auto td = std::make_unique<thread_data>();
    kiv_fill_default_options(td.get());
    const char* opt = c.option;
    ASSERT_EQ(kiv_options_parse(td.get(), &opt, 1), 0) << c.option;
    ASSERT_EQ(td_zone_gen_index(td.get()), 0);
    const zone_split_index* zsi = td->zone_state_index[c.ddir];
    ASSERT_NE(zsi, nullptr);
    for (const slot& s : c.slots) {
      for (unsigned int i = s.first; i <= s.last; i++) {
        EXPECT_EQ(zsi[i].size_perc_prev, s.perc_prev) << c.option << " slot " << i;
        EXPECT_EQ(zsi[i].size_perc, s.perc) << c.option << " slot " << i;
        EXPECT_EQ(zsi[i].size_prev, s.size_prev) << c.option << " slot " << i;
        EXPECT_EQ(zsi[i].size, s.size) << c.option << " slot " << i;
      }
    }
    td_zone_free_index(td.get());
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) EXPECT_EQ(td->zone_state_index[d], nullptr);
    kiv_options_free(td.get());
  }
}

TEST(ZoneIndex, NothingWithoutSplits) {
  auto td = std::make_unique<thread_data>();
  kiv_fill_default_options(td.get());
  ASSERT_EQ(td_zone_gen_index(td.get()), 0);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) EXPECT_EQ(td->zone_state_index[d], nullptr);
  kiv_options_free(td.get());
}

// --- offsets ---

TEST(DistOffsets, ZonedSendsEachShareToItsZone) {
  job j({"rw=randread", "size=4m", "bs=4k", "random_distribution=zoned:50/5:30/15:20/80"});
  ASSERT_TRUE(j.ok());
  std::vector<unit> v = j.run(8000);
  ASSERT_EQ(v.size(), 8000U);
  // 1024 blocks: 5 % is 51 blocks, 20 % is 204.
  EXPECT_NEAR(share_below(v, 0, 51 * 4 * KiB), 0.5, 0.02);
  EXPECT_NEAR(share_below(v, 51 * 4 * KiB, 204 * 4 * KiB), 0.3, 0.02);
  EXPECT_NEAR(share_below(v, 204 * 4 * KiB, 4 * MiB), 0.2, 0.02);
  // Uniform inside a zone: both halves of the first one are used alike.
  EXPECT_NEAR(share_below(v, 0, 25 * 4 * KiB) / share_below(v, 0, 51 * 4 * KiB), 0.5, 0.05);
  for (const unit& u : v) ASSERT_EQ(u.offset % (4 * KiB), 0U);
}

TEST(DistOffsets, ZonedAbsUsesByteBoundsAndRefusesTooSmallFiles) {
  {
    job j({"rw=randwrite", "size=4m", "bs=4k", "random_distribution=zoned_abs:50/1m:50/3m"});
    ASSERT_TRUE(j.ok());
    std::vector<unit> v = j.run(4000);
    ASSERT_EQ(v.size(), 4000U);
    EXPECT_NEAR(share_below(v, 0, MiB), 0.5, 0.03);
    EXPECT_GT(share_below(v, 3 * MiB, 4 * MiB), 0.1);
  }
  log_capture log;
  job j({"rw=randread", "size=1m", "bs=4k", "random_distribution=zoned_abs:50/1g:50/9g"});
  ASSERT_TRUE(j.ok());
  int last = 0;
  EXPECT_TRUE(j.run(10, &last).empty());
  EXPECT_EQ(last, 1);
  EXPECT_NE(log.str().find("kiv: zoned_abs sizes exceed file size\n"), std::string::npos)
      << log.str();
}

struct shape_case {
  const char* option;
  size_t top_blocks;  // of 1024
  double min_share;   // at least this much goes to them
  double max_share;
};

class DistShape : public ::testing::TestWithParam<shape_case> {};

// The per-file generators run over the file's blocks, hashed over the
// file: no random map stops them (each block may come again), and the
// hottest blocks take the distribution's share wherever they are.
TEST_P(DistShape, HottestBlocksGetTheDistributionsShare) {
  const shape_case& c = GetParam();
  job j({"rw=randread", "size=4m", "bs=4k", c.option});
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(j.file()->flags & KIV_FILE_axmap);
  std::vector<unit> v = j.run(20000);
  ASSERT_EQ(v.size(), 20000U);
  for (const unit& u : v) {
    ASSERT_EQ(u.offset % (4 * KiB), 0U);
    ASSERT_EQ(u.len, 4 * KiB);
  }
  double share = hottest_share(block_counts(v, 4 * MiB, 4 * KiB), c.top_blocks, v.size());
  EXPECT_GE(share, c.min_share) << c.option;
  EXPECT_LE(share, c.max_share) << c.option;
}

INSTANTIATE_TEST_SUITE_P(Dist, DistShape,
                         ::testing::Values(
                             // zipf 1.2 on 1024 values: the first 102 ranks hold 0.83;
                             // the default theta 1.1: 0.77.
                             shape_case{"random_distribution=zipf:1.2", 102, 0.81, 0.87},
                             shape_case{"random_distribution=zipf", 102, 0.72, 0.80},
                             shape_case{"random_distribution=pareto:0.2", 204, 0.78, 0.82},
                             shape_case{"random_distribution=pareto:0.3:0.5", 307, 0.68, 0.72},
                             // The middle 10 % of normal:0 (a deviation of n/12) holds 0.45, with
                             // a deviation of 20 % (n/12 and 0.2n/sqrt(12) together) 0.38.
                             shape_case{"random_distribution=normal", 102, 0.42, 0.48},
                             shape_case{"random_distribution=normal:20", 102, 0.35, 0.41},
                             // Uniform: a tenth, plus the noise of 20 draws per block.
                             shape_case{"norandommap=1", 102, 0.11, 0.16}));

// A file of 1000 blocks (not a power of two) is covered whole by the
// near-uniform cases: zipf with theta near 0, and pareto 0.5 (u^1), whose
// last rank, (nranges - 1) * u for u = 1, is all but never drawn.
TEST(DistOffsets, EveryBlockOfAnyFileSizeCanComeUp) {
  for (const char* dist : {"random_distribution=zipf:0.01", "random_distribution=pareto:0.5"}) {
    job j({"rw=randread", "size=4000k", "bs=4k", dist});
    ASSERT_TRUE(j.ok());
    std::vector<int> c = block_counts(j.run(20000), 4000 * KiB, 4 * KiB);
    EXPECT_LE(std::count(c.begin(), c.end(), 0), 1) << dist;
  }
}

// The seed of a file's generator is its name's hash times the job number:
// the same name and job repeat the offsets, another name or job does not.
TEST(DistOffsets, FileNameAndJobNumberSeedTheGenerator) {
  auto offsets = [](const char* name, int thread_number) {
    job j({"rw=randread", "size=1m", "bs=4k", std::string("filename=") + name,
           "random_distribution=zipf:0.8"},
          thread_number);
    EXPECT_TRUE(j.ok());
    std::vector<uint64_t> o;
    for (const unit& u : j.run(50)) o.push_back(u.offset);
    return o;
  };
  std::vector<uint64_t> a = offsets("data", 1);
  EXPECT_EQ(a.size(), 50U);
  EXPECT_EQ(offsets("data", 1), a);
  EXPECT_NE(offsets("data2", 1), a);
  EXPECT_NE(offsets("data", 2), a);
}

// Reads of 4k and writes of 16k: the generator counts 4k blocks, which
// would put writes past the end; they fold back into the file, and the
// job runs on.
TEST(DistOffsets, LargerBlocksOfOneDirectionStayInTheFile) {
  job j({"rw=randrw", "size=1m", "bs=4k,16k", "random_distribution=pareto:0.4"});
  ASSERT_TRUE(j.ok());
  int last = 0;
  std::vector<unit> v = j.run(3000, &last);
  EXPECT_EQ(v.size(), 3000U) << "stopped with " << last;
  size_t writes = 0;
  for (const unit& u : v) {
    ASSERT_LE(u.offset + u.len, MiB);
    writes += u.ddir == DDIR_WRITE;
  }
  EXPECT_GT(writes, 1000U);
}

// --- file choice ---

std::vector<int> file_counts(const std::vector<unit>& v, size_t nr_files) {
  std::vector<int> c(nr_files);
  for (const unit& u : v) c.at(static_cast<size_t>(u.fileno))++;
  return c;
}

// The file-choice generator is not hashed: the hottest value, and with it
// the hottest file, is at the rotation, and its successors follow.
TEST(DistFiles, ZipfAndParetoServeFilesFromTheRotationOn) {
  for (const char* type : {"file_service_type=zipf:1.2", "file_service_type=pareto:0.2"}) {
    job j({"rw=randread", "size=8m", "bs=4k", "nrfiles=8", type});
    ASSERT_TRUE(j.ok());
    const size_t hot = (j.td()->next_file_zipf.rand_off % 8192) >> KIV_FSERVICE_SHIFT;
    std::vector<int> c = file_counts(j.run(8000), 8);
    EXPECT_EQ(std::max_element(c.begin(), c.end()) - c.begin(), static_cast<long>(hot)) << type;
    EXPECT_GT(c[hot], 4000) << type;
    EXPECT_GE(c[hot], c[(hot + 1) % 8]) << type;
    EXPECT_GT(c[(hot + 1) % 8], c[(hot + 4) % 8]) << type;
  }
}

TEST(DistFiles, NormalServesTheMiddleFilesOrTheCenter) {
  struct {
    const char* type;
    std::vector<size_t> hot, cold;
  } cases[] = {{"file_service_type=normal", {3, 4}, {0, 7}},
               {"file_service_type=gauss:5", {3, 4}, {0, 7}},
               // A center of 0.25 puts the peak at a quarter of the values.
               {"file_service_type=normal:0:0.25", {1, 2}, {5, 6}}};
  for (const auto& c : cases) {
    job j({"rw=randread", "size=8m", "bs=4k", "nrfiles=8", c.type});
    ASSERT_TRUE(j.ok());
    std::vector<int> n = file_counts(j.run(8000), 8);
    for (size_t h : c.hot) {
      for (size_t k : c.cold) EXPECT_GT(n[h], 10 * (n[k] + 1)) << c.type << " " << h << "/" << k;
    }
  }
}

// Sequential I/O with zipf file service: a file at its end is reset and
// can be chosen again, so the job goes on past the size of any file.
TEST(DistFiles, SequentialFilesStartOverWhenChosenAgain) {
  job j({"rw=read", "size=256k", "bs=4k", "nrfiles=4", "file_service_type=zipf:1.5"});
  ASSERT_TRUE(j.ok());
  std::vector<unit> v = j.run(500);
  EXPECT_EQ(v.size(), 500U);
  for (const unit& u : v) ASSERT_LT(u.offset, 64 * KiB);
}

// --- option parsing ---

TEST(DistOptions, ValuesAndRefusals) {
  struct {
    const char* option;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"random_distribution=zipf:1.0", "kiv: zipf theta must different than 1.0\n"},
      {"random_distribution=pareto:1.5", "kiv: pareto input out of range (0 < input < 1.0)\n"},
      {"random_distribution=pareto:0", "kiv: pareto input out of range (0 < input < 1.0)\n"},
      {"random_distribution=normal:100",
       "kiv: normal deviation out of range (0 <= input < 100.0)\n"},
      {"random_distribution=normal:5:2",
       "kiv: distribution center out of range (0 <= center <= 1.0)\n"},
      {"random_distribution=zipf:x", "kiv: random postfix parsing failed\n"},
      {"random_distribution=zoned:60/10:30/20",
       "kiv: access percentage don't add up to 100 for zoned random distribution (got=90)\n"},
      {"random_distribution=zoned:60/50:40/60",
       "kiv: zone_split percentages add to more than 100%\n"},
      {"file_service_type=zipf:1.0", "kiv: zipf theta must be different than 1.0\n"},
      {"file_service_type=pareto:x", "kiv: file service type random postfix parsing failed\n"},
      {"random_distribution=zipf:0.5:1", nullptr},
      {"random_distribution=zoned_abs:10/4k:90/1m", nullptr},
      {"file_service_type=gauss:10:0.5", nullptr},
  };
  for (const auto& c : cases) {
    auto td = std::make_unique<thread_data>();
    kiv_fill_default_options(td.get());
    const char* opt = c.option;
    log_capture log;
    int ret = kiv_options_parse(td.get(), &opt, 1);
    EXPECT_EQ(ret != 0, c.message != nullptr) << c.option;
    if (c.message) {
      EXPECT_NE(log.str().find(c.message), std::string::npos) << log.str();
    }
    kiv_options_free(td.get());
  }

  auto td = std::make_unique<thread_data>();
  kiv_fill_default_options(td.get());
  const char* opts[] = {"random_distribution=zipf", "file_service_type=normal:10:0.25"};
  ASSERT_EQ(kiv_options_parse(td.get(), opts, 2), 0);
  EXPECT_DOUBLE_EQ(td->o.zipf_theta, 1.1);
  EXPECT_DOUBLE_EQ(td->o.random_center, -1);
  EXPECT_DOUBLE_EQ(td->gauss_dev, 10);
  EXPECT_DOUBLE_EQ(td->random_center, 0.25);
  kiv_options_free(td.get());
}

}  // namespace
