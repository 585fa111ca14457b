// The engine registry, loading and refusing engines, engine option blocks,
// the engine help, and the engine layer's init and file operations.
#include "engines/ioengines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engines/engine_load.h"
#include "files/file.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"
#include "options/parse.h"

namespace {

// Reports the unit finished at once and leaves it untouched, so an engine using it with KIV_SYNCIO
// needs neither event nor getevents.
kiv_q_status done_queue(thread_data*, io_u*) { return KIV_Q_COMPLETED; }

// An engine with options, for the option block and the help.
struct opteng_options {
  // Has no entry in the option table: loading the engine fills it with the job that owns the
  // block, so it must stay the first member.
  void* td;
  unsigned int opt_a;
  char* opt_b;
};

// Each entry stores its value at off1 inside opteng_options, starting from the text in def: "7"
// ends up as the number 7 in opt_a, and "dflt" as a string in opt_b. The empty entry ends the
// table and must stay last.
kiv_option opteng_table[] = {
    {
        .name = "opt_a",
        .lname = "Option A",
        .type = KIV_OPT_INT,
        .off1 = offsetof(opteng_options, opt_a),
        .help = "First test option",
        .def = "7",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "opt_b",
        .lname = "Option B",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(opteng_options, opt_b),
        .help = "Second test option",
        .def = "dflt",
        .category = KIV_OPT_C_ENGINE,
    },
    {},
};

// option_struct_size and options go together: the size is what the block needs, the table is what
// fills it. An engine without them, such as psync, leaves td->eo null.
ioengine_ops opteng = {
    .name = "opteng",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO,
    .queue = done_queue,
    .option_struct_size = sizeof(opteng_options),
    .options = opteng_table,
};

// File operations that record what the layer asked for.
struct file_script {
  int opens = 0, closes = 0;
  int fail_with = 0;  // open fails with this job error
};
// Global because the engine callbacks get no argument of the test's own; SetUp resets it, so the
// counts start at zero for each test of the fixture.
file_script fs;

// Counts the attempt before deciding, so a failed open shows up in opens too. A failure is told
// twice, as the error in td->error and as a nonzero return.
int script_open(thread_data* td, kiv_file*) {
  fs.opens++;
  if (!fs.fail_with) return 0;
  td->error = fs.fail_with;
  return 1;
}

int script_close(thread_data*, kiv_file*) {
  fs.closes++;
  return 0;
}

// It has no options, which also lets it stand for "some other engine" when the option block tests
// need a foreign owner.
ioengine_ops fileeng = {
    .name = "fileeng",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_DISKLESSIO,
    .queue = done_queue,
    .open_file = script_open,
    .close_file = script_close,
};

// Returns a negative errno and leaves td->error alone; the init test checks that the layer turns
// it into a positive ENOMEM there.
int failing_init(thread_data*) { return -ENOMEM; }

ioengine_ops failinit = {
    .name = "failinit",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO,
    .init = failing_init,
    .queue = done_queue,
};

struct EngineTest : public ::testing::Test {
  // Runs again for the derived EngineOpen suite. That is harmless because registering a table
  // already in the registry changes nothing. The tables have static storage, so they may stay
  // registered until the program ends.
  static void SetUpTestSuite() {
    register_ioengine(&opteng);
    register_ioengine(&fileeng);
    register_ioengine(&failinit);
  }
  void SetUp() override {
    fs = file_script{};
    td = new thread_data{};
  }
  // The engine is released first, while the job record it works on is still whole. Tests that set
  // td->io_ops by hand put it back to null before this runs, since nothing was loaded for them.
  void TearDown() override {
    free_ioengine(td);
    free(td->o.ioengine);
    delete td;
  }
  // The job owns its engine name as a heap string, hence the strdup here and the free of the
  // previous one. On the first call the old name is null, which free accepts.
  void name(const char* engine) {
    free(td->o.ioengine);
    td->o.ioengine = strdup(engine);
  }
  // Meaningful only while opteng is the loaded engine, as the cast is not checked.
  opteng_options* eo() const { return static_cast<opteng_options*>(td->eo); }
  thread_data* td;
};

// arg must be a vector of strings; the names are copied, so the list stays usable after an engine
// is unregistered.
void collect(const ioengine_ops* ops, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(ops->name);
}

TEST(EngineRegistry, BuiltinsComeFirstInRegistrationOrder) {
  std::vector<std::string> names;
  for_each_ioengine(collect, &names);
  // Guards the begin() + 16 below. There may be more than 16, because tables registered by the
  // tests follow the built-in ones.
  ASSERT_GE(names.size(), 16u);
  // The asynchronous engine takes the place of the platform's completion-port one.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 16),
            (std::vector<std::string>{"io_uring", "libaio", "posixaio", "null", "sync", "psync",
                                      "vsync", "pvsync2", "net", "mmap", "cpuio", "exec",
                                      "ftruncate", "filecreate", "filestat", "filedelete"}));
}

