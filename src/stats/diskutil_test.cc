/*
 * Checks the tracking against a made-up sysfs tree whose counters are rewritten between calls, and
 * the text and JSON output against hand-built reports. The list of devices is global to the
 * process, so the fixture clears it after each test; devices added outside it would remain for
 * later tests. Real time passes between samples, so exact utilisation is checked only on fixed
 * figures.
 */
#include "stats/diskutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>

#include "base/buf_output.h"
#include "base/json.h"
#include "os/fake_sysfs_test_util.h"

namespace {

// Frees the buffer after copying it, so the text can be taken once. An output without a buffer
// reads as an empty text.
std::string text_of(buf_output* out) {
  std::string s(out->buf ? out->buf : "", out->buflen);
  buf_output_free(out);
  return s;
}

// A fake tree in which the device that holds this test's own temporary
// directory is an md device with two members.
class DiskUtilTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs_.root().empty());
    struct stat st;
    ASSERT_EQ(stat(fs_.root().c_str(), &st), 0);
    a_ = fs_.add_disk("sda", 8, 0);
    b_ = fs_.add_disk("sdb", 8, 16);
    // The md device gets the device number of the real file system under the fake root, so a
    // lookup of that root leads to it.
    md_ = fs_.add_disk("md9", major(st.st_dev), minor(st.st_dev));
    fs_.add_member(md_, a_);
    fs_.add_member(md_, b_);
    // The fields follow the kernel's order: reads, merges, sectors and ticks, the same four for
    // writes, then requests in flight, io_ticks and time_in_queue.
    fs_.set_stat(md_, "10 1 80 5 20 2 160 7 0 30 12");
    fs_.set_stat(a_, "100 0 800 50 200 0 1600 70 0 300 120");
    fs_.set_stat(b_, "1000 0 8000 500 2000 0 16000 700 0 3000 1200");
  }
  void TearDown() override { disk_util_free(); }

  fake_sysfs fs_;
  std::string a_, b_, md_;
};

TEST_F(DiskUtilTracking, ReportsTheChangeOfTheDeviceAndTheSumOfItsMembers) {
  ASSERT_TRUE(disk_util_add_path(fs_.root().c_str(), fs_.root().c_str()));
  // The same device again is the same record.
  ASSERT_TRUE(disk_util_add_path(fs_.root().c_str(), fs_.root().c_str()));
  // Reads of md9 go from 10 to 14 and io_ticks from 30 to 40, hence the 4 and 10 expected below.
  // The members' reads grow by 4 and 10, hence the sum of 14.
  fs_.set_stat(md_, "14 2 112 9 21 3 168 8 0 40 20");
  fs_.set_stat(a_, "104 1 832 54 201 1 1608 71 0 310 130");
  fs_.set_stat(b_, "1010 3 8080 510 2003 5 16024 703 0 3020 1210");
  update_io_ticks();

  const std::vector<disk_util_report> r = disk_util_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_STREQ(r[0].dus.name, "md9");
  EXPECT_EQ(counters_text(r[0].dus.s), counters_text({{4, 1}, {1, 1}, {32, 8}, {4, 1}, 10, 8}));
  const disk_util_agg& g = r[0].agg;
  EXPECT_EQ(g.slavecount, 2u);
  EXPECT_EQ(counters_text(g), counters_text({{14, 4}, {4, 6}, {112, 32}, {14, 4}, 30, 20}));
  // The busy time is made up but the elapsed time is real, so only the range can be checked.
  EXPECT_GE(g.max_util, 0.0);
  EXPECT_LE(g.max_util, 100.0);
}

TEST_F(DiskUtilTracking, ACounterThatWentBackCountsNothing) {
  ASSERT_TRUE(disk_util_add_path(fs_.root().c_str(), fs_.root().c_str()));
  // Each tracked counter is now below its baseline; for reads, an unsigned 0 - 10 would come out
  // near 2^64.
  fs_.set_stat(md_, "0 0 0 0 0 0 0 0 0 0 0");
  update_io_ticks();
  const std::vector<disk_util_report> r = disk_util_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dus.s.ios[0], 0u);
  EXPECT_EQ(r[0].dus.s.io_ticks, 0u);
}

