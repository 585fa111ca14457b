// The auxiliary engines end to end: files created, looked up and removed in
// the numbers asked, a file truncated at each unit's offset, a program run
// beside its job with its output captured, CPU burnt at the share asked,
// and memory-mapped transfers from an offset that is not page-aligned.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

size_t files_in(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// filecreate makes the files, filestat looks each up, filedelete removes
// them: one latency sample per file each.
TEST(AuxEngines, FileOperationsTouchEachFileOnce) {
  temp_dir dir;
  const std::string files = dir.path() + "/files";
  ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
  const struct {
    const char* engine;
    std::vector<std::string> extra;
    size_t left;
  } steps[] = {
      {"filecreate", {}, 12},
      {"filestat", {"--stat_type=stat"}, 12},
      {"filestat", {"--stat_type=lstat"}, 12},
      {"filestat", {"--stat_type=statx"}, 12},
      {"filedelete", {}, 0},
  };
  for (const auto& s : steps) {
    std::vector<std::string> args = {
        "--output-format=json", "--name=fo",     "--ioengine=" + std::string(s.engine),
        "--nrfiles=12",         "--filesize=4k", "--directory=" + files};
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    run_result r = run_kiv(args, dir.path());
    EXPECT_EQ(r.status, 0) << s.engine << r.out << r.err;
    EXPECT_EQ(json_number(r.out, "clat_ns", "N"), 12) << s.engine << r.out;
    EXPECT_EQ(files_in(files), s.left) << s.engine;
  }
}

TEST(AuxEngines, FtruncateSetsTheLengthToEachUnitsOffset) {
  temp_dir dir;
  const std::string f = dir.path() + "/t";
  write_file(f, std::string(16384, 'x'));
  run_result r = run_kiv({"--name=t", "--ioengine=ftruncate", "--rw=write", "--bs=4k", "--size=16k",
                          "--filename=" + f, "--debug=io"},
                         dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<unsigned long long> offsets;
  for (const queued_unit& u : queued_units(r.out)) offsets.push_back(u.offset);
  EXPECT_EQ(offsets, (std::vector<unsigned long long>{0, 4096, 8192, 12288}));
  struct stat sb;
  ASSERT_EQ(stat(f.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 12288);
}

// The program runs with its arguments expanded and its output in
// "<job>.stdout"; its end ends the job, and its status is told.
TEST(AuxEngines, ExecRunsTheProgramAndCapturesItsOutput) {
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=j1", "--ioengine=exec", "--program=echo", "--arguments=-t %r -n %n", "--runtime=60"},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.path() + "/j1.stdout"), "-t 60 -n j1\n");
  EXPECT_TRUE(contains(r.out, "j1 : program echo exited with status 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "j1 : Saving output of echo -t 60 -n j1 : stdout=j1.stdout "
                       "stderr=j1.stderr\n"))
      << r.out;
}

// A program that cannot run is told once, by the parent: no second copy
// of kiv goes on in a child; and the job fails.
TEST(AuxEngines, ExecOfAMissingProgramIsToldOnce) {
  temp_dir dir;
  run_result r = run_kiv({"--name=j2", "--ioengine=exec", "--program=/no/such/program",
                          "--runtime=1", "--std_redirect=0"},
                         dir.path());
  EXPECT_EQ(occurrences(r.err, "kiv: forking failed No such file or directory \n"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.out, "j2: (groupid=0"), 1u) << r.out;
  // The job did not do what it was for: it fails, naming the call.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "func=fork, error=No such file or directory")) << r.out;
}

// A program still running at the end of the run time is asked to stop and
// reaped.
TEST(AuxEngines, ExecStopsAProgramAtTheEndOfTheRunTime) {
  temp_dir dir;
  run_result r = run_kiv({"--name=j3", "--ioengine=exec", "--program=sleep", "--arguments=600",
                          "--runtime=1", "--grace_time=30"},
                         dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "j3 : program sleep ended by signal 15\n")) << r.out;
}

// cpuio at 20 percent: the job's CPU time stays near that share of its run
// time (a loaded machine can only give it less, so the upper bound is the
// one that matters).
TEST(AuxEngines, CpuioBurnsTheShareAsked) {
  temp_dir dir;
  run_result r = run_kiv({"--output-format=json", "--name=c", "--ioengine=cpuio", "--cpuload=20",
                          "--cpuchunks=20000", "--runtime=3", "--time_based"},
                         dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const size_t job = r.out.find("\"jobname\" : \"c\"");
  ASSERT_NE(job, std::string::npos);
  const std::string rest = r.out.substr(job);
  const double usr = std::stod(rest.substr(rest.find("\"usr_cpu\" : ") + 12));
  const double sys = std::stod(rest.substr(rest.find("\"sys_cpu\" : ") + 12));
  EXPECT_LT(usr + sys, 24.0) << rest;
  EXPECT_GT(usr + sys, 5.0) << rest;
}

// The mapping starts at the job's offset rounded down to a page, so units
// of 1k from an offset of 5k all fit the one mapping of the region.
TEST(AuxEngines, MmapWritesAndVerifiesFromAnUnalignedOffset) {
  temp_dir dir;
  const std::string f = dir.path() + "/m";
  run_result r =
      run_kiv({"--output-format=json", "--name=m", "--ioengine=mmap", "--rw=write", "--bs=1k",
               "--offset=5k", "--size=64k", "--verify=crc32c", "--filename=" + f},
              dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_number(r.out, "write", "io_bytes"), 64 * 1024) << r.out;
  EXPECT_EQ(json_number(r.out, "read", "io_bytes"), 64 * 1024) << r.out;
}

TEST(AuxEngines, EnghelpListsEveryEngineWithItsOptions) {
  const struct {
    const char* engine;
    std::vector<const char*> options;
  } cases[] = {
      {"net",
       {"hostname", "port", "protocol", "nodelay", "listen", "pingpong", "interface", "ttl",
        "window_size"}},
      {"cpuio", {"cpuload", "cpuchunks", "cpumode", "exit_on_io_done"}},
      {"exec", {"program", "arguments", "grace_time", "std_redirect"}},
      {"filestat", {"stat_type"}},
  };
  for (const auto& c : cases) {
    run_result r = run_kiv({"--enghelp=" + std::string(c.engine)});
    EXPECT_EQ(r.status, 0) << c.engine;
    for (const char* o : c.options) EXPECT_TRUE(contains(r.out, o)) << c.engine << " " << o;
  }
  for (const char* engine : {"mmap", "ftruncate", "filecreate", "filedelete"}) {
    run_result r = run_kiv({"--enghelp=" + std::string(engine)});
    EXPECT_TRUE(contains(r.out, "IO engine " + std::string(engine) + " has no options\n")) << r.out;
  }
}

}  // namespace
