/*
 * Checks the statistics code bottom up: histogram bucket arithmetic, running accumulators and
 * merges, percentile and share calculations, the per-job sample functions, and finally the printed
 * reports. The early tests feed records of their own with hand-made samples and compare against
 * worked values. The JobStat tests give one private job to the sample entry points and look at the
 * record inside it. The ReportRun tests place jobs in the global job table, print into a temporary
 * file that stands in for f_out, and search the text. Because the job table, output_format and
 * f_out are process-wide, tests that change them put them back or clear them for the next one.
 */
#include "stats/stat.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "base/log.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "jobfile/init.h"
#include "jobfile/options.h"
#include "lib/num2str.h"
#include "options/option_set.h"
#include "os/gettime.h"
#include "os/smalloc.h"
#include "os/smalloc_internal.h"
#include "stats/json_out.h"
#include "stats/terse.h"

namespace {

// Records are large (the histograms); keep them off the stack.
struct stat_deleter {
  // Records come from alloc_thread_stat and have to go back through its counterpart; the default
  // deleter would bypass it.
  void operator()(thread_stat* ts) const { free_thread_stat(ts); }
};
using ts_ptr = std::unique_ptr<thread_stat, stat_deleter>;
// Hands a freshly initialised record to the smart pointer, so a test that stops at a failed
// assertion still releases it.
ts_ptr new_ts() { return ts_ptr(alloc_thread_stat()); }

TEST(Histogram, EdgeValuesAndBucketMidpoints) {
  // Values below 128 are their own bucket. From there each power of two is split into 64: 129 has
  // its top bit at 7, so one low bit is dropped and 129 >> 1 = 64 masks to 0, giving 2 * 64 + 0 =
  // 128, while 130 gives 129. Past the covered range the index is clamped, so 1 << 40, which would
  // come out as 2240, lands in 1855.
  struct {
    uint64_t val;
    unsigned int idx;
  } const to_idx[] = {
      {0, 0},
      {1, 1},
      {127, 127},
      {128, 128},
      {129, 128},
      {130, 129},
      {255, 191},
      {256, 192},
      {259, 192},
      {260, 193},
      {1ULL << 33, 1792},
      {(1ULL << 33) + 63 * (1ULL << 27), 1855},
      {1ULL << 40, 1855},
      {UINT64_MAX, 1855},
  };
  for (const auto& c : to_idx) EXPECT_EQ(plat_val_to_idx(c.val), c.idx) << c.val;

  // A midpoint is the bucket's start plus half its width: bucket 192 starts at 256 and is 4 wide,
  // hence 258. The last one is 2^33 + 63 * 2^27 + 2^26 = 17112760320.
  EXPECT_EQ(plat_idx_to_val(0), 0u);
  EXPECT_EQ(plat_idx_to_val(127), 127u);
  EXPECT_EQ(plat_idx_to_val(128), 129u);
  EXPECT_EQ(plat_idx_to_val(192), 258u);
  EXPECT_EQ(plat_idx_to_val(1855), 17112760320ULL);
}

TEST(Histogram, EveryBucketRoundTripsAndBoundsAreContiguous) {
  // Walks all buckets and checks that the two conversions are inverses and that neighbouring
  // ranges meet without gap or overlap.
  for (unsigned int idx = 0; idx < KIV_IO_U_PLAT_NR; idx++) {
    const uint64_t mid = plat_idx_to_val(idx);
    ASSERT_EQ(plat_val_to_idx(mid), idx) << idx;
    // Below 128 a bucket holds a single value, so the round trip says it all; for an index under
    // 64 the unsigned idx / 64 - 1 below would also wrap.
    if (idx < 128) continue;
    // The bucket's first value, and the value just below it in the previous bucket.
    const unsigned int error_bits = idx / 64 - 1;
    // The range is rebuilt here independently of the header. For bucket 193, error_bits is 2, so
    // it runs from 256 + (1 << 2) = 260 to 263 and its middle is 262.
    const uint64_t lo =
        (1ULL << (error_bits + 6)) + (static_cast<uint64_t>(idx % 64) << error_bits);
    const uint64_t hi = lo + (1ULL << error_bits) - 1;
    ASSERT_EQ(plat_val_to_idx(lo), idx) << idx;
    ASSERT_EQ(plat_val_to_idx(lo - 1), idx - 1) << idx;
    // The last bucket has no upper neighbour: larger values are clamped into it, so hi + 1 would
    // give the same index again.
    if (idx < KIV_IO_U_PLAT_NR - 1) {
      ASSERT_EQ(plat_val_to_idx(hi + 1), idx + 1) << idx;
    }
    ASSERT_TRUE(mid >= lo && mid <= hi) << idx;
  }
}

TEST(Histogram, RelativeErrorBelowOneSixtyFourthOverTheRange) {
  // The fixed seed makes the draws the same on each run, so a failing value can be reproduced.
  std::mt19937_64 rng(7);
  const uint64_t last = (1ULL << 33) + 63 * (1ULL << 27);
  unsigned int prev_idx = 0;
  uint64_t prev_val = 0;
  for (int i = 0; i < 20000; i++) {
    const int bits = static_cast<int>(rng() % 34);
    // Gives a value of at most `bits` bits, so small and large magnitudes are drawn equally often.
    // The shift is split in two because bits = 0 needs 64 places in all, and shifting a 64-bit
    // value by 64 at once is undefined.
    const uint64_t v = rng() >> (64 - bits - 1) >> 1;
    if (v >= last) continue;
    const uint64_t mid = plat_idx_to_val(plat_val_to_idx(v));
    const double err = std::fabs(static_cast<double>(mid) - static_cast<double>(v));
    // A bucket of width 2^e starts at 2^(e+6) or later and its middle is half a width from the
    // start, so the real error is at most v / 128. The bound leaves room above that: 128 maps to
    // 129, an error of 1 where 2.5 is allowed.
    ASSERT_LE(err, static_cast<double>(v) / 64.0 + 0.5) << v;
    // Larger values never land in smaller buckets.
    if (v > prev_val) {
      ASSERT_GE(plat_val_to_idx(v), prev_idx) << v;
    }
    prev_val = v;
    prev_idx = plat_val_to_idx(v);
  }
}

TEST(Welford, MeanAndDeviationMatchTwoPass) {
  io_stat is;
  unsigned long long min, max;
  double mean, dev;
  // Without samples there is no minimum or mean to return, and callers must go by the false
  // result.
  EXPECT_FALSE(calc_lat(&is, &min, &max, &mean, &dev));

  // The first sample moves the mean from 0 to 42, and the second factor of the S update, 42 - 42,
  // is 0. The deviation of a single sample is therefore exactly 0, which allows the plain
  // comparison below.
  add_stat_sample(&is, 42);
  ASSERT_TRUE(calc_lat(&is, &min, &max, &mean, &dev));
  EXPECT_EQ(min, 42u);
  EXPECT_EQ(max, 42u);
  EXPECT_DOUBLE_EQ(mean, 42.0);
  EXPECT_EQ(dev, 0.0);

  // After 10 the mean is 10; 20 gives delta 10, mean 15 and S = 10 * (20 - 15) = 50. Dividing by
  // samples - 1 = 1 and taking the root gives 7.0710678.
  io_stat two;
  add_stat_sample(&two, 10);
  add_stat_sample(&two, 20);
  ASSERT_TRUE(calc_lat(&two, &min, &max, &mean, &dev));
  EXPECT_DOUBLE_EQ(mean, 15.0);
  EXPECT_NEAR(dev, 7.0710678, 1e-6);

  std::mt19937_64 rng(3);
  std::vector<uint64_t> v;
  io_stat many;
  for (int i = 0; i < 5000; i++) {
    v.push_back(1000 + rng() % 1000000);
    add_stat_sample(&many, v.back());
  }
  // The reference needs two passes, the mean first and then the squares around it. It divides by n
  // - 1 as calc_lat does, and the tolerances scale with the mean because the running update rounds
  // differently from the plain sum.
  double sum = 0;
  for (uint64_t x : v) sum += static_cast<double>(x);
  const double m = sum / static_cast<double>(v.size());
  double ss = 0;
  for (uint64_t x : v) ss += (static_cast<double>(x) - m) * (static_cast<double>(x) - m);
  ASSERT_TRUE(calc_lat(&many, &min, &max, &mean, &dev));
  EXPECT_NEAR(mean, m, 1e-6 * m);
  EXPECT_NEAR(dev, std::sqrt(ss / static_cast<double>(v.size() - 1)), 1e-6 * m);
  EXPECT_EQ(many.samples, v.size());
}

TEST(SumStat, WeightedAndPureSums) {
  io_stat a, b;
  add_stat_sample(&a, 100);
  add_stat_sample(&b, 300);

  // The pure sum is for members that run side by side: rates of 100 and 300 make 400, so even the
  // minimum and maximum are added.
  io_stat pure = a;
  sum_stat(&pure, &b, true);
  EXPECT_EQ(pure.min_val, 400u);
  EXPECT_EQ(pure.max_val, 400u);
  EXPECT_DOUBLE_EQ(pure.mean.f, 400.0);
  EXPECT_EQ(pure.samples, 2u);

  // The weighted merge treats both as one set of samples: the mean is (100 + 300) / 2 = 200 and S
  // is the squared distance of the means times 1 * 1 / 2, that is 200 * 200 / 2 = 20000.
  io_stat weighted = a;
  sum_stat(&weighted, &b, false);
  EXPECT_EQ(weighted.min_val, 100u);
  EXPECT_EQ(weighted.max_val, 300u);
  EXPECT_DOUBLE_EQ(weighted.mean.f, 200.0);
  EXPECT_DOUBLE_EQ(weighted.S.f, 20000.0);
  EXPECT_EQ(weighted.samples, 2u);

  // Into an empty accumulator, both rules copy.
  io_stat empty_w, empty_p;
  sum_stat(&empty_w, &a, false);
  // An empty record's minimum is UINT64_MAX, so adding to it would wrap round to 99; this is why
  // the pure sum needs the empty case too.
  sum_stat(&empty_p, &a, true);
  EXPECT_EQ(empty_w.min_val, 100u);
  EXPECT_EQ(empty_p.min_val, 100u);
  // Nothing happens for an empty source.
  io_stat none;
  sum_stat(&weighted, &none, false);
  EXPECT_EQ(weighted.samples, 2u);

  // Merging halves gives the statistics of the whole.
  std::mt19937_64 rng(11);
  // The parts are uneven, 1000 and 2000 samples, so a merge that averaged the two means without
  // weighting them by their counts would miss the mean of the whole.
  io_stat left, right, all;
  for (int i = 0; i < 3000; i++) {
    const uint64_t x = rng() % 100000;
    add_stat_sample(i < 1000 ? &left : &right, x);
    add_stat_sample(&all, x);
  }
  sum_stat(&left, &right, false);
  EXPECT_EQ(left.samples, all.samples);
  EXPECT_EQ(left.min_val, all.min_val);
  EXPECT_EQ(left.max_val, all.max_val);
  EXPECT_NEAR(left.mean.f, all.mean.f, 1e-6 * all.mean.f);
  EXPECT_NEAR(left.S.f, all.S.f, 1e-6 * all.S.f);
}

// An accumulator of n samples between min and max, as the histograms below
// were filled.
io_stat samples_between(uint64_t n, uint64_t min, uint64_t max) {
  // Count, minimum and maximum are set for percentile lookups. Mean and S keep their initial
  // values, so the record is no use for checking calc_lat.
  io_stat is;
  is.samples = n;
  is.min_val = min;
  is.max_val = max;
  return is;
}

TEST(Percentiles, KnownDistributionSortedListAndZeroedMisses) {
  std::vector<uint64_t> plat(KIV_IO_U_PLAT_NR, 0);
  for (unsigned int v = 0; v < 100; v++) plat[v] = 1;  // values 0..99, one each
  const io_stat hundred = samples_between(100, 0, 99);

  // The zeros after the four entries end the list: only the leading non-zero entries are sorted
  // and looked up.
  kiv_fp64 plist[KIV_IO_U_LIST_MAX_LEN] = {};
  plist[0].f = 50;
  plist[1].f = 1;
  plist[2].f = 99;
  plist[3].f = 100;
  unsigned long long* out = nullptr;
  unsigned long long maxv = 0, minv = 0;
  ASSERT_EQ(calc_clat_percentiles(plat.data(), &hundred, plist, &out, &maxv, &minv), 4u);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(plist[0].f, 1.0);  // sorted in place
  EXPECT_EQ(plist[1].f, 50.0);
  EXPECT_EQ(plist[2].f, 99.0);
  EXPECT_EQ(plist[3].f, 100.0);
  // A percentile is the first value at which the running count reaches that share of the samples.
  // 50% of 100 needs 50 samples, and the values 0 to 49 supply them, so the answer is 49 and not
  // 50.
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 49u);
  EXPECT_EQ(out[2], 98u);
  EXPECT_EQ(out[3], 99u);
  EXPECT_EQ(minv, 0u);
  EXPECT_EQ(maxv, 99u);
  free(out);

