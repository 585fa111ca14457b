// Injected faults: units failed by the fault engine (fault_engine.cc), file
// systems that fill, files that go away mid-run, directories kiv may not
// write, and signals that end a run. Each must end with its message and, when
// the job could not do its work, a non-zero status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// The "total_err" of the first job of a JSON report; -1 when it is not there.
long total_err(const std::string& out) {
  const std::string key = "\"total_err\" : ";
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::stol(out.substr(at + key.size()));
}

const std::string kEngine = std::string("--ioengine=external:") + KIV_FAULT_ENGINE;

std::vector<std::string> fault_job(const std::string& dir, const std::vector<std::string>& opts) {
  std::vector<std::string> args = {"--name=f",   kEngine,       "--filename=" + dir + "/f.dat",
                                   "--bs=4k",    "--size=256k", "--output-format=json",
                                   "--iodepth=4"};
  args.insert(args.end(), opts.begin(), opts.end());
  return args;
}

struct fault_case {
  const char* what;
  std::vector<std::string> opts;
  int status;           // 0, or 1 for a job that failed
  const char* message;  // in standard error, or nullptr
  long errors;          // the report's error count (-1: none, the job failed)
};

class Fault : public ::testing::TestWithParam<fault_case> {};

// The failed unit ends the job with the error it had, unless the job may
// continue after that class of errors; then it is counted.
TEST_P(Fault, EndsTheJobOrIsCounted) {
  const fault_case& c = GetParam();
  temp_dir dir;
  // The reads need a file to read.
  ASSERT_EQ(run_kiv(fault_job(dir.path(), {"--rw=write"})).status, 0);
  run_result r = run_kiv(fault_job(dir.path(), c.opts));
  EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
  if (c.message) {
    EXPECT_TRUE(contains(r.err, c.message)) << c.what << "\n" << r.err;
  }
  if (c.errors >= 0) {
    EXPECT_EQ(total_err(r.out), c.errors) << c.what << "\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fault, Fault,
    ::testing::Values(
        fault_case{
            "read eio", {"--rw=read", "--fault_read_eio=3"}, 1, "error=Input/output error", -1},
        fault_case{
            "write eio", {"--rw=write", "--fault_write_eio=3"}, 1, "error=Input/output error", -1},
        fault_case{"enospc",
                   {"--rw=write", "--fault_enospc=20000"},
                   1,
                   "error=No space left on device",
                   -1},
        fault_case{
            "read eio, reads may fail",
            {"--rw=read", "--fault_read_eio=2", "--fault_every=1", "--continue_on_error=read"},
            0,
            nullptr,
            32},
        fault_case{"read eio, only writes may fail",
                   {"--rw=read", "--fault_read_eio=3", "--continue_on_error=write"},
                   1,
                   "error=Input/output error",
                   -1},
        fault_case{
            "write eio, writes may fail",
            {"--rw=write", "--fault_write_eio=4", "--fault_every=1", "--continue_on_error=write"},
            0,
            nullptr,
            16},
        fault_case{"write eio, only reads may fail",
                   {"--rw=write", "--fault_write_eio=3", "--continue_on_error=read"},
                   1,
                   "error=Input/output error",
                   -1}));

// With offloaded submission the units fail on the submission threads; their
// errors count in the job's report all the same (each thread has its own
// engine, so how many fail depends on how the units were spread).
TEST(FaultOffload, SubmissionThreadErrorsAreCounted) {
  temp_dir dir;
  ASSERT_EQ(run_kiv(fault_job(dir.path(), {"--rw=write"})).status, 0);
  run_result r =
      run_kiv(fault_job(dir.path(), {"--rw=read", "--fault_read_eio=2", "--fault_every=1",
                                     "--continue_on_error=read", "--io_submit_mode=offload"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GT(total_err(r.out), 0) << r.out;
  EXPECT_TRUE(contains(r.out, "\"first_error\" : 5")) << r.out;
}

// A short transfer is finished by the rest of the unit, so the data that
// the verification reads back is whole.
TEST(FaultShort, ShortWriteIsCompletedAndVerifies) {
  temp_dir dir;
  run_result r =
      run_kiv(fault_job(dir.path(), {"--rw=write", "--fault_short=5", "--verify=crc32c"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_number(r.out, "write", "io_bytes"), 256 * 1024) << r.out;
}

// A write that failed and was passed over never reached the file: the
// verification after it must not take the block as written and good, nor
// report it as corrupt data.
TEST(FaultVerify, AFailedWriteIsNotVerified) {
  temp_dir dir;
  run_result r = run_kiv(fault_job(dir.path(), {"--rw=write", "--fault_write_eio=5",
                                                "--continue_on_error=write", "--verify=crc32c"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.err, "verify failed")) << r.err;
  EXPECT_EQ(total_err(r.out), 1) << r.out;
}

// The unit that never completes is cancelled when the run time is over, and
// the run ends with the report.
TEST(FaultHang, AUnitThatNeverCompletesIsCancelledAtTheEnd) {
  temp_dir dir;
  const std::string log = dir.path() + "/fault.log";
  run_result r = run_kiv(fault_job(dir.path(), {"--rw=randread", "--fault_hang=10", "--time_based",
                                                "--runtime=1", "--fault_log=" + log}));
  EXPECT_TRUE(contains(r.out, "\"jobname\"")) << r.out << r.err;
  EXPECT_TRUE(contains(read_file(log), "cancelled=1 held=0")) << read_file(log);
}

// SIGHUP is the break signal: the run ends with the report, like an
// interrupt.
TEST(FaultSignal, HangUpEndsTheRunWithTheReport) {
  run_result r =
      run_kiv({"--name=h", "--ioengine=null", "--size=1g", "--time_based", "--runtime=30"}, "", 500,
              SIGHUP);
  EXPECT_EQ(r.status, 128) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "\nkiv: terminating on signal 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Run status group 0")) << r.out;
}

// A run killed before it saved its verify state leaves none: the check
// that asks for it fails with a message instead of verifying nothing.
TEST(FaultSignal, KilledRunLeavesNoStateAndTheResumeFails) {
  temp_dir dir;
  const std::vector<std::string> job = {
      "--name=k",        "--ioengine=psync",     "--bs=4k", "--size=64m", "--filename=k.dat",
      "--verify=crc32c", "--verify_state_save=1"};
  std::vector<std::string> write = job;
  write.insert(write.end(), {"--rw=write", "--time_based", "--runtime=30", "--do_verify=0"});
  run_result w = run_kiv(write, dir.path(), 300, SIGKILL);
  ASSERT_EQ(w.status, 128 + SIGKILL) << w.out << w.err;
  std::vector<std::string> check = job;
  check.insert(check.end(), {"--rw=read", "--verify_state_load=1"});
  run_result r = run_kiv(check, dir.path());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "failed to load the verify state")) << r.err;
}

// A directory kiv may not write into, a file removed and a file replaced
// by a directory while the job runs: each ends with the error and a
// non-zero status.
TEST(FaultFiles, UnwritableDirectoryFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  temp_dir dir;
  const std::string ro = dir.path() + "/ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
  run_result r = run_kiv({"--name=d", "--rw=write", "--size=64k", "--filename=" + ro + "/x"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
}

TEST(FaultFiles, FileReplacedByADirectoryBetweenRunsFails) {
  temp_dir dir;
  const std::string f = dir.path() + "/x";
  ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
  run_result r = run_kiv({"--name=d", "--rw=read", "--size=64k", "--filename=" + f});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.err, "kiv: ")) << r.err;
}

// A small file system that fills while the job writes: the error is the
// file system's, and the status says the job failed.
TEST(FaultFiles, FullFileSystemFailsTheJob) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  temp_dir dir;
  const std::string mnt = dir.path() + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (mount("kivfill", mnt.c_str(), "tmpfs", 0, "size=1m"))
    GTEST_SKIP() << "cannot mount a tmpfs here";
  run_result r = run_kiv({"--name=full", "--ioengine=psync", "--rw=write", "--bs=64k", "--size=4m",
                          "--filename=" + mnt + "/big"});
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "No space left on device")) << r.out << r.err;
}

}  // namespace
