// The built-in workload profiles run from the command line: "tiobench" over
// a directory, "act" over a device (a file here), their options in
// "--cmdhelp", and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// Each test starts the kiv program through run_kiv and judges it from outside, by exit status,
// captured output and the files left behind. Runs that touch files get their own temp_dir, so no
// test depends on another's leftovers. The refusals share one parameterized body, fed from a table
// of arguments and expected messages. The helper here returns -1 when stat fails, so a missing
// file can't pass for an empty one.
long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) ? -1 : static_cast<long long>(st.st_size);
}

TEST(Profile, TiobenchRunsItsFourPhasesWithTheProfileSize) {
  temp_dir dir;
  run_result r = run_kiv({"--profile=tiobench", "--size=1", "--dir=" + dir.path()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* job : {"seqwrite", "randwrite", "seqread", "randread"})
    EXPECT_TRUE(contains(r.out, std::string(job) + ": (groupid=")) << job << "\n" << r.out;
  // Groups count from 0, so a summary for group 3 shows that the four phases ran as four separate
  // groups.
  EXPECT_TRUE(contains(r.out, "Run status group 3 (all jobs):")) << r.out;
  // One MiB over four files: the profile's "size", not the job option.
  for (int i = 1; i <= 4; i++)
    EXPECT_EQ(file_size(dir.path() + "/.kiv.tio." + std::to_string(i)), 262144) << i;
}

TEST(Profile, ActRunsAndJudgesItsSlices) {
  temp_dir dir;
  // 4 << 20 is 4194304 bytes; the target has to exist with its data before the run starts.
  write_file(dir.path() + "/dev", std::string(4 << 20, 'x'));
  run_result r = run_kiv({"--profile=act", "--device-names=" + dir.path() + "/dev",
                          "--test-duration=1s", "--threads-per-queue=1"},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "act-read-" + dir.path() + "/dev: (groupid=")) << r.out;
  EXPECT_TRUE(contains(r.out, "        trans                   device\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nact: test complete, device(s): ")) << r.out;
}

TEST(Profile, CmdhelpOfAProfileListsItsOptionsOnly) {
  run_result r = run_kiv({"--profile=act", "--cmdhelp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "device-names")) << r.out;
  EXPECT_TRUE(contains(r.out, "threads-per-queue")) << r.out;
  // iodepth is an ordinary job option, so finding it here would mean the general list was printed
  // too.
  EXPECT_FALSE(contains(r.out, "iodepth")) << r.out;
}

struct refusal_case {
  std::vector<std::string> args;
  // Matched as a substring of standard error, so other text may surround it.
  std::string message;
};

class ProfileRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ProfileRefusal, FailsWithStatusOne) {
  temp_dir dir;
  run_result r = run_kiv(GetParam().args, dir.path());
  // Exactly 1: another non-zero status fails the test as well.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, GetParam().message)) << r.err;
}

// Nothing creates "d", so the last two cases also expect the bad value to be reported rather than
// the absent device.
INSTANTIATE_TEST_SUITE_P(
    Profile, ProfileRefusal,
    ::testing::Values(refusal_case{{"--profile=nope"}, "kiv: profile 'nope' not found\n"},
                      refusal_case{
                          {"--profile=act"},
                          "act: you need to set IO target(s) with the device-names option.\n"},
                      refusal_case{{"--profile=act", "--device-names=d", "--test-duration=500ms"},
                                   "act: test-duration must be at least one second\n"},
                      refusal_case{{"--profile=act", "--device-names=d", "--threads-per-queue=0"},
                                   "act: threads-per-queue must be at least 1\n"}));

}  // namespace
