/*
 * Checks the JSON status report of one job and the root document that wraps a list of jobs. The
 * fixture fills one thread_stat with a few read figures whose results can be worked out by hand; a
 * test may change it, builds a fresh tree with job() and looks values up with find() and child().
 * Key lists are compared as sequences, so a key in the wrong place fails as surely as a missing
 * one. output_format is a global that decides what the report holds, so it is saved before a test
 * and put back after it.
 */
#include "stats/json_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/globals.h"

namespace {

struct stat_deleter {
  void operator()(thread_stat* ts) const { free_thread_stat(ts); }
};
using ts_ptr = std::unique_ptr<thread_stat, stat_deleter>;

// What find() and child() return points into the tree, so the json_ptr must outlive those
// pointers; the tests keep the tree in a local for that reason.
struct json_deleter {
  void operator()(json_object* o) const { json_free_object(o); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

using keys = std::vector<std::string>;

// Null gives an empty list, so a child that is missing shows up as a failed comparison and not as
// a crash.
keys keys_of(const json_object* o) {
  keys k;
  for (int i = 0; o && i < o->pair_cnt; i++) k.push_back(o->pairs[i]->name);
  return k;
}

// Takes the first pair of that name; a null object or an unknown name gives nullptr. Tests that
// read a member straight from the result depend on the key being there.
const json_value* find(const json_object* o, const char* name) {
  for (int i = 0; o && i < o->pair_cnt; i++)
    if (!strcmp(o->pairs[i]->name, name)) return o->pairs[i]->value;
  return nullptr;
}

// A value of another type gives nullptr too, so lookups can be nested, as in child(child(root,
// "read"), "clat_ns"), without a check at each level.
const json_object* child(const json_object* o, const char* name) {
  const json_value* v = find(o, name);
  return v && v->type == JSON_TYPE_OBJECT ? v->object : nullptr;
}

void set_stat(io_stat* is, uint64_t n, uint64_t min, uint64_t max, double mean, double dev) {
  is->samples = n;
  is->min_val = min;
  is->max_val = max;
  is->mean.f = mean;
  // S holds the sum of squared deviations, from which the deviation comes back as sqrt(S / (n -
  // 1)): n = 10 and dev = 100 store 10000 * 9 = 90000. n must be at least 1, since n - 1 is
  // unsigned.
  is->S.f = dev * dev * static_cast<double>(n - 1);
}

const keys kDirKeys = {"io_bytes",  "io_kbytes",   "bw_bytes",    "bw",       "iops",
                       "runtime",   "total_ios",   "short_ios",   "drop_ios", "slat_ns",
                       "clat_ns",   "lat_ns",      "bw_min",      "bw_max",   "bw_agg",
                       "bw_mean",   "bw_dev",      "bw_samples",  "iops_min", "iops_max",
                       "iops_mean", "iops_stddev", "iops_samples"};

const keys kTailKeys = {"job_runtime",   "usr_cpu",        "sys_cpu",
                        "ctx",           "majf",           "minf",
                        "iodepth_level", "iodepth_submit", "iodepth_complete",
                        "latency_ns",    "latency_us",     "latency_ms"};

keys concat(std::initializer_list<keys> parts) {
  keys r;
  for (const keys& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

class JsonOut : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_format_ = output_format;
    output_format = KIV_OUTPUT_JSON;
    ts_.reset(alloc_thread_stat());
    ASSERT_NE(ts_, nullptr);
    thread_stat* ts = ts_.get();
    strcpy(ts->name, "job1");
    ts->groupid = 1;
    ts->disable_prio_stat = 1;
    // 16 MiB and 4096 I/Os in 1000 ms: 16777216 bytes/s, 16384 KiB/s and 4096 IOPS.
    ts->io_bytes[DDIR_READ] = 16 << 20;
    ts->runtime[DDIR_READ] = 1000;
    ts->total_io_u[DDIR_READ] = 4096;
    set_stat(&ts->clat_stat[DDIR_READ], 2, 128, 129, 128.5, 0.5);
    // The fraction in the mean lets DirectionValues tell a truncated mean from an untouched one.
    set_stat(&ts->bw_stat[DDIR_READ], 10, 15000, 17000, 16000.7, 100);
    ts->clat_percentiles = 1;
    // Out of order: the report is expected to list 50 before 99.9.
    ts->percentile_list[0].f = 99.9;
    ts->percentile_list[1].f = 50;
    ts->io_u_plat[KIV_CLAT][DDIR_READ][plat_val_to_idx(128)] = 1;
    // Adds instead of assigning because 129 falls into the bucket of 128; an assignment would lose
    // the first sample.
    ts->io_u_plat[KIV_CLAT][DDIR_READ][plat_val_to_idx(129)] += 1;
    ts->total_run_time = 1000;
    ts->usr_time = 500;
    rs_.agg[DDIR_READ] = 16 << 20;
  }
  void TearDown() override { output_format = saved_format_; }

  // Reads ts_ as it is at the call, so changes to it must come first. Without opts the report has
  // no "job options" key.
  json_ptr job(const kiv_opt_list* opts = nullptr) {
    return json_ptr(show_thread_status_json(ts_.get(), &rs_, opts));
  }

  unsigned int saved_format_ = 0;
  ts_ptr ts_;
  group_run_stats rs_;
};

TEST_F(JsonOut, JobKeysInOrder) {
  kiv_opt_list opts = {{"rw", "read", true}, {"direct", "", false}};
  json_ptr j = job(&opts);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(keys_of(j.get()),
            concat({{"jobname", "groupid", "error", "job options", "read", "write", "trim", "sync"},
                    kTailKeys}));
  EXPECT_EQ(keys_of(child(j.get(), "job options")), (keys{"rw", "direct"}));
  EXPECT_EQ(keys_of(child(j.get(), "read")), kDirKeys);
  EXPECT_EQ(keys_of(child(j.get(), "sync")), (keys{"total_ios", "lat_ns"}));
  EXPECT_EQ(keys_of(child(j.get(), "iodepth_submit")),
            (keys{"0", "4", "8", "16", "32", "64", ">=64"}));
  EXPECT_EQ(keys_of(child(j.get(), "latency_ms")), (keys{"2", "4", "10", "20", "50", "100", "250",
                                                         "500", "750", "1000", "2000", ">=2000"}));
  EXPECT_EQ(keys_of(child(j.get(), "latency_ns")).size(), 10u);
}

TEST_F(JsonOut, DirectionValues) {
  json_ptr j = job();
  const json_object* rd = child(j.get(), "read");
  EXPECT_EQ(find(rd, "io_kbytes")->integer_number, 16384);
  EXPECT_EQ(find(rd, "bw_bytes")->integer_number, 16 << 20);
  EXPECT_EQ(find(rd, "bw")->integer_number, 16384);
  EXPECT_EQ(find(rd, "iops")->type, JSON_TYPE_FLOAT);
  EXPECT_DOUBLE_EQ(find(rd, "iops")->float_number, 4096.0);
  // The mean is truncated before its share of the aggregate is taken.
  EXPECT_DOUBLE_EQ(find(rd, "bw_agg")->float_number, 16000.0 * 100 / 16384);
  const json_object* clat = child(rd, "clat_ns");
  EXPECT_EQ(keys_of(clat), (keys{"min", "max", "mean", "stddev", "N", "percentile"}));
  EXPECT_EQ(keys_of(child(clat, "percentile")), (keys{"50.000000", "99.900000"}));
  EXPECT_EQ(find(child(clat, "percentile"), "99.900000")->integer_number, 129);
  // No samples: zeros, no percentiles.
  EXPECT_EQ(keys_of(child(child(j.get(), "write"), "clat_ns")),
            (keys{"min", "max", "mean", "stddev", "N"}));
  EXPECT_EQ(find(child(child(j.get(), "write"), "clat_ns"), "min")->integer_number, 0);
  EXPECT_DOUBLE_EQ(find(j.get(), "usr_cpu")->float_number, 50.0);
}

TEST_F(JsonOut, JsonPlusBinsMergeValuesOfOneBucket) {
  output_format = KIV_OUTPUT_JSON | KIV_OUTPUT_JSON_PLUS;
  json_ptr j = job();
  const json_object* clat = child(child(j.get(), "read"), "clat_ns");
  EXPECT_EQ(keys_of(clat), (keys{"min", "max", "mean", "stddev", "N", "percentile", "bins"}));
  EXPECT_EQ(keys_of(child(clat, "bins")), (keys{"129"}));
  EXPECT_EQ(find(child(clat, "bins"), "129")->integer_number, 2);
  // Latencies without percentiles have no bins either.
  EXPECT_EQ(keys_of(child(child(j.get(), "read"), "slat_ns")),
            (keys{"min", "max", "mean", "stddev", "N"}));
  // JSON_PLUS is still set here: turning percentiles off removes the bins along with them.
  ts_->clat_percentiles = 0;
  json_ptr j2 = job();
  EXPECT_EQ(keys_of(child(child(j2.get(), "read"), "clat_ns")),
            (keys{"min", "max", "mean", "stddev", "N"}));
}

TEST_F(JsonOut, MixedReportingHasOneMixedObject) {
  // One object takes the place of read, write and trim, and the sync object goes too.
  ts_->unified_rw_rep = UNIFIED_MIXED;
  json_ptr j = job();
  EXPECT_EQ(keys_of(j.get()), concat({{"jobname", "groupid", "error", "mixed"}, kTailKeys}));
  EXPECT_EQ(keys_of(child(j.get(), "mixed")), kDirKeys);
}

TEST_F(JsonOut, BothReportingAddsMixedAfterTheDirections) {
  ts_->unified_rw_rep = UNIFIED_BOTH;
  // Gives the sum a second part: 16777216 + 1048576 = 17825792 bytes.
  ts_->io_bytes[DDIR_WRITE] = 1 << 20;
  json_ptr j = job();
  EXPECT_EQ(keys_of(j.get()),
            concat({{"jobname", "groupid", "error", "read", "write", "trim", "sync", "mixed"},
                    kTailKeys}));
  EXPECT_EQ(find(child(j.get(), "mixed"), "io_bytes")->integer_number, (16 << 20) + (1 << 20));
}

TEST_F(JsonOut, OptionalJobKeysFollowInOrder) {
  ts_->continue_on_error = 1;
  ts_->latency_depth = 4;
  strcpy(ts_->description, "say \"hi\"");
  ts_->nr_block_infos = 2;
  ts_->block_infos[0] = block_info(BLOCK_STATE_TRIMMED, 3);
  ts_->block_infos[1] = block_info(BLOCK_STATE_WRITTEN, 1);
  uint64_t iops[3] = {10, 20, 30}, bw[3] = {1, 2, 3};
  ts_->ss_dur = 3;
  ts_->ss_head = 1;
  ts_->ss_state = KIV_SS_IOPS | KIV_SS_SLOPE | KIV_SS_PCT | KIV_SS_BUFFER_FULL;
  ts_->ss_limit.f = 0.3;
  ts_->ss_iops_data = iops;
  ts_->ss_bw_data = bw;
  json_ptr j = job();
  // The arrays live on this stack frame. The pointers are cleared after the report has read them
  // and before the fixture frees ts_.
  ts_->ss_iops_data = nullptr;
  ts_->ss_bw_data = nullptr;
  EXPECT_EQ(keys_of(j.get()),
            concat({{"jobname", "groupid", "error", "read", "write", "trim", "sync"},
                    kTailKeys,
                    {"total_err", "first_error", "latency_depth", "latency_target",
                     "latency_percentile", "latency_window", "desc", "block", "steadystate"}}));
  // The tree itself already holds the escaped text, backslashes included, before anything is
  // printed.
  EXPECT_STREQ(find(j.get(), "desc")->string, "say \\\"hi\\\"");
  EXPECT_EQ(keys_of(child(child(j.get(), "block"), "states")),
            (keys{"unwritten", "trimmed", "written", "trim failure", "write failure"}));
  const json_object* ss = child(j.get(), "steadystate");
  EXPECT_EQ(keys_of(ss),
            (keys{"ss", "duration", "attained", "criterion", "max_deviation", "slope", "data"}));
  // IOPS, SLOPE and PCT in ss_state give the name, the suffix and the percent sign; the limit is
  // printed with six decimals.
  EXPECT_STREQ(find(ss, "ss")->string, "iops_slope:0.300000%");
  const json_object* data = child(ss, "data");
  EXPECT_EQ(keys_of(data), (keys{"bw_mean", "iops_mean", "iops", "bw"}));
  EXPECT_EQ(find(data, "iops_mean")->integer_number, 20);
  // Full and not attained: the oldest entry is the one before the head.
  const json_array* arr = find(data, "iops")->array;
  ASSERT_EQ(arr->value_cnt, 3);
  // ss_head is 1, so the walk starts at index 0 and yields 10, 20, 30.
  EXPECT_EQ(arr->values[0]->integer_number, 10);
  EXPECT_EQ(arr->values[2]->integer_number, 30);
}

TEST_F(JsonOut, EmptyNameIsStoredAsEmptyString) {
  ts_->name[0] = '\0';
  json_ptr j = job();
  ASSERT_NE(find(j.get(), "jobname"), nullptr);
  EXPECT_STREQ(find(j.get(), "jobname")->string, "");
}

TEST_F(JsonOut, RootDocumentKeysAndTrailingNewline) {
  kiv_opt_list global = {{"ioengine", "null", true}};
  json_array* jobs = nullptr;
  json_object* root = json_report_root_create(&global, &jobs);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(jobs, nullptr);
  EXPECT_EQ(keys_of(root),
            (keys{"kiv version", "timestamp", "timestamp_ms", "time", "global options", "jobs"}));
  EXPECT_STREQ(find(root, "kiv version")->string, "kiv-3.33");
  // Integer division drops the milliseconds. The two are sure to agree only if they come from the
  // same clock reading.
  EXPECT_EQ(find(root, "timestamp_ms")->integer_number / 1000,
            find(root, "timestamp")->integer_number);
  // Text from ctime() ends in a newline, which must not get into the value.
  EXPECT_EQ(strchr(find(root, "time")->string, '\n'), nullptr);
  json_array_add_value_object(jobs, show_thread_status_json(ts_.get(), &rs_, nullptr));
  buf_output out;
  buf_output_init(&out);
  json_report_root_finish(root, &out);
  const std::string text(out.buf, out.buflen);
  buf_output_free(&out);
  EXPECT_EQ(text.rfind("{\n  \"kiv version\" : \"kiv-3.33\",\n", 0), 0u);
  EXPECT_NE(text.find("  \"global options\" : {\n    \"ioengine\" : \"null\"\n  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"jobs\" : [\n    {\n      \"jobname\" : \"job1\",\n"), std::string::npos);
  // The tail is 6 + 4 + 2 = 12 characters: the job's brace, the array's bracket and the root's
  // brace, with indent and newline.
  EXPECT_EQ(text.substr(text.size() - 12), "    }\n  ]\n}\n");
}

}  // namespace
