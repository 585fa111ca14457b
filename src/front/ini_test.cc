#include "front/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "exec/thread_data.h"
#include "front/captured_log_test_util.h"
#include "front/globals.h"
#include "front/init.h"
#include "front/kiv.h"
#include "front/log.h"

namespace {

struct name_case {
  const char* list;
  int index;
  const char* expect;
};

TEST(GetNameByIdx, PicksTheNameOfTheClone) {
  const name_case cases[] = {
      {"a:b:c", 0, "a"},     {"a:b:c", 2, "c"},   {"a:b:c", 4, "b"},  // wraps around
      {"a::b", 1, "b"},      {":a:", 0, "a"},                         // empty names skipped
      {"x\\:y:z", 0, "x:y"}, {"x\\:y:z", 1, "z"},                     // escaped colon
      {"-", 3, "-"},         {"", 0, ""},         {":::", 2, ""},     // nothing named
  };
  for (const name_case& c : cases)
    EXPECT_EQ(get_name_by_idx(c.list, c.index), c.expect) << c.list << " [" << c.index << "]";
}

// Job text received from a client (buffer mode) names no file to include:
// the reading ends, whatever the name.
TEST(JobText, IncludeIsRefused) {
  initialize_kiv(nullptr);
  prepare_def_thread();
  parse_only = true;
  {
    captured_log cap;
    EXPECT_EQ(parse_jobs_ini("[a]\nbs=8k\n", true, 0, KIV_CLIENT_TYPE_CLI), 0) << cap.err;
    EXPECT_EQ(cap.err, "");
  }
  for (const char* text : {"[a]\ninclude /etc/hostname\n", "[a]\ninclude bs=8k\n"}) {
    captured_log cap;
    EXPECT_EQ(parse_jobs_ini(text, true, 0, KIV_CLIENT_TYPE_CLI), 1) << text;
    EXPECT_NE(cap.err.find("refused: a job file received from a client may not include files\n"),
              std::string::npos)
        << cap.err;
  }
  parse_only = false;
  EXPECT_EQ(thread_number, 0);
  free_threads_shm();
  reset_kiv_state();
}

}  // namespace