  // Large values come back as bucket midpoints within 1/64.
  std::vector<uint64_t> big(KIV_IO_U_PLAT_NR, 0);
  big[plat_val_to_idx(1000000)] = 10;
  kiv_fp64 median[KIV_IO_U_LIST_MAX_LEN] = {};
  median[0].f = 50;
  // The limits are wide enough not to alter the result. 1000000 falls in the bucket 999424 to
  // 1007615, whose middle 1003520 is 3520 off and within the allowed 15625.
  const io_stat ten = samples_between(10, 990000, 1010000);
  ASSERT_EQ(calc_clat_percentiles(big.data(), &ten, median, &out, &maxv, &minv), 1u);
  EXPECT_NEAR(static_cast<double>(out[0]), 1e6, 1e6 / 64);
  free(out);

  // More samples claimed than the histogram holds: the values not found stay 0.
  const io_stat thousand = samples_between(1000, 0, 99);
  ASSERT_EQ(calc_clat_percentiles(plat.data(), &thousand, plist, &out, &maxv, &minv), 4u);
  // 1% of 1000 needs 10 samples, found at value 9. 50% needs 500, but the histogram holds 100, so
  // the search ends without an answer for it and the entries after it.
  EXPECT_EQ(out[0], 9u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[3], 0u);
  free(out);

  kiv_fp64 empty[KIV_IO_U_LIST_MAX_LEN] = {};
  // Starts as a non-null value so that the check below proves the function itself clears the
  // pointer when it returns 0. It is neither read through nor freed.
  out = reinterpret_cast<unsigned long long*>(1);
  EXPECT_EQ(calc_clat_percentiles(plat.data(), &hundred, empty, &out, &maxv, &minv), 0u);
  EXPECT_EQ(out, nullptr);
}

