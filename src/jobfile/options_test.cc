/*
 * Drives the job option table from text to stored value: each test parses option texts into a job
 * and checks the fields, the set bits, the dump list and the captured messages. A fixture gives
 * each test a job with its defaults already parsed. Many tests parse several times into that one
 * record, so later checks rest on what earlier calls left behind, and the order of statements
 * matters. Engine options go to a small fake engine that the fixture attaches on request, so
 * nothing has to be loaded for them. Global switches, environment variables and added table
 * entries outlive a job, so TearDown or the test that changed them puts them back.
 */
#include "jobfile/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "job/thread_data.h"
#include "options/keywords.h"
#include "stats/stat.h"

namespace {

// A small engine with an option block of its own.
struct fake_eo {
  // Has to stay the first field: kiv_options_mem_dupe writes the new job's address into the first
  // field of a copied block without knowing the struct.
  thread_data* td;
  unsigned int port;
  char* hostname;
  unsigned int early;
};

// Offsets count from the start of fake_eo, since the values land in the block at td->eo, and the
// empty entry ends the table. "hostname" has an alias, so three options make four long options.
// "early" stands last but has priority 5 against 0 for the others, so it is parsed before "port"
// even when given after it.
kiv_option fake_options[] = {
    {.name = "port",
     .lname = "Port",
     .type = KIV_OPT_INT,
     .off1 = static_cast<unsigned int>(offsetof(fake_eo, port)),
     .help = "Port to use",
     .category = KIV_OPT_C_ENGINE},
    {.name = "hostname",
     .lname = "Host",
     .alias = "host",
     .type = KIV_OPT_STR_STORE,
     .off1 = static_cast<unsigned int>(offsetof(fake_eo, hostname)),
     .help = "Host to connect to",
     .category = KIV_OPT_C_ENGINE},
    {.name = "early",
     .lname = "Early",
     .type = KIV_OPT_INT,
     .off1 = static_cast<unsigned int>(offsetof(fake_eo, early)),
     .prio = 5,
     .help = "Parsed before the other engine options",
     .category = KIV_OPT_C_ENGINE},
    {},
};

// Engines made here share one option table and one block layout and differ just in name, so a job
// can change between them while its option block stays valid.
ioengine_ops make_fake_ops(const char* name) {
  ioengine_ops ops{};
  ops.name = name;
  ops.version = KIV_IOOPS_VERSION;
  ops.option_struct_size = sizeof(fake_eo);
  ops.options = fake_options;
  return ops;
}
ioengine_ops fake_ops = make_fake_ops("fake");
// A second engine with the same four names. After a switch to it the long-option table must still
// hold 4 engine entries; 8 would mean the old ones were kept.
ioengine_ops other_ops = make_fake_ops("other");

class OptionsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any section is parsed, because the keyword test reads the
  // replacement texts straight from kiv_keywords.
  static void SetUpTestSuite() { kiv_keywords_init(); }
  void SetUp() override {
    td = new thread_data;
    // Ends with SetUp, so anything printed while the defaults are parsed cannot show up in a log
    // that the test opens later and compares exactly.
    captured_log quiet;
    kiv_fill_default_options(td);
  }
  // Also called in the middle of a test to start over with a new job, so it must leave nothing
  // behind that SetUp does not replace. The two switches are globals and would change how the next
  // test parses. The files and stored strings hang off td and have to go before it is deleted.
  void TearDown() override {
    parse_only = false;
    read_only = false;
    close_and_free_files(td);  // "filename" adds the job's files
    kiv_options_free(td);
    delete td;
  }
  // Gives td the fake engine, as the engine loader would.
  void attach_fake_engine() {
    // The name, io_ops and eo must agree: the parser loads an engine itself unless io_ops is the
    // engine named here and its block exists. The name stored by the defaults is freed first, as
    // the record owns it.
    free(td->o.ioengine);
    td->o.ioengine = strdup("fake");
    td->io_ops = &fake_ops;
    // Allocated with calloc because kiv_options_free hands the block to free. The zeroes also
    // leave hostname null until an option stores a string there.
    auto* eo = static_cast<fake_eo*>(calloc(1, sizeof(fake_eo)));
    eo->td = td;
    td->eo = eo;
  }
  fake_eo* eo() { return static_cast<fake_eo*>(td->eo); }
  // Nonzero means that at least one text failed, not that nothing was stored: the other texts of
  // the same call still take effect.
  int parse(std::vector<const char*> texts, kiv_opt_list* dump = nullptr) {
    return kiv_options_parse(td, texts.data(), static_cast<int>(texts.size()), dump);
  }
  thread_data* td = nullptr;
};

TEST_F(OptionsTest, TheTableIsCompleteAndItsDefaultsParse) {
  captured_log cap;
  options_init(kiv_options);
  // SetUp has parsed the defaults once, but its log is gone, so a second job is filled here to see
  // that neither completing the table nor parsing the defaults prints anything.
  thread_data* fresh = new thread_data;
  kiv_fill_default_options(fresh);
  EXPECT_EQ(cap.err, "");
  EXPECT_EQ(cap.out, "");
  kiv_options_free(fresh);
  delete fresh;

  const thread_options& o = td->o;
  EXPECT_EQ(o.magic, KIV_THREAD_OPTIONS_MAGIC);
  EXPECT_EQ(o.td_ddir, static_cast<unsigned int>(TD_DDIR_READ));
  EXPECT_EQ(o.ddir_seq_nr, 1u);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) EXPECT_EQ(o.bs[d], 4096u);
  EXPECT_EQ(o.iodepth, 1u);
  EXPECT_EQ(o.iodepth_batch, 1u);
  EXPECT_EQ(o.kb_base, 1024u);
  EXPECT_EQ(o.exit_what, TERMINATE_GROUP);
  EXPECT_EQ(o.continue_on_error, static_cast<unsigned int>(ERROR_TYPE_NONE));
  EXPECT_EQ(o.nr_files, 1u);
  EXPECT_EQ(o.numjobs, 1u);
  EXPECT_EQ(o.loops, 1u);
  EXPECT_EQ(o.timeout, 0u);
  ASSERT_NE(o.ioengine, nullptr);
  for (uint64_t w : o.set_options) EXPECT_EQ(w, 0u);  // defaults are not "set"
}

TEST_F(OptionsTest, ASectionIsParsedAndMarkedAsSet) {
  ASSERT_EQ(parse({"bs=4k,8k", "rw=randread:8", "runtime=90", "ramp_time=90ms", "name=foo",
                   "stonewall", "iodepth=16", "startdelay=5-10", "thinktime=10ms", "exit_what=all",
                   "continue_on_error=io", "description=a job", "time_based"}),
            0);
  const thread_options& o = td->o;
  // Two values serve three directions: the last one given is repeated, so "4k,8k" is stored as
  // 4096, 8192 and 8192.
  EXPECT_EQ(o.bs[DDIR_READ], 4096u);
  EXPECT_EQ(o.bs[DDIR_WRITE], 8192u);
  EXPECT_EQ(o.bs[DDIR_TRIM], 8192u);
  EXPECT_EQ(o.td_ddir, static_cast<unsigned int>(TD_DDIR_RANDREAD));
  EXPECT_EQ(o.ddir_seq_nr, 8u);
  // Times are kept in microseconds and a bare number counts as seconds: 90 becomes 90 * 1000000,
  // while "90ms" becomes 90 * 1000.
  EXPECT_EQ(o.timeout, 90000000u);
  EXPECT_EQ(o.ramp_time, 90000u);
  EXPECT_STREQ(o.name, "foo");
  EXPECT_STREQ(o.description, "a job");
  EXPECT_EQ(o.stonewall, 1u);
  EXPECT_EQ(o.time_based, 1u);
  EXPECT_EQ(o.iodepth, 16u);
  // A range fills two fields, the low end and the high end, each converted from seconds: "5-10"
  // gives 5000000 and 10000000.
  EXPECT_EQ(o.start_delay, 5000000u);
  EXPECT_EQ(o.start_delay_high, 10000000u);
  EXPECT_EQ(o.thinktime, 10000u);
  EXPECT_EQ(o.exit_what, TERMINATE_ALL);
  // "io" is shorthand for two error classes, so both bits must be present and no other.
  EXPECT_EQ(o.continue_on_error, static_cast<unsigned int>(ERROR_TYPE_READ | ERROR_TYPE_WRITE));

  // The macro takes the name of the field, not of the option: "runtime" is looked up as timeout
  // and "rw" as td_ddir.
  EXPECT_TRUE(kiv_option_is_set(&td->o, bs));
  EXPECT_TRUE(kiv_option_is_set(&td->o, timeout));
  EXPECT_TRUE(kiv_option_is_set(&td->o, td_ddir));
  // Giving iodepth must not mark the related iodepth_low, even if parsing the one had an effect on
  // the other.
  EXPECT_FALSE(kiv_option_is_set(&td->o, iodepth_low));
  EXPECT_FALSE(kiv_option_is_set(&td->o, loops));
}