TEST(EngineRegistry, UnregisteredEngineLeavesTheOthersInOrder) {
  // Both tables live on the stack, so each must be unregistered before the test returns, or the
  // registry would keep a dangling pointer.
  ioengine_ops a = {.name = "reg-a", .version = KIV_IOOPS_VERSION, .queue = done_queue};
  ioengine_ops b = {.name = "reg-b", .version = KIV_IOOPS_VERSION, .queue = done_queue};
  register_ioengine(&a);
  register_ioengine(&b);
  register_ioengine(&a);  // already there: stays where it is
  EXPECT_EQ(find_ioengine("reg-a"), &a);
  unregister_ioengine(&a);
  // Also shows that the second registration of a added no second entry that would still be found
  // here.
  EXPECT_EQ(find_ioengine("reg-a"), nullptr);
  std::vector<std::string> names;
  for_each_ioengine(collect, &names);
  EXPECT_EQ(names.back(), "reg-b");
  unregister_ioengine(&b);
  names.clear();
  for_each_ioengine(collect, &names);
  EXPECT_NE(names.back(), "reg-b");
}

// One table to build and its verdict: a null message means a return of 0 and an empty log,
// otherwise 1 and exactly that text.
struct check_case {
  const char* what;
  int version;
  bool has_queue;
  int flags;
  bool has_events;
  unsigned int submit_mode;
  const char* message;  // null: accepted
};

class EngineCheck : public ::testing::TestWithParam<check_case> {};

// This and no_getevents exist only to make the two handlers non-null.
io_u* no_event(thread_data*, int) { return nullptr; }
int no_getevents(thread_data*, unsigned int, unsigned int, const timespec*) { return 0; }

TEST_P(EngineCheck, RefusesWithItsMessage) {
  const check_case& c = GetParam();
  // Handlers not named here start out null, so the two ifs below decide which ones the check sees.
  ioengine_ops ops = {.name = "t", .version = c.version, .flags = c.flags};
  if (c.has_queue) ops.queue = done_queue;
  if (c.has_events) {
    ops.event = no_event;
    ops.getevents = no_getevents;
  }
  thread_data* td = new thread_data{};
  td->o.io_submit_mode = c.submit_mode;
  log_capture log;
  EXPECT_EQ(check_engine_ops(td, &ops), c.message ? 1 : 0) << c.what;
  EXPECT_EQ(log.str(), c.message ? c.message : "") << c.what;
  delete td;
}

INSTANTIATE_TEST_SUITE_P(
    EngineRegistry, EngineCheck,
    ::testing::Values(check_case{"wrong version", 30, true, KIV_SYNCIO, false, IO_MODE_INLINE,
                                 "bad ioops version 30 (want 31)\n"},
                      check_case{"no queue", 31, false, KIV_SYNCIO, false, IO_MODE_INLINE,
                                 "t: no queue handler\n"},
                      check_case{"synchronous, no reaping", 31, true, KIV_SYNCIO, false,
                                 IO_MODE_INLINE, nullptr},
                      check_case{"asynchronous, no reaping", 31, true, 0, false, IO_MODE_INLINE,
                                 "t: no event/getevents handler\n"},
                      check_case{"asynchronous", 31, true, 0, true, IO_MODE_INLINE, nullptr},
                      check_case{"offload refused", 31, true, KIV_NO_OFFLOAD, true, IO_MODE_OFFLOAD,
                                 "t: can't be used with offloaded submit. Use a sync engine\n"},
                      check_case{"synchronous engines may offload", 31, true,
                                 KIV_SYNCIO | KIV_NO_OFFLOAD, false, IO_MODE_OFFLOAD, nullptr}));

// Empty tables, since only their addresses are compared: each tells which lookup step gave the
// result.
ioengine_ops by_path, by_name, by_fn;
// The library function hands its table back through the pointer argument, not as a return value.
void get_by_fn(ioengine_ops** ops) { *ops = &by_fn; }
std::map<std::string, void*> symbols;
// Gives null for an absent symbol and ignores the handle, which is why the test can pass a null
// one.
void* fake_lookup(void*, const char* symbol) {
  auto it = symbols.find(symbol);
  return it == symbols.end() ? nullptr : it->second;
}