// A latency that sits away from the middle of its bucket: every percentile
// of it is that latency, in every format; json+ bins stay bucket values.
TEST(Percentiles, EveryFormatStaysWithinTheObservedMinimumAndMaximum) {
  // 5469252 and 5500000 share the bucket 5439488 to 5505023 with the middle 5472256, which lies
  // above one and below the other. So one case needs the limit at the maximum and the other the
  // limit at the minimum. In the third case the value is far beyond the histogram's range and was
  // clamped into its last bucket.
  struct {
    uint64_t value;
    const char* normal;  // the table's item, scaled and rounded up
    const char* terse;   // microseconds, truncated
    const char* bin;     // the bucket's middle
  } cases[] = {
      {5469252, "[ 5470]", ";1.000000%=5469;99.990000%=5469;", "5472256"},  // middle above
      {5500000, "[ 5500]", ";1.000000%=5500;99.990000%=5500;", "5472256"},  // middle below
      {123456789012ULL, "[123457]", ";1.000000%=123456789;99.990000%=123456789;",
       "17112760320"},  // the last bucket
      {100, "[  100]", ";1.000000%=0;99.990000%=0;", "100"},
  };
  // The format flags are global and later tests print reports, so the old value goes back at the
  // end.
  const unsigned int saved_format = output_format;
  output_format = KIV_OUTPUT_JSON | KIV_OUTPUT_JSON_PLUS;
  for (const auto& c : cases) {
    ts_ptr ts = new_ts();
    ts->clat_percentiles = 1;
    ts->percentile_precision = 2;
    ts->percentile_list[0].f = 99.99;
    ts->percentile_list[1].f = 1;
    ts->runtime[DDIR_READ] = 1000;
    for (int i = 0; i < 1000; i++) add_stat_sample(&ts->clat_stat[DDIR_READ], c.value);
    // add_stat_sample feeds the accumulator alone, so the histogram is filled by hand. Its total
    // has to equal the 1000 samples there, since percentile shares are taken from that count.
    ts->io_u_plat[KIV_CLAT][DDIR_READ][plat_val_to_idx(c.value)] = 1000;

    buf_output normal;
    buf_output_init(&normal);
    show_clat_percentiles(ts->io_u_plat[KIV_CLAT][DDIR_READ], &ts->clat_stat[DDIR_READ],
                          ts->percentile_list, 2, "clat", &normal);
    const std::string table(normal.buf, normal.buflen);
    buf_output_free(&normal);
    size_t items = 0;
    for (size_t at = table.find(c.normal); at != std::string::npos;
         at = table.find(c.normal, at + 1))
      items++;
    // Two items, because the list holds two percentiles and both must show the one latency.
    EXPECT_EQ(items, 2u) << table;

    group_run_stats rs;
    buf_output terse;
    buf_output_init(&terse);
    show_ddir_status_terse(ts.get(), &rs, DDIR_READ, 3, &terse);
    const std::string line(terse.buf, terse.buflen);
    buf_output_free(&terse);
    EXPECT_NE(line.find(c.terse), std::string::npos) << line;

    json_object* lat = add_ddir_lat_json(ts.get(), 1, &ts->clat_stat[DDIR_READ],
                                         ts->io_u_plat[KIV_CLAT][DDIR_READ]);
    ASSERT_NE(lat, nullptr);
    const json_object* pct = nullptr;
    const json_object* bins = nullptr;
    // The members are found by name, so the test does not depend on their order. pct and bins
    // point into lat, which is why lat is freed only after the last check on them.
    for (int i = 0; i < lat->pair_cnt; i++) {
      if (!strcmp(lat->pairs[i]->name, "percentile")) pct = lat->pairs[i]->value->object;
      if (!strcmp(lat->pairs[i]->name, "bins")) bins = lat->pairs[i]->value->object;
    }
    ASSERT_NE(pct, nullptr);
    ASSERT_EQ(pct->pair_cnt, 2);
    for (int i = 0; i < pct->pair_cnt; i++)
      EXPECT_EQ(static_cast<uint64_t>(pct->pairs[i]->value->integer_number), c.value)
          << pct->pairs[i]->name;
    ASSERT_NE(bins, nullptr);
    ASSERT_EQ(bins->pair_cnt, 1);
    EXPECT_STREQ(bins->pairs[0]->name, c.bin);
    json_free_object(lat);
  }
  output_format = saved_format;
}

TEST(Distributions, SmallSharesAreRoundedUpAndEmptyTotalsGiveZero) {
  // One unit in 100000 is 0.001%. A share that small is raised to 0.1 so that a report does not
  // show it as nothing, while a count of 0 stays 0.
  uint64_t map[KIV_IO_U_MAP_NR] = {99999, 1, 0, 0, 0, 0, 0};
  double dist[KIV_IO_U_MAP_NR];
  stat_calc_dist(map, 100000, dist);
  EXPECT_NEAR(dist[0], 99.999, 1e-9);
  EXPECT_EQ(dist[1], 0.1);
  EXPECT_EQ(dist[2], 0.0);
  stat_calc_dist(map, 0, dist);
  for (double d : dist) EXPECT_EQ(d, 0.0);

  ts_ptr ts = new_ts();
  ts->total_io_u[DDIR_READ] = 60000;
  ts->total_io_u[DDIR_WRITE] = 40000;
  // The shares below depend on this being left out: 49999 of 100000 is 49.999, but with the 5 sync
  // units in the total it would be about 49.9975.
  ts->total_io_u[DDIR_SYNC] = 5;  // sync-type units are not part of the total
  ts->io_u_lat_u[3] = 1;
  ts->io_u_lat_m[0] = 50000;
  ts->io_u_lat_n[9] = 49999;
  double lat_u[KIV_IO_U_LAT_U_NR], lat_m[KIV_IO_U_LAT_M_NR], lat_n[KIV_IO_U_LAT_N_NR];
  stat_calc_lat_u(ts.get(), lat_u);
  stat_calc_lat_m(ts.get(), lat_m);
  stat_calc_lat_n(ts.get(), lat_n);
  // Latency shares have a finer floor than the depth maps above: 0.001% becomes 0.01 here, not
  // 0.1.
  EXPECT_EQ(lat_u[3], 0.01);
  EXPECT_EQ(lat_u[0], 0.0);
  EXPECT_DOUBLE_EQ(lat_m[0], 50.0);
  EXPECT_DOUBLE_EQ(lat_n[9], 49.999);
}

// Job records for the per-job functions.
class JobStat : public ::testing::Test {
 protected:
  // A new job for each test, so counts from one test cannot reach the next.
  void SetUp() override { td_ = std::make_unique<thread_data>(); }
  std::unique_ptr<thread_data> td_;
};

TEST_F(JobStat, CoarseLatencyBuckets) {
  // A bucket takes the values below its bound, and a value equal to the bound goes to the next
  // one: 1 is in bucket 0 and 2 in bucket 1. The same steps repeat for microseconds and
  // milliseconds; the millisecond table has two more buckets, 1000 to 1999 ms and everything from
  // 2000 ms up.
  struct {
    uint64_t nsec;
    int table;  // 0 n, 1 u, 2 m
    unsigned int idx;
  } const cases[] = {
      {0, 0, 0},           {1, 0, 0},           {2, 0, 1},           {3, 0, 1},
      {9, 0, 2},           {10, 0, 3},          {49, 0, 4},          {99, 0, 5},
      {100, 0, 6},         {499, 0, 7},         {500, 0, 8},         {999, 0, 9},
      {1000, 1, 0},        {1999, 1, 0},        {2000, 1, 1},        {9999, 1, 2},
      {249999, 1, 6},      {750000, 1, 9},      {999999, 1, 9},      {1000000, 2, 0},
      {1999999, 2, 0},     {2000000, 2, 1},     {3999999, 2, 1},     {750000000, 2, 9},
      {999999999, 2, 9},   {1000000000, 2, 10}, {1999999999, 2, 10}, {2000000000, 2, 11},
      {UINT64_MAX, 2, 11},
  };
  for (const auto& c : cases) {
    // The unit path's one-call accounting finds the bucket from the
    // histogram's; both must agree with the table.
    for (bool one_call : {false, true}) {
      // Starts from an empty record, so a count of exactly 1 in the expected bucket belongs to
      // this value.
      td_->ts = thread_stat{};
      if (one_call)
        add_lat_clat_samples(td_.get(), DDIR_READ, c.nsec, c.nsec);
      else
        io_u_mark_latency(td_.get(), c.nsec);
      const uint64_t* tables[] = {td_->ts.io_u_lat_n, td_->ts.io_u_lat_u, td_->ts.io_u_lat_m};
      EXPECT_EQ(tables[c.table][c.idx], 1u) << c.nsec << " " << one_call;
    }
  }
}