TEST_F(OptionsTest, AliasesReachTheirOption) {
  ASSERT_EQ(parse({"readwrite=write", "timeout=2m", "blocksize=8k", "io_limit=1m",
                   "wait_for_previous", "iodepth_batch_submit=4", "nr_files=3", "fill_fs=1"}),
            0);
  EXPECT_EQ(td->o.td_ddir, static_cast<unsigned int>(TD_DDIR_WRITE));
  EXPECT_EQ(td->o.timeout, 120000000u);
  // A single value covers the three directions, so the trim size shows that the alias went through
  // the same splitting as "bs".
  EXPECT_EQ(td->o.bs[DDIR_TRIM], 8192u);
  EXPECT_EQ(td->o.io_size, 1048576u);
  EXPECT_EQ(td->o.stonewall, 1u);
  EXPECT_EQ(td->o.iodepth_batch, 4u);
  EXPECT_EQ(td->o.nr_files, 3u);
  EXPECT_EQ(td->o.fill_device, 1u);
  // An alias is no entry of its own. Both names yield the same table entry, so whatever is
  // recorded for an option does not depend on which name was used.
  EXPECT_EQ(kiv_option_find("timeout"), kiv_option_find("runtime"));
  EXPECT_EQ(kiv_option_find("nosuch"), nullptr);
}

TEST_F(OptionsTest, PrioritiesDecideTheOrderStably) {
  // kb_base comes first although it is given last, so bs=4k means 4000.
  kiv_opt_list dump;
  ASSERT_EQ(parse({"filename=f1", "bs=4k", "name=a", "description=d", "kb_base=1000"}, &dump), 0);
  EXPECT_EQ(td->o.bs[DDIR_READ], 4000u);
  ASSERT_EQ(dump.size(), 5u);
  // "filename" was given first and "kb_base" last, and priority makes them change ends. The three
  // between them keep the order in which they were given.
  const char* order[] = {"kb_base", "bs", "name", "description", "filename"};
  for (size_t i = 0; i < dump.size(); i++) EXPECT_EQ(dump[i].name, order[i]) << i;
  EXPECT_EQ(kiv_get_kb_base(&td->o), 1000u);

  // Equal priorities keep their order, also in sections long enough for a
  // sort to take shortcuts.
  std::vector<std::string> many;
  // The number in each text is its position counted from 1, and the two options alternate: i = 0
  // gives "loops=1", i = 1 "name=2", i = 2 "name=3", i = 3 "loops=4". Any swap between entries of
  // equal priority then shows as a wrong number.
  for (int i = 0; i < 40; i++) many.push_back((i % 3 ? "name=" : "loops=") + std::to_string(i + 1));
  many.push_back("kb_base=1024");
  std::vector<const char*> texts;
  // The pointers are taken after the last push_back. Growing the vector moves its strings, and a
  // short string keeps its characters inside the object, so earlier pointers would dangle.
  for (const std::string& t : many) texts.push_back(t.c_str());
  // Parsing appends to the list, so the five entries of the first section have to go before sizes
  // and indexes are compared.
  dump.clear();
  ASSERT_EQ(parse(texts, &dump), 0);
  ASSERT_EQ(dump.size(), many.size());
  EXPECT_EQ(dump[0].name, "kb_base");
  // "kb_base" has moved from the end to index 0 and pushed the rest up by one, so the text with
  // value i is found at index i.
  for (size_t i = 1; i < dump.size(); i++) EXPECT_EQ(dump[i].value, std::to_string(i)) << i;
  // The last text for an option wins: i = 38 gave "name=39" and i = 39 gave "loops=40".
  EXPECT_STREQ(td->o.name, "39");
  EXPECT_EQ(td->o.loops, 40u);
}

TEST_F(OptionsTest, SizesPercentagesAndZones) {
  // A percentage, a zone count and a plain size come through one option but go to different
  // fields. Each form has to clear what another form left: "10z" wipes the 50 percent, and "1g"
  // wipes the 10 zones. Otherwise a job would hold two contradicting sizes.
  ASSERT_EQ(parse({"size=50%"}), 0);
  EXPECT_EQ(td->o.size, 0u);
  EXPECT_EQ(td->o.size_percent, 50u);
  ASSERT_EQ(parse({"size=10z"}), 0);
  EXPECT_EQ(td->o.size_nz, 10u);
  EXPECT_EQ(td->o.size_percent, 0u);
  ASSERT_EQ(parse({"size=1g"}), 0);
  EXPECT_EQ(td->o.size, 1ULL << 30);
  EXPECT_EQ(td->o.size_nz, 0u);
  ASSERT_EQ(parse({"io_size=25%"}), 0);
  EXPECT_EQ(td->o.io_size_percent, 25u);

  captured_log cap;
  EXPECT_NE(parse({"io_size=150%"}), 0);
  // The option's own explanation comes first, then the parser's general line with the text as it
  // was given.
  EXPECT_EQ(cap.err,
            "kiv: io_size values greater than 100% aren't supported\n"
            "kiv: failed parsing io_size=150%\n");
  cap.err.clear();
  EXPECT_NE(parse({"size=150%"}), 0);
  EXPECT_EQ(td->o.size, 1ULL << 30);  // unchanged
  // The suffix must be exactly one "z"; anything after it makes the value malformed instead of
  // being ignored.
  EXPECT_NE(parse({"size=10zz"}), 0);
  EXPECT_NE(cap.err.find("size: unexpected zone value '10zz'\n"), std::string::npos);
}

// Counts and sizes that no job can meet are refused with the range message,
// before job set-up tries to meet them; the old value stays.
TEST_F(OptionsTest, OutOfRangeCountsAndSizesAreRefused) {
  // A count of -1 and a count of 4294967295 have the same bits in an unsigned int, so they must be
  // told apart before they are stored. The first is refused by the minimum and the second by the
  // maximum, each with its own message.
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"nrfiles=3%", "nrfiles: '%' suffix isn't applicable\nkiv: failed parsing nrfiles=3%\n"},
      {"nrfiles=-1",
       "nrfiles: min value out of range: -1 (0 min)\nkiv: failed parsing nrfiles=-1\n"},
      {"nrfiles=4294967295",
       "nrfiles: max value out of range: 4294967295 (2147483647 max)\nkiv: failed parsing "
       "nrfiles=4294967295\n"},
      {"numjobs=50%", "numjobs: '%' suffix isn't applicable\nkiv: failed parsing numjobs=50%\n"},
      {"size=-1", "size: min value out of range: -1 (0 min)\nkiv: failed parsing size=-1\n"},
      {"number_ios=10%",
       "number_ios: '%' suffix isn't applicable\nkiv: failed parsing number_ios=10%\n"},
  };
  for (const auto& c : cases) {
    captured_log cap;
    EXPECT_NE(parse({c.text}), 0) << c.text;
    EXPECT_EQ(cap.err, c.err) << c.text;
  }
  // These are the values the defaults gave, so a refused text has written neither its field nor,
  // for a percentage, the companion field.
  EXPECT_EQ(td->o.nr_files, 1u);
  EXPECT_EQ(td->o.numjobs, 1u);
  EXPECT_EQ(td->o.size, 0u);
  EXPECT_EQ(td->o.size_percent, 0u);
  EXPECT_EQ(td->o.number_ios, 0u);
  // The limit itself is allowed: 2147483647 is stored, while larger counts are refused.
  ASSERT_EQ(parse({"nrfiles=2147483647"}), 0);
  EXPECT_EQ(td->o.nr_files, 2147483647u);
}

