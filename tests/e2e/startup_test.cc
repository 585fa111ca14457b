// The program's entry as a user meets it: no jobs, the actions that end the
// program early, and the checks on program options.
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace {

// Asking for nothing is an error, so the status is 1, yet the usage text still goes to standard
// output while the complaint goes to standard error. The --help case below exits with 0.
TEST(Startup, NoJobsPrintsUsageAndFails) {
  run_result r = run_kiv({});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // Text after the prefix is left unchecked.
  EXPECT_EQ(r.err.rfind("No job(s) defined\n\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out.rfind("kiv-3.33\n", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "[options] [job options] <job file(s)>\n"));
  EXPECT_TRUE(contains(r.out, "  --aux-path=path\tUse this path for kiv state generated files\n"));
}

TEST(Startup, UsageWrapsDebugCategories) {
  run_result r = run_kiv({"--help"});
  ASSERT_EQ(r.status, 0);
  const std::string head = "  --debug=options\tEnable debug logging. May be one/more of:\n";
  size_t at = r.out.find(head);
  // ASSERT rather than EXPECT, because the offsets below are computed from this position and mean
  // nothing if the heading is absent.
  ASSERT_NE(at, std::string::npos);
  // The list is whatever lies between the heading and the next option. If --parse-only were not
  // found after it, substr would run to the end of the output and the comparison below would fail.
  size_t end = r.out.find("  --parse-only", at);
  std::string list = r.out.substr(at + head.size(), end - at - head.size());
  // An exact match, so line breaks and tabs count too. The same 19 names, in the same order, are
  // expected by DebugListAndMasks, which also has "all" at the end; a new category changes both
  // tests.
  EXPECT_EQ(list,
            "\t\t\tprocess,file,io,mem,blktrace,verify,random,parse,diskutil,\n"
            "\t\t\tjob,mutex,profile,time,net,rate,compress,steadystate,\n"
            "\t\t\thelperthread,zbd\n");
  EXPECT_TRUE(contains(r.out, "  --cmdhelp=cmd\t\tPrint command help, \"all\" for all of them\n"));
  EXPECT_TRUE(contains(r.out, "            \t\tMay be \"always\", \"never\" or \"auto\"\n"));
  EXPECT_TRUE(
      contains(r.out,
               "  --status-interval=t\tForce full status dump every 't' period passed\n"
               "            \t\tJSON: one document per dump, each ending with a newline\n"));
}

// The file named here does not have to exist: equality on the whole output and status 0 show that
// the version is printed and nothing is said about the job file.
TEST(Startup, VersionWinsOverJobFiles) {
  run_result r = run_kiv({"--version", "nonexistent.kiv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kiv-3.33\n");
}

TEST(Startup, CpuClockTestPasses) {
  run_result r = run_kiv({"--cpuclock-test"});
  EXPECT_TRUE(contains(r.out, "cs: reliable_tsc: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "cs: Testing ")) << r.out;
  // The outcome depends on the clock of the machine running the test, so a failing status of 1 is
  // accepted as well. Only a status of 0 obliges the program to print the pass line.
  if (r.status == 0) {
    EXPECT_TRUE(contains(r.out, "cs: Pass!\n")) << r.out;
  }
  EXPECT_TRUE(r.status == 0 || r.status == 1);
}

struct bad_option_case {
  std::vector<std::string> args;
  std::vector<std::string> messages;  // each must appear on standard error
};

class BadProgramOption : public ::testing::TestWithParam<bad_option_case> {};

// Messages are looked for anywhere in standard error, so their order and any additional text do
// not matter. The message is added to the failure output to show which one was missing.
TEST_P(BadProgramOption, FailsWithItsMessage) {
  const bad_option_case& c = GetParam();
  run_result r = run_kiv(c.args);
  EXPECT_EQ(r.status, 1);
  for (const std::string& m : c.messages) EXPECT_TRUE(contains(r.err, m)) << m << "\n" << r.err;
}

// Several values sit just outside a limit whose accepted side is in the GoodProgramOption list:
// 249ms against 250ms, 999us against 1ms, and terse versions 1 and 6 around 2 and 5. The json,xml
// case needs two messages, one for the bad item and one for the option as a whole.
INSTANTIATE_TEST_SUITE_P(
    Startup, BadProgramOption,
    ::testing::Values(
        bad_option_case{{"--eta-interval=249ms"},
                        {"kiv: eta interval time too short (250msec min)\n"}},
        bad_option_case{{"--eta-newline=0"}, {"kiv: eta new line time too short\n"}},
        bad_option_case{{"--status-interval=999us"}, {"kiv: status interval too small\n"}},
        bad_option_case{{"--terse-version=1"}, {"kiv: bad terse version format\n"}},
        bad_option_case{{"--terse-version=6"}, {"kiv: bad terse version format\n"}},
        bad_option_case{
            {"--output-format=json,xml"},
            {"kiv: invalid output format xml\n", "kiv: failed parsing output-format\n"}},
        bad_option_case{{"--section=global"}, {"kiv: can't use global as only section\n"}},
        bad_option_case{{"--latency-log=x"},
                        {"kiv: --latency-log is deprecated. Use per-job latency log options.\n"}},
        bad_option_case{{"--outptu=x"},
                        {"unrecognized option '--outptu=x'\n", "Did you mean output?\n"}},
        bad_option_case{{"--zzzzzzzzzzzzzzzzzz"}, {"unrecognized option '--zzzzzzzzzzzzzzzzzz'\n"}},
        bad_option_case{{"--profile=nosuch"}, {"kiv: profile 'nosuch' not found\n"}}));

// The copy test's listing and its refusal; a real run moves gigabytes and is
// left to the command line.
TEST(Startup, MemcpyTestListsAndRefusesUnknownMethods) {
  const char* methods = "memcpy\nmemmove\nsimple\nhybrid\n";
  // Both words give the same listing, and the status is 1 even though the request was understood.
  for (const char* arg : {"--memcpytest=list", "--memcpytest=help"}) {
    run_result r = run_kiv({arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.out, methods) << arg;
  }
  run_result r = run_kiv({"--memcpytest=fast,faster"});
  EXPECT_EQ(r.status, 1);
  // The value is echoed whole, not split at the comma. The complaint goes to standard error and
  // the list of methods to standard output, so each stream is compared in full.
  EXPECT_EQ(r.err, "kiv: unknown hash `fast,faster`. Available:\n");
  EXPECT_EQ(r.out, methods);
}

TEST(Startup, IdleProfCalibrationAndBadModes) {
  run_result r = run_kiv({"--idle-prof=calibrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the heading and the unit-work line.
  EXPECT_TRUE(r.out.rfind("CPU idleness:\n  unit work: mean=", 0) == 0) << r.out;
  EXPECT_TRUE(contains(r.out, " stddev=")) << r.out;
  // The system line belongs to the report made after a run, which the next test checks.
  // Calibration alone must not print it.
  EXPECT_FALSE(contains(r.out, "system:")) << r.out;

  r = run_kiv({"--idle-prof=sometimes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "kiv: incorrect idle-prof option: sometimes\n")) << r.err;
}

// A job run with system-wide idle profiling reports the idleness after the
// groups, and in JSON as "cpu_idleness".
TEST(Startup, IdleProfReportsAfterTheRun) {
  temp_dir dir;
  // Asking for normal and json together lets one run check both reports, since both arrive on
  // standard output.
  run_result r = run_kiv({"--idle-prof=percpu", "--name=j", "--ioengine=null", "--size=1m",
                          "--output-format=normal,json"},
                         dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\nCPU idleness:\n  system: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  percpu: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"cpu_idleness\" : {")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"unit_mean\"")) << r.out;
}

// The table of bad options can only require text to be present, so the absence of a suggestion for
// the same argument needs its own test. The near miss --outptu is the case that does get one.
TEST(Startup, FarOptionGetsNoSuggestion) {
  run_result r = run_kiv({"--zzzzzzzzzzzzzzzzzz"});
  EXPECT_FALSE(contains(r.err, "Did you mean")) << r.err;
}

struct good_option_case {
  std::vector<std::string> args;
};

class GoodProgramOption : public ::testing::TestWithParam<good_option_case> {};

// Accepted values lead on to the usual end without jobs, not to an option error.
TEST_P(GoodProgramOption, IsAccepted) {
  run_result r = run_kiv(GetParam().args);
  EXPECT_EQ(r.status, 1);
  // Checking the start of standard error, not just its contents, matters here: an option error
  // printed ahead of this line would make the test fail.
  EXPECT_EQ(r.err.rfind("No job(s) defined", 0), 0u) << r.err;
}

// These are the accepted neighbours of values refused above. The bare --eta-interval=1 also shows
// that a number without a unit is not taken as milliseconds, since 249ms is already too short.
INSTANTIATE_TEST_SUITE_P(Startup, GoodProgramOption,
                         ::testing::Values(good_option_case{{"--eta-interval=250ms"}},
                                           good_option_case{{"--eta-interval=1"}},
                                           good_option_case{{"--status-interval=1ms"}},
                                           good_option_case{{"--terse-version=2"}},
                                           good_option_case{{"--terse-version=5"}},
                                           good_option_case{{"--output-format=json,normal"}},
                                           good_option_case{{"--eta=never"}},
                                           good_option_case{{"--alloc-size=1024"}},
                                           good_option_case{{"--max-jobs=4"}}));

TEST(Startup, DebugListAndMasks) {
  run_result r = run_kiv({"--debug=?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "kiv: dumping debug options:process,file,io,mem,blktrace,verify,random,parse,diskutil,"
            "job,mutex,profile,time,net,rate,compress,steadystate,helperthread,zbd,all\n");

  // Each item is handled on its own: io and file are set although the list ends in an unknown
  // name. A bare job lacks its number and is reported on standard output, while the unknown name
  // is reported on standard error.
  r = run_kiv({"--debug=io,file,job,nosuch"});
  EXPECT_EQ(r.status, 1);  // no jobs
  EXPECT_TRUE(contains(r.out, "kiv: set debug option io\n"));
  EXPECT_TRUE(contains(r.out, "kiv: set debug option file\n"));
  EXPECT_TRUE(contains(r.out, "kiv: missing job number\n"));
  EXPECT_TRUE(contains(r.err, "kiv: debug mask nosuch not found\n"));

  // With a number after the colon, job selects that job instead of reporting a missing number.
  r = run_kiv({"--debug=job:3"});
  EXPECT_TRUE(contains(r.out, "kiv: set debug jobno 3\n"));
}

TEST(Startup, OutputFileTakesNormalAndErrorOutput) {
  temp_dir dir;
  std::string path = dir.path() + "/out.txt";
  run_result r = run_kiv({"--output=" + path});
  EXPECT_EQ(r.status, 1);
  std::string file = read_file(path);
  // Errors land in the file and, with output redirected, on the terminal too.
  EXPECT_TRUE(contains(file, "No job(s) defined")) << file;
  EXPECT_TRUE(contains(r.err, "No job(s) defined")) << r.err;
}

}  // namespace
