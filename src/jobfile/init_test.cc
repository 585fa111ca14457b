// Job creation: the option fix-ups and their messages, reporting groups, the
// random start delay and the clones, on jobs made from option texts the way
// a job file section makes them.
#include "jobfile/init.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "base/log.h"
#include "files/file.h"
#include "front/kiv.h"
#include "job/thread_data.h"
#include "jobfile/options.h"

namespace {

// Shared fixture that gives each test an empty job table and fresh default options. Job records,
// thread_number, def_thread and the option globals are process-wide, so without the resets before
// and after a test its jobs would be counted by the next one.
class JobCreation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The derived suites inherit this function and gtest runs it for each of them; the
    // function-local static makes initialize_kiv run just once for the process.
    static bool once = [] {
      initialize_kiv(nullptr);
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    free_threads_shm();
    reset_kiv_state();
    prepare_def_thread();
    saved_format_ = output_format;
    output_format = 0;  // no job lines
  }
  // Also puts back the globals that single tests switch on. It runs even when an ASSERT has left
  // the test body early, so a failure cannot leak warnings_fatal or merge_blktrace_only into later
  // tests.
  void TearDown() override {
    free_threads_shm();
    reset_kiv_state();
    output_format = saved_format_;
    warnings_fatal = 0;
    merge_blktrace_only = false;
  }

  // A section named name with these option lines, parsed and added.
  static int add(const char* name, std::vector<const char*> texts) {
    // The result tells where a section failed: -2 means no record was available, -3 means the
    // texts did not parse, and other values come from add_job. The record is given back here only
    // on the parse failure; after add_job this helper no longer touches it.
    thread_data* td = get_new_job(false, &def_thread, false, name);
    if (!td) return -2;
    if (kiv_options_parse(td, texts.data(), static_cast<int>(texts.size()), &td->opt_list)) {
      put_job(td);
      return -3;
    }
    return add_job(td, name, 0, 0, KIV_CLIENT_TYPE_CLI);
  }

  unsigned int saved_format_ = 0;
};