TEST_F(OptionsTest, ReadWriteSuffixes) {
  // The suffix means different things by direction. For sequential access it is a signed size that
  // goes to ddir_seq_add, so "4k" is 4096 and "-8k" is -8192, blanks around it being skipped. For
  // random access it is a count that goes to ddir_seq_nr.
  ASSERT_EQ(parse({"rw=read:4k"}), 0);
  EXPECT_EQ(td->o.ddir_seq_add, 4096);
  ASSERT_EQ(parse({"rw=write: -8k "}), 0);
  EXPECT_EQ(td->o.ddir_seq_add, -8192);
  ASSERT_EQ(parse({"rw=randrw"}), 0);  // no suffix resets both
  EXPECT_EQ(td->o.ddir_seq_add, 0);
  EXPECT_EQ(td->o.ddir_seq_nr, 1u);
  ASSERT_EQ(parse({"rw=trimwrite"}), 0);
  EXPECT_EQ(td->o.td_ddir, static_cast<unsigned int>(TD_DDIR_TRIMWRITE));

  // A sequential suffix must be a size, and a random one a count of at least 1, so zero, letters
  // and an empty suffix after the colon are refused.
  for (const char* bad : {"rw=read:junk", "rw=randread:0", "rw=randread:x", "rw=randread:"}) {
    captured_log cap;
    EXPECT_NE(parse({bad}), 0) << bad;
    // rfind with position 0 matches at the start of the text only. It is used as a prefix test,
    // here and below, because further lines may follow the message.
    EXPECT_EQ(cap.err.rfind("kiv: rw postfix parsing failed\n", 0), 0u) << bad;
  }
  captured_log cap;
  EXPECT_NE(parse({"rw=sideways"}), 0);
  // The list of valid values goes to the normal output, not to the error stream where the failure
  // itself is reported.
  EXPECT_NE(cap.out.find("        valid values: read       Sequential read\n"), std::string::npos);

  parse_only = true;  // a dry run parses the suffix away
  ASSERT_EQ(parse({"rw=randread:8"}), 0);
  EXPECT_EQ(td->o.td_ddir, static_cast<unsigned int>(TD_DDIR_RANDREAD));
  // The direction was stored, but the 8 was not: the count is still 1.
  EXPECT_EQ(td->o.ddir_seq_nr, 1u);
}

TEST_F(OptionsTest, ReadOnlyRefusesWritingJobs) {
  read_only = true;
  // The refusal names the job, so the name is set by hand to make the message predictable. The old
  // string belongs to the record and is freed first.
  free(td->o.name);
  td->o.name = strdup("w");
  captured_log cap;
  EXPECT_NE(parse({"rw=randwrite"}), 0);
  EXPECT_EQ(cap.err.rfind("kiv: job <w> has write or trim bit set, but kiv is in read-only mode\n"
                          "Correct format for offending option\n"
                          "                  rw: IO direction\n",
                          0),
            0u);
  // The switch looks at the direction, not at the option: a job that just reads is still accepted.
  EXPECT_EQ(parse({"rw=randread"}), 0);
}

TEST_F(OptionsTest, IgnoreErrorLists) {
  ASSERT_EQ(parse({"ignore_error=5:84"}), 0);
  ASSERT_NE(td->o.ignore_error[0], nullptr);
  ASSERT_EQ(td->o.ignore_error_nr[0], 2u);
  EXPECT_EQ(td->o.ignore_error[0][0], EIO);
  EXPECT_EQ(td->o.ignore_error[0][1], 84);
  EXPECT_EQ(td->o.continue_on_error, static_cast<unsigned int>(ERROR_TYPE_READ));

  // Commas separate the read, write and verify lists, and colons separate the errors within one.
  // Errors may be names or numbers, and the sign of a number is dropped, so -28 is stored as 28,
  // which is ENOSPC on Linux.
  ASSERT_EQ(parse({"ignore_error=,EIO:-28,ENOSPC"}), 0);
  EXPECT_EQ(td->o.ignore_error_nr[0], 2u);  // the empty read list leaves it alone
  ASSERT_EQ(td->o.ignore_error_nr[1], 2u);
  EXPECT_EQ(td->o.ignore_error[1][0], EIO);
  EXPECT_EQ(td->o.ignore_error[1][1], ENOSPC);
  ASSERT_EQ(td->o.ignore_error_nr[2], 1u);
  EXPECT_EQ(td->o.ignore_error[2][0], ENOSPC);
  // Giving a list also turns on continuing after that kind of error. The bits add up: the read bit
  // is left from the first parse, as this one gave no read list.
  EXPECT_EQ(td->o.continue_on_error,
            static_cast<unsigned int>(ERROR_TYPE_READ | ERROR_TYPE_WRITE | ERROR_TYPE_VERIFY));

  // EILSEQ is 84 on Linux and was accepted as a number above, but its name is not known, hence the
  // hint in the message. Zero is no error, "5x" has trailing text, and a fourth list has no
  // direction to belong to.
  const struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"ignore_error=EIO:EILSEQ", "Unknown error EILSEQ, please use number value\n"},
      {"ignore_error=0", "Unknown error 0, please use number value\n"},
      {"ignore_error=5x", "Unknown error 5x, please use number value\n"},
      {"ignore_error=1,2,3,4", "Illegal error type\n"},
  };
  for (const auto& c : bad) {
    captured_log cap;
    EXPECT_NE(parse({c.text}), 0) << c.text;
    EXPECT_EQ(cap.err, std::string(c.err) + "kiv: failed parsing " + c.text + "\n");
  }
  EXPECT_EQ(td->o.ignore_error[0][1], 84);  // failures store nothing

  parse_only = true;
  ASSERT_EQ(parse({"ignore_error=EPERM"}), 0);
  // On a dry run the text is accepted but not stored, so the list still starts with EIO and not
  // EPERM.
  EXPECT_EQ(td->o.ignore_error[0][0], EIO);
}

TEST_F(OptionsTest, GtodReduceAndExitall) {
  ASSERT_EQ(parse({"gtod_reduce=1", "exitall", "exitall_on_error"}), 0);
  EXPECT_EQ(td->o.gtod_reduce, 1u);
  // One option writes the fields of several others: the four measurements are switched off and
  // both percentile reports are cleared, although none of them was named in the section.
  EXPECT_EQ(td->o.disable_lat, 1u);
  EXPECT_EQ(td->o.disable_clat, 1u);
  EXPECT_EQ(td->o.disable_slat, 1u);
  EXPECT_EQ(td->o.disable_bw, 1u);
  EXPECT_EQ(td->o.clat_percentiles, 0u);
  EXPECT_EQ(td->o.lat_percentiles, 0u);
  EXPECT_EQ(td->ts_cache_mask, 63u);
  EXPECT_TRUE(exitall_on_terminate);
  EXPECT_EQ(td->o.exitall_error, 1u);
  EXPECT_TRUE(kiv_option_is_set(&td->o, gtod_reduce));
  // This is a global that TearDown does not touch, so it is cleared here to keep later tests from
  // inheriting it.
  exitall_on_terminate = false;
}