TEST(EngineLibrary, TableIsLookedUpByPathThenIoengineThenGetIoengine) {
  const std::string path = "/libs/myengine.so";
  struct lookup_case {
    std::vector<std::string> present;
    ioengine_ops* want;
  };
  // Each case drops the name that won the case before, so the next one in the order must win; with
  // no symbol left the result is null.
  const lookup_case cases[] = {
      {{path, "ioengine", "get_ioengine"}, &by_path},
      {{"ioengine", "get_ioengine"}, &by_name},
      {{"get_ioengine"}, &by_fn},
      {{}, nullptr},
  };
  for (const lookup_case& c : cases) {
    symbols.clear();
    for (const std::string& s : c.present) {
      if (s == path) symbols[s] = &by_path;
      if (s == "ioengine") symbols[s] = &by_name;
      // POSIX lets a function's address travel as void*, which dlsym relies on as well.
      if (s == "get_ioengine") symbols[s] = reinterpret_cast<void*>(get_by_fn);
    }
    EXPECT_EQ(ioengine_from_library(nullptr, path.c_str(), fake_lookup), c.want)
        << c.present.size() << " symbols";
  }
}

TEST_F(EngineTest, AioNamesAreTheLinuxNativeEngine) {
  // The names with a tail, such as "aio-anything" and "linuxaio2", show that the beginning of the
  // name decides.
  for (const char* n : {"aio", "aio-anything", "linuxaio", "linuxaio2"}) {
    name(n);
    const ioengine_ops* ops = load_ioengine(td);
    ASSERT_NE(ops, nullptr) << n;
    EXPECT_STREQ(ops->name, "libaio") << n;
  }
}

// The loader's message, then the engines there are (the built-in ones first,
// then whatever the tests registered), then the job's.
TEST_F(EngineTest, UnknownEngineFailsTheLoadWithBothMessagesAndTheList) {
  name("no-such-engine");
  log_capture log;
  EXPECT_EQ(ioengine_load(td), 1);
  EXPECT_EQ(log.str().rfind("kiv: engine no-such-engine not loadable\n"
                            "kiv: engine no-such-engine not found; available: io_uring, libaio, "
                            "posixaio, null, sync, psync, vsync, pvsync2, net, mmap, cpuio, "
                            "exec, ftruncate, filecreate, filestat, filedelete",
                            0),
            0u)
      << log.str();
  // With the three newlines counted below, this pins the log to three lines: not loadable, the
  // list of engines, and this one.
  const std::string tail = "\nkiv: failed to load engine\n";
  EXPECT_EQ(log.str().substr(log.str().size() - tail.size()), tail) << log.str();
  EXPECT_EQ(std::count(log.str().begin(), log.str().end(), '\n'), 3) << log.str();
  EXPECT_EQ(td->io_ops, nullptr);
}

// The "external:" prefix is cut off and the rest is the path; a plain name such as "psync" gives
// null.
TEST_F(EngineTest, ExternalPathNamesTheLibrary) {
  name("external:/nonexistent/libnothing.so");
  EXPECT_STREQ(kiv_ioengine_so_path(&td->o), "/nonexistent/libnothing.so");
  log_capture log;
  EXPECT_EQ(load_ioengine(td), nullptr);
  EXPECT_EQ(log.str(), "kiv: engine /nonexistent/libnothing.so not loadable\n");
  name("psync");
  EXPECT_EQ(kiv_ioengine_so_path(&td->o), nullptr);
}

TEST_F(EngineTest, OptionBlockGetsDefaultsAndPointsBackToTheJob) {
  name("opteng");
  ASSERT_EQ(ioengine_load(td), 0);
  ASSERT_NE(eo(), nullptr);
  EXPECT_EQ(eo()->td, td);
  EXPECT_EQ(eo()->opt_a, 7u);
  EXPECT_STREQ(eo()->opt_b, "dflt");

  // Loading the same engine again keeps what the user set.
  eo()->opt_a = 5;
  // The address is compared as well as the value: a block built anew would start from the default
  // 7 again, not the 5 just set.
  void* block = td->eo;
  ASSERT_EQ(ioengine_load(td), 0);
  EXPECT_EQ(td->eo, block);
  EXPECT_EQ(eo()->opt_a, 5u);

  // Another engine: the block goes with the old one.
  name("psync");
  ASSERT_EQ(ioengine_load(td), 0);
  EXPECT_EQ(td->eo, nullptr);
  EXPECT_STREQ(td->io_ops->name, "psync");
}