// Every value at the edges of a histogram bucket, and one inside, lands in
// the same coarse bucket both ways.
TEST_F(JobStat, CoarseBucketFromTheHistogramMatchesTheScan) {
  std::unique_ptr<thread_data> scan = std::make_unique<thread_data>();
  // The edges matter because a few histogram buckets straddle a coarse bound. The one from 744 to
  // 751 contains 750, so 749 and 750 share it yet belong to different coarse buckets; such values
  // must take the fallback scan.
  std::vector<uint64_t> values;
  for (uint64_t b = 0; b < 40; b++) {
    const uint64_t p = 1ULL << b;
    for (uint64_t v : {p - 1, p, p + 1, p + p / 3, 3 * p / 2}) values.push_back(v);
  }
  // Every coarse boundary and its neighbours.
  for (uint64_t scale : {1ULL, 1000ULL, 1000000ULL})
    for (uint64_t bound : {2, 4, 10, 20, 50, 100, 250, 500, 750, 1000, 2000})
      for (uint64_t d : {0, 1, 2}) values.push_back(bound * scale + d - 1);
  {
    for (uint64_t v : values) {
      td_->ts = thread_stat{};
      scan->ts = thread_stat{};
      add_lat_clat_samples(td_.get(), DDIR_WRITE, v, v);
      io_u_mark_latency(scan.get(), v);
      // Whole tables are compared, so a count that also turned up in a wrong bucket would be
      // noticed, not just one missing from the right one.
      ASSERT_EQ(memcmp(td_->ts.io_u_lat_n, scan->ts.io_u_lat_n, sizeof(scan->ts.io_u_lat_n)), 0)
          << v;
      ASSERT_EQ(memcmp(td_->ts.io_u_lat_u, scan->ts.io_u_lat_u, sizeof(scan->ts.io_u_lat_u)), 0)
          << v;
      ASSERT_EQ(memcmp(td_->ts.io_u_lat_m, scan->ts.io_u_lat_m, sizeof(scan->ts.io_u_lat_m)), 0)
          << v;
    }
  }
}

TEST_F(JobStat, SamplesFollowThePercentileSwitches) {
  td_->o.clat_percentiles = 1;
  // The switch governs the histogram alone: the latency accumulator still counts the sample below,
  // while its bucket stays 0.
  td_->o.lat_percentiles = 0;
  td_->o.slat_percentiles = 1;
  add_clat_sample(td_.get(), DDIR_WRITE, 5000, 4096, 0, 0, 0);
  add_lat_sample(td_.get(), DDIR_WRITE, 6000, 4096, 0, 0, 0);
  add_slat_sample(td_.get(), DDIR_WRITE, 700, 4096, 0, 0);
  add_slat_sample(td_.get(), DDIR_SYNC, 700, 0, 0, 0);  // not a data direction: ignored
  add_sync_clat_sample(&td_->ts, 300);
  const thread_stat& ts = td_->ts;
  EXPECT_EQ(ts.clat_stat[DDIR_WRITE].samples, 1u);
  EXPECT_EQ(ts.lat_stat[DDIR_WRITE].samples, 1u);
  EXPECT_EQ(ts.slat_stat[DDIR_WRITE].samples, 1u);
  EXPECT_EQ(ts.io_u_plat[KIV_CLAT][DDIR_WRITE][plat_val_to_idx(5000)], 1u);
  EXPECT_EQ(ts.io_u_plat[KIV_LAT][DDIR_WRITE][plat_val_to_idx(6000)], 0u);
  EXPECT_EQ(ts.io_u_plat[KIV_SLAT][DDIR_WRITE][plat_val_to_idx(700)], 1u);
  EXPECT_EQ(ts.io_u_sync_plat[plat_val_to_idx(300)], 1u);
  EXPECT_EQ(ts.sync_stat.min_val, 300u);
  // A direction without samples keeps the highest possible minimum, so that its first sample
  // lowers it.
  EXPECT_EQ(ts.clat_stat[DDIR_READ].min_val, UINT64_MAX);
}

// The due-time record: its own accumulator and histogram, summed like the
// other latencies (into index 0 for mixed reporting), kept only where a
// member measured it, and fresh after a reset.
TEST_F(JobStat, DueTimeLatencyIsARecordOfItsOwn) {
  // Must be set before samples are added: add_due_lat_sample expects it, and the merges below use
  // it to tell whether a member measured due times.
  td_->ts.due_lat = 1;
  add_due_lat_sample(td_.get(), DDIR_READ, 200000000, 4096, 0, 0);
  add_due_lat_sample(td_.get(), DDIR_WRITE, 1000, 4096, 0, 0);
  const thread_stat& ts = td_->ts;
  EXPECT_EQ(ts.due_lat_stat[DDIR_READ].max_val, 200000000u);
  EXPECT_EQ(ts.io_u_due_plat[DDIR_READ][plat_val_to_idx(200000000)], 1u);
  EXPECT_EQ(ts.lat_stat[DDIR_READ].samples, 0u);
  EXPECT_EQ(ts.io_u_plat[KIV_LAT][DDIR_READ][plat_val_to_idx(200000000)], 0u);

  ts_ptr none = new_ts(), split = new_ts(), mixed = new_ts();
  sum_thread_stats(none.get(), split.get());
  EXPECT_EQ(none->due_lat, 0u);
  sum_thread_stats(split.get(), &ts);
  EXPECT_EQ(split->due_lat, 1u);
  EXPECT_EQ(split->due_lat_stat[DDIR_WRITE].min_val, 1000u);
  // The destination's setting decides how directions are folded, so it has to be in place before
  // the merge.
  mixed->unified_rw_rep = UNIFIED_MIXED;
  sum_thread_stats(mixed.get(), &ts);
  EXPECT_EQ(mixed->due_lat_stat[DDIR_READ].samples, 2u);
  EXPECT_EQ(mixed->due_lat_stat[DDIR_READ].min_val, 1000u);
  EXPECT_EQ(mixed->io_u_due_plat[DDIR_READ][plat_val_to_idx(1000)], 1u);
  // Builds the mixed view from a record that was summed by direction; it must agree with the
  // directly mixed sum above. The result is a new record that the test owns, and split stays as it
  // was.
  thread_stat* view = gen_mixed_ddir_stats_from_ts(split.get());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->due_lat_stat[DDIR_READ].samples, 2u);
  EXPECT_EQ(view->due_lat_stat[DDIR_WRITE].min_val, UINT64_MAX);
  free_thread_stat(view);

  reset_io_stats(td_.get());
  EXPECT_EQ(ts.due_lat_stat[DDIR_READ].samples, 0u);
  EXPECT_EQ(ts.due_lat_stat[DDIR_READ].min_val, UINT64_MAX);
  EXPECT_EQ(ts.io_u_due_plat[DDIR_READ][plat_val_to_idx(200000000)], 0u);
  // The flag says what the job measures, not what it has measured, so a reset must leave it on;
  // otherwise later samples would be missing from the reports.
  EXPECT_EQ(ts.due_lat, 1u);
}

