// Runs of real jobs given on the command line: the start line, signals, the
// trigger and the commands run around a job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "e2e_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Options before the first "--name" are the defaults of every job that follows.
const std::vector<std::string> kLongJob = {"--ioengine=null", "--rw=randrw",  "--size=16m",
                                           "--runtime=30",    "--time_based", "--name=long"};

TEST(Run, NullJobRunsAndPrintsTheStartLine) {
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--rw=randrw", "--size=16m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("j: (g=0): rw=randrw, bs=(R) 4096B-4096B, (W) 4096B-4096B, "
                        "(T) 4096B-4096B, ioengine=null, iodepth=1\nkiv-3.33\nStarting 1 thread\n",
                        0),
            0u)
      << r.out;
}

TEST(Run, StartLineCountsAllJobsOnce) {
  run_result r =
      run_kiv({"--ioengine=null", "--size=1m", "--name=a", "--name=b", "--stonewall", "--name=c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Starting 3 threads\n")) << r.out;
  EXPECT_EQ(r.out.find("Starting"), r.out.rfind("Starting"));
}

struct signal_case {
  int sig;
  const char* message;
};

class RunSignal : public ::testing::TestWithParam<signal_case> {};

TEST_P(RunSignal, EndsAllJobsWith128) {
  std::vector<std::string> args = kLongJob;
  args.insert(args.end(), {"--name=long2"});
  auto start = clock_type::now();
  run_result r = run_kiv(args, "", 1000, GetParam().sig);
  EXPECT_EQ(r.status, 128) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, GetParam().message)) << r.out;
  EXPECT_LT(ms_since(start), 20000);  // well before the 30 s run time
}

INSTANTIATE_TEST_SUITE_P(Run, RunSignal,
                         ::testing::Values(signal_case{SIGINT, "\nkiv: terminating on signal 2\n"},
                                           signal_case{SIGTERM,
                                                       "\nkiv: terminating on signal 15\n"}));

// An interrupt while a file is laid out stops the layout: the half-written
// file is removed, the job never runs, and the status is that of a run
// ended by a signal. The signal is sent once the layout line is out.
TEST(Run, InterruptStopsTheLayout) {
  temp_dir dir;
  // A layout that did not stop would write all of it before the job ran.
  constexpr unsigned long long kSize = 4ULL << 30;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  if (static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < 2 * kSize)
    GTEST_SKIP() << "less than 8 GiB free in " << dir.path();
  for (const char* serialize : {"--create_serialize=1", "--create_serialize=0"}) {
    const std::string file = dir.path() + "/big";
    run_result r =
        run_kiv_signal_on({"--name=lay", "--filename=" + file, "--size=4g", "--rw=read", serialize},
                          dir.path(), "lay: Laying out IO file", SIGINT);
    EXPECT_EQ(r.status, 128) << serialize << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nkiv: terminating on signal 2\n")) << r.out;
    EXPECT_FALSE(exists(file)) << serialize;
    EXPECT_FALSE(contains(r.out, "issued rwts: total=1")) << r.out;
    std::remove(file.c_str());
  }
}

TEST(Run, FirstUserSignalDoesNotEndTheRun) {
  std::vector<std::string> args = {"--name=j", "--ioengine=null", "--size=16m", "--runtime=3",
                                   "--time_based"};
  // Late enough that the runner has installed its handlers, even under sanitizers.
  run_result r = run_kiv(args, "", 1500, SIGUSR1);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Run, TriggerTimeoutEndsJobsAndRunsTheCommand) {
  temp_dir dir;
  std::vector<std::string> args = {"--trigger-timeout=1", "--trigger=touch triggered"};
  args.insert(args.end(), kLongJob.begin(), kLongJob.end());
  auto start = clock_type::now();
  run_result r = run_kiv(args, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(ms_since(start), 20000);  // well before the 30 s run time
  EXPECT_TRUE(exists(dir.path() + "/triggered"));
}

TEST(Run, TriggerFileIsConsumed) {
  temp_dir dir;
  std::string trig = dir.path() + "/trigger";
  FILE* f = fopen(trig.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::vector<std::string> args = {"--trigger-file=" + trig};
  args.insert(args.end(), kLongJob.begin(), kLongJob.end());
  auto start = clock_type::now();
  run_result r = run_kiv(args, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(ms_since(start), 20000);  // well before the 30 s run time
  EXPECT_FALSE(exists(trig));
}

TEST(Run, PrerunAndPostrunOutputIsSaved) {
  temp_dir dir;
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--size=1m", "--exec_prerun=echo before",
                          "--exec_postrun=echo after"},
                         dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "j : Saving output of prerun in j.prerun.txt\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "j : Saving output of postrun in j.postrun.txt\n")) << r.out;
  EXPECT_EQ(read_file(dir.path() + "/j.prerun.txt"), "before\n");
  EXPECT_EQ(read_file(dir.path() + "/j.postrun.txt"), "after\n");
}

// The job name only names the output file; it cannot add to the command.
TEST(Run, JobNameCannotInjectIntoThePrerunCommand) {
  temp_dir dir;
  run_result r =
      run_kiv({"--name=x;touch injected;", "--ioengine=null", "--size=1m", "--exec_prerun=true"},
              dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(dir.path() + "/injected"));
  EXPECT_TRUE(exists(dir.path() + "/x;touch injected;.prerun.txt"));
}

TEST(Run, FailingPrerunFailsTheJob) {
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--size=1m", "--exec_prerun=false"},
                         temp_dir().path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "kiv: pid=")) << r.out;
  EXPECT_TRUE(contains(r.out, "func=exec_prerun")) << r.out;
}

}  // namespace

