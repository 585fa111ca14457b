#include "jobfile/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "base/log.h"
#include "front/kiv.h"
#include "job/thread_data.h"
#include "jobfile/init.h"
#include "remote/wire_options.h"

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

class JobTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initialize_kiv(nullptr);
    prepare_def_thread();
  }
  void TearDown() override {
    free_threads_shm();
    reset_kiv_state();
  }
};

// The name is what the brackets enclose, up to 255 characters; the options
// record that goes to a client carries all of them.
TEST_F(JobTextTest, ALongSectionNameKeeps255Characters) {
  const std::string text = "[" + std::string(300, 'n') + "]\nioengine=null\nsize=1m\n";
  {
    captured_log quiet;
    ASSERT_EQ(parse_jobs_ini(text.c_str(), true, 0, KIV_CLIENT_TYPE_CLI), 0) << quiet.err;
  }
  ASSERT_EQ(thread_number, 1);
  const thread_data* td = tnumber_to_td(0);
  EXPECT_EQ(std::string(td->o.name), std::string(255, 'n'));
  thread_options_pack pack{};
  convert_thread_options_to_net(&pack, &td->o);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pack.b + 320)), std::string(255, 'n'));
}

TEST_F(JobTextTest, AHeaderWithoutItsClosingBracketNamesTheLine) {
  parse_only = true;
  captured_log cap;
  EXPECT_EQ(parse_jobs_ini("[a]\nbs=8k\n\n[b\nbs=4k\n", true, 0, KIV_CLIENT_TYPE_CLI), 1);
  parse_only = false;
  EXPECT_EQ(cap.err, "kiv: section header [b in line 4 of the job text has no closing ']'\n");
}

}  // namespace