// Every check runs and reports, in the order the checks come, before the job
// is refused.
TEST_F(JobCreation, FixupMessagesComeAllAndInOrder) {
  // One option list trips six checks together. For the size check, 1k is 1024 bytes and bs=4k is
  // 4096, which gives the two numbers in the expected message.
  captured_log cap;
  EXPECT_EQ(add("a", {"ioengine=null", "size=1k", "bs=4k", "rate=1m", "rate_iops=5", "time_based",
                      "thread=0", "read_iolog=trace", "write_iolog=out",
                      "block_error_percentiles=1", "nrfiles=2", "filename=f1:f2"}),
            -1);
  EXPECT_EQ(thread_number, 0);
  const char* expected[] = {
      "kiv: this platform does not support process shared mutexes, forcing use of threads. Use "
      "the 'thread' option to get rid of this warning.\n",
      "kiv: read iolog overrides write_iolog\n",
      "kiv: rate and rate_iops are mutually exclusive\n",
      "kiv: time_based requires a runtime/timeout setting\n",
      "kiv: size too small, must not be less than minimum block size: 1024 < 4096\n",
      "kiv: block error histogram only available with a single file per job, but 2 files "
      "provided\n",
  };
  // Each search starts where the previous match ended, so a message that was logged too early
  // counts as missing and the order is tested along with the presence.
  size_t at = 0;
  for (const char* m : expected) {
    size_t pos = cap.text.find(m, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << m << "\n" << cap.text;
    at = pos + strlen(m);
  }
}

// One row per warning: texts are added to a small valid job, and message must then appear
// somewhere in the log.
struct warning_case {
  const char* what;
  std::vector<const char*> texts;
  const char* message;
};

class FixupWarning : public JobCreation, public ::testing::WithParamInterface<warning_case> {};

// A warning lets the job through, and refuses it with --warnings-fatal.
TEST_P(FixupWarning, IsFatalOnlyWhenAsked) {
  const warning_case& c = GetParam();
  std::vector<const char*> texts = {"ioengine=null", "size=64k"};
  texts.insert(texts.end(), c.texts.begin(), c.texts.end());
  {
    // The inner scope ends the first capture before the second begins, so the messages of the
    // fatal pass are checked on their own.
    captured_log cap;
    EXPECT_EQ(add("w", texts), 0) << c.what;
    EXPECT_NE(cap.text.find(c.message), std::string::npos) << c.what << "\n" << cap.text;
  }
  // Compared with zero rather than one because the shared-file case has numjobs=2 and creates two
  // records.
  EXPECT_GT(thread_number, 0);
  // The jobs of the first pass are removed so that the final count of 0 speaks for the refused job
  // alone.
  free_threads_shm();
  reset_kiv_state();
  warnings_fatal = 1;
  captured_log cap;
  EXPECT_EQ(add("w", texts), -1) << c.what;
  EXPECT_NE(cap.text.find(c.message), std::string::npos) << c.what << "\n" << cap.text;
  EXPECT_EQ(thread_number, 0);
}

INSTANTIATE_TEST_SUITE_P(
    JobCreation, FixupWarning,
    ::testing::Values(
        warning_case{"processes asked for",
                     {"thread=0"},
                     "kiv: this platform does not support process shared mutexes, forcing use of "
                     "threads. Use the 'thread' option to get rid of this warning.\n"},
        warning_case{"trace read and written",
                     {"read_iolog=trace", "write_iolog=out"},
                     "kiv: read iolog overrides write_iolog\n"},
        warning_case{"time_based without runtime",
                     {"time_based"},
                     "kiv: time_based requires a runtime/timeout setting\n"},
        warning_case{"blockalign",
                     {"rw=randread", "ba=8k"},
                     "kiv: Any use of blockalign= turns off randommap\n"},
        warning_case{"writers sharing a file under verify",
                     {"rw=write", "verify=md5", "numjobs=2", "filename=shared"},
                     "kiv: multiple writers may overwrite blocks that belong to other jobs. This "
                     "can cause verification failures.\n"}));

// One row per fix-up: holds looks at the finished job and tells whether add_job rewrote the
// options as described.
struct effect_case {
  const char* what;
  std::vector<const char*> texts;
  std::function<bool(const thread_data*)> holds;
};

class FixupEffect : public JobCreation, public ::testing::WithParamInterface<effect_case> {};

TEST_P(FixupEffect, IsApplied) {
  const effect_case& c = GetParam();
  std::vector<const char*> texts = {"ioengine=null", "size=1m"};
  texts.insert(texts.end(), c.texts.begin(), c.texts.end());
  captured_log quiet;
  // An ASSERT, because the predicate below reads job 0, which exists only when the job was
  // accepted.
  ASSERT_EQ(add("e", texts), 0) << c.what << "\n" << quiet.text;
  EXPECT_TRUE(c.holds(tnumber_to_td(0))) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    JobCreation, FixupEffect,
    ::testing::Values(
        effect_case{"processes become threads",
                    {"thread=0"},
                    [](const thread_data* td) { return td->o.use_thread == 1; }},
        effect_case{"queue depth limits follow iodepth",
                    {"iodepth=8", "iodepth_batch=16", "iodepth_batch_complete_min=4"},
                    [](const thread_data* td) {
                      // A batch of 16 is cut to the depth of 8, the unset low mark takes the
                      // depth, and the unset completion maximum is raised to the given minimum of
                      // 4.
                      return td->o.iodepth_low == 8 && td->o.iodepth_batch == 8 &&
                             td->o.iodepth_batch_complete_max == 4;
                    }},
        effect_case{"spin capped at the think time",
                    {"thinktime=10", "thinktime_spin=50"},
                    [](const thread_data* td) { return td->o.thinktime_spin == 10; }},
        effect_case{"verify interval divides both write sizes",
                    {"rw=write", "verify=crc32c", "bsrange=6k-8k"},
                    [](const thread_data* td) {
                      // The sizes 6k and 8k are 6144 and 8192 bytes, and 2048 is the largest
                      // number that divides both.
                      return td->o.verify_interval == 2048 && td->o.refill_buffers == 1;
                    }},
        effect_case{"all-compressible buffers are zeros",
                    {"buffer_compress_percentage=100"},
                    [](const thread_data* td) {
                      return td->o.zero_buffers == 1 && td->o.compress_percentage == 0;
                    }},
        effect_case{"atomic implies direct",
                    {"atomic=1"},
                    [](const thread_data* td) { return td->o.odirect == 1; }},
        effect_case{"latency limits in nanoseconds",
                    {"max_latency=2ms", "latency_target=3"},
                    [](const thread_data* td) {
                      // Plain values are microseconds and the job keeps nanoseconds: 2ms becomes
                      // 2000000 and 3 becomes 3000.
                      return td->o.max_latency[DDIR_READ] == 2000000 &&
                             td->o.latency_target == 3000;
                    }},
        effect_case{"a distribution gives up the random map",
                    {"rw=randread", "random_distribution=zipf"},
                    [](const thread_data* td) { return td->o.norandommap == 1; }},
        effect_case{"reading jobs overwrite",
                    {"rw=randrw"},
                    [](const thread_data* td) { return td->o.overwrite == 1; }},
        effect_case{"disabled latencies report no percentiles",
                    {"lat_percentiles=1", "disable_lat=1", "disable_clat=1"},
                    [](const thread_data* td) {
                      return td->o.lat_percentiles == 0 && td->o.clat_percentiles == 0;
                    }},
        effect_case{"serialize_overlap only for deep writers",
                    {"serialize_overlap=1"},
                    [](const thread_data* td) { return td->o.serialize_overlap == 0; }},
        effect_case{"loops at least one", {"loops=0"}, [](const thread_data* td) {
                      return td->loops == 1;
                    }}));

// "startdelay=lo-hi" draws each job's delay, clones included, from the
// range the user gave; the draws repeat from run to run.
TEST_F(JobCreation, StartDelayIsDrawnForEveryClone) {
  const unsigned long long s = 1000000;
  // Starts from an empty job table on each call and returns the delays in job order, so that two
  // calls with the same range can be compared element by element.
  auto delays = [&](const char* range) {
    free_threads_shm();
    reset_kiv_state();
    std::string opt = std::string("startdelay=") + range;
    EXPECT_EQ(add("d", {"ioengine=null", "size=64k", "numjobs=8", opt.c_str()}), 0);
    std::vector<unsigned long long> v;
    for (int i = 0; i < thread_number; i++) v.push_back(tnumber_to_td(i)->o.start_delay);
    return v;
  };
  std::vector<unsigned long long> first = delays("1-3");
  ASSERT_EQ(first.size(), 8u);
  // At least one clone must differ from the first; a delay drawn once and copied to the clones
  // would pass the range checks but fail here.
  bool differ = false;
  for (unsigned long long d : first) {
    EXPECT_GE(d, 1 * s);
    EXPECT_LE(d, 3 * s);
    differ |= d != first[0];
  }
  EXPECT_TRUE(differ);
  EXPECT_EQ(delays("1-3"), first);
  // Bounds the wrong way round are the same range.
  for (unsigned long long d : delays("3-1")) {
    EXPECT_GE(d, 1 * s);
    EXPECT_LE(d, 3 * s);
  }
  // A single value is the delay itself, and a range that starts at 0 keeps
  // starting there for every clone.
  for (unsigned long long d : delays("2")) EXPECT_EQ(d, 2 * s);
  for (unsigned long long d : delays("0-100us")) EXPECT_LE(d, 100u);
  // Looks at the jobs left by the last call above, the range that starts at 0, where the kept
  // lower bound has to stay 0 for each clone.
  for (int i = 0; i < thread_number; i++) EXPECT_EQ(tnumber_to_td(i)->o.start_delay_orig, 0u);
}

// A group reported as one has one latency-percentile setting.
TEST_F(JobCreation, ReportingGroupAgreesOnLatencyPercentiles) {
  captured_log cap;
  ASSERT_EQ(add("a", {"ioengine=null", "size=64k", "group_reporting"}), 0);
  EXPECT_EQ(add("b", {"ioengine=null", "size=64k", "group_reporting", "lat_percentiles=1"}), -1);
  EXPECT_NE(cap.text.find("kiv: lat_percentiles in job: b differs from group\n"), std::string::npos)
      << cap.text;
  EXPECT_EQ(thread_number, 1);
  // Another group, or a job that keeps no statistics, may differ.
  EXPECT_EQ(
      add("c", {"ioengine=null", "size=64k", "group_reporting", "lat_percentiles=1", "stats=0"}),
      0);
  EXPECT_EQ(
      add("d", {"ioengine=null", "size=64k", "group_reporting", "lat_percentiles=1", "new_group"}),
      0);
  // Job b was refused and took no slot, so a, c and d have the indices 0, 1 and 2, and d opened
  // the second group, number 1.
  EXPECT_EQ(tnumber_to_td(2)->groupid, 1);
}

// Clones make their own names from the pattern; a name longer than a
// "filename" may be is cut to that length.
TEST_F(JobCreation, GeneratedFileNames) {
  ASSERT_EQ(add("g", {"ioengine=null", "size=64k", "numjobs=2", "nrfiles=2",
                      "filename_format=$JOBNAME-$jobnum-$filenum"}),
            0);
  ASSERT_EQ(thread_number, 2);
  std::vector<std::string> names;
  for (int i = 0; i < thread_number; i++)
    for (unsigned int f = 0; f < tnumber_to_td(i)->files_index; f++)
      names.push_back(tnumber_to_td(i)->files[f]->file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"g-0-0", "g-0-1", "g-1-0", "g-1-1"}));

  captured_log cap;
  // The pattern expands to 300 letters plus ".0", 302 characters, which is cut to 259 so that a
  // terminating zero still fits into 260 bytes.
  std::string format = "filename_format=" + std::string(300, 'x') + ".$filenum";
  ASSERT_EQ(add("long", {"ioengine=null", "size=64k", format.c_str()}), 0);
  EXPECT_NE(cap.text.find("kiv: truncated filename\n"), std::string::npos) << cap.text;
  EXPECT_EQ(strlen(tnumber_to_td(2)->files[0]->file_name), 259u);
}

