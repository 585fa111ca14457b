// The normal and JSON reports of jobs that failed without moving any data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// Jobs that may continue on errors: one whose file cannot be opened, one
// whose every read comes back empty (a short read of nothing is an error).
TEST(Report, FailedJobsWithoutDataKeepTheirHeaderAndErrorCounts) {
  struct {
    const char* what;
    const char* file;
    const char* header;
    const char* counts;  // the normal format's error line
    const char* json;    // the JSON object's error keys
  } cases[] = {
      {"open fails", "/proc/kiv-no-such-file", "j: (groupid=0, jobs=1): err= 2 (",
       "     errors    : total=0, first_error=0/<Success>\n",
       "\"total_err\" : 0,\n      \"first_error\" : 0\n"},
      {"every unit fails", "/dev/null", "j: (groupid=0, jobs=1): err= 5 (",
       "     errors    : total=16, first_error=5/<Input/output error>\n",
       "\"total_err\" : 16,\n      \"first_error\" : 5\n"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    run_result r = run_kiv({"--name=j", "--rw=read", "--bs=4k", "--size=64k", "--ioengine=psync",
                            "--continue_on_error=all", std::string("--filename=") + c.file,
                            "--output-format=normal,json", "--output=" + dir.path() + "/out"},
                           dir.path());
    const std::string out = read_file(dir.path() + "/out");
    EXPECT_TRUE(contains(out, c.header)) << c.what << "\n" << out;
    EXPECT_TRUE(contains(out, c.counts)) << c.what << "\n" << out;
    EXPECT_TRUE(contains(out, c.json)) << c.what << "\n" << out;
  }
}

}  // namespace
