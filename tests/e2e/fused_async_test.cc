// The asynchronous engines' passes with the fused loop and on the general
// loop (KIV_FUSED_OFF in kiv's environment): the same I/O counts and the
// same depth and submit maps in the report, and the same completion map
// where the reaps do not depend on when the kernel completes a unit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// The report's lines that a run's speed cannot change: the counts and, for
// each map named in maps, its lines.
std::string counts_and_maps(const std::string& report, const std::vector<std::string>& maps) {
  static const char* const counts[] = {"\"total_ios\"", "\"io_bytes\"", "\"io_kbytes\"",
                                       "\"short_ios\"", "\"drop_ios\"", "\"error\""};
  std::string kept;
  bool in_map = false;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(pos, end - pos);
    pos = end + 1;
    const size_t key = line.find_first_not_of(' ');
    if (key == std::string::npos) continue;
    for (const std::string& m : maps)
      if (line.compare(key, m.size() + 2, "\"" + m + "\"") == 0) in_map = true;
    bool wanted = in_map;
    for (const char* c : counts)
      if (line.compare(key, strlen(c), c) == 0) wanted = true;
    if (wanted) kept += line.substr(key) + "\n";
    if (in_map && line.find('}') != std::string::npos) in_map = false;
  }
  return kept;
}

struct fused_case {
  const char* what;
  std::vector<std::string> args;
  bool exact_reaps;  // one unit per reap: the completion map is the loops' too
};

class FusedAsync : public ::testing::TestWithParam<fused_case> {};

TEST_P(FusedAsync, ReportsWhatTheGeneralLoopReports) {
  temp_dir dir;
  const std::string data = dir.path() + "/data";
  write_file(data, std::string(4 << 20, 'x'));
  std::vector<std::string> args = {"--name=f",       "--bs=4k",        "--filename=" + data,
                                   "--invalidate=0", "--randrepeat=1", "--output-format=json"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  std::vector<std::string> maps = {"iodepth_level", "iodepth_submit"};
  if (GetParam().exact_reaps) maps.push_back("iodepth_complete");

  run_result fused = run_kiv(args, dir.path());
  setenv("KIV_FUSED_OFF", "1", 1);
  run_result general = run_kiv(args, dir.path());
  unsetenv("KIV_FUSED_OFF");
  if (contains(fused.err + general.err, "is not available"))
    GTEST_SKIP() << "the engine is not permitted here: " << fused.err;
  ASSERT_EQ(fused.status, 0) << fused.err;
  ASSERT_EQ(general.status, 0) << general.err;
  const std::string expected = counts_and_maps(general.out, maps);
  EXPECT_TRUE(contains(expected, "\"total_ios\" : 1024,")) << expected;
  EXPECT_TRUE(contains(expected, "\"iodepth_submit\"")) << expected;
  EXPECT_EQ(counts_and_maps(fused.out, maps), expected);
}

INSTANTIATE_TEST_SUITE_P(
    AioEngines, FusedAsync,
    ::testing::Values(
        fused_case{"io_uring random reads, depth 8",
                   {"--ioengine=io_uring", "--rw=randread", "--iodepth=8"},
                   true},
        fused_case{"io_uring sequential writes, depth 32, batches of 8",
                   {"--ioengine=io_uring", "--rw=write", "--iodepth=32", "--iodepth_batch=8",
                    "--iodepth_batch_complete_min=8", "--iodepth_batch_complete_max=8"},
                   false},
        fused_case{"io_uring random reads, depth 1, gtod_reduce",
                   {"--ioengine=io_uring", "--rw=randread", "--iodepth=1", "--gtod_reduce=1"},
                   true},
        fused_case{"libaio random writes, depth 16",
                   {"--ioengine=libaio", "--rw=randwrite", "--iodepth=16"},
                   true},
        fused_case{"null engine random reads, depth 8",
                   {"--ioengine=null", "--rw=randread", "--iodepth=8", "--size=4m"},
                   true}),
    [](const ::testing::TestParamInfo<fused_case>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
