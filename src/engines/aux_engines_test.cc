// The auxiliary engines' set-up: the think time that paces cpuio and exec,
// and exec's argument list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/engine_load.h"
#include "engines/exec.h"
#include "engines/ioengines.h"
#include "job/thread_data.h"
#include "options/parse.h"

namespace {

// Runs the set-up of the cpuio and exec engines on a bare job and checks the think time, file
// count and error text it leaves there. The fixture's init loads the engine before parsing
// options, because the option table and the block they are written to come from the loaded engine.
// It records success in io_ops_init, and TearDown calls the engine's cleanup only then, before the
// engine and the strdup'ed strings are freed. Tests that need several jobs call TearDown and SetUp
// themselves.
struct AuxEngine : public ::testing::Test {
  void SetUp() override { td = new thread_data{}; }
  void TearDown() override {
    if (td->io_ops && td->io_ops->cleanup && td->io_ops_init) td->io_ops->cleanup(td);
    free_ioengine(td);
    free(td->o.ioengine);
    free(td->o.name);
    delete td;
  }
  // Loads engine with the options given as name/value pairs, then runs its init.
  int init(const char* engine, const std::vector<std::pair<const char*, const char*>>& opts) {
    td->o.ioengine = strdup(engine);
    td->o.name = strdup("j1");
    EXPECT_EQ(ioengine_load(td), 0);
    for (const auto& [name, value] : opts)
      EXPECT_EQ(parse_cmd_option(name, value, td->io_ops->options, td->eo, nullptr), 0) << name;
    int r = td->io_ops->init(td);
    td->io_ops_init = r == 0;
    return r;
  }
  thread_data* td;
};

TEST_F(AuxEngine, CpuioThinksForTheShareItDoesNotBurn) {
  // Think time is chunk * (100 - load) / load: at 25 percent, 50000 * 75 / 25 = 150000.
  const struct {
    const char* load;
    const char* chunks;
    unsigned int thinktime;
  } cases[] = {
      {"25", "50000", 150000},
      {"50", "50000", 50000},
      {"150", "50000", 0},  // more than all of it is all of it
      {"100", "10000", 0},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh job, so no options or think time carry over from the one before.
    TearDown();
    SetUp();
    ASSERT_EQ(init("cpuio", {{"cpuload", c.load}, {"cpuchunks", c.chunks}}), 0) << c.load;
    EXPECT_EQ(td->o.thinktime, c.thinktime) << c.load;
    EXPECT_EQ(td->o.thinktime_blocks, 1u);
    EXPECT_EQ(td->o.thinktime_spin, 0u);
    EXPECT_EQ(td->o.thinktime_blocks_type,
              static_cast<unsigned int>(THINKTIME_BLOCKS_TYPE_COMPLETE));
  }
}

TEST_F(AuxEngine, CpuioWithoutALoadFails) {
  // cpuload has no default in the engine's table, so leaving it out must fail the init.
  EXPECT_NE(init("cpuio", {}), 0);
  EXPECT_EQ(td->error, EINVAL);
  EXPECT_NE(std::string(td->verror).find("func=cpuio, error=cpu thread needs rate (cpuload=)"),
            std::string::npos)
      << td->verror;
}

TEST_F(AuxEngine, ExecWithoutAProgramFailsAndWithOneWakesEvery50ms) {
  EXPECT_NE(init("exec", {}), 0);
  EXPECT_NE(std::string(td->verror).find("no program is defined, it is mandatory to define one"),
            std::string::npos);
  // The job whose init failed is dropped before the engine is loaded again.
  TearDown();
  SetUp();
  ASSERT_EQ(init("exec", {{"program", "true"}}), 0);
  EXPECT_EQ(td->o.thinktime, 50000u);
  EXPECT_EQ(td->o.nr_files, 1u);
}

TEST(ExecArguments, RuntimeAndNameAreExpandedAndWordsSplitAtBlanks) {
  // The runtime is given in microseconds and expands to whole seconds: 60000000 becomes 60, and
  // 1500000 below becomes 1.
  EXPECT_EQ(exec_expand_arguments("-t %r -n %n", 60000000ULL, "j1"), "-t 60 -n j1");
  EXPECT_EQ(exec_expand_arguments("%n%n %r%r", 1500000ULL, "ab"), "abab 11");
  EXPECT_EQ(exec_expand_arguments(nullptr, 0, "j"), "");
  EXPECT_EQ(exec_split_words("  prog \t -a   b  "), (std::vector<std::string>{"prog", "-a", "b"}));
  EXPECT_TRUE(exec_split_words("   ").empty());
}

}  // namespace