TEST_F(JobStat, ResetGivesFreshStatisticsButKeepsPriorities) {
  // The priority table needs the shared-memory allocator, which an earlier test in the same
  // process may already have started; it is set up only when it has no pools.
  if (smalloc_global.nr_pools.load() == 0) sinit();
  thread_stat* ts = &td_->ts;
  ASSERT_EQ(alloc_or_get_clat_prio_index(ts, DDIR_READ, 8197), 0);
  add_stat_sample(&ts->clat_prio[DDIR_READ][0].clat_stat, 77);
  add_clat_sample(td_.get(), DDIR_READ, 1234, 4096, 0, 0, 0);
  io_u_mark_latency(td_.get(), 1234);
  ts->io_bytes[DDIR_READ] = 4096;
  ts->runtime[DDIR_READ] = 10;
  ts->total_io_u[DDIR_READ] = 1;
  ts->total_io_u[DDIR_SYNC] = 3;
  // These counters live in the job, outside ts, and stat_fold_job_counters copies them into it. If
  // a reset missed them, the next fold would bring the old counts back.
  td_->io_u_map[0] = 5;
  td_->io_u_total[DDIR_READ] = 7;
  ts->cachehit = 2;

  reset_io_stats(td_.get());
  EXPECT_EQ(ts->clat_stat[DDIR_READ].samples, 0u);
  EXPECT_EQ(ts->clat_stat[DDIR_READ].min_val, UINT64_MAX);
  EXPECT_EQ(ts->io_u_plat[KIV_CLAT][DDIR_READ][plat_val_to_idx(1234)], 0u);
  EXPECT_EQ(ts->io_u_lat_u[0], 0u);
  EXPECT_EQ(ts->io_bytes[DDIR_READ], 0u);
  EXPECT_EQ(ts->runtime[DDIR_READ], 0u);
  EXPECT_EQ(ts->total_io_u[DDIR_SYNC], 0u);
  EXPECT_EQ(ts->cachehit, 0u);
  EXPECT_EQ(td_->io_u_map[0], 0u);
  EXPECT_EQ(td_->io_u_total[DDIR_READ], 0u);
  // The entry and its priority survive while its samples are cleared, so indexes into the table
  // that were handed out before the reset still fit.
  ASSERT_EQ(ts->nr_clat_prio[DDIR_READ], 1u);
  EXPECT_EQ(ts->clat_prio[DDIR_READ][0].ioprio, 8197u);
  EXPECT_EQ(ts->clat_prio[DDIR_READ][0].clat_stat.samples, 0u);
  EXPECT_EQ(ts->clat_prio[DDIR_READ][0].clat_stat.min_val, UINT64_MAX);
  // This record is embedded in the job and does not pass through free_thread_stat, so its priority
  // table is released by hand.
  free_clat_prio_stats(ts);
}

TEST_F(JobStat, TrimsCountInTheBlockTableAndPastItsEndAreIgnored) {
  kiv_file f{};
  f.file_offset = 1 << 20;
  td_->o.bs[DDIR_TRIM] = 4096;
  td_->ts.nr_block_infos = 4;
  td_->ts.block_infos[2] = block_info(BLOCK_STATE_TRIM_FAILURE, 5);
  io_u u{};
  u.file = &f;
  u.ddir = DDIR_TRIM;
  // Counted in 4096-byte blocks from the region's start these are blocks 0, 0, 2, 4 and 100, and
  // the last offset lies before the region. The table holds blocks 0 to 3, so the final three must
  // change nothing; 4 is the first index past the end.
  const uint64_t offsets[] = {f.file_offset,
                              f.file_offset,
                              f.file_offset + 4096 * 2,
                              f.file_offset + 4096 * 4,
                              f.file_offset + 4096 * 100,
                              0};
  for (uint64_t off : offsets) {
    u.offset = off;
    stat_account_trim(td_.get(), u.offset, u.file->file_offset);
  }
  EXPECT_EQ(td_->ts.block_infos[0], block_info(BLOCK_STATE_TRIMMED, 2));
  EXPECT_EQ(td_->ts.block_infos[1], 0u);
  // A failed block keeps its state and count.
  EXPECT_EQ(td_->ts.block_infos[2], block_info(BLOCK_STATE_TRIM_FAILURE, 5));
  EXPECT_EQ(td_->ts.block_infos[4], 0u);
}

TEST(BlockPercentiles, SortedByCategoryThenTrimsWithStateCounts) {
  // Sorting puts uninitialised blocks first and failed ones last, with the usable ones between
  // them ordered by trim count. Percentiles run over the four that are not uninitialised.
  uint32_t infos[] = {
      block_info(BLOCK_STATE_TRIMMED, 3), block_info(BLOCK_STATE_UNINIT, 0),
      block_info(BLOCK_STATE_TRIMMED, 1), block_info(BLOCK_STATE_WRITE_FAILURE, 0),
      block_info(BLOCK_STATE_WRITTEN, 2),
  };
  kiv_fp64 plist[KIV_IO_U_LIST_MAX_LEN] = {};
  plist[0].f = 100;
  plist[1].f = 1;
  plist[2].f = 50;
  unsigned int* pct = nullptr;
  unsigned int types[BLOCK_STATE_COUNT];
  ASSERT_EQ(calc_block_percentiles(5, infos, plist, &pct, types), 3);
  // uninit | trimmed 1, written 2, trimmed 3 | write failure 0
  EXPECT_EQ(block_info_state(infos[0]), static_cast<uint32_t>(BLOCK_STATE_UNINIT));
  EXPECT_EQ(infos[4], block_info(BLOCK_STATE_WRITE_FAILURE, 0));
  EXPECT_EQ(pct[0], 1u);  // 1%: index 4 * 0.01 + 1 = 1
  EXPECT_EQ(pct[1], 3u);  // 50%: index 3
  EXPECT_EQ(pct[2], 0u);  // 100%: the last entry
  free(pct);
  // Indexed by state value: the 2 stands for the trimmed blocks, and the 0 shows that no trim
  // failure is present. Together they add up to the five blocks.
  const unsigned int want[BLOCK_STATE_COUNT] = {1, 2, 1, 0, 1};
  for (int i = 0; i < BLOCK_STATE_COUNT; i++) EXPECT_EQ(types[i], want[i]) << i;

  // A zeroed entry is an uninitialised block, so this table has nothing to rank: the result is 0
  // with no array to free, but the states are still counted.
  uint32_t none[3] = {};
  EXPECT_EQ(calc_block_percentiles(3, none, plist, &pct, types), 0);
  EXPECT_EQ(pct, nullptr);
  EXPECT_EQ(types[BLOCK_STATE_UNINIT], 3u);
}