TEST_F(OptionsTest, DirectoriesMustExist) {
  // Must be a writable array, since mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/kiv_opt_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir(tmpl);
  std::string file = dir + "/plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  // A colon separates several directories, and naming the same one twice is no error.
  std::string ok = "directory=" + dir + ":" + dir;
  EXPECT_EQ(parse({ok.c_str()}), 0);
  {
    std::string missing = "directory=" + dir + "/none";
    captured_log cap;
    EXPECT_NE(parse({missing.c_str()}), 0);
    EXPECT_EQ(cap.err.rfind("kiv: " + dir + "/none is not a directory\n", 0), 0u);
    // The system's error code is kept in the job as well, so a caller can tell why the section
    // failed.
    EXPECT_EQ(td->error, ENOENT);
    // This path exists but is a regular file, so a check for existence alone would let it through.
    std::string plain = "directory=" + file;
    EXPECT_NE(parse({plain.c_str()}), 0);
  }
  // A dry run does not look at the file system, so a job file can be checked on a machine that
  // lacks its directories.
  parse_only = true;
  std::string missing = "directory=" + dir + "/none";
  EXPECT_EQ(parse({missing.c_str()}), 0);
  unlink(file.c_str());
  rmdir(dir.c_str());
}

TEST_F(OptionsTest, FilenameLimitKeepsTheOldValue) {
  // The limit of 260 includes the terminating null: 259 characters still fit, and 260 are one too
  // many.
  std::string ok = "filename=" + std::string(259, 'a');
  std::string too_long = "filename=" + std::string(260, 'b');
  ASSERT_EQ(parse({ok.c_str()}), 0);
  captured_log cap;
  EXPECT_NE(parse({too_long.c_str()}), 0);
  EXPECT_EQ(cap.err.rfind("value exceeds max length of 260\n", 0), 0u);
  EXPECT_EQ(std::string(td->o.filename), std::string(259, 'a'));
}

TEST_F(OptionsTest, EnvironmentVariablesAreSubstituted) {
  setenv("KIV_TEST_BS", "8k", 1);
  unsetenv("KIV_TEST_UNSET");
  // An unset variable is replaced by nothing, so "a${KIV_TEST_UNSET}b" becomes "ab" and is no
  // error.
  ASSERT_EQ(parse({"bs=${KIV_TEST_BS}", "name=a${KIV_TEST_UNSET}b", "description=${KIV_TEST_BS"}),
            0);
  EXPECT_EQ(td->o.bs[DDIR_WRITE], 8192u);
  EXPECT_STREQ(td->o.name, "ab");
  EXPECT_STREQ(td->o.description, "${KIV_TEST_BS");  // unterminated: left alone

  // A value that grows past the limit is dropped, and the option fails.
  setenv("KIV_TEST_BIG", std::string(5000, 'x').c_str(), 1);
  captured_log cap;
  // One value of 5000 characters would fit, but two make 10000, which is over the limit of 8192.
  // The message shows the text before substitution, because the caller's texts are never altered.
  EXPECT_NE(parse({"description=${KIV_TEST_BIG}${KIV_TEST_BIG}"}), 0);
  EXPECT_EQ(cap.err,
            "OPT_LEN_MAX (8192) is too small\n"
            "kiv: failed parsing description=${KIV_TEST_BIG}${KIV_TEST_BIG}\n");
  EXPECT_STREQ(td->o.description, "${KIV_TEST_BS");
  unsetenv("KIV_TEST_BIG");
  unsetenv("KIV_TEST_BS");
}

TEST_F(OptionsTest, KeywordsAndArithmetic) {
  // The replacements are read by position, so the order in kiv_keywords matters here: entry 0 is
  // used as $pagesize, entry 1 as $mb_memory and entry 2 as $ncpus.
  unsigned long long page = std::stoull(kiv_keywords[0].replace);
  unsigned long long mb = std::stoull(kiv_keywords[1].replace);
  unsigned long long cpus = std::stoull(kiv_keywords[2].replace);
  ASSERT_GT(page, 0u);
  ASSERT_GT(cpus, 0u);

  setenv("KIV_TEST_TOTAL", "1048576", 1);
  // Variables are replaced first, then keywords, and the arithmetic runs last, from left to right.
  // With 4 CPUs the last text becomes "1048576/4/2", which is 131072.
  ASSERT_EQ(parse({"size=$mb_memory/2", "bs=$pagesize*2", "numjobs=$ncpus",
                   "io_size=${KIV_TEST_TOTAL}/$ncpus/2"}),
            0);
  unsetenv("KIV_TEST_TOTAL");
  EXPECT_EQ(td->o.size, mb / 2);
  EXPECT_EQ(td->o.bs[DDIR_READ], 2 * page);
  EXPECT_EQ(td->o.numjobs, cpus);
  EXPECT_EQ(td->o.io_size, 1048576 / cpus / 2);

  // A quote turns the arithmetic off; the keyword is still replaced.
  ASSERT_EQ(parse({"description='$ncpus-1'"}), 0);
  // With 4 CPUs the stored text is '4-1', quotes included, where the unquoted form would have been
  // reduced to 3.
  EXPECT_EQ(std::string(td->o.description), "'" + std::to_string(cpus) + "-1'");
  // Without a keyword there is no arithmetic.
  ASSERT_EQ(parse({"description=4-1"}), 0);
  EXPECT_STREQ(td->o.description, "4-1");

  // A division by zero, a unit suffix inside an expression and an unclosed bracket each fail the
  // option. The message repeats the text with its keyword, not the substituted number.
  for (const char* bad : {"size=$mb_memory/0", "size=$mb_memory*2k", "size=($ncpus"}) {
    captured_log cap;
    EXPECT_NE(parse({bad}), 0) << bad;
    EXPECT_EQ(cap.err, std::string("kiv: failed parsing ") + bad + "\n");
  }
  EXPECT_EQ(td->o.size, mb / 2);
}

TEST_F(OptionsTest, EngineOptionsFallBackToTheEngineTable) {
  attach_fake_engine();
  kiv_opt_list dump;
  ASSERT_EQ(parse({"port=8080", "bs=8k", "host=example", "early=3"}, &dump), 0);
  EXPECT_EQ(eo()->port, 8080u);
  EXPECT_STREQ(eo()->hostname, "example");
  EXPECT_EQ(td->o.bs[DDIR_READ], 8192u);
  ASSERT_EQ(dump.size(), 4u);
  EXPECT_EQ(dump[0].name, "bs");  // the job table first, then the engine's by priority
  EXPECT_EQ(dump[1].name, "early");
  EXPECT_EQ(dump[2].name, "port");
  EXPECT_EQ(dump[3].name, "hostname");
  int bits = 0;  // engine options have no bit in the job's set
  // The bits are counted over the whole set because an engine option could otherwise mark some
  // unrelated job option. Four options were given, but just the one for bs may remain.
  for (uint64_t w : td->o.set_options) bits += __builtin_popcountll(w);
  EXPECT_EQ(bits, 1);
  EXPECT_TRUE(kiv_option_is_set(&td->o, bs));

  // An unknown name gets a suggestion if a known one is close: "nmae" leads to "name", while the
  // row of z letters leads to nothing. A known engine option with a bad value is a parse failure,
  // not a bad option.
  const struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"nmae=x", "Bad option <nmae=x>\nDid you mean name?\n"},
      {"zzzzzzzzzz=1", "Bad option <zzzzzzzzzz=1>\n"},
      {"port=abc", "kiv: failed parsing port=abc\n"},
  };
  for (const auto& c : bad) {
    captured_log cap;
    EXPECT_NE(parse({"iodepth=2", c.text}), 0) << c.text;
    EXPECT_EQ(cap.err, c.err) << c.text;
    EXPECT_EQ(td->o.iodepth, 2u);  // the rest of the section is still parsed
  }
}

