// Job files as users write them, read back through "--showcmd" and
// "--parse-only" so that nothing runs.
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace {

// expect_out is the whole standard output, down to the blank that kiv prints before the newline;
// what only labels a failure.
struct showcmd_case {
  const char* what;
  const char* jobfile;
  std::vector<std::string> extra_args;
  const char* expect_out;
};

class JobFileShowcmd : public ::testing::TestWithParam<showcmd_case> {};

// Extra options go in front of the file name, as in "--showcmd --section=b job.kiv".
TEST_P(JobFileShowcmd, PrintsTheJobsAsCommandLine) {
  const showcmd_case& c = GetParam();
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", c.jobfile);
  std::vector<std::string> args = {"--showcmd"};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  args.push_back("job.kiv");
  run_result r = run_kiv(args, dir.path());
  EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
  // An exact comparison, so a stray banner or warning on standard output fails the case too.
  EXPECT_EQ(r.out, c.expect_out) << c.what;
}

// Global options are printed before the first --name. A comment is cut together with the blanks
// before it, and "size=1m# cut" shows that it needs no blank in front. A value with a blank comes
// back in quotes. Selecting section b still keeps the global options, while a and c disappear.
INSTANTIATE_TEST_SUITE_P(
    JobFile, JobFileShowcmd,
    ::testing::Values(
        showcmd_case{"global and two jobs",
                     "[global]\nbs=4k\n[a]\nrw=read\n[b]\nrw=write\n",
                     {},
                     "kiv --bs=4k --name=a --rw=read --name=b --rw=write \n"},
        showcmd_case{"comments and blanks",
                     "; a comment\n# another\n\n[a]\n  bs=8k ; trailing comment\nsize=1m# cut\n",
                     {},
                     "kiv --name=a --bs=8k --size=1m \n"},
        showcmd_case{"bare option and quoted description",
                     "[a]\ndescription=two words\ntime_based\nruntime=1\n",
                     {},
                     "kiv --name=a --description=\"two words\" --time_based --runtime=1 \n"},
        showcmd_case{"section selection",
                     "[global]\nbs=4k\n[a]\nrw=read\n[b]\nrw=write\n[c]\n",
                     {"--section=b"},
                     "kiv --bs=4k --name=b --rw=write \n"}));

// The job file is a std::string here because the long-line case builds its text at run time. Every
// entry of messages must appear in the error output, in no particular order.
struct failure_case {
  const char* what;
  std::string jobfile;
  int status;
  std::vector<std::string> messages;
};

class JobFileFailure : public ::testing::TestWithParam<failure_case> {};

// The include file is written for every case although one case names it. Its "bs=4k" is acceptable
// in an include; the "[x]" after it is what must be refused.
TEST_P(JobFileFailure, ReportsAndEnds) {
  const failure_case& c = GetParam();
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", c.jobfile);
  write_file(dir.path() + "/with_section.inc", "bs=4k\n[x]\n");
  run_result r = run_kiv({"--parse-only", "job.kiv"}, dir.path());
  EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
  // Searches for each message instead of comparing the whole output, so other lines on standard
  // error do not matter.
  for (const std::string& m : c.messages) EXPECT_TRUE(contains(r.err, m)) << m << "\n" << r.err;
}

// In the dropped-section case job b is valid, yet the status is still 1: one dropped job fails the
// dry run. The long line has 12 + 9000 = 9012 characters, over the limit of 8191. In the bssplit
// case 60 + 60 is already 120 before the last entry, which has no percentage of its own.
INSTANTIATE_TEST_SUITE_P(
    JobFile, JobFileFailure,
    ::testing::Values(
        failure_case{"option outside a section",
                     "bs=4k\n[a]\n",
                     1,
                     {"kiv: option <bs=4k> outside of [] job section\n"}},
        failure_case{"section in an included file",
                     "[a]\ninclude with_section.inc\n",
                     1,
                     {"No new sections in included files\n",
                      "while parsing include file with_section.inc\n"}},
        failure_case{"include without a name",
                     "[a]\ninclude\n",
                     1,
                     {"kiv: no file name after include in line 'include' of job.kiv\n"}},
        failure_case{"missing include",
                     "[a]\ninclude nosuch.inc\n",
                     1,
                     {"kiv: unable to open 'nosuch.inc' job file\n"}},
        failure_case{"a dropped section fails the dry run",
                     "[a]\nnosuchoption=1\n[b]\nrw=read\n",
                     1,
                     {"Bad option <nosuchoption=1>\n", "kiv: job a dropped\n"}},
        failure_case{"a line longer than the reader's buffer",
                     "[a]\ndescription=" + std::string(9000, 'x') + "\nbs=4k\n",
                     1,
                     {"kiv: a line of job file job.kiv is longer than 8191 characters\n"}},
        failure_case{
            "bssplit over 100%",
            "[a]\nbssplit=4k/60:8k/60:16k\n",
            1,
            {"kiv: bssplit percentages add to more than 100%\n", "kiv: job a dropped\n"}}));

// The path is absolute and its directory does not exist, so the outcome does not depend on where
// the test runs.
TEST(JobFile, UnreadableFileFails) {
  run_result r = run_kiv({"--parse-only", "/nonexistent/job.kiv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "kiv: unable to open '/nonexistent/job.kiv' job file\n")) << r.err;
}

// kiv runs in the parent directory while common.inc exists only in sub, so a lookup from the
// working directory would not find it. The expected output also fixes the place of the included
// options: bs lands where the include line stood, before rw.
TEST(JobFile, IncludeIsFoundBesideTheIncludingFile) {
  temp_dir dir;
  std::string sub = dir.path() + "/sub";
  // The quotes keep a temporary path with blanks in it as one shell word.
  ASSERT_EQ(system(("mkdir -p '" + sub + "'").c_str()), 0);
  write_file(sub + "/job.kiv", "[a]\ninclude common.inc\nrw=write\n");
  write_file(sub + "/common.inc", "bs=16k\n");
  run_result r = run_kiv({"--showcmd", "sub/job.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kiv --name=a --bs=16k --rw=write \n");
}

// "-" in place of a job file name makes kiv read the jobs from standard input, which the second
// argument supplies.
TEST(JobFile, ReadFromStandardInput) {
  run_result r = run_kiv_stdin({"--showcmd", "-"}, "[a]\nbs=4k\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kiv --name=a --bs=4k \n");
}

// Standard input has one reader: the job file, or one job's trace.
TEST(JobFile, StandardInputHasOneReader) {
  const char* msg =
      "kiv: only one user (read_iolog_file/job file) of stdin is permitted at once but more than "
      "one was found.\n";
  // The job file itself already occupies standard input here, so the job's own "-" is the second
  // user and the job is dropped.
  run_result r = run_kiv_stdin({"--parse-only", "-"}, "[a]\nread_iolog=-\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, msg)) << r.err;
  EXPECT_TRUE(contains(r.err, "kiv: job a dropped\n")) << r.err;

  temp_dir dir;
  // Now the job file comes from disk, which leaves standard input free for one job. Job a takes
  // it. Job b asks for it again, as the first name in the list "-:x.log", and is dropped. Job c
  // does not use it and must survive, as must a.
  write_file(dir.path() + "/job.kiv", "[a]\nread_iolog=-\n[b]\nread_iolog=-:x.log\n[c]\nbs=4k\n");
  r = run_kiv({"--parse-only", "job.kiv"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "kiv: job b dropped\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "kiv: job a dropped")) << r.err;
  EXPECT_FALSE(contains(r.err, "kiv: job c dropped")) << r.err;
}

// The section selection applies to the first job file only.
TEST(JobFile, SecondFileIsReadWhole) {
  // Both files have a section a, which tells the two treatments apart: a of one.kiv is left out by
  // "--section=b", while a of two.kiv is printed. Each file gives a command line of its own, hence
  // the two "kiv" lines.
  temp_dir dir;
  write_file(dir.path() + "/one.kiv", "[a]\nbs=4k\n[b]\nbs=8k\n");
  write_file(dir.path() + "/two.kiv", "[a]\nbs=16k\n[c]\nbs=32k\n");
  run_result r = run_kiv({"--showcmd", "--section=b", "one.kiv", "two.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kiv --name=b --bs=8k \nkiv --name=a --bs=16k --name=c --bs=32k \n");
}

// A global section after a job changes the defaults of the jobs below it
// only; a second job file starts from fresh defaults, and its first job
// starts a new group.
TEST(JobFile, LaterGlobalsAndSecondFiles) {
  temp_dir dir;
  // Job a comes before the second global section and keeps the default of 4096, while b gets 8192.
  write_file(dir.path() + "/one.kiv",
             "[global]\nioengine=null\nsize=64k\n[a]\n[global]\nbs=8k\n[b]\n");
  // No bs is set here, so 4096 for c shows that the first file's 8k did not carry over. The engine
  // and size are repeated because the first file's globals do not apply.
  write_file(dir.path() + "/two.kiv", "[global]\nioengine=null\nsize=64k\n[c]\n[d]\n");
  // Unlike the dry runs above, this one really runs the jobs, on the null engine, because the job
  // lines with their group numbers are what is checked.
  run_result r = run_kiv({"one.kiv", "two.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The entry for d is only the start of its line, which is enough to show its group and block
  // size.
  for (const char* line :
       {"a: (g=0): rw=read, bs=(R) 4096B-4096B, (W) 4096B-4096B, (T) 4096B-4096B, "
        "ioengine=null, iodepth=1\n",
        "b: (g=0): rw=read, bs=(R) 8192B-8192B, (W) 8192B-8192B, (T) 8192B-8192B, "
        "ioengine=null, iodepth=1\n",
        "c: (g=1): rw=read, bs=(R) 4096B-4096B, (W) 4096B-4096B, (T) 4096B-4096B, "
        "ioengine=null, iodepth=1\n",
        "d: (g=1): rw=read, bs=(R) 4096B-4096B"})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
}

}  // namespace

// A job file written with the whole vocabulary parses, whether or not the
// subsystem behind an option runs yet.
TEST(JobFile, BroadVocabularyParses) {
  temp_dir dir;
  // The literals are joined into one string, so each option needs its own "\n"; without it two
  // options would merge into one line. Job writer takes on the global options as its defaults, so
  // they have to be accepted together and not just one at a time. write_iops_log and
  // refill_buffers stand without a value on purpose, to cover the bare form.
  write_file(dir.path() + "/job.kiv",
             "[global]\n"
             "io_submit_mode=offload\n"
             "serialize_overlap=1\n"
             "steadystate=iops_slope:0.5%\n"
             "ss_dur=60\n"
             "ss_ramp=5s\n"
             "verify=crc32c\n"
             "verify_interval=4096\n"
             "verify_pattern=0xdeadbeef\n"
             "verify_fatal=1\n"
             "verify_backlog=1024\n"
             "verify_backlog_batch=16\n"
             "verify_async_cpus=0\n"
             "write_iolog=trace.log\n"
             "replay_skip=trim,sync\n"
             "replay_time_scale=50\n"
             "zonecapacity=1m\n"
             "zone_reset_threshold=0.9\n"
             "max_open_zones=8\n"
             "nice=5\n"
             "cpus_allowed=0\n"
             "cpus_allowed_policy=split\n"
             "thinktime_spin=10\n"
             "thinktime_blocks=4\n"
             "thinktime_blocks_type=issue\n"
             "rate=1m,2m\n"
             "rate_iops_min=10\n"
             "rate_process=poisson\n"
             "ratecycle=500\n"
             "max_latency=20ms\n"
             "latency_target=5ms\n"
             "latency_window=1s\n"
             "latency_percentile=99\n"
             "per_job_logs=0\n"
             "write_bw_log=bw\n"
             "write_lat_log=lat\n"
             "write_iops_log\n"
             "write_hist_log=hist\n"
             "log_avg_msec=100\n"
             "log_entries=4096\n"
             "log_offset=1\n"
             "log_compression=1m\n"
             "log_store_compressed=1\n"
             "refill_buffers\n"
             "buffer_compress_percentage=30\n"
             "buffer_compress_chunk=4k\n"
             "dedupe_percentage=20\n"
             "dedupe_mode=working_set\n"
             "error_dump=1\n"
             "cgroup_nodelete=1\n"
             "flow_id=2\n"
             "flow=100\n"
             "flow_sleep=1000\n"
             "verifysort=1\n"
             "[writer]\n"
             "rw=randwrite\n"
             "size=1m\n");
  // A dry run is enough, since only the parsing is under test; no trace, log or data file needs to
  // exist.
  run_result r = run_kiv({"--parse-only", "job.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // A job with an option that is refused is reported as dropped, so this names the cause more
  // directly than the status does.
  EXPECT_FALSE(contains(r.err, "dropped")) << r.err;
}
