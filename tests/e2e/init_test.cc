// Job creation as the binary does it: jobs that must not run, and options
// whose value may be left out on the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_util.h"

namespace {

bool exists(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0;
}

// "--merge-blktrace-only" reads the jobs and starts no I/O.
TEST(JobCreation, MergeBlktraceOnlyStartsNothing) {
  temp_dir dir;
  write_file(dir.path() + "/job.kiv", "[w]\nrw=write\nsize=64k\nfilename=data\n");
  run_result r = run_kiv({"--merge-blktrace-only", "job.kiv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "Starting")) << r.out;
  EXPECT_FALSE(exists(dir.path() + "/data"));
}

// A log option given without a value turns its log on; it does not take the
// next option as its name prefix.
TEST(JobCreation, BareLogOptionTakesNoValue) {
  temp_dir dir;
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--size=64k", "--write_lat_log",
                          "--write_iops_log=io", "--output-format=terse"},
                         dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* log : {"j_lat.1.log", "j_clat.1.log", "j_slat.1.log", "io_iops.1.log"})
    EXPECT_TRUE(exists(dir.path() + "/" + log)) << log;
}

// The job line is printed for the job, and "..." once for its clones.
TEST(JobCreation, OneJobLineForAllClones) {
  temp_dir dir;
  run_result r = run_kiv({"--name=n", "--ioengine=null", "--size=64k", "--numjobs=4"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line =
      "n: (g=0): rw=read, bs=(R) 4096B-4096B, (W) 4096B-4096B, (T) 4096B-4096B, "
      "ioengine=null, iodepth=1\n...\nkiv-3.33\nStarting 4 threads\n";
  EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
}

// A job asking for processes runs as a thread, and says so.
TEST(JobCreation, ProcessesRunAsThreads) {
  temp_dir dir;
  run_result r = run_kiv({"--name=p", "--ioengine=null", "--size=64k", "--thread=0"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out,
                       "kiv: this platform does not support process shared mutexes, forcing use "
                       "of threads. Use the 'thread' option to get rid of this warning.\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Starting 1 thread\n")) << r.out;
  r = run_kiv({"--warnings-fatal", "--name=p", "--ioengine=null", "--size=64k", "--thread=0"},
              dir.path());
  EXPECT_EQ(r.status, 1);
}

}  // namespace