TEST_F(OptionsTest, UnknownOptionsWithoutALoadableEngine) {
  free(td->o.ioengine);
  td->o.ioengine = strdup("kiv-no-such-engine");
  captured_log cap;
  EXPECT_NE(parse({"nmae=x"}), 0);
  // Searched for rather than compared whole, since the failed attempt to load the engine may print
  // lines of its own first.
  EXPECT_NE(cap.err.find("Bad option <nmae=x>\nDid you mean name?\n"), std::string::npos);
}

TEST_F(OptionsTest, CommandLineOptions) {
  ASSERT_EQ(kiv_cmd_option_parse(td, "bs", "16k"), 0);
  EXPECT_EQ(td->o.bs[DDIR_WRITE], 16384u);
  EXPECT_TRUE(kiv_option_is_set(&td->o, bs));
  // A null value stands for an option given without an argument, which switches a flag on.
  ASSERT_EQ(kiv_cmd_option_parse(td, "time_based", nullptr), 0);
  EXPECT_EQ(td->o.time_based, 1u);
  {
    captured_log cap;
    EXPECT_NE(kiv_cmd_option_parse(td, "nosuch", "1"), 0);
    EXPECT_NE(kiv_cmd_option_parse(td, "bs", "junk"), 0);
    // Unlike a job section, this call does not load an engine. With none attached there is no
    // table to search, so the name is a bad option.
    EXPECT_NE(kiv_cmd_ioengine_option_parse(td, "port", "1"), 0);  // no engine yet
    EXPECT_EQ(cap.err, "Bad option <nosuch>\nkiv: failed parsing bs=junk\nBad option <port>\n");
  }
  attach_fake_engine();
  ASSERT_EQ(kiv_cmd_ioengine_option_parse(td, "port", "99"), 0);
  EXPECT_EQ(eo()->port, 99u);
}

TEST_F(OptionsTest, CopiesOwnTheirStringsListsAndEngineBlock) {
  attach_fake_engine();
  ASSERT_EQ(parse({"name=orig", "ignore_error=EIO", "hostname=h"}), 0);
  // The assignment copies pointers, so until kiv_options_mem_dupe has run, both jobs refer to the
  // same strings, lists and engine block. Freeing either one before that would leave the other
  // with dangling pointers.
  thread_data* copy = new thread_data;
  *copy = *td;
  kiv_options_mem_dupe(copy);
  EXPECT_NE(copy->o.name, td->o.name);
  EXPECT_STREQ(copy->o.name, "orig");
  EXPECT_NE(copy->o.ignore_error[0], td->o.ignore_error[0]);
  EXPECT_EQ(copy->o.ignore_error[0][0], EIO);
  ASSERT_NE(copy->eo, td->eo);
  auto* ceo = static_cast<fake_eo*>(copy->eo);
  // The copied block held the address of the original job, which has to be replaced, or engine
  // options would act on the wrong job.
  EXPECT_EQ(ceo->td, copy);
  EXPECT_NE(ceo->hostname, eo()->hostname);
  EXPECT_STREQ(ceo->hostname, "h");
  kiv_options_free(copy);
  EXPECT_EQ(copy->o.name, nullptr);
  EXPECT_EQ(copy->eo, nullptr);
  delete copy;
  // Read after the copy has been freed, which shows that the two jobs shared no memory.
  EXPECT_STREQ(td->o.name, "orig");
  EXPECT_STREQ(eo()->hostname, "h");

  // Without its engine the block is still the one it was copied from.
  copy = new thread_data;
  *copy = *td;
  copy->io_ops = nullptr;
  kiv_options_mem_dupe(copy);
  EXPECT_EQ(copy->eo, td->eo);
  kiv_options_free(copy);
  // The free must leave the block alone, because td still owns it and TearDown releases it.
  // Freeing it here as well would release it twice.
  EXPECT_EQ(copy->eo, td->eo);
  delete copy;
}

// Stops at the first entry without a name, so the array must hold at least one empty entry after
// the used ones.
int count_val(const struct option* lo, int val) {
  int n = 0;
  for (int i = 0; lo[i].name; i++) n += lo[i].val == val;
  return n;
}

const struct option* find_lopt(const struct option* lo, const char* name) {
  for (int i = 0; lo[i].name; i++)
    if (!strcmp(lo[i].name, name)) return &lo[i];
  return nullptr;
}

TEST_F(OptionsTest, LongOptionTable) {
  // The vector zeroes its elements, so each slot starts without a name. The functions under test
  // depend on that to find the first free slot and the end of the table.
  std::vector<struct option> lo(KIV_NR_OPTIONS);
  lo[0] = {"output", required_argument, nullptr, 'o'};
  lo[1] = {"version", no_argument, nullptr, 'v'};
  kiv_options_dup_and_init(lo.data());
  EXPECT_STREQ(lo[0].name, "output");
  const struct option* bs = find_lopt(lo.data(), "bs");
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(bs->val, OPT_MARK_JOB);
  EXPECT_EQ(bs->has_arg, required_argument);
  EXPECT_EQ(bs->flag, nullptr);
  const struct option* sw = find_lopt(lo.data(), "wait_for_previous");
  ASSERT_NE(sw, nullptr);
  // A flag may stand alone or carry a value, so its argument is optional. The alias must get the
  // same setting as the main name.
  EXPECT_EQ(sw->has_arg, optional_argument);
  ASSERT_NE(find_lopt(lo.data(), "stonewall"), nullptr);
  // A log's value is an optional name prefix; a bare "--write_lat_log" must
  // not take the next argument as one.
  for (const char* name : {"write_bw_log", "write_lat_log", "write_iops_log", "write_hist_log"}) {
    const struct option* log = find_lopt(lo.data(), name);
    ASSERT_NE(log, nullptr) << name;
    EXPECT_EQ(log->has_arg, optional_argument) << name;
  }
  EXPECT_EQ(find_lopt(lo.data(), "rw")->has_arg, required_argument);
  EXPECT_EQ(find_lopt(lo.data(), "cpus_allowed")->has_arg, required_argument);

  // Counted before an engine is involved. Engine entries are dropped from the first one to the end
  // of the array, so this number would shrink if a job entry stood behind them.
  int jobs = count_val(lo.data(), OPT_MARK_JOB);
  attach_fake_engine();
  kiv_options_set_ioengine_opts(lo.data(), td);
  EXPECT_EQ(count_val(lo.data(), OPT_MARK_ENGINE), 4);  // port, hostname, host, early
  ASSERT_NE(find_lopt(lo.data(), "host"), nullptr);
  // Another engine replaces the entries instead of adding to them.
  td->io_ops = &other_ops;
  kiv_options_set_ioengine_opts(lo.data(), td);
  EXPECT_EQ(count_val(lo.data(), OPT_MARK_ENGINE), 4);
  EXPECT_EQ(count_val(lo.data(), OPT_MARK_JOB), jobs);
  td->io_ops = &fake_ops;
  // Without a job there are no options to append, so the call just removes the engine entries.
  kiv_options_set_ioengine_opts(lo.data(), nullptr);
  EXPECT_EQ(count_val(lo.data(), OPT_MARK_ENGINE), 0);
  EXPECT_EQ(count_val(lo.data(), OPT_MARK_JOB), jobs);
}

TEST_F(OptionsTest, LongOptionTableOverflowIsFatal) {
  std::vector<struct option> lo(KIV_NR_OPTIONS);
  // Leaves 20 free slots, fewer than the job table has names, so the check on the index must stop
  // the program before it writes past the array. The call runs in a child process, so this process
  // goes on.
  for (int i = 0; i < KIV_NR_OPTIONS - 20; i++) lo[i] = {"x", no_argument, nullptr, 'x'};
  EXPECT_DEATH(kiv_options_dup_and_init(lo.data()), "i < KIV_NR_OPTIONS");
}

