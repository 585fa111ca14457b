/*
 * Checks the text of the normal report against literal strings, spacing included. Most tests share
 * a fixture that fills one read job and its group with round numbers; each test changes a few
 * fields, renders the job section through body() and compares all of it or the lines concerned.
 * The remaining tests call the latency line, the percentile table and the group section directly
 * with their own data. Text is collected in an Out buffer, a new one for each rendering, so
 * outputs don't run together. A change to a format string in the report has to be matched here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/buf_output.h"
#include "lib/num2str.h"
#include "stats/stat.h"

namespace {

// Records come from alloc_thread_stat, so they must go back through free_thread_stat and not
// through delete.
struct stat_deleter {
  void operator()(thread_stat* ts) const { free_thread_stat(ts); }
};
using ts_ptr = std::unique_ptr<thread_stat, stat_deleter>;

// An output buffer that hands back its text.
class Out {
 public:
  Out() { buf_output_init(&b_); }
  ~Out() { buf_output_free(&b_); }
  buf_output* get() { return &b_; }
  // An untouched buffer can have a null pointer, which std::string must not be given; the empty
  // literal with length 0 stands in for it.
  std::string text() const { return std::string(b_.buf ? b_.buf : "", b_.buflen); }

 private:
  buf_output b_;
};

// S for a wanted sample deviation over n samples.
double s_for(double dev, uint64_t n) { return dev * dev * static_cast<double>(n - 1); }

// S holds the sum of squared deviations, from which the sample deviation is sqrt(S / (n - 1)). A
// deviation of 500 over 2 samples needs S = 250000. n must be at least 1, since n - 1 is unsigned.
void set_stat(io_stat* is, uint64_t n, uint64_t min, uint64_t max, double mean, double dev) {
  is->samples = n;
  is->min_val = min;
  is->max_val = max;
  is->mean.f = mean;
  is->S.f = s_for(dev, n);
}

void set_default_percentiles(thread_stat* ts) {
  const double list[] = {1,  5,  10, 20, 30,   40,   50,    60,   70,
                         80, 90, 95, 99, 99.5, 99.9, 99.95, 99.99};
  for (size_t i = 0; i < sizeof(list) / sizeof(list[0]); i++) ts->percentile_list[i].f = list[i];
  ts->percentile_precision = 2;
}

// A read-only job: 16 MiB in 1000 ms, 4096 units of 4 KiB.
class Report : public ::testing::Test {
 protected:
  // The figures agree with each other: 4096 units of 4096 bytes are 16777216 bytes, which over
  // 1000 ms is 16384 KiB/s, the mean given to bw_stat. Changing one of them usually changes
  // several expected lines.
  void SetUp() override {
    ts_.reset(alloc_thread_stat());
    thread_stat* ts = ts_.get();
    strcpy(ts->name, "job1");
    ts->groupid = 0;
    ts->members = 1;
    ts->pid = 1234;
    ts->kb_base = 1024;
    ts->unit_base = N2S_BYTEPERSEC;
    ts->sig_figs = 4;
    ts->disable_prio_stat = 1;
    ts->clat_percentiles = 1;
    set_default_percentiles(ts);

    ts->io_bytes[DDIR_READ] = 16777216;
    ts->runtime[DDIR_READ] = 1000;
    ts->total_io_u[DDIR_READ] = 4096;
    ts->total_run_time = 1000;
    set_stat(&ts->clat_stat[DDIR_READ], 4096, 51000, 949000, 110820.0, 42460.0);
    // All samples fall in one bucket, so every percentile prints the same 151 usec. The table
    // reads this histogram while the summary line reads clat_stat, so the two needn't agree.
    ts->io_u_plat[KIV_CLAT][DDIR_READ][plat_val_to_idx(150000)] = 4096;
    set_stat(&ts->bw_stat[DDIR_READ], 2, 16000, 17000, 16384.0, 500.0);
    set_stat(&ts->iops_stat[DDIR_READ], 2, 4000, 4192, 4096.0, 96.0);
    // Slots 6 and 7 carry the labels 250 and 500: 4000 of 4096 is 97.66% and 96 of 4096 is 2.34%.
    ts->io_u_lat_u[6] = 4000;
    ts->io_u_lat_u[7] = 96;
    ts->usr_time = 100;
    ts->sys_time = 250;
    ts->ctx = 4100;
    ts->minf = 20;
    ts->io_u_map[0] = 4096;
    // Slot 1 is the one labelled 4 in the submit and complete lines, whereas slot 0 of io_u_map
    // above is depth 1.
    ts->io_u_submit[1] = 4096;
    ts->io_u_complete[1] = 4096;
    ts->total_submit = 4096;
    ts->total_complete = 4096;

    rs_.kb_base = 1024;
    rs_.unit_base = N2S_BYTEPERSEC;
    rs_.sig_figs = 4;
    rs_.groupid = 0;
    rs_.min_run[DDIR_READ] = rs_.max_run[DDIR_READ] = 1000;
    rs_.min_bw[DDIR_READ] = rs_.max_bw[DDIR_READ] = 16777216;
    rs_.iobytes[DDIR_READ] = 16777216;
    // 16777216 / 1024 equals the mean of bw_stat, which makes the job's share exactly 100%.
    rs_.agg[DDIR_READ] = 16777216;
  }

  // The job section without its first line (which carries the time).
  std::string body() {
    // Renders the section anew on each call and stores its first line in header_, so header_ is
    // only meaningful after body() has run. Tests can alter the record and call it again.
    Out out;
    show_thread_status_normal(ts_.get(), &rs_, out.get());
    std::string t = out.text();
    size_t nl = t.find('\n');
    // Without any newline the whole text counts as header and the body is empty.
    header_ = t.substr(0, nl == std::string::npos ? t.size() : nl + 1);
    return nl == std::string::npos ? std::string() : t.substr(nl + 1);
  }

  ts_ptr ts_;
  group_run_stats rs_;
  std::string header_;
};

const char kReadBody[] =
    "  read: IOPS=4096, BW=16.0MiB/s (16.8MB/s)(16.0MiB/1000msec)\n"
    "    clat (usec): min=51, max=949, avg=110.82, stdev=42.46\n"
    "    clat percentiles (usec):\n"
    "     |  1.00th=[  151],  5.00th=[  151], 10.00th=[  151], 20.00th=[  151],\n"
    "     | 30.00th=[  151], 40.00th=[  151], 50.00th=[  151], 60.00th=[  151],\n"
    "     | 70.00th=[  151], 80.00th=[  151], 90.00th=[  151], 95.00th=[  151],\n"
    "     | 99.00th=[  151], 99.50th=[  151], 99.90th=[  151], 99.95th=[  151],\n"
    "     | 99.99th=[  151]\n"
    "   bw (  KiB/s): min=16000, max=17000, per=100.00%, avg=16384.00, stdev=500.00, samples=2\n"
    "   iops        : min= 4000, max= 4192, avg=4096.00, stdev=96.00, samples=2\n"
    "  lat (usec)   : 250=97.66%, 500=2.34%\n"
    "  cpu          : usr=10.00%, sys=25.00%, ctx=4100, majf=0, minf=20\n"
    "  IO depths    : 1=100.0%, 2=0.0%, 4=0.0%, 8=0.0%, 16=0.0%, 32=0.0%, >=64=0.0%\n"
    "     submit    : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, >=64=0.0%\n"
    "     complete  : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, >=64=0.0%\n"
    "     issued rwts: total=4096,0,0,0 short=0,0,0,0 dropped=0,0,0,0\n";

TEST_F(Report, ReadJobSectionLineByLine) {
  // Has to come first: this call fills the header_ examined below.
  EXPECT_EQ(body(), kReadBody);
  const std::string prefix = "job1: (groupid=0, jobs=1): err= 0: pid=1234: ";
  ASSERT_GT(header_.size(), prefix.size());
  EXPECT_EQ(header_.substr(0, prefix.size()), prefix);
  // The header's newline comes from the time text, the one part of the line not compared.
  EXPECT_EQ(header_.back(), '\n');
}

TEST_F(Report, ErrorHeaderDescriptionAndOptionalLines) {
  ts_->error = 5;
  strcpy(ts_->verror, "file:x.cc:1, func=io, error=Input/output error");
  strcpy(ts_->description, "a test job");
  ts_->continue_on_error = 1;
  ts_->total_err_count = 3;
  ts_->first_error = 5;
  ts_->latency_depth = 8;
  ts_->latency_target = 10000;
  ts_->latency_window = 500000;
  ts_->latency_percentile.f = 99.5;
  const std::string b = body();
  const std::string prefix =
      "job1: (groupid=0, jobs=1): err= 5 (file:x.cc:1, func=io, error=Input/output error): "
      "pid=1234: ";
  EXPECT_EQ(header_.substr(0, prefix.size()), prefix);
  // rfind with position 0 can match only at the very start, so this checks that the description
  // comes directly before the read block.
  EXPECT_EQ(b.rfind("  Description  : [a test job]\n  read: IOPS=4096,", 0), 0u) << b;
  // One search string over three lines also proves that they follow each other with nothing in
  // between.
  EXPECT_NE(b.find("     issued rwts: total=4096,0,0,0 short=0,0,0,0 dropped=0,0,0,0\n"
                   "     errors    : total=3, first_error=5/<Input/output error>\n"
                   "     latency   : target=10000, window=500000, percentile=99.50%, depth=8\n"),
            std::string::npos)
      << b;
}

TEST_F(Report, NothingForAJobWithoutIo) {
  // The fixture's latency and bandwidth samples stay in place. With no bytes, no units and no
  // errors, they alone must not bring the section back.
  ts_->io_bytes[DDIR_READ] = 0;
  ts_->total_io_u[DDIR_READ] = 0;
  Out out;
  show_thread_status_normal(ts_.get(), &rs_, out.get());
  EXPECT_EQ(out.text(), "");
}

TEST_F(Report, DecimalBaseAndBitUnits) {
  ts_->io_bytes[DDIR_READ] = 1000000;
  ts_->kb_base = 1000;
  rs_.kb_base = 1000;
  // 1000000 / 1024 is 976 after truncation, the same figure the share is measured against, so it
  // comes to 100%. With a single sample S is 0, as is the deviation.
  set_stat(&ts_->bw_stat[DDIR_READ], 1, 976, 976, 976.0, 0.0);
  rs_.agg[DDIR_READ] = 1000000;
  std::string b = body();
  EXPECT_EQ(b.substr(0, b.find('\n') + 1),
            "  read: IOPS=4096, BW=1000kB/s (977KiB/s)(1000kB/1000msec)\n");
  EXPECT_NE(b.find("   bw (   kB/s): min=  976, max=  976, per=100.00%, avg=976.00, stdev= 0.00, "
                   "samples=1\n"),
            std::string::npos)
      << b;

  // The same bytes in bits: 8000000 bit/s divided by 1024 is 7812.5, shown as 7813Kibit/s. The
  // amount in the last parentheses remains in bytes.
  ts_->unit_base = N2S_BITPERSEC;
  rs_.unit_base = N2S_BITPERSEC;
  ts_->kb_base = 1024;
  rs_.kb_base = 1024;
  b = body();
  EXPECT_EQ(b.substr(0, b.find('\n') + 1),
            "  read: IOPS=4096, BW=7813Kibit/s (8000kbit/s)(977KiB/1000msec)\n");
  // 976 KiB/s is 7808 Kibit/s; the share is taken before the bit scaling.
  EXPECT_NE(b.find("   bw (Kibit/s): min= 7808, max= 7808, per=100.00%, avg=7808.00, stdev= 0.00, "
                   "samples=1\n"),
            std::string::npos)
      << b;
}

TEST_F(Report, LargeBandwidthSwitchesToMebibytes) {
  // The mean of 2621440 exceeds 1024 * 1024, so every figure is divided by 1024: 2048, 3072, 2560
  // and a deviation of 1.
  set_stat(&ts_->bw_stat[DDIR_READ], 4, 2097152, 3145728, 2621440.0, 1024.0);
  rs_.agg[DDIR_READ] = 1024;  // at most 1024: per is 100
  const std::string b = body();
  EXPECT_NE(b.find("   bw (  MiB/s): min= 2048, max= 3072, per=100.00%, avg=2560.00, stdev= 1.00, "
                   "samples=4\n"),
            std::string::npos)
      << b;
}

TEST_F(Report, MixedAndBothReporting) {
  ts_->unified_rw_rep = UNIFIED_MIXED;
  std::string b = body();
  EXPECT_EQ(b.substr(0, 9), "  mixed: ");

  // "both": the read block, then the mixed view of all directions.
  ts_->unified_rw_rep = UNIFIED_BOTH;
  ts_->io_bytes[DDIR_WRITE] = 16777216;
  // Twice the read's run time halves the write rates: 8192 KiB/s and 2048 IOPS. The mixed block
  // takes the longer time, so 8192 units in 2000 ms give 4096 IOPS, and 32 MiB give 16.0MiB/s.
  ts_->runtime[DDIR_WRITE] = 2000;
  ts_->total_io_u[DDIR_WRITE] = 4096;
  b = body();
  const size_t r = b.find("  read: IOPS=4096,");
  const size_t w =
      b.find("  write: IOPS=2048, BW=8192KiB/s (8389kB/s)(16.0MiB/2000msec); 0 zone resets\n");
  const size_t m = b.find("  mixed: IOPS=4096, BW=16.0MiB/s (16.8MB/s)(32.0MiB/2000msec)\n");
  ASSERT_NE(r, std::string::npos) << b;
  ASSERT_NE(w, std::string::npos) << b;
  ASSERT_NE(m, std::string::npos) << b;
  // The mixed block must come after the separate directions.
  EXPECT_LT(r, w);
  EXPECT_LT(w, m);
}

TEST_F(Report, CoarseLatencyLinesWrapAfterFiveEntries) {
  memset(ts_->io_u_lat_u, 0, sizeof(ts_->io_u_lat_u));
  // Six buckets of 512 and one of 1024 add up to the job's 4096 units, giving 12.5% and 25%. The
  // sixth printed entry starts a second line with the label repeated, and the empty slots 6 to 8
  // between them take no place. A single unit in the msec table is 0.02%.
  for (int i = 0; i < 6; i++) ts_->io_u_lat_u[i] = 512;
  ts_->io_u_lat_u[9] = 1024;
  ts_->io_u_lat_n[0] = 0;
  ts_->io_u_lat_m[11] = 0;
  ts_->io_u_lat_m[1] = 1;
  const std::string b = body();
  EXPECT_NE(b.find("  lat (usec)   : 2=12.50%, 4=12.50%, 10=12.50%, 20=12.50%, 50=12.50%\n"
                   "  lat (usec)   : 100=12.50%, 1000=25.00%\n"
                   "  lat (msec)   : 4=0.02%\n  cpu"),
            std::string::npos)
      << b;
}

TEST_F(Report, SyncBlockAndBlockLifetime) {
  set_stat(&ts_->sync_stat, 2, 300, 500, 400.0, 141.0);
  // Each bucket prints a representative value and not the sample itself, so 300 shows as 302. With
  // two samples, both 1% and 5% fall on the lower one.
  ts_->io_u_sync_plat[plat_val_to_idx(300)] = 1;
  ts_->io_u_sync_plat[plat_val_to_idx(500)] = 1;
  // A zero entry ends the list, whatever follows it.
  ts_->percentile_list[2].f = 0;  // just 1% and 5%
  // The sync table must appear although completion percentiles are off.
  ts_->clat_percentiles = 0;
  ts_->nr_block_infos = 0;
  std::string b = body();
  EXPECT_NE(b.find("  lat (usec)   : 250=97.66%, 500=2.34%\n"
                   "  fsync/fdatasync/sync_file_range:\n"
                   "    sync (nsec): min=300, max=500, avg=400.00, stdev=141.00\n"
                   "    sync percentiles (nsec):\n"
                   "     |  1.00th=[  302],  5.00th=[  302]\n"
                   "  cpu"),
            std::string::npos)
      << b;

  // Puts back the third entry that was zeroed above, so the block table has all seventeen
  // percentiles.
  set_default_percentiles(ts_.get());
  ts_->sync_stat = io_stat{};
  ts_->nr_block_infos = 4;
  // Only the trimmed blocks have lifetimes, here 1, 2 and 3 given out of order. 30% of three
  // blocks is 0.9, so the first value; 40% is 1.2, so the second; 70% is 2.1, so the third. The
  // zero entry counts as unwritten and has no part in the percentiles.
  ts_->block_infos[0] = block_info(BLOCK_STATE_TRIMMED, 3);
  ts_->block_infos[1] = block_info(BLOCK_STATE_TRIMMED, 1);
  ts_->block_infos[2] = 0;
  ts_->block_infos[3] = block_info(BLOCK_STATE_TRIMMED, 2);
  b = body();
  const char want[] =
      "  block lifetime percentiles :\n"
      "   | 1.00th=1, 5.00th=1, 10.00th=1, 20.00th=1, 30.00th=1, 40.00th=2, 50.00th=2,\n"
      "   | 60.00th=2, 70.00th=3, 80.00th=3, 90.00th=3, 95.00th=3, 99.00th=3,\n"
      "   | 99.50th=3, 99.90th=3, 99.95th=3, 99.99th=3\n"
      "        states               : unwritten=1, trimmed=3, written=0, trim failure=0, "
      "write failure=0\n";
  const size_t at = b.find("  block lifetime");
  ASSERT_NE(at, std::string::npos) << b;
  // Compares up to the end of the text, so nothing may follow the states line when no steady state
  // is set.
  EXPECT_EQ(b.substr(at), want);
}

TEST_F(Report, SteadyStateLine) {
  // Three equal readings of 10485760 bytes average to 10.0MiB/s, or 10.5MB/s in decimal. The IOPS
  // readings average to 2600.
  uint64_t bw_ring[3] = {1048576 * 10, 1048576 * 10, 1048576 * 10};
  uint64_t iops_ring[3] = {2500, 2600, 2700};
  ts_->ss_dur = 3;
  // Besides the attained flag, these bits select the words "iops", " slope" and the percent sign
  // in the expected line.
  ts_->ss_state = KIV_SS_IOPS_SLOPE | KIV_SS_PCT | KIV_SS_ATTAINED;
  ts_->ss_bw_data = bw_ring;
  ts_->ss_iops_data = iops_ring;
  ts_->ss_criterion.f = 0.0123;
  const std::string b = body();
  const size_t at = b.find("  steadystate");
  ASSERT_NE(at, std::string::npos) << b;
  EXPECT_EQ(b.substr(at),
            "  steadystate  : attained=yes, bw=10.0MiB/s (10.5MB/s), iops=2600, iops "
            "slope=0.012%\n");
}

TEST(DisplayLat, UnitScaling) {
  struct {
    unsigned long long min, max;
    double mean, dev;
    const char* want;
  } const cases[] = {
      {100, 5000, 300.5, 20.25, "    clat (nsec): min=100, max=5000, avg=300.50, stdev=20.25\n"},
      {51000, 949000, 110820.0, 42460.0,
       "    clat (usec): min=51, max=949, avg=110.82, stdev=42.46\n"},
      {3000000, 150000000, 50000000.0, 2000000.0,
       "    clat (msec): min=3, max=150, avg=50.00, stdev= 2.00\n"},
      // A small minimum keeps nanoseconds however large the rest is.
      {1500, 1000000000, 5000000.0, 100000000.0,
       "    clat (nsec): min=1500, max=1000.0M, avg=5000000.00, stdev=100000000.00\n"},
      // A small deviation keeps the finer unit.
      {3000, 200000, 5000.0, 900.0,
       "    clat (nsec): min=3000, max=200000, avg=5000.00, stdev=900.00\n"},
  };
  // Each case runs on its own buffer, so a wrong line can't shift the text of the next.
  for (const auto& c : cases) {
    Out out;
    display_lat("clat", c.min, c.max, c.mean, c.dev, out.get());
    EXPECT_EQ(out.text(), c.want);
  }
}

TEST(PercentileTable, WidthPrecisionAndWrapping) {
  // The parentheses zero the array. The histogram has to cover KIV_IO_U_PLAT_NR buckets, and its
  // total should match the sample count in the io_stat passed with it.
  std::unique_ptr<uint64_t[]> plat(new uint64_t[KIV_IO_U_PLAT_NR]());
  plat[100] = 10;
  // Zeroed so that the list ends right after the entries a case sets.
  kiv_fp64 plist[KIV_IO_U_LIST_MAX_LEN] = {};

  // Precision 0: width 5, 73 / 15 = 4 per line.
  const double five[] = {50, 1, 99, 10, 90};  // reported sorted
  for (int i = 0; i < 5; i++) plist[i].f = five[i];
  io_stat ten;
  set_stat(&ten, 10, 100, 100, 100, 0);
  Out out0;
  show_clat_percentiles(plat.get(), &ten, plist, 0, "lat", out0.get());
  EXPECT_EQ(out0.text(),
            "    lat percentiles (nsec):\n"
            "     |   1th=[  100],  10th=[  100],  50th=[  100],  90th=[  100],\n"
            "     |  99th=[  100]\n");

  // Precision 3 and a wide value (msec, rounded up twice). The last bucket
  // holds everything from about 17 s up: its middle is not the value.
  std::unique_ptr<uint64_t[]> slow(new uint64_t[KIV_IO_U_PLAT_NR]());
  slow[plat_val_to_idx(123456789012ULL)] = 1;
  io_stat one;
  set_stat(&one, 1, 123456789012ULL, 123456789012ULL, 123456789012.0, 0);
  // Clears the five earlier entries; otherwise those after the first would still be reported.
  memset(plist, 0, sizeof(plist));
  // The value has six digits in msec, so the column grows from 5 to 6, and precision 3 gives the
  // percentile a width of 6 as well.
  plist[0].f = 99.999;
  Out out3;
  show_clat_percentiles(slow.get(), &one, plist, 3, "clat", out3.get());
  EXPECT_EQ(out3.text(),
            "    clat percentiles (msec):\n"
            "     | 99.999th=[123457]\n");

  // No samples requested, nothing printed.
  memset(plist, 0, sizeof(plist));
  Out none;
  show_clat_percentiles(plat.get(), &ten, plist, 2, "clat", none.get());
  // Not even the title may appear, though the histogram and the io_stat have samples.
  EXPECT_EQ(none.text(), "");
}

TEST(GroupSection, DirectionsMixedAndEmptyGroups) {
  // The first check relies on a new record having no run time in any direction: just the heading
  // is printed.
  group_run_stats rs;
  rs.kb_base = 1024;
  rs.unit_base = N2S_BYTEPERSEC;
  rs.sig_figs = 4;
  rs.groupid = 2;
  Out empty;
  show_group_stats(&rs, empty.get());
  EXPECT_EQ(empty.text(), "\nRun status group 2 (all jobs):\n");

  rs.min_run[DDIR_READ] = rs.max_run[DDIR_READ] = 1000;
  rs.min_bw[DDIR_READ] = rs.max_bw[DDIR_READ] = 16777216;
  rs.iobytes[DDIR_READ] = rs.agg[DDIR_READ] = 16777216;
  // The write direction has different minimum and maximum values, which shows that each lands in
  // its own place: 1000000 B/s is 977KiB/s and 4000000 B/s is 3906KiB/s.
  rs.min_run[DDIR_WRITE] = 500;
  rs.max_run[DDIR_WRITE] = 2000;
  rs.min_bw[DDIR_WRITE] = 1000000;
  rs.max_bw[DDIR_WRITE] = 4000000;
  rs.iobytes[DDIR_WRITE] = 4000000;
  rs.agg[DDIR_WRITE] = 2000000;
  Out split;
  show_group_stats(&rs, split.get());
  EXPECT_EQ(split.text(),
            "\nRun status group 2 (all jobs):\n"
            "   READ: bw=16.0MiB/s (16.8MB/s), 16.0MiB/s-16.0MiB/s (16.8MB/s-16.8MB/s), "
            "io=16.0MiB (16.8MB), run=1000-1000msec\n"
            "  WRITE: bw=1953KiB/s (2000kB/s), 977KiB/s-3906KiB/s (1000kB/s-4000kB/s), "
            "io=3906KiB (4000kB), run=500-2000msec\n");

  rs.unified_rw_rep = UNIFIED_BOTH;
  Out both;
  show_group_stats(&rs, both.get());
  const std::string t = both.text();
  // The cut runs from the last "  MIXED" to the end, so the combined row must also be the final
  // line. Its low bandwidth comes from the writes and its high one from the reads; 20777216 bytes
  // in total are 19.8MiB.
  EXPECT_EQ(t.substr(t.rfind("  MIXED")),
            "  MIXED: bw=17.9MiB/s (18.8MB/s), 977KiB/s-16.0MiB/s (1000kB/s-16.8MB/s), "
            "io=19.8MiB (20.8MB), run=500-2000msec\n");

  rs.unified_rw_rep = UNIFIED_MIXED;
  // Without run time the write row is dropped, and the read slot alone is printed under the label
  // MIXED.
  rs.max_run[DDIR_WRITE] = 0;
  Out mixed;
  show_group_stats(&rs, mixed.get());
  EXPECT_NE(mixed.text().find("\n  MIXED: bw=16.0MiB/s"), std::string::npos) << mixed.text();
}

}  // namespace