TEST_F(EngineTest, CopiedJobGetsItsOwnCopyOfTheInheritedBlock) {
  name("opteng");
  ASSERT_EQ(ioengine_load(td), 0);
  eo()->opt_a = 42;

  thread_data* copy = new thread_data{};
  copy->o.ioengine = strdup("opteng");
  // Until the load, both jobs point to one block. The load must give the copy its own, or
  // releasing both jobs would free the same memory twice.
  copy->eo = td->eo;  // as a copied record inherits it
  // Tells which engine's options the inherited block holds; the load takes the block over only
  // when this matches.
  copy->eo_ops = td->eo_ops;
  ASSERT_EQ(ioengine_load(copy), 0);
  auto* ceo = static_cast<opteng_options*>(copy->eo);
  EXPECT_NE(copy->eo, td->eo);
  EXPECT_EQ(ceo->td, copy);
  EXPECT_EQ(ceo->opt_a, 42u);
  EXPECT_STREQ(ceo->opt_b, "dflt");
  // The string is duplicated too, not just the pointer, so each job can free its own.
  EXPECT_NE(ceo->opt_b, eo()->opt_b);

  // A block inherited from a job of another engine is not taken over.
  free_ioengine(copy);
  copy->eo = td->eo;
  // The block still holds 42, but it is now marked as belonging to fileeng, so the load starts
  // from the defaults and opt_a is 7.
  copy->eo_ops = &fileeng;
  ASSERT_EQ(ioengine_load(copy), 0);
  EXPECT_EQ(static_cast<opteng_options*>(copy->eo)->opt_a, 7u);
  free_ioengine(copy);
  free(copy->o.ioengine);
  delete copy;
}

TEST_F(EngineTest, DirectMarksTheJobsCopyOfTheFlagsOnly) {
  name("psync");
  td->o.odirect = 1;
  ASSERT_EQ(ioengine_load(td), 0);
  EXPECT_TRUE(td_ioengine_flagged(td, KIV_RAWIO));
  EXPECT_TRUE(td_ioengine_flagged(td, KIV_SYNCIO));
  // The registered table is shared by all jobs, so a flag set there for one direct job would reach
  // the others.
  EXPECT_FALSE(find_ioengine("psync")->flags & KIV_RAWIO);
}

TEST_F(EngineTest, InitFailureIsReportedWithTheDepthHint) {
  // The depth hint appears only above 1, where there is something to reduce.
  for (unsigned int depth : {1u, 2u}) {
    thread_data* job = new thread_data{};
    job->io_ops = &failinit;
    job->o.iodepth = depth;
    log_capture log;
    EXPECT_NE(td_io_init(job), 0);
    EXPECT_EQ(log.str(), depth > 1 ? "kiv: io engine failinit init failed. Perhaps try reducing "
                                     "io depth?\n"
                                   : "kiv: io engine failinit init failed.\n");
    EXPECT_EQ(job->error, ENOMEM);
    EXPECT_FALSE(job->io_ops_init);
    delete job;
  }
}

struct help_case {
  const char* text;
  int ret;
  std::vector<std::string> shown;
  std::vector<std::string> not_shown;
};

class EngineHelp : public ::testing::TestWithParam<help_case> {
 protected:
  // Needed here too, as this suite can be run without EngineTest; a repeated registration has no
  // effect.
  static void SetUpTestSuite() { register_ioengine(&opteng); }
};

TEST_P(EngineHelp, ShowsTheListOrTheEnginesOptions) {
  const help_case& c = GetParam();
  log_capture log;
  // The text may be null, which must not be streamed as a C string.
  EXPECT_EQ(kiv_show_ioengine_help(c.text), c.ret) << (c.text ? c.text : "null");
  for (const std::string& s : c.shown)
    EXPECT_NE(log.str().find(s), std::string::npos) << s << " in:\n" << log.str();
  for (const std::string& s : c.not_shown)
    EXPECT_EQ(log.str().find(s), std::string::npos) << s << " in:\n" << log.str();
}

INSTANTIATE_TEST_SUITE_P(
    EngineRegistry, EngineHelp,
    ::testing::Values(
        help_case{
            nullptr,
            0,
            {"Available IO engines:\n\tio_uring\n\tlibaio\n\tposixaio\n\tnull\n\tsync\n\tpsync\n"
             "\tvsync\n\tpvsync2\n\tnet\n\tmmap\n\tcpuio\n\texec\n\tftruncate\n\tfilecreate\n"
             "\tfilestat\n\tfiledelete\n"},
            {}},
        help_case{"", 0, {"Available IO engines:\n"}, {}},
        help_case{"nosuch", 1, {"IO engine nosuch not found\n"}, {}},
        help_case{"psync", 1, {"IO engine psync has no options\n"}, {}},
        help_case{"opteng", 0, {"opt_a", "opt_b"}, {}},
        help_case{"opteng,opt_b", 0, {"opt_b", "Second test option"}, {"opt_a"}},
        help_case{"opteng,", 0, {"opt_a", "opt_b"}, {}}));

