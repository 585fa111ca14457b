// The engines from the command line: real files read and written by each
// built-in engine, the engine help, an engine loaded from a shared library,
// and the engines that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// 64 blocks of 4096 bytes are 262144 bytes, the "--size=256k" of the jobs below; change them
// together.
constexpr size_t kBs = 4096;
constexpr size_t kBlocks = 64;

// Hides the function of the same name from e2e_util.h for the calls in this namespace. The file is
// replaced, and it is closed at the end of the statement, so a kiv started next sees all the data.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Moves on by one character after each hit, so overlapping occurrences count as well.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    n++;
  return n;
}

// One engine in one setup. extra is added to the write job and to the read job after it;
// moves_data tells whether the write is expected to change the file.
struct engine_case {
  const char* engine;
  const char* rw;
  std::vector<std::string> extra;
  bool moves_data;
};

class EngineRun : public ::testing::TestWithParam<engine_case> {};

// A write job over a file full of one byte value leaves no block as it was
// (unless the engine moves no data); a read job completes every block.
TEST_P(EngineRun, WritesAndReadsARealFile) {
  const engine_case& c = GetParam();
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  // The test never needs to know what kiv writes, only that a block no longer holds this filling.
  const std::string before(kBs * kBlocks, '\xaa');
  write_file(data, before);

  std::vector<std::string> args = {"--name=w",
                                   std::string("--ioengine=") + c.engine,
                                   std::string("--rw=") + c.rw,
                                   "--bs=4k",
                                   "--size=256k",
                                   "--filename=" + data};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  run_result w = run_kiv(args, dir.path());
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  std::string after = read_file(data);
  // Must hold before the blocks are compared: compare throws when its start lies beyond the end of
  // the string.
  ASSERT_EQ(after.size(), before.size());
  size_t unchanged = 0;
  for (size_t b = 0; b < kBlocks; b++)
    if (after.compare(b * kBs, kBs, before, b * kBs, kBs) == 0) unchanged++;
  // All or nothing: an engine that moves data must have replaced all 64 blocks, and one that
  // doesn't must have left all 64 alone.
  EXPECT_EQ(unchanged, c.moves_data ? 0u : kBlocks) << c.engine << " " << c.rw;

  // The I/O trace is switched on for the read job because a read leaves no mark on the file; the
  // completion lines are counted instead.
  std::vector<std::string> rargs = {
      "--debug=io",        "--name=r", std::string("--ioengine=") + c.engine,
      "--rw=read",         "--bs=4k",  "--size=256k",
      "--filename=" + data};
  rargs.insert(rargs.end(), c.extra.begin(), c.extra.end());
  run_result r = run_kiv(rargs, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "complete: io_u"), kBlocks) << r.out;
  // vsync joins each four contiguous units into one vectored call.
  if (!strcmp(c.engine, "vsync")) {
    // Four units of 4096 bytes make one call of 16384, so 64 blocks take 16 calls. This relies on
    // the depth and batch of 4 in the vsync case's extra arguments.
    EXPECT_EQ(count(r.out, "vsyncio_commit: 16384\n"), kBlocks / 4) << r.out;
  }
}

// The pairs with and without a queue depth run the same engine with one unit at a time and with
// several allowed in flight. The null engine is the one that must leave the file untouched.
INSTANTIATE_TEST_SUITE_P(
    Engines, EngineRun,
    ::testing::Values(engine_case{"sync", "write", {}, true},
                      engine_case{"sync", "randwrite", {}, true},
                      engine_case{"psync", "write", {}, true},
                      engine_case{"psync", "randwrite", {"--iodepth=4"}, true},
                      engine_case{"vsync", "write", {"--iodepth=4", "--iodepth_batch=4"}, true},
                      engine_case{"pvsync2", "write", {}, true},
                      engine_case{"pvsync2", "randwrite", {"--hipri"}, true},
                      engine_case{"posixaio", "write", {}, true},
                      engine_case{"posixaio", "randwrite", {"--iodepth=8"}, true},
                      engine_case{"null", "write", {}, false},
                      engine_case{"null", "write", {"--iodepth=8"}, false}));