// tmpfs, network file systems and the like: no record, nothing printed,
// no JSON key, no message.
TEST(DiskUtil, AFileOnNoCountedDeviceHasNoStatistics) {
  // No disk is added to this tree, so no device number can lead to counters in it; the second path
  // does not exist at all.
  fake_sysfs fs;
  ASSERT_FALSE(disk_util_add_path(fs.root().c_str(), fs.root().c_str()));
  ASSERT_FALSE(disk_util_add_path("/nonexistent/file", fs.root().c_str()));
  EXPECT_TRUE(disk_util_reports().empty());
  // Both forms go into one buffer, so a stray heading or separator from either would show.
  buf_output out;
  buf_output_init(&out);
  show_disk_util(0, &out);
  show_disk_util(1, &out);
  EXPECT_EQ(text_of(&out), "");
  json_object* root = json_create_object();
  json_add_disk_util(root);
  EXPECT_EQ(root->pair_cnt, 0);
  json_free_object(root);
}

// 500 ms busy out of 1000 gives 50 %. With no members the aggregate stays zero, which suppresses
// its output; otherwise its 120 % reaches the cap in the writers.
disk_util_report sample_report(uint32_t members) {
  disk_util_report r = {};
  strcpy(r.dus.name, "dm-0");
  r.dus.s = {{{10, 20}, {1, 2}, {80, 160}, {30, 40}, 500, 70}, 1000};
  if (members) r.agg = {{{40, 80}, {4, 6}, {320, 640}, {90, 130}, 900, 150}, members, 120.0};
  return r;
}

TEST(DiskUtil, LinesAndFieldsOfADeviceWithAndWithoutMembers) {
  struct {
    uint32_t members;
    int terse;
    const char* want;
  } cases[] = {
      {0, 0, "  dm-0: ios=10/20, merge=1/2, ticks=30/40, in_queue=70, util=50.00%\n"},
      {0, 1, ";dm-0;10;20;1;2;30;40;70;50.00%"},
      // The members' figures are their mean; their utilisation the busiest
      // one's, at most 100.
      {2, 0,
       "  dm-0: ios=10/20, merge=1/2, ticks=30/40, in_queue=70, util=50.00%, aggrios=20/40, "
       "aggrmerge=2/3, aggrticks=45/65, aggrin_queue=75, aggrutil=100.00%\n"},
      {2, 1, ";dm-0;10;20;1;2;30;40;70;50.00%;slaves;20;40;2;3;45;65;75;100.00%"},
  };
  // With two members the sums 40/80, 90/130 and 150 are shown as 20/40, 45/65 and 75.
  for (const auto& c : cases) {
    const disk_util_report r = sample_report(c.members);
    buf_output out;
    buf_output_init(&out);
    print_disk_util(&r.dus, &r.agg, c.terse, &out);
    EXPECT_EQ(text_of(&out), c.want);
  }
}

TEST(DiskUtil, JsonObjectKeys) {
  const disk_util_report r = sample_report(2);
  json_object* obj = disk_util_json(&r.dus, &r.agg);
  buf_output out;
  buf_output_init(&out);
  json_print_object(obj, &out);
  json_free_object(obj);
  // The whole text is compared, so key order and number format are fixed along with the names.
  EXPECT_EQ(text_of(&out),
            "{\n  \"name\" : \"dm-0\",\n  \"read_ios\" : 10,\n  \"write_ios\" : 20,\n"
            "  \"read_merges\" : 1,\n  \"write_merges\" : 2,\n  \"read_ticks\" : 30,\n"
            "  \"write_ticks\" : 40,\n  \"in_queue\" : 70,\n  \"util\" : 50.000000,\n"
            "  \"aggr_read_ios\" : 20,\n  \"aggr_write_ios\" : 40,\n"
            "  \"aggr_read_merges\" : 2,\n  \"aggr_write_merge\" : 3,\n"
            "  \"aggr_read_ticks\" : 45,\n  \"aggr_write_ticks\" : 65,\n"
            "  \"aggr_in_queue\" : 75,\n  \"aggr_util\" : 100.000000\n}");
}

TEST(DiskUtil, UtilisationIsBusyTimeOverElapsedTimeAtMostAHundred) {
  EXPECT_DOUBLE_EQ(disk_util_percent(250, 1000), 25.0);
  // 1010 ms busy in 1000 would be 101 %, so this reaches the cap.
  EXPECT_DOUBLE_EQ(disk_util_percent(1010, 1000), 100.0);
  EXPECT_DOUBLE_EQ(disk_util_percent(5, 0), 0.0);
}

}  // namespace