TEST_F(OptionsTest, CmdHelpForOneOption) {
  captured_log cap;
  EXPECT_EQ(kiv_show_option_help("runtime"), 0);
  EXPECT_EQ(cap.out,
            "             runtime: Stop workload when this amount of time has passed\n"
            "               alias: timeout\n"
            "                type: string with time postfix (opt=10s)\n"
            "             default: 0\n"
            "\n");
  cap.out.clear();
  // A near miss still prints help for the closest option, here "iodepth", yet the result is 1 so
  // that a caller can tell it from an exact match.
  EXPECT_EQ(kiv_show_option_help("iodept"), 1);
  EXPECT_EQ(cap.err, "No such command: iodept - showing closest match\n");
  EXPECT_EQ(cap.out.rfind("             iodepth: Number of IO buffers to keep in flight\n", 0), 0u);
}

// The listing reaches an option only through its parent's name (not an
// alias), after it in the table, and only below the last child of a level:
// every option of the table must still show up.
TEST_F(OptionsTest, CmdHelpAllListsEveryOption) {
  captured_log cap;
  EXPECT_EQ(kiv_show_option_help("all"), 0);
  for (const kiv_option* o = kiv_options; o->name; o++) {
    // Deprecated options are left out of the listing on purpose, and profile options may have been
    // added by other code, so neither is expected.
    if (o->type == KIV_OPT_DEPRECATED || o->type == KIV_OPT_SOFT_DEPRECATED || o->prof_name)
      continue;
    std::string name(o->name);
    bool listed = false;
    // A name can also occur in a help text or within a longer name, so the search goes on until
    // one hit is a real heading. For "rate", a line that starts with "rate_process" does not
    // count, because the next character is an underscore.
    for (size_t pos = cap.out.find(name); pos != std::string::npos && !listed;
         pos = cap.out.find(name, pos + 1)) {
      size_t bol = cap.out.rfind('\n', pos);
      bol = bol == std::string::npos ? 0 : bol + 1;
      // The name must be the first thing on its line after the indentation. Reading one character
      // past it is defined even at the end of the text, where std::string yields a null character.
      listed = cap.out.find_first_not_of(' ', bol) == pos &&
               (cap.out[pos + name.size()] == ' ' || cap.out[pos + name.size()] == ':');
    }
    EXPECT_TRUE(listed) << o->name;
  }
}

TEST_F(OptionsTest, ProfilesAddAndInvalidateOptions) {
  // The index of the first empty entry, which is where add_option will put the new one. The checks
  // and the clean-up below depend on it.
  int end = 0;
  while (kiv_options[end].name) end++;
  static unsigned long long prof_block[2];
  // For a profile option the offset counts from prof_opts instead of from the job's record: an
  // offset of one unsigned long long means prof_block[1], which is where 2048 arrives.
  kiv_option prof = {.name = "prof_size",
                     .lname = "Profile size",
                     .type = KIV_OPT_STR_VAL,
                     .off1 = sizeof(unsigned long long),
                     .help = "Size in the profile",
                     .prof_name = "testprof",
                     .prof_opts = prof_block,
                     .category = KIV_OPT_C_PROFILE};
  ASSERT_EQ(add_option(&prof), 0);
  ASSERT_EQ(parse({"prof_size=2k"}), 0);
  EXPECT_EQ(prof_block[1], 2048u);

  add_opt_posval("prof_size", "2k", "two");
  add_opt_posval("prof_size", "4k", "four");
  EXPECT_STREQ(kiv_options[end].posval[1].ival, "4k");
  del_opt_posval("prof_size", "2k");
  // Removing the first value empties its slot and does not shift the others down, so code that
  // walks the values must not take the first empty slot for the end.
  EXPECT_EQ(kiv_options[end].posval[0].ival, nullptr);
  add_opt_posval("prof_size", "8k", "eight");  // fills the first empty slot
  EXPECT_STREQ(kiv_options[end].posval[0].ival, "8k");

  invalidate_profile_options("testprof");
  EXPECT_EQ(kiv_options[end].type, KIV_OPT_INVALID);
  EXPECT_EQ(kiv_options[end].prof_name, nullptr);
  {
    captured_log cap;
    // Once its profile is invalidated, the option can no longer be given, but its entry still
    // takes up a place in the table, as the count below shows.
    EXPECT_NE(parse({"prof_size=4k"}), 0);
  }

  // The table holds KIV_MAX_OPTS - 1 entries.
  int added = 0;
  {
    captured_log cap;
    while (!add_option(&prof)) added++;
    EXPECT_EQ(cap.err, "kiv: KIV_MAX_OPTS is too small\n");
  }
  // The last place stays empty because the table is walked until an entry without a name. The sum
  // is the entries from before, the one invalidated and those just added.
  EXPECT_EQ(end + 1 + added, KIV_MAX_OPTS - 1);
  // The table is global, so it is cleared from the old end onwards. Otherwise later tests would
  // find a full table with many entries of the same name.
  for (int i = end; i < KIV_MAX_OPTS; i++) kiv_options[i] = kiv_option{};
}

// One numeric field of thread_options, read as a double, and a way to spoil
// it so that a test sees whether the table wrote it.
struct field_ref {
  // A double holds the fields checked here, whether signed, unsigned or fractional, so one type of
  // table row serves them all.
  double (*get)(const thread_options&);
  void (*spoil)(thread_options&);
};
// The argument is pasted into the lambdas as text, so an array element such as rate[DDIR_TRIM]
// works as well as a plain field. For an element, decltype gives a reference, which has to be
// removed before the cast. The lambdas capture nothing and so convert to plain function pointers.
#define FIELD(f)                                                                                 \
  field_ref {                                                                                    \
    [](const thread_options& o) { return static_cast<double>(o.f); },                            \
        [](thread_options& o) { o.f = static_cast<std::remove_reference_t<decltype(o.f)>>(77); } \
  }

// One row checks one field, so an option that writes two fields, such as "steadystate", takes two
// rows.
struct default_case {
  const char* option;
  field_ref field;
  double want;
};