// The parameter is the list of arguments that choose the buffer memory.
class EngineMemory : public ::testing::TestWithParam<std::vector<std::string>> {};

// Every kind of buffer memory carries a write job's data to the file.
TEST_P(EngineMemory, BuffersOfEachKindMoveTheData) {
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(kBs * kBlocks, '\xaa'));
  std::vector<std::string> args = {"--name=m",          "--ioengine=psync", "--rw=write",
                                   "--bs=4k",           "--size=256k",      "--iodepth=2",
                                   "--filename=" + data};
  // "--mem=mmap:" is completed here because the temporary directory is not known when the
  // parameters are listed; the other arguments pass unchanged.
  for (const std::string& a : GetParam())
    args.push_back(a == "--mem=mmap:" ? a + dir.path() + "/m" : a);
  run_result r = run_kiv(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Compares the file as a whole, so a single changed byte is enough; the block-by-block check is
  // in EngineRun.
  EXPECT_NE(read_file(data), std::string(kBs * kBlocks, '\xaa'));
  struct stat sb;
  // stat has to fail. This says something about the case that names a file; in the others nothing
  // should create one under that name.
  EXPECT_NE(stat((dir.path() + "/m").c_str(), &sb), 0) << "a file made for the buffers is removed";
}

INSTANTIATE_TEST_SUITE_P(
    Engines, EngineMemory,
    ::testing::Values(std::vector<std::string>{"--mem=shm"}, std::vector<std::string>{"--mem=mmap"},
                      std::vector<std::string>{"--iomem=mmapshared"},
                      std::vector<std::string>{"--mem=mmap:"},
                      std::vector<std::string>{"--mem=malloc", "--iomem_align=512"}));

TEST(Engines, EnghelpListsTheEnginesInRegistrationOrder) {
  run_result r = run_kiv({"--enghelp"});
  EXPECT_EQ(r.status, 0);
  // An exact match, order included, so adding, removing or moving an engine means changing this
  // text. The lists in the "not found" messages further down follow the same order.
  EXPECT_EQ(r.out,
            "Available IO engines:\n\tio_uring\n\tlibaio\n\tposixaio\n\tnull\n\tsync\n\tpsync\n"
            "\tvsync\n\tpvsync2\n\tnet\n\tmmap\n\tcpuio\n\texec\n\tftruncate\n\tfilecreate\n"
            "\tfilestat\n\tfiledelete\n");
}

// One "--enghelp" argument with the exit status it gives and a piece of text it must print.
struct help_case {
  const char* arg;
  int status;
  const char* text;
};

class EngineHelp : public ::testing::TestWithParam<help_case> {};

TEST_P(EngineHelp, AnswersForOneEngine) {
  const help_case& c = GetParam();
  run_result r = run_kiv({c.arg});
  EXPECT_EQ(r.status, c.status) << c.arg;
  // Both streams are searched together, so a case need not say which one carries its text.
  EXPECT_TRUE(contains(r.out + r.err, c.text)) << c.arg << ":\n" << r.out << r.err;
}

// The unknown engine appears twice because each case checks one text and that command prints two.
// KIV_EXT_ENGINE is a string literal, joined to its neighbours at compile time.
INSTANTIATE_TEST_SUITE_P(
    Engines, EngineHelp,
    ::testing::Values(help_case{"--enghelp=nosuch", 1, "IO engine nosuch not found\n"},
                      help_case{"--enghelp=nosuch", 1,
                                "kiv: engine nosuch not found; available: io_uring, libaio, "
                                "posixaio, null, sync, psync, vsync, pvsync2, net, mmap, "
                                "cpuio, exec, ftruncate, filecreate, filestat, filedelete\n"},
                      help_case{"--enghelp=pvsync2,nowait", 0, "RWF_NOWAIT"},
                      help_case{"--enghelp=psync", 1, "IO engine psync has no options\n"},
                      help_case{"--enghelp=" KIV_EXT_ENGINE ",ext_log", 0,
                                "File the external engine writes its counts to"}));