// Clones are copies of their job: its name (a "name" option, not the
// section's), its group, and a clone number of their own.
TEST_F(JobCreation, ClonesAreCopiesOfTheirJob) {
  ASSERT_EQ(add("sect", {"ioengine=null", "size=64k", "name=foo", "numjobs=3", "new_group"}), 0);
  ASSERT_EQ(thread_number, 3);
  for (int i = 0; i < 3; i++) {
    const thread_data* td = tnumber_to_td(i);
    EXPECT_STREQ(td->o.name, "foo") << i;
    EXPECT_EQ(td->groupid, 0) << i;
    // Only the first record keeps the count of 3 and the new_group flag. The clones get 1 and 0,
    // while groupid shows that they still belong to the group their job opened.
    EXPECT_EQ(td->o.numjobs, i ? 1u : 3u) << i;
    EXPECT_EQ(td->o.new_group, i ? 0u : 1u) << i;
  }
  // The clone numbers count down: the first clone has 2 and the last has 1.
  EXPECT_EQ(tnumber_to_td(1)->subjob_number, 2);
  EXPECT_EQ(tnumber_to_td(2)->subjob_number, 1);
}

// Clones of a job with a "filename" share that file.
TEST_F(JobCreation, ClonesShareAGivenFile) {
  ASSERT_EQ(add("s", {"ioengine=null", "size=64k", "numjobs=3", "filename=shared"}), 0);
  ASSERT_EQ(thread_number, 3);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(tnumber_to_td(i)->files_index, 1u) << i;
    EXPECT_STREQ(tnumber_to_td(i)->files[0]->file_name, "shared") << i;
  }
}