TEST_F(EngineTest, OpenOfAFileBeingClosedOnlyTakesAReference) {
  td->io_ops = &fileeng;
  kiv_file f{};
  f.fd = -1;
  // Open and closing at once: a close was asked for while one reference remained. Opening again
  // takes the references from 1 to 2 and clears the closing flag without calling the engine.
  f.flags = KIV_FILE_open | KIV_FILE_closing;
  f.references = 1;
  EXPECT_EQ(td_io_open_file(td, &f), 0);
  EXPECT_EQ(fs.opens, 0);
  EXPECT_EQ(f.references, 2);
  EXPECT_FALSE(f.flags & KIV_FILE_closing);
  td->io_ops = nullptr;
}

struct open_case {
  const char* what;
  int fail_with;
  unsigned int odirect;
  kiv_filetype type;
  unsigned int td_ddir;
  int ret;
  const char* message;
};

// Takes the fixture's job and registered engines, and adds the case as parameter.
class EngineOpen : public EngineTest, public ::testing::WithParamInterface<open_case> {};

TEST_P(EngineOpen, FailuresLeaveTheFileClosedWithTheirHints) {
  const open_case& c = GetParam();
  td->io_ops = &fileeng;
  // No load runs here, so the engine flags are put into the job's flags by hand. They sit above
  // TD_ENG_FLAG_SHIFT, and the cast widens them before the shift.
  td->flags = static_cast<unsigned long>(KIV_SYNCIO | KIV_DISKLESSIO) << TD_ENG_FLAG_SHIFT;
  td->o.odirect = c.odirect;
  td->o.td_ddir = c.td_ddir;
  td->o.nr_files = 3;
  fs.fail_with = c.fail_with;
  kiv_file f{};
  f.fd = -1;
  f.filetype = c.type;
  f.file_name = const_cast<char*>("f");
  log_capture log;
  EXPECT_EQ(td_io_open_file(td, &f), c.ret) << c.what;
  EXPECT_EQ(log.str(), c.message) << c.what;
  // Holds for the pipe case too: the engine's open succeeds there and the layer refuses the file
  // afterwards, yet the file must end up closed and without references.
  EXPECT_EQ(fs.opens, 1) << c.what;
  if (c.ret) {
    EXPECT_FALSE(f.flags & KIV_FILE_open) << c.what;
    EXPECT_EQ(f.references, 0) << c.what;
    EXPECT_EQ(td->nr_open_files, 0u) << c.what;
  } else {
    EXPECT_TRUE(f.flags & KIV_FILE_open) << c.what;
    EXPECT_EQ(f.references, 1) << c.what;
    EXPECT_EQ(td->nr_open_files, 1u) << c.what;
    // The last reference really closes it.
    EXPECT_EQ(td_io_close_file(td, &f), 0) << c.what;
    EXPECT_EQ(fs.closes, 1) << c.what;
    EXPECT_EQ(td->nr_open_files, 0u) << c.what;
    EXPECT_FALSE(f.flags & (KIV_FILE_open | KIV_FILE_closing)) << c.what;
  }
  td->io_ops = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    EngineRegistry, EngineOpen,
    ::testing::Values(open_case{"opened", 0, 0, KIV_TYPE_FILE, TD_DDIR_READ, 0, ""},
                      open_case{"out of descriptors", EMFILE, 0, KIV_TYPE_FILE, TD_DDIR_READ, 1,
                                "kiv: try reducing/setting openfiles (failed at 0 of 3)\n"},
                      open_case{"direct refused", EINVAL, 1, KIV_TYPE_FILE, TD_DDIR_READ, 1,
                                "kiv: destination does not support O_DIRECT\n"},
                      open_case{"EINVAL without direct", EINVAL, 0, KIV_TYPE_FILE, TD_DDIR_READ, 1,
                                ""},
                      open_case{"random I/O on a pipe", 0, 0, KIV_TYPE_PIPE, TD_DDIR_RANDREAD, 1,
                                "kiv: can't seek on pipes (no random io)\n"}));

}  // namespace