TEST(Engines, ExternalEngineLoadsFromItsPathAndRuns) {
  temp_dir dir;
  const std::string log = dir.path() + "/ext.log";
  const std::string data = dir.path() + "/data";
  run_result r =
      run_kiv({"--name=ext", "--ioengine=external:" KIV_EXT_ENGINE, "--ext_log=" + log,
               "--rw=write", "--bs=4k", "--size=64k", "--iodepth=4", "--filename=" + data},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // 64 KiB in blocks of 4 KiB are 16 units and 65536 bytes. The engine writes this line itself, so
  // a match shows that the library was loaded, took its own option and got the units.
  EXPECT_EQ(read_file(log), "units=16 bytes=65536 commits>0=1\n");
  struct stat sb;
  ASSERT_EQ(stat(data.c_str(), &sb), 0);
  // The data file did not exist before the run, so its size comes from the job alone.
  EXPECT_EQ(sb.st_size, 65536);
}

// An engine name that can't be used, and the texts that must all appear on standard error.
struct refused_case {
  const char* engine;
  std::vector<std::string> messages;
};

class RefusedEngine : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedEngine, JobIsNotCreated) {
  const refused_case& c = GetParam();
  run_result r =
      run_kiv({"--name=j", std::string("--ioengine=") + c.engine, "--size=64k", "--rw=read"});
  EXPECT_EQ(r.status, 1) << c.engine;
  for (const std::string& m : c.messages)
    EXPECT_TRUE(contains(r.err, m)) << c.engine << ": " << m << " in:\n" << r.err;
  // The normal report prints its start line when jobs begin, so its absence shows that the run
  // stopped earlier.
  EXPECT_FALSE(contains(r.out, "Starting")) << r.out;
}

// The cases differ in how far the name gets: an unknown plain name, an external path that does not
// exist, and an external engine with no path at all.
INSTANTIATE_TEST_SUITE_P(
    Engines, RefusedEngine,
    ::testing::Values(
        refused_case{"no-such-engine",
                     {"kiv: engine no-such-engine not loadable\n"
                      "kiv: engine no-such-engine not found; available: io_uring, libaio, "
                      "posixaio, null, sync, psync, vsync, pvsync2, net, mmap, cpuio, exec, "
                      "ftruncate, filecreate, filestat, filedelete\n",
                      "kiv: failed to load engine\n"}},
        refused_case{"external:/nonexistent/engine.so",
                     {"kiv: invalid external ioengine path \"/nonexistent/engine.so\"\n"}},
        refused_case{"external:", {"kiv: null external ioengine path\n"}}));

// A dry run checks the path too, from the command line and from a job file,
// and never reaches the library loader.
TEST(Engines, ExternalPathIsCheckedUnderParseOnly) {
  temp_dir dir;
  write_file(dir.path() + "/ext.kiv", "[j]\nioengine=external:/nonexistent\n");
  // The same bad path arrives once as an option and once through a job file, and both must give
  // the same error.
  const std::vector<std::vector<std::string>> runs = {
      {"--parse-only", "--name=j", "--ioengine=external:/nonexistent"},
      {"--parse-only", dir.path() + "/ext.kiv"},
  };
  for (const std::vector<std::string>& args : runs) {
    run_result r = run_kiv(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_TRUE(contains(r.err, "kiv: invalid external ioengine path \"/nonexistent\"\n"))
        << args.back() << ":\n"
        << r.err;
    // A loader error would name dlopen; its absence shows that the path check came first.
    EXPECT_FALSE(contains(r.err, "dlopen")) << r.err;
  }
}

}  // namespace