// wait_for names one first job that exists already.
TEST_F(JobCreation, WaiteeMustBeOneKnownJob) {
  captured_log cap;
  ASSERT_EQ(add("x", {"ioengine=null", "size=64k", "numjobs=2"}), 0);
  // A second section named x makes the name ambiguous. The three records are the first x with its
  // clone plus this one, and the refused waiter adds none.
  ASSERT_EQ(add("x", {"ioengine=null", "size=64k"}), 0);
  EXPECT_EQ(add("w", {"ioengine=null", "size=64k", "wait_for=x"}), -1);
  EXPECT_NE(cap.text.find("w: multiple waitees x found,\nplease avoid duplicates when using "
                          "wait_for option.\n"),
            std::string::npos)
      << cap.text;
  EXPECT_EQ(thread_number, 3);
}

// "--merge-blktrace-only" reads the jobs and runs none.
TEST_F(JobCreation, MergeBlktraceOnlyKeepsNoJob) {
  // TearDown clears this flag again. The section is still parsed and accepted with 0, but neither
  // it nor its clones stay in the table.
  merge_blktrace_only = true;
  EXPECT_EQ(add("m", {"ioengine=null", "size=64k", "numjobs=3"}), 0);
  EXPECT_EQ(thread_number, 0);
}

}  // namespace