namespace {

TEST(Run, NumjobsClonesGetTheirOwnFilesAndOneJobLine) {
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=g", "--directory=" + dir.path(), "--size=256k", "--rw=write", "--numjobs=4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("g: (g=0): rw=write, bs=(R) 4096B-4096B, (W) 4096B-4096B, "
                        "(T) 4096B-4096B, ioengine=psync, iodepth=1\n...\nkiv-3.33\n"
                        "Starting 4 threads\n",
                        0),
            0u)
      << r.out;
  for (int k = 0; k < 4; k++)
    EXPECT_TRUE(exists(dir.path() + "/g." + std::to_string(k) + ".0")) << k;
}

TEST(Run, NumjobsClonesShareANamedFile) {
  temp_dir dir;
  run_result r = run_kiv({"--name=s", "--filename=" + dir.path() + "/shared", "--size=256k",
                          "--rw=write", "--numjobs=3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir.path() + "/shared"));
  EXPECT_FALSE(exists(dir.path() + "/s.1.0"));
}

}  // namespace

namespace {

// A file list made only of separators names no file: the job's own name is used.
TEST(Run, FilenameOfOnlySeparatorsMeansNoName) {
  temp_dir dir;
  run_result r = run_kiv({"--name=sep", "--filename=:::", "--size=64k", "--rw=write"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir.path() + "/sep.0.0"));
}

}  // namespace

namespace {

struct sync_case {
  std::vector<std::string> options;
  const char* issued;  // the "issued rwts" totals
};

class RunSyncs : public ::testing::TestWithParam<sync_case> {};

// 64 writes of 4 KiB per pass: every N-th write is followed by its sync,
// the pass's last write too when it is an N-th one.
TEST_P(RunSyncs, EveryDueSyncIsIssued) {
  temp_dir dir;
  std::vector<std::string> args = {"--name=s", "--rw=write", "--bs=4k", "--size=256k",
                                   "--filename=" + dir.path() + "/log"};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, std::string("issued rwts: total=") + GetParam().issued + " "))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Run, RunSyncs,
    ::testing::Values(sync_case{{"--ioengine=psync", "--fsync=1"}, "0,64,0,64"},
                      sync_case{{"--ioengine=psync", "--fdatasync=4"}, "0,64,0,16"},
                      sync_case{{"--ioengine=psync", "--fsync=3"}, "0,64,0,21"},
                      sync_case{{"--ioengine=psync", "--fsync=1", "--loops=2"}, "0,128,0,128"},
                      sync_case{{"--ioengine=io_uring", "--fsync=2"}, "0,64,0,32"},
                      sync_case{{"--ioengine=libaio", "--fdatasync=8"}, "0,64,0,8"}));

}  // namespace

namespace {

// A fill ends at ENOSPC: that is the job's goal, reported as no error.
void expect_clean_fill(const run_result& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "io_u error")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "No space left on device")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "err= 0:")) << r.out;
}

// A device that is full from the start (needs no privileges).
TEST(RunFill, FullDeviceEndsWithoutAnErrorLine) {
  for (const char* engine : {"psync", "io_uring"}) {
    run_result r = run_kiv({"--name=f", std::string("--ioengine=") + engine, "--iodepth=4",
                            "--rw=write", "--bs=4k", "--fill_device=1", "--filename=/dev/full"});
    SCOPED_TRACE(engine);
    expect_clean_fill(r);
  }
}

// A 1 MiB file system mounted for the test, filled by units in flight at
// depth 8 (several of them fail with ENOSPC).
class tmpfs_mount {
 public:
  explicit tmpfs_mount(const std::string& dir) : dir_(dir) {
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~tmpfs_mount() {
    if (mounted_) umount(dir_.c_str());
  }
  tmpfs_mount(const tmpfs_mount&) = delete;
  tmpfs_mount& operator=(const tmpfs_mount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(RunFill, FilledFileSystemEndsWithoutAnErrorLine) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  const std::string mnt = dir.path() + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  for (const char* engine : {"psync", "io_uring", "libaio"}) {
    SCOPED_TRACE(engine);
    tmpfs_mount fs(mnt);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    run_result r = run_kiv({"--name=f", std::string("--ioengine=") + engine, "--iodepth=8",
                            "--rw=write", "--bs=64k", "--fill_device=1", "--directory=" + mnt});
    expect_clean_fill(r);
    EXPECT_TRUE(contains(r.out, "io=1024KiB")) << r.out;
    unlink((mnt + "/f.0.0").c_str());
  }
  rmdir(mnt.c_str());
}

}  // namespace

namespace {

// The second loop removes the file and starts it again empty: a read of the
// mixed job beyond what that loop wrote so far moves nothing. The job fails,
// and says it was a short read, where, and how long.
TEST(Run, ReadPastARecreatedFileIsAShortRead) {
  temp_dir dir;
  const std::string file = dir.path() + "/v";
  run_result r =
      run_kiv({"--name=v", "--ioengine=psync", "--rw=rw", "--bs=4k", "--size=256k",
               "--verify=crc32c", "--loops=2", "--unlink_each_loop=1", "--filename=" + file},
              dir.path());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_TRUE(contains(all, "kiv: short read on file " + file + ": offset=")) << all;
  EXPECT_TRUE(contains(all, ", buflen=4096, 0 bytes transferred\n")) << all;
  EXPECT_TRUE(contains(r.out, "func=short read, error=Input/output error")) << r.out;
}

}  // namespace