TEST(SumThreadStats, SplitAndMixedReporting) {
  ts_ptr a = new_ts(), b = new_ts();
  add_stat_sample(&a->clat_stat[DDIR_READ], 100);
  add_stat_sample(&b->clat_stat[DDIR_WRITE], 300);
  add_stat_sample(&a->bw_stat[DDIR_READ], 1000);
  add_stat_sample(&b->bw_stat[DDIR_READ], 3000);
  a->io_bytes[DDIR_READ] = 4096;
  b->io_bytes[DDIR_WRITE] = 8192;
  a->runtime[DDIR_READ] = 10;
  b->runtime[DDIR_READ] = 30;
  b->runtime[DDIR_WRITE] = 20;
  a->total_io_u[DDIR_READ] = 1;
  b->total_io_u[DDIR_WRITE] = 2;
  b->total_io_u[DDIR_SYNC] = 4;
  a->io_u_plat[KIV_CLAT][DDIR_READ][100] = 1;
  b->io_u_plat[KIV_CLAT][DDIR_WRITE][plat_val_to_idx(300)] = 1;
  a->io_u_map[0] = 1;
  b->io_u_map[0] = 2;
  a->total_run_time = 10;
  b->total_run_time = 30;
  a->usr_time = 1;
  b->usr_time = 2;

  ts_ptr split = new_ts();
  // Leaves out the per-priority breakdown, so this test, unlike the one for priorities, runs
  // without setting up the shared-memory allocator.
  split->disable_prio_stat = 1;
  sum_thread_stats(split.get(), a.get());
  sum_thread_stats(split.get(), b.get());
  EXPECT_EQ(split->io_bytes[DDIR_READ], 4096u);
  EXPECT_EQ(split->io_bytes[DDIR_WRITE], 8192u);
  EXPECT_EQ(split->runtime[DDIR_READ], 30u);  // the longest member
  EXPECT_EQ(split->clat_stat[DDIR_READ].samples, 1u);
  EXPECT_EQ(split->clat_stat[DDIR_WRITE].max_val, 300u);
  EXPECT_EQ(split->bw_stat[DDIR_READ].min_val, 4000u);  // bandwidths add up
  EXPECT_DOUBLE_EQ(split->bw_stat[DDIR_READ].mean.f, 4000.0);
  EXPECT_EQ(split->total_io_u[DDIR_SYNC], 4u);
  EXPECT_EQ(split->io_u_map[0], 3u);
  // Total run times add up, 10 + 30 = 40, unlike the per-direction times above, where members
  // running in parallel count as long as the longest.
  EXPECT_EQ(split->total_run_time, 40u);
  EXPECT_EQ(split->usr_time, 3u);

  ts_ptr mixed = new_ts();
  mixed->unified_rw_rep = UNIFIED_MIXED;
  mixed->disable_prio_stat = 1;
  sum_thread_stats(mixed.get(), a.get());
  sum_thread_stats(mixed.get(), b.get());
  EXPECT_EQ(mixed->io_bytes[DDIR_READ], 4096u + 8192u);
  EXPECT_EQ(mixed->io_bytes[DDIR_WRITE], 0u);
  EXPECT_EQ(mixed->total_io_u[DDIR_READ], 3u);
  EXPECT_EQ(mixed->clat_stat[DDIR_READ].samples, 2u);
  // Reads and writes become one set of samples with the mean (100 + 300) / 2 = 200, and the
  // write's histogram count moves to the read index with them.
  EXPECT_DOUBLE_EQ(mixed->clat_stat[DDIR_READ].mean.f, 200.0);
  EXPECT_EQ(mixed->io_u_plat[KIV_CLAT][DDIR_READ][plat_val_to_idx(300)], 1u);
  EXPECT_EQ(mixed->io_u_plat[KIV_CLAT][DDIR_WRITE][plat_val_to_idx(300)], 0u);
  EXPECT_EQ(mixed->runtime[DDIR_READ], 30u);

  // The mixed view of the split record holds the same in index 0.
  thread_stat* view = gen_mixed_ddir_stats_from_ts(split.get());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->unified_rw_rep, static_cast<uint32_t>(UNIFIED_MIXED));
  EXPECT_EQ(view->groupid, UINT32_MAX);
  EXPECT_EQ(view->io_bytes[DDIR_READ], 4096u + 8192u);
  EXPECT_EQ(view->total_io_u[DDIR_READ], 3u);
  free_thread_stat(view);
}

TEST(SumThreadStats, PriorityBreakdownPerMemberPriority) {
  if (smalloc_global.nr_pools.load() == 0) sinit();
  ts_ptr a = new_ts(), b = new_ts(), c = new_ts();
  // Members a and c share a priority and b has another, so three members must give two entries, in
  // the order in which the priorities first appear.
  a->ioprio = 1 << 13 | 4;
  b->ioprio = 2 << 13 | 0;
  c->ioprio = 1 << 13 | 4;
  add_stat_sample(&a->clat_stat[DDIR_READ], 100);
  add_stat_sample(&b->clat_stat[DDIR_READ], 200);
  add_stat_sample(&c->clat_stat[DDIR_READ], 300);
  // Only this member gets a histogram count; the merged entry for its priority therefore holds 1
  // in that bucket although it has two samples.
  a->io_u_plat[KIV_CLAT][DDIR_READ][100] = 1;

  ts_ptr dst = new_ts();
  sum_thread_stats(dst.get(), a.get());
  sum_thread_stats(dst.get(), b.get());
  sum_thread_stats(dst.get(), c.get());
  ASSERT_EQ(dst->nr_clat_prio[DDIR_READ], 2u);
  const clat_prio_stat* e0 = &dst->clat_prio[DDIR_READ][0];
  EXPECT_EQ(e0->ioprio, a->ioprio);
  EXPECT_EQ(e0->clat_stat.samples, 2u);
  // Samples 100 and 300 of a and c; the 200 of b would leave this mean unchanged, but the count of
  // 2 shows it is not among them.
  EXPECT_DOUBLE_EQ(e0->clat_stat.mean.f, 200.0);
  EXPECT_EQ(e0->io_u_plat[100], 1u);
  EXPECT_EQ(dst->clat_prio[DDIR_READ][1].ioprio, b->ioprio);
  EXPECT_EQ(dst->nr_clat_prio[DDIR_WRITE], 0u);  // no samples there

  // A record with its own breakdown is copied into an empty one.
  ts_ptr copy = new_ts();
  sum_thread_stats(copy.get(), dst.get());
  ASSERT_EQ(copy->nr_clat_prio[DDIR_READ], 2u);
  // The tables must be separate: both records free their own when they go out of scope, and a
  // shared one would be freed twice.
  EXPECT_NE(copy->clat_prio[DDIR_READ], dst->clat_prio[DDIR_READ]);
  EXPECT_EQ(copy->clat_prio[DDIR_READ][1].clat_stat.samples, 1u);
}

TEST(GroupStats, SumKeepsExtremesAndAddsTotals) {
  group_run_stats dst, src;
  dst.max_run[0] = 100;
  dst.min_run[0] = 50;
  dst.max_bw[0] = 1000;
  dst.min_bw[0] = 500;
  dst.iobytes[0] = 10;
  dst.agg[0] = 20;
  src.max_run[0] = 200;
  src.min_run[0] = 20;
  src.max_bw[0] = 900;
  src.min_bw[0] = 100;
  src.iobytes[0] = 5;
  src.agg[0] = 7;
  src.kb_base = 1000;
  src.sig_figs = 4;
  dst.sig_figs = 6;
  sum_group_stats(&dst, &src);
  EXPECT_EQ(dst.max_run[0], 200u);
  EXPECT_EQ(dst.min_run[0], 20u);
  EXPECT_EQ(dst.max_bw[0], 1000u);
  EXPECT_EQ(dst.min_bw[0], 100u);
  EXPECT_EQ(dst.iobytes[0], 15u);
  EXPECT_EQ(dst.agg[0], 27u);
  // Settings are not summed. dst had no kb_base and takes the one from src, while its sig_figs was
  // already set and stays 6.
  EXPECT_EQ(dst.kb_base, 1000u);
  EXPECT_EQ(dst.sig_figs, 6u);

  group_run_stats fresh;
  init_group_run_stat(&fresh);
  // Minimums start at the top so that the first member's figure replaces them; from 0 they could
  // not be lowered to a real value.
  EXPECT_EQ(fresh.min_run[2], UINT64_MAX);
  EXPECT_EQ(fresh.min_bw[1], UINT64_MAX);
  EXPECT_EQ(fresh.agg[0], 0u);
}

}  // namespace