// The table's defaults, as fill_default_options writes them over whatever the
// record held.
TEST_F(OptionsTest, DefaultsFillAsTheTableSays) {
  const default_case cases[] = {
      {"io_submit_mode", FIELD(io_submit_mode), IO_MODE_INLINE},
      {"serialize_overlap", FIELD(serialize_overlap), 0},
      {"max_open_zones", FIELD(max_open_zones), 0},
      {"steadystate", FIELD(ss_state), KIV_SS_IOPS_SLOPE | KIV_SS_PCT},
      {"steadystate", FIELD(ss_limit), 0.01},
      {"steadystate_duration", FIELD(ss_dur), 0},
      {"verify", FIELD(verify), VERIFY_NONE},
      {"do_verify", FIELD(do_verify), 1},
      {"verify_state_save", FIELD(verify_state_save), 1},
      {"verify_async", FIELD(verify_async), 0},
      {"replay_time_scale", FIELD(replay_time_scale), 100},
      {"replay_scale", FIELD(replay_scale), 1},
      {"zonecapacity", FIELD(zone_capacity), 0},
      {"nice", FIELD(nice), 0},
      {"thinktime_spin", FIELD(thinktime_spin), 0},
      {"thinktime_blocks", FIELD(thinktime_blocks), 1},
      {"thinktime_blocks_type", FIELD(thinktime_blocks_type), THINKTIME_BLOCKS_TYPE_COMPLETE},
      {"rate_process", FIELD(rate_process), 0},
      {"rate_cycle", FIELD(ratecycle), 1000},
      {"latency_percentile", FIELD(latency_percentile), 100},
      {"latency_run", FIELD(latency_run), 0},
      {"per_job_logs", FIELD(per_job_logs), 1},
      {"log_entries", FIELD(log_entries), 1024},
      {"log_avg_msec", FIELD(log_avg_msec), 0},
      {"scramble_buffers", FIELD(scramble_buffers), 1},
      {"buffer_compress_chunk", FIELD(compress_chunk), 512},
      {"dedupe_mode", FIELD(dedupe_mode), 0},
      {"dedupe_working_set_percentage", FIELD(dedupe_working_set_percentage), 5},
      {"error_dump", FIELD(error_dump), 0},
      {"flow_id", FIELD(flow_id), 0},
      {"flow", FIELD(flow), 0},
      {"flow_sleep", FIELD(flow_sleep), 0},
  };
  // Writes 77 into each field first. SetUp has already stored the defaults, so without this a
  // default that is no longer written would go unnoticed.
  for (const default_case& c : cases) c.field.spoil(td->o);
  captured_log quiet;
  kiv_fill_default_options(td);
  for (const default_case& c : cases) {
    ASSERT_NE(kiv_option_find(c.option), nullptr) << c.option;
    EXPECT_DOUBLE_EQ(c.field.get(td->o), c.want) << c.option;
  }
  // Options without a default leave their fields alone.
  EXPECT_EQ(td->o.verify_interval, 0u);
  EXPECT_EQ(td->o.rate_iops[DDIR_READ], 0u);
  EXPECT_EQ(td->o.bw_log_file, nullptr);
  EXPECT_EQ(td->o.write_bw_log, 0u);
}

struct store_case {
  const char* text;
  field_ref field;
  double want;
};

// One example per option type and per callback that only shapes the record.
TEST_F(OptionsTest, NewOptionsStoreTheirValues) {
  // Some rows check less obvious results. "100,200" repeats its last value for trim, while
  // "1m,,2m" skips the middle direction. "crc32c-intel" is stored as the plain crc32c method.
  // "dedupe_percentage" also switches refill_buffers on, and "verify_pattern" selects a verify
  // method that nobody named.
  const store_case cases[] = {
      {"io_submit_mode=offload", FIELD(io_submit_mode), IO_MODE_OFFLOAD},
      {"serialize_overlap=1", FIELD(serialize_overlap), 1},
      {"nice=-5", FIELD(nice), -5},
      {"flow_id=-3", FIELD(flow_id), -3},
      {"rate_iops=100,200", FIELD(rate_iops[DDIR_READ]), 100},
      {"rate_iops=100,200", FIELD(rate_iops[DDIR_WRITE]), 200},
      {"rate_iops=100,200", FIELD(rate_iops[DDIR_TRIM]), 200},
      {"rate=1m,,2m", FIELD(rate[DDIR_TRIM]), 2 * 1048576.0},
      {"ratemin=4k", FIELD(ratemin[DDIR_WRITE]), 4096},
      {"max_latency=10ms", FIELD(max_latency[DDIR_READ]), 10000},
      {"latency_window=2s", FIELD(latency_window), 2000000},
      {"ss_dur=30", FIELD(ss_dur), 30000000},
      {"thinktime_iotime=2", FIELD(thinktime_iotime), 2000000},
      {"thinktime_spin=5ms", FIELD(thinktime_spin), 5000},
      {"verify_backlog=1k", FIELD(verify_backlog), 1024},
      {"zonecapacity=1m", FIELD(zone_capacity), 1048576},
      {"latency_percentile=99.9", FIELD(latency_percentile), 99.9},
      {"zone_reset_threshold=0.5", FIELD(zrt), 0.5},
      {"merge_blktrace_scalars=50:100", FIELD(merge_blktrace_scalars[1]), 100},
      {"verify=crc32c-intel", FIELD(verify), VERIFY_CRC32C},
      {"verify=pattern", FIELD(verify), VERIFY_PATTERN_NO_HDR},
      {"steadystate=bw:10%", FIELD(ss_state), KIV_SS_BW | KIV_SS_PCT},
      {"steadystate=bw:10%", FIELD(ss_limit), 10},
      {"ss=iops:1000", FIELD(ss_state), KIV_SS_IOPS},
      {"ss=iops:1000", FIELD(ss_limit), 1000},
      {"ss=bw_slope:1m", FIELD(ss_limit), 1048576},
      {"replay_skip=read,sync", FIELD(replay_skip), 1 | 8},
      {"replay_align=4096", FIELD(replay_align), 4096},
      {"write_hist_log", FIELD(write_hist_log), 1},
      {"dedupe_percentage=10", FIELD(refill_buffers), 1},
      {"buffer_compress_percentage=40", FIELD(compress_percentage), 40},
      {"verify_pattern=0xdeadbeef", FIELD(verify), VERIFY_PATTERN},
      {"log_compression=1m", FIELD(log_gz), 1048576},
      {"stats=0", FIELD(stats), 0},
  };
  for (const store_case& c : cases) {
    // Each row starts from a new job with just the defaults. Several rows look at the same field,
    // and a value left by the row before could hide that the present one stored nothing.
    TearDown();
    SetUp();
    captured_log cap;
    ASSERT_EQ(parse({c.text}), 0) << c.text << "\n" << cap.err;
    EXPECT_DOUBLE_EQ(c.field.get(td->o), c.want) << c.text;
  }
}

TEST_F(OptionsTest, LogNamesAndCompressionFlags) {
  ASSERT_EQ(parse({"write_bw_log=foo", "write_lat_log", "buffer_compress_percentage=40"}), 0);
  EXPECT_STREQ(td->o.bw_log_file, "foo");
  EXPECT_EQ(td->o.write_bw_log, 1u);
  // Without a value the log is switched on but has no name prefix, so the pointer stays null and
  // must be tested before use.
  EXPECT_EQ(td->o.lat_log_file, nullptr);
  EXPECT_EQ(td->o.write_lat_log, 1u);
  // The option sets a flag in the job itself, outside the option record. This is why its record
  // has to be the o of a thread_data.
  EXPECT_TRUE(td->flags & TD_F_COMPRESS);

  // A copied job owns its log names.
  thread_data* copy = new thread_data;
  copy->o = td->o;
  kiv_options_mem_dupe(copy);
  ASSERT_NE(copy->o.bw_log_file, td->o.bw_log_file);
  EXPECT_STREQ(copy->o.bw_log_file, "foo");
  kiv_options_free(copy);
  EXPECT_EQ(copy->o.bw_log_file, nullptr);
  delete copy;
}

// A buffer pattern turns scrambling and zeroing off; refilling follows
// whether the job reads.
TEST_F(OptionsTest, BufferPatternCouplesTheBufferOptions) {
  // The pattern comes last, since its effect depends on what is already stored: it overrides the
  // zero_buffers given before it and takes the direction from rw. A job that just writes gets no
  // refilling, and the mixed one below does.
  ASSERT_EQ(parse({"zero_buffers", "rw=write", "buffer_pattern=0xdeadbeef"}), 0);
  EXPECT_EQ(td->o.zero_buffers, 0u);
  EXPECT_EQ(td->o.scramble_buffers, 0u);
  EXPECT_EQ(td->o.refill_buffers, 0u);
  ASSERT_EQ(parse({"rw=randrw", "buffer_pattern=0xdeadbeef"}), 0);
  EXPECT_EQ(td->o.refill_buffers, 1u);
  // An explicit verify method wins over the pattern's.
  ASSERT_EQ(parse({"verify=md5", "verify_pattern=0x55"}), 0);
  EXPECT_EQ(td->o.verify, static_cast<unsigned int>(VERIFY_MD5));
}

