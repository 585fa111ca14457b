/*
 * Tests how job text and name lists are read: picking one name from a colon-separated list,
 * refusing includes in received text, the length limit of section names and the message for an
 * unclosed header. Parsing works on global state, so each parsing test initialises the program and
 * the default thread first and frees the threads and resets the state afterwards.
 */
#include "front/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "exec/thread_data.h"
#include "front/captured_log_test_util.h"
#include "front/globals.h"
#include "front/init.h"
#include "front/kiv.h"
#include "front/log.h"
#include "remote/wire_options.h"

namespace {

struct name_case {
  const char* list;
  int index;
  const char* expect;
};

// An index past the end is taken modulo the number of non-empty names: 4 among three names gives
// 1, hence "b". A list without such names gives an empty string for any index tried here.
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
    // The same section without an include parses cleanly, so the failures below come from the
    // include line. The block ends this capture before the loop opens its own.
    captured_log cap;
    EXPECT_EQ(parse_jobs_ini("[a]\nbs=8k\n", true, 0, KIV_CLIENT_TYPE_CLI), 0) << cap.err;
    EXPECT_EQ(cap.err, "");
  }
  // The second text has an include whose name looks like an option; it must be refused just the
  // same.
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
  // Runs before each test, so no jobs carry over from the one before. The fixture leaves
  // parse_only alone, so a test that sets it has to clear it.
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
  // Stops here if no job was added, since job 0 is looked up next.
  ASSERT_EQ(thread_number, 1);
  const thread_data* td = tnumber_to_td(0);
  EXPECT_EQ(std::string(td->o.name), std::string(255, 'n'));
  thread_options_pack pack{};
  convert_thread_options_to_net(&pack, &td->o);
  // Reads the name straight from the packed bytes at offset 320, so a change to the record's
  // layout ahead of the name shows up here.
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
