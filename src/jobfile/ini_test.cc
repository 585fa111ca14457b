#include "jobfile/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "base/log.h"
#include "front/kiv.h"
#include "job/thread_data.h"
#include "jobfile/init.h"

namespace {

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