namespace {

// Report records built from jobs in the job table, printed in the normal
// format into a temporary file.
class ReportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The report covers the whole job table, so jobs left by an earlier test would show up in this
    // one's text. The default job is prepared after the reset because job() passes it to
    // get_new_job.
    free_threads_shm();
    reset_kiv_state();
    prepare_def_thread();
    saved_format_ = output_format;
    output_format = KIV_OUTPUT_NORMAL;
    saved_out_ = f_out;
    // Reports write to f_out, so swapping it captures them. The file disappears when TearDown
    // closes it.
    f_out = tmpfile();
    ASSERT_NE(f_out, nullptr);
  }

  void TearDown() override {
    fclose(f_out);
    f_out = saved_out_;
    output_format = saved_format_;
    free_threads_shm();
    reset_kiv_state();
  }

  // A job that read `bytes` in `msec` as 4 KiB units.
  thread_data* job(const char* name, int gid, bool group_reporting, uint64_t bytes, uint64_t msec) {
    thread_data* td = get_new_job(false, &def_thread, false, name);
    EXPECT_NE(td, nullptr);
    td->groupid = gid;
    td->o.group_reporting = group_reporting;
    td->ts.io_bytes[DDIR_READ] = bytes;
    td->ts.runtime[DDIR_READ] = msec;
    td->ts.total_io_u[DDIR_READ] = bytes / 4096;
    td->ts.total_run_time = msec;
    td->o.clat_percentiles = 1;
    // The latency depends on the size, so members can be told apart in the output: 4 MiB is 1024
    // units and gives 2024 ns, 12 MiB is 3072 units and gives 4072 ns.
    add_clat_sample(td, DDIR_READ, 1000 + bytes / 4096, 4096, 0, 0, 0);
    return td;
  }

  std::string run() {
    // The inner function leaves taking stat_sem to its caller; the test builds its jobs and prints
    // them from this one thread, so it calls it directly.
    __show_run_stats();
    return printed();
  }

  // What the reports printed so far.
  std::string printed() { return written_text(f_out); }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Resumes one character after a match, so overlapping matches count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  unsigned int saved_format_ = 0;
  FILE* saved_out_ = nullptr;
};

TEST_F(ReportRun, GroupReportingSumsMembersAndGroupsGetTheirLines) {
  job("a", 0, true, 4 * 1048576, 1000);
  job("a", 0, true, 12 * 1048576, 2000);
  thread_data* off = job("quiet", 0, true, 1048576, 1000);
  // Were it counted, the group would show jobs=3 and 17 MiB instead of two jobs and 16 MiB.
  off->o.stats = 0;  // not reported at all
  job("b", 1, false, 1048576, 500);

  const std::string text = run();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // report begins with the group's header.
  EXPECT_EQ(text.rfind("\na: (groupid=0, jobs=2): err= 0: pid=0: ", 0), 0u) << text;
  // Bytes and units add up, but time is the longest member's: 16 MiB and 4096 units over 2000 ms
  // make 8192 KiB/s and 2048 IOPS. Adding the members' times would give a lower rate.
  EXPECT_NE(text.find("  read: IOPS=2048, BW=8192KiB/s (8389kB/s)(16.0MiB/2000msec)\n"),
            std::string::npos)
      << text;
  // The two members' latencies are one accumulator; 4072 lies in the bucket
  // whose middle is 4080, beyond the maximum.
  EXPECT_NE(
      text.find("    clat (nsec): min=2024, max=4072, avg=3048.00, stdev=1448.15\n"
                "    clat percentiles (nsec):\n"
                "     |  1.00th=[ 2024],  5.00th=[ 2024], 10.00th=[ 2024], 20.00th=[ 2024],\n"
                "     | 30.00th=[ 2024], 40.00th=[ 2024], 50.00th=[ 2024], 60.00th=[ 4072],\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nb: (groupid=1, jobs=1): err= 0: "), std::string::npos) << text;
  EXPECT_EQ(count(text, "jobs="), 2u);
  EXPECT_NE(text.find("\nRun status group 0 (all jobs):\n"
                      "   READ: bw=8192KiB/s (8389kB/s), 8192KiB/s-8192KiB/s (8389kB/s-8389kB/s), "
                      "io=16.0MiB (16.8MB), run=2000-2000msec\n"
                      "\nRun status group 1 (all jobs):\n"
                      "   READ: bw=2048KiB/s (2097kB/s), 2048KiB/s-2048KiB/s (2097kB/s-2097kB/s), "
                      "io=1024KiB (1049kB), run=500-500msec\n"),
            std::string::npos)
      << text;
  // A direction in which nothing was moved gets no line at all, rather than one full of zeros.
  EXPECT_EQ(text.find("WRITE"), std::string::npos);
}

// A status report while the job runs counts what the job did so far and
// leaves the job's own record to its worker: the worker's final folding is
// never undone or overwritten by a report made at the same moment.
TEST_F(ReportRun, RunningReportLeavesTheJobsRecordAlone) {
  stat_init();
  thread_data* td = get_new_job(false, &def_thread, false, "live");
  ASSERT_NE(td, nullptr);
  td->runstate = TD_RUNNING;
  // Live counters sit in the job, not in ts. The report has to include them without folding them
  // into the job's own record.
  td->io_bytes[DDIR_READ] = 8 * 1048576;
  td->io_u_total[DDIR_READ] = 2048;
  kiv_gettime(&td->start);
  // Moving the start back makes the job look two seconds old without waiting for it.
  td->start.tv_sec -= 2;
  td->epoch = td->start;
  std::vector<char> before(sizeof(thread_stat));
  memcpy(before.data(), &td->ts, before.size());

  __show_running_run_stats();
  const std::string text = printed();
  stat_exit();

  // The run so far: two seconds, and the few milliseconds the report took.
  const size_t at = text.find("io=8192KiB (8389kB), run=");
  ASSERT_NE(at, std::string::npos) << text;
  // 25 is the length of the text searched for above, so parsing starts at the first digit of the
  // run time and stops at the dash of the range.
  const long run = std::strtol(text.c_str() + at + 25, nullptr, 10);
  EXPECT_GE(run, 2000) << text;
  EXPECT_LT(run, 2500) << text;
  // Compares raw bytes, so a write to whichever field of the record would show.
  EXPECT_EQ(memcmp(before.data(), &td->ts, before.size()), 0);
}