TEST_F(OptionsTest, CpuLists) {
  ASSERT_EQ(parse({"cpus_allowed=0", "verify_async_cpus=0-0", "log_compression_cpus=0,1-0"}), 0);
  EXPECT_EQ(td->o.cpumask_set, 1u);
  EXPECT_TRUE(CPU_ISSET(0, &td->o.cpumask));
  EXPECT_EQ(CPU_COUNT(&td->o.cpumask), 1);
  EXPECT_TRUE(CPU_ISSET(0, &td->o.verify_cpumask));
  EXPECT_EQ(CPU_COUNT(&td->o.log_gz_cpumask), 1);  // the backwards range adds nothing
  // This is a bit mask and not a list: the value 1 has bit 0 set and therefore means CPU 0, where
  // "cpus_allowed=1" would mean the second CPU.
  ASSERT_EQ(parse({"cpumask=1"}), 0);
  EXPECT_TRUE(CPU_ISSET(0, &td->o.cpumask));

  long online = sysconf(_SC_NPROCESSORS_ONLN);
  captured_log cap;
  // A number beyond the fixed limit of 512 is refused with a message of its own, whatever the
  // machine has.
  EXPECT_NE(parse({"cpus_allowed=600"}), 0);
  EXPECT_EQ(cap.err.rfind("kiv: your OS only supports up to 512 CPUs\n", 0), 0u) << cap.err;
  // The mask below needs the bit just above the last CPU, so this part runs where that bit lies
  // within the low 32.
  if (online < 32) {
    // CPUs are numbered from 0. With 8 online the highest is 7, so both "0-8" and the mask 256,
    // which is bit 8, are refused for CPU 8 with "max=7".
    std::string too_large = "kiv: CPU " + std::to_string(online) +
                            " too large (max=" + std::to_string(online - 1) + ")\n";
    cap.err.clear();
    std::string text = "cpus_allowed=0-" + std::to_string(online);
    EXPECT_NE(parse({text.c_str()}), 0);
    EXPECT_EQ(cap.err.rfind(too_large, 0), 0u) << cap.err;
    cap.err.clear();
    std::string mask = "cpumask=" + std::to_string(1UL << online);
    EXPECT_NE(parse({mask.c_str()}), 0);
    EXPECT_EQ(cap.err.rfind(too_large, 0), 0u) << cap.err;
  }
  // On a dry run the masks are left alone.
  parse_only = true;
  // Emptied first because the parses above have filled it. A count of 0 afterwards can then only
  // mean that the dry run stored nothing.
  CPU_ZERO(&td->o.cpumask);
  ASSERT_EQ(parse({"cpus_allowed=0"}), 0);
  EXPECT_EQ(CPU_COUNT(&td->o.cpumask), 0);
}

// The options of the Linux block layer, as a job file sets them.
TEST_F(OptionsTest, LinuxDeviceOptionsStoreWhatTheySay) {
  // The names before the colon are combined into one set of flags, and the number after it is the
  // count. Without a colon the count is 1.
  struct {
    std::vector<const char*> texts;
    unsigned int sfr_flags, sfr_nr;
  } sfr[] = {
      {{"sync_file_range=write"}, SYNC_FILE_RANGE_WRITE, 1},
      {{"sync_file_range=wait_before,write,wait_after:32"},
       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER,
       32},
      {{"sync_file_range=wait_after:4"}, SYNC_FILE_RANGE_WAIT_AFTER, 4},
  };
  for (const auto& c : sfr) {
    // Cleared for each case so that the result shows the flags of this text alone, not those of
    // the one before.
    td->o.sync_file_range = td->o.sync_file_range_nr = 0;
    ASSERT_EQ(parse(c.texts), 0) << c.texts[0];
    EXPECT_EQ(td->o.sync_file_range, c.sfr_flags) << c.texts[0];
    EXPECT_EQ(td->o.sync_file_range_nr, c.sfr_nr) << c.texts[0];
  }
  ASSERT_EQ(parse({"prio=6", "prioclass=3", "ioscheduler=mq-deadline", "disk_util=0",
                   "trim_percentage=40", "trim_verify_zero=0", "trim_backlog=16",
                   "trim_backlog_batch=4"}),
            0);
  EXPECT_EQ(td->o.ioprio, 6u);
  EXPECT_EQ(td->o.ioprio_class, 3u);
  EXPECT_STREQ(td->o.ioscheduler, "mq-deadline");
  EXPECT_EQ(td->o.do_disk_util, 0u);
  EXPECT_EQ(td->o.trim_percentage, 40u);
  EXPECT_EQ(td->o.trim_zero, 0u);
  EXPECT_EQ(td->o.trim_backlog, 16u);
  EXPECT_EQ(td->o.trim_batch, 4u);

  // Covers numbers beyond their range, an unknown flag name, and a count that is zero or no
  // number. For comparison, prio=6 and prioclass=3 were accepted above.
  const char* refused[] = {"prio=8",
                           "prioclass=4",
                           "trim_percentage=101",
                           "sync_file_range=flush",
                           "sync_file_range=write:0",
                           "sync_file_range=write:x"};
  for (const char* text : refused) {
    captured_log cap;
    EXPECT_NE(parse({text}), 0) << text;
  }
}

struct refusal_case {
  const char* text;
  const char* message;
  bool info;  // the message goes to the informational stream
  // Some deprecated options are accepted with a notice and return 0, such as "verifysort". Others,
  // such as "rwmixcycle", print the same kind of notice but fail the section with 1.
  int want;
};

TEST_F(OptionsTest, RefusedUnsupportedAndIgnoredOptions) {
  const refusal_case cases[] = {
      {"numa_mem_policy=local",
       "Option <numa_mem_policy>: Build kiv with libnuma-dev(el) to enable this option\n", false,
       1},
      {"percentage_sequential=50", "Option percentage_sequential is deprecated\n", true, 1},
      {"rwmixcycle=500", "Option rwmixcycle is deprecated\n", true, 1},
      {"verifysort=1", "Option verifysort is deprecated\n", true, 0},
      {"verifysort_nr=64", "Option verifysort_nr is deprecated\n", true, 0},
      {"flow_watermark=10", "Option flow_watermark is deprecated\n", true, 0},
      {"steadystate=bw", "kiv: steadystate threshold must be specified in addition to criterion\n",
       false, 1},
      {"ss=iops:abc", "kiv: steadystate IOPS threshold postfix parsing failed\n", false, 1},
      {"ss=bw:fast", "kiv: steadystate BW threshold postfix parsing failed\n", false, 1},
      {"ss=iops:x%", "kiv: could not parse steadystate threshold percentage\n", false, 1},
      {"replay_skip=read,bogus", "Unknown skip type: bogus\n", false, 1},
  };
  // With an engine in place the parser has no reason to load one, so the captured text comes from
  // the options themselves.
  attach_fake_engine();
  for (const refusal_case& c : cases) {
    captured_log cap;
    EXPECT_EQ(parse({c.text}), c.want) << c.text;
    // Searches for the message instead of comparing the whole text, as the parser may add lines
    // after it. Both streams are shown on failure, since the message may have gone to the other
    // one.
    EXPECT_TRUE((c.info ? cap.out : cap.err).find(c.message) != std::string::npos)
        << c.text << "\nout: " << cap.out << "\nerr: " << cap.err;
  }
  // Limits of the new entries.
  captured_log cap;
  // Each value breaks a rule of its entry, for instance a nice level above 19, a threshold above 1
  // or a percentage above 100. Just the refusal is checked, and the shared log keeps the messages
  // out of the test output.
  for (const char* text : {"nice=20", "log_entries=100", "flow=1001", "max_open_zones=5000",
                           "zone_reset_threshold=1.5", "verify_interval=8", "replay_align=1000",
                           "dedupe_percentage=101"})
    EXPECT_NE(parse({text}), 0) << text;
}

}  // namespace
