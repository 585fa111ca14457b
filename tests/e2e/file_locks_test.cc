// Jobs that share one file: "lockfile" locks are shared through the file
// hash, so that the jobs serialise on one lock ("--debug=file" says when a
// job takes another's), and offloaded submission with "serialize_overlap"
// runs across jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

std::vector<std::string> two_jobs(const std::string& file, const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  std::vector<std::string> args = {"--filename=" + file, "--size=256k",  "--bs=4k",
                                   "--ioengine=psync",   "--time_based", "--runtime=500ms"};
  args.push_back("--name=a");
  args.insert(args.end(), a.begin(), a.end());
  args.push_back("--name=b");
  args.insert(args.end(), b.begin(), b.end());
  return args;
}

struct lock_case {
  std::vector<std::string> a, b;
  bool shared;
};

class SharedFileLock : public ::testing::TestWithParam<lock_case> {};

TEST_P(SharedFileLock, JobsOnOneFileShareALockOfTheSameKind) {
  temp_dir dir;
  const std::string file = dir.path() + "/shared";
  write_file(file, std::string(256 << 10, 'x'));
  std::vector<std::string> args = two_jobs(file, GetParam().a, GetParam().b);
  args.push_back("--debug=file");
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contains(r.out, "file " + file + " shares the lock of another job"), GetParam().shared)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(FileLocks, SharedFileLock,
                         ::testing::Values(lock_case{{"--lockfile=exclusive", "--rw=randwrite"},
                                                     {"--lockfile=exclusive", "--rw=randread"},
                                                     true},
                                           lock_case{{"--lockfile=readwrite", "--rw=randwrite"},
                                                     {"--lockfile=readwrite", "--rw=randread"},
                                                     true},
                                           // A semaphore cannot stand in for a read/write lock.
                                           lock_case{{"--lockfile=exclusive", "--rw=randwrite"},
                                                     {"--lockfile=readwrite", "--rw=randread"},
                                                     false}));

// Four units of each job in flight over a four-block file: most units wait
// for one of the other job (or of another submission thread), and the run
// must still end, with a synchronous and with an asynchronous engine.
TEST(FileLocks, OffloadedJobsSerialiseOverlapsOnOneFile) {
  temp_dir dir;
  const std::string file = dir.path() + "/shared";
  write_file(file, std::string(16 << 10, 'x'));
  for (const char* engine : {"--ioengine=psync", "--ioengine=libaio"}) {
    std::vector<std::string> args = {"--filename=" + file,
                                     "--size=16k",
                                     "--bs=4k",
                                     engine,
                                     "--time_based",
                                     "--runtime=300ms",
                                     "--rw=randwrite",
                                     "--io_submit_mode=offload",
                                     "--serialize_overlap=1",
                                     "--iodepth=4",
                                     "--output-format=json",
                                     "--name=a",
                                     "--name=b"};
    run_result r = run_kiv(args, dir.path());
    ASSERT_EQ(r.status, 0) << engine << "\n" << r.err;
    EXPECT_GT(json_number(r.out, "write", "total_ios"), 0) << r.out;
  }
}

}  // namespace