TEST_F(ReportRun, MemberSettingsAndErrorsInAGroup) {
  job("g", 0, true, 1048576, 1000);
  thread_data* second = job("g", 0, true, 1048576, 1000);
  thread_data* last = job("g", 0, true, 1048576, 1000);
  // The first member keeps 1024 and two later ones differ from it, yet the message must appear
  // once for the group, not once for each member.
  second->o.kb_base = 1000;
  last->o.kb_base = 1000;
  second->total_err_count = 1;
  // The error settings of the record come from its last member; its first
  // error becomes the record's error.
  last->o.continue_on_error = ERROR_TYPE_READ;
  last->first_error = EIO;
  last->total_err_count = 2;
  strcpy(last->verror, "first read failed");

  const std::string text = run();
  EXPECT_EQ(count(text, "kiv: kb_base differs for jobs in group, using 1024 as the base\n"), 1u)
      << text;
  // No member set td->error, so the header takes its number and text from the last member's first
  // error. The totals of all members are added, 1 + 2 = 3.
  EXPECT_NE(text.find("g: (groupid=0, jobs=3): err= 5 (first read failed): pid=0: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("     errors    : total=3, first_error=5/<Input/output error>\n"),
            std::string::npos)
      << text;
}

TEST_F(ReportRun, JobsWithoutIoPrintOnlyTheGroupHeading) {
  // job() still records one latency sample of 1000 ns here, and that alone must not earn the job a
  // section.
  job("idle", 0, false, 0, 0);
  EXPECT_EQ(run(), "\n\nRun status group 0 (all jobs):\n");
}

// A job that moved nothing but failed, or counted the errors it was let
// continue past, keeps its section: the header with the error and, when it
// may continue, the error counts, which its JSON object has too.
TEST_F(ReportRun, JobsWithoutIoThatFailedKeepTheirSection) {
  // In the first case the job's own error, 2, is shown. In the second that is 0 and the header
  // falls back to the first error counted, 5. The counts appear only where the job may continue
  // past errors.
  struct {
    const char* what;
    int error, first_error;
    unsigned int continue_on_error;
    uint64_t errors;
    const char* header;
    const char* counts;  // the normal format's line, or null without it
  } cases[] = {
      {"set-up failed", ENOENT, 0, 0, 0,
       "f: (groupid=0, jobs=1): err= 2 (failed): pid=0: ", nullptr},
      {"every unit failed", 0, EIO, ERROR_TYPE_ANY, 16,
       "f: (groupid=0, jobs=1): err= 5 (failed): pid=0: ",
       "     errors    : total=16, first_error=5/<Input/output error>\n"},
  };
  output_format = KIV_OUTPUT_NORMAL | KIV_OUTPUT_JSON;
  for (const auto& c : cases) {
    // Each case starts with an empty job table, or the report would include the job of the case
    // before.
    free_threads_shm();
    reset_kiv_state();
    prepare_def_thread();
    ASSERT_EQ(ftruncate(fileno(f_out), 0), 0);
    // Truncating does not move the write position; without this the next report would begin at the
    // old offset, behind a gap of zero bytes.
    rewind(f_out);
    thread_data* td = job("f", 0, false, 0, 0);
    // Takes back the sample that job() added, since this job completed nothing.
    td->ts.clat_stat[DDIR_READ] = io_stat{};
    td->error = c.error;
    td->first_error = c.first_error;
    td->total_err_count = c.errors;
    td->o.continue_on_error = c.continue_on_error;
    strcpy(td->verror, "failed");
    const std::string text = run();
    EXPECT_NE(text.find(c.header), std::string::npos) << c.what << "\n" << text;
    if (c.counts) {
      EXPECT_NE(text.find(c.counts), std::string::npos) << c.what << "\n" << text;
      EXPECT_NE(text.find("\"total_err\" : 16,\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\"first_error\" : 5\n"), std::string::npos) << text;
    } else {
      // The counts must be missing from both formats, as a job that may not continue has nothing
      // to count.
      EXPECT_EQ(text.find("errors    :"), std::string::npos) << c.what << "\n" << text;
      EXPECT_EQ(text.find("total_err"), std::string::npos) << c.what << "\n" << text;
    }
  }
}

TEST_F(ReportRun, MixedReportingFoldsDirectionsOfEveryMember) {
  thread_data* td = job("m", 0, false, 1048576, 1000);
  td->o.unified_rw_rep = UNIFIED_MIXED;
  // The directions are folded to 2048 KiB and 256 + 256 = 512 units over the longer of the two
  // times, 1000 ms, which gives 512 IOPS and 2048 KiB/s.
  td->ts.io_bytes[DDIR_WRITE] = 1048576;
  td->ts.runtime[DDIR_WRITE] = 500;
  td->ts.total_io_u[DDIR_WRITE] = 256;
  const std::string text = run();
  EXPECT_NE(text.find("  mixed: IOPS=512, BW=2048KiB/s (2097kB/s)(2048KiB/1000msec)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("     issued rwts: total=512,0,0,0 "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  MIXED: bw=2048KiB/s"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(StatOptions, DefaultsAndParsedValues) {
  auto td = std::make_unique<thread_data>();
  kiv_fill_default_options(td.get());
  EXPECT_EQ(td->o.clat_percentiles, 1u);
  EXPECT_EQ(td->o.lat_percentiles, 0u);
  EXPECT_EQ(td->o.slat_percentiles, 0u);
  EXPECT_EQ(td->o.sig_figs, 4u);
  EXPECT_EQ(td->o.bw_avg_time, 500u);
  EXPECT_EQ(td->o.percentile_precision, 2u);
  EXPECT_EQ(td->o.percentile_list[16], 99.99);
  // The zero after the 17 defaults ends the list.
  EXPECT_EQ(td->o.percentile_list[17], 0.0);

  const char* texts[] = {
      "percentile_list=99.9:50:1.125", "unified_rw_reporting=both", "unit_base=1",
      "significant_figures=6",         "slat_percentiles=1",        "disable_bw=1"};
  ASSERT_EQ(kiv_options_parse(td.get(), texts, 6, nullptr), 0);
  // Parsing keeps the order as written; sorting is left to the percentile calculation. The entry
  // after the third must be 0, or the longer default list would show through behind the new one.
  EXPECT_EQ(td->o.percentile_list[0], 99.9);
  EXPECT_EQ(td->o.percentile_list[2], 1.125);
  EXPECT_EQ(td->o.percentile_list[3], 0.0);
  // Follows the entry with the most decimals: 1.125 has three.
  EXPECT_EQ(td->o.percentile_precision, 3u);
  EXPECT_EQ(td->o.unified_rw_rep, static_cast<unsigned int>(UNIFIED_BOTH));
  EXPECT_EQ(td->o.unit_base, static_cast<unsigned int>(N2S_BITPERSEC));
  EXPECT_EQ(td->o.sig_figs, 6u);
  EXPECT_EQ(td->o.slat_percentiles, 1u);
  EXPECT_EQ(td->o.disable_bw, 1u);

  // Values out of range must make the parse fail: too many significant figures here, and a
  // percentile above 100 below.
  const char* bad_figs[] = {"significant_figures=11"};
  EXPECT_NE(kiv_options_parse(td.get(), bad_figs, 1, nullptr), 0);
  const char* bad_pct[] = {"percentile_list=50:101"};
  EXPECT_NE(kiv_options_parse(td.get(), bad_pct, 1, nullptr), 0);
  kiv_options_free(td.get());
}

// With TD_F_NEED_LOCK the samples of several completing threads all count.
TEST(SampleLock, ConcurrentCompletionsOfOneJob) {
  auto td = std::make_unique<thread_data>();
  // The flag makes the sample function take io_u_lock, so the mutex has to be initialised before
  // either thread starts.
  td->flags |= TD_F_NEED_LOCK;
  pthread_mutex_init(&td->io_u_lock, nullptr);
  constexpr int kPerThread = 100000;
  std::atomic<int> ready{0};
  auto work = [&] {
    // Each thread waits until both have arrived, so that their loops overlap; otherwise the first
    // could finish before the second began and the lock would go untested.
    ready++;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < kPerThread; i++)
      add_clat_sample(td.get(), DDIR_READ, 1000 + i % 7, 4096, 0, 0, 0);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // An update lost between the threads would leave the count short of 200000.
  EXPECT_EQ(td->ts.clat_stat[DDIR_READ].samples, 2u * kPerThread);
  // Each sample adds one to a single bucket, so the histogram must add up to the same number; it
  // is a separate update under the same lock.
  uint64_t sum = 0;
  for (uint64_t c : td->ts.io_u_plat[KIV_CLAT][DDIR_READ]) sum += c;
  EXPECT_EQ(sum, 2u * kPerThread);
  pthread_mutex_destroy(&td->io_u_lock);
}

}  // namespace
