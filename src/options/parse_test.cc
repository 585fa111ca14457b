/*
 * Exercises the option parser against one table, test_options, which has entries for every option
 * type along with limits, callbacks and profile targets. The fixture completes that table once,
 * then gives each test a new record; texts are parsed into it, and the stored fields, the captured
 * callback arguments and the logged text are compared with exact expectations. The table, the
 * callback captures, profile_record and exec_profile outlive a single test, so a test that depends
 * on them sets them first or puts them back. The tests for help layout and for the string and mask
 * helpers need no record and stand outside the fixture.
 */
#include "options/parse.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "base/log.h"
#include "options/thread_options.h"

namespace {

// A record that starts like thread_options, so that its kb_base counts.
struct test_rec {
  // Being first also puts every later field at a non-zero offset, which matters because an offset
  // of 0 would read as "no target".
  thread_options o;
  uint32_t u32[3];
  uint64_t u64[3];
  int32_t sint;
  uint32_t pow;
  uint32_t choice;
  uint32_t maxed;
  uint64_t zone;
  uint64_t pair[2];
  uint32_t timeint;
  // Low and high for direction d are at 2*d and 2*d+1, in the order read, write, trim.
  uint64_t range[6];
  uint32_t flag;
  uint32_t negflag;
  uint32_t set;
  uint32_t mode;
  uint64_t mode64;
  uint32_t bits;
  // Heap copies stored by the parser. They must be null or owned when options_free runs.
  char* word;
  char* engine;
  // Its entry is marked no_free, so options_free passes over it and the tests release it
  // themselves.
  char* keep;
  // The length must match maxlen of the "floats" entry, which is what stops a longer list from
  // running past the array.
  double fl[4];
  uint32_t prec;
  uint32_t verified;
  // Stays 0 when the option is parsed, because its entry has a callback that takes the place of
  // the store.
  uint64_t cbval;
};

// Target of the entries that set prof_opts; their offsets count from here and not from test_rec.
struct prof_rec {
  // Keeps prof_val away from offset 0, which would mean "no target".
  uint64_t pad;
  uint64_t prof_val;
  char* prof_str;
};
// Static, so it starts zeroed and keeps its contents from one test to the next. A test that stores
// a string here has to free it and null the pointer.
prof_rec profile_record;

std::string cb_seen;
// Tells a call made just now from text that an earlier call left in cb_seen; clear it before
// parsing.
bool cb_called;
// Records a null argument as "(null)", so that a missing value can be told from an empty one.
// Returning 0 accepts the value.
int capture_str_cb(void*, const char* s) {
  cb_called = true;
  cb_seen = s ? s : "(null)";
  return 0;
}
unsigned long long cb_value;
int capture_val_cb(void*, unsigned long long* v) {
  cb_value = *v;
  return 0;
}
// A non-zero result refuses the option. It reads the value back from the record, so it works only
// if the parser stores first and verifies afterwards.
int refuse_13(const kiv_option*, void* data) {
  return static_cast<test_rec*>(data)->verified == 13;
}

// Also takes array elements: OFF(u32[1]) is OFF(u32[0]) + 4.
#define OFF(f) static_cast<unsigned int>(offsetof(test_rec, f))

// Not const, because options_init writes completed limits, missing categories and inverse links
// into the entries. An entry without maxval relies on that step: "u32" gets 4294967295 there. The
// empty entry at the end has a null name and stops every walk over the table, so new entries go
// before it. The help tests expect names, help texts and limits word for word, so a change here
// may need one there.
kiv_option test_options[] = {
    {.name = "u32",
     .lname = "u32",
     .type = KIV_OPT_INT,
     .off1 = OFF(u32[0]),
     .off2 = OFF(u32[1]),
     .off3 = OFF(u32[2]),
     .help = "per-direction 32-bit",
     .category = KIV_OPT_C_IO},
    {.name = "u64",
     .lname = "u64",
     .alias = "u64alias",
     .type = KIV_OPT_ULL,
     .off1 = OFF(u64[0]),
     .off2 = OFF(u64[1]),
     .off3 = OFF(u64[2]),
     .minval = 1,
     .help = "per-direction 64-bit",
     .def = "1k,2k",
     .category = KIV_OPT_C_IO},
    {.name = "sint",
     .lname = "sint",
     .type = KIV_OPT_INT,
     .off1 = OFF(sint),
     .maxval = 19,
     .minval = -20,
     .help = "signed",
     .category = KIV_OPT_C_GENERAL},
    {.name = "pow",
     .lname = "pow",
     .type = KIV_OPT_INT,
     .off1 = OFF(pow),
     .help = "power of two",
     .category = KIV_OPT_C_IO,
     .pow2 = true},
    {.name = "choice",
     .lname = "choice",
     .type = KIV_OPT_INT,
     .off1 = OFF(choice),
     .help = "one of a few numbers",
     .posval = {{.ival = "1", .oval = 1, .help = "one"}, {.ival = "4", .oval = 4}},
     .category = KIV_OPT_C_IO},
    {.name = "maxed",
     .lname = "maxed",
     .type = KIV_OPT_INT,
     .off1 = OFF(maxed),
     .maxval = 100,
     .help = "at most 100",
     .category = KIV_OPT_C_IO},
    {.name = "zone",
     .lname = "zone",
     .type = KIV_OPT_STR_VAL_ZONE,
     .off1 = OFF(zone),
     .help = "size or zones",
     .category = KIV_OPT_C_IO},
    {.name = "pair",
     .lname = "pair",
     .type = KIV_OPT_STR_VAL_TIME,
     .off1 = OFF(pair[0]),
     .off2 = OFF(pair[1]),
     .help = "one or two times",
     .category = KIV_OPT_C_GENERAL,
     .is_seconds = true},
    {.name = "timeint",
     .lname = "timeint",
     .type = KIV_OPT_INT,
     .off1 = OFF(timeint),
     .help = "a time in a 32-bit field",
     .category = KIV_OPT_C_GENERAL,
     .is_time = true},
    {.name = "range",
     .lname = "range",
     .type = KIV_OPT_RANGE,
     .off1 = OFF(range[0]),
     .off2 = OFF(range[1]),
     .off3 = OFF(range[2]),
     .off4 = OFF(range[3]),
     .off5 = OFF(range[4]),
     .off6 = OFF(range[5]),
     .minval = 1,
     .help = "ranges",
     .category = KIV_OPT_C_IO},
    {.name = "flag",
     .lname = "flag",
     .type = KIV_OPT_BOOL,
     .off1 = OFF(flag),
     .help = "a boolean",
     .category = KIV_OPT_C_IO},
    {.name = "negflag",
     .lname = "negflag",
     .type = KIV_OPT_BOOL,
     .off1 = OFF(negflag),
     .neg = true,
     .help = "an inverted boolean",
     .category = KIV_OPT_C_IO},
    {.name = "set",
     .lname = "set",
     .type = KIV_OPT_STR_SET,
     .off1 = OFF(set),
     .help = "a switch",
     .category = KIV_OPT_C_IO},
    // Listed shortest first: matching must still prefer the exact word.
    {.name = "mode",
     .lname = "mode",
     .type = KIV_OPT_STR,
     .off1 = OFF(mode),
     .cb = {.str = capture_str_cb},
     .help = "a word",
     .posval = {{.ival = "read", .oval = 1, .help = "reads"},
                {.ival = "readwrite", .oval = 3, .help = "both"},
                {.ival = "rw", .oval = 7}},
     .category = KIV_OPT_C_IO},
    {.name = "mode64",
     .lname = "mode64",
     .type = KIV_OPT_STR_ULL,
     .off1 = OFF(mode64),
     .help = "a word with a 64-bit value",
     .posval = {{.ival = "big", .oval = 1ULL << 40}},
     .category = KIV_OPT_C_IO},
    {.name = "bits",
     .lname = "bits",
     .type = KIV_OPT_STR_MULTI,
     .off1 = OFF(bits),
     .help = "several words",
     .posval = {{.ival = "a", .oval = 1, .orval = true},
                {.ival = "b", .oval = 2, .orval = true},
                {.ival = "c", .oval = 4, .orval = true}},
     .category = KIV_OPT_C_IO},
    {.name = "word",
     .lname = "word",
     .type = KIV_OPT_STR_STORE,
     .off1 = OFF(word),
     .maxlen = 8,
     .help = "a short string",
     .category = KIV_OPT_C_GENERAL},
    {.name = "engine",
     .lname = "engine",
     .type = KIV_OPT_STR_STORE,
     .off1 = OFF(engine),
     .help = "a string with known values",
     .posval = {{.ival = "sync", .oval = 0},
                {.ival = "external", .oval = 0, .help = "with a path", .cb = capture_str_cb}},
     .category = KIV_OPT_C_IO},
    {.name = "keep",
     .lname = "keep",
     .type = KIV_OPT_STR_STORE,
     .off1 = OFF(keep),
     .help = "not freed here",
     .category = KIV_OPT_C_GENERAL,
     .no_free = true},
    {.name = "floats",
     .lname = "floats",
     .type = KIV_OPT_FLOAT_LIST,
     .off1 = OFF(fl),
     .off2 = OFF(prec),
     .maxfp = 100.0,
     .minfp = DBL_MIN,
     .maxlen = 4,
     .help = "numbers",
     .category = KIV_OPT_C_STAT},
    {.name = "verified",
     .lname = "verified",
     .type = KIV_OPT_INT,
     .off1 = OFF(verified),
     .help = "anything but 13",
     .verify = refuse_13,
     .category = KIV_OPT_C_GENERAL},
    {.name = "cbval",
     .lname = "cbval",
     .type = KIV_OPT_STR_VAL,
     .off1 = OFF(cbval),
     .cb = {.val = capture_val_cb},
     .help = "goes to a callback",
     .category = KIV_OPT_C_GENERAL},
    {.name = "cbstr",
     .lname = "cbstr",
     .type = KIV_OPT_STR,
     .cb = {.str = capture_str_cb},
     .help = "value optional",
     .category = KIV_OPT_C_GENERAL},
    {.name = "profval",
     .lname = "profval",
     .type = KIV_OPT_ULL,
     .off1 = static_cast<unsigned int>(offsetof(prof_rec, prof_val)),
     .help = "a profile option",
     .prof_name = "testprof",
     .prof_opts = &profile_record,
     .category = KIV_OPT_C_PROFILE},
    {.name = "profstr",
     .lname = "profstr",
     .type = KIV_OPT_STR_STORE,
     .off1 = static_cast<unsigned int>(offsetof(prof_rec, prof_str)),
     .help = "a profile string",
     .prof_name = "testprof",
     .prof_opts = &profile_record,
     .category = KIV_OPT_C_PROFILE},
    {.name = "old", .type = KIV_OPT_DEPRECATED, .help = "gone"},
    {.name = "soft", .type = KIV_OPT_SOFT_DEPRECATED, .help = "ignored"},
    {.name = "gone", .type = KIV_OPT_UNSUPPORTED, .help = "not on this platform"},
    {.name = "invalid",
     .lname = "invalid",
     .type = KIV_OPT_INVALID,
     .off1 = OFF(u32[0]),
     .help = "no type",
     .category = KIV_OPT_C_GENERAL},
    {},
};

// Gives each test its own zeroed record while all of them share the completed table.
class ParseTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The limits it fills in are needed by every
  // later parse, and the capture keeps messages about the table out of the test output.
  static void SetUpTestSuite() {
    captured_log quiet;
    options_init(test_options);
  }
  // The braces zero the plain fields, so all string pointers start null and the first store has no
  // old copy to free.
  void SetUp() override { rec = new test_rec{}; }
  // The strings go before the record, since deleting the record does not release what its char
  // pointers own. keep needs its own free because of no_free; a null pointer is fine there.
  void TearDown() override {
    options_free(test_options, rec);
    free(rec->keep);
    delete rec;
  }
  kiv_option* opt(const char* name) { return find_option(test_options, name); }
  // Parses "name=value" (or "name") into rec.
  int parse(const char* text) {
    // Needs no initial value: parse_option writes it, with null for an unknown name.
    kiv_option* found;
    // The text also serves as the input argument, so failure messages quote exactly what the test
    // passed.
    return parse_option(text, text, test_options, &found, rec, nullptr);
  }
  // Owned by the fixture; created in SetUp and deleted in TearDown.
  test_rec* rec = nullptr;
};

// One call of str_to_decimal. kilo picks sizes or times, is_seconds matters only for times, and
// value is compared only when ret is 0.
struct number_case {
  const char* text;
  bool kilo;
  unsigned int kb_base;
  bool is_seconds;
  int ret;
  long long value;
};

// Worked values: "4KiB" takes the base that kb_base does not name, so 4 * 1000 = 4000 with kb_base
// 1024 and 4 * 1024 = 4096 with 1000. "4k-8k" stops at the separator and gives 4096. "50%" is ~50,
// and "0%" is ~0, which reads as -1 in a signed number. A bare "90" counted in seconds is 90 *
// 1000000 microseconds. Digits alone can overflow, and so can the multiplication by a suffix; both
// return 1.
const number_case kNumbers[] = {
    // Sizes: decimal and binary prefixes, swapped by kb_base.
    {"10", true, 1024, false, 0, 10},
    {"4k", true, 1024, false, 0, 4096},
    {"4K", true, 1024, false, 0, 4096},
    {"4kb", true, 1024, false, 0, 4096},
    {"4k", true, 1000, false, 0, 4000},
    {"4KiB", true, 1024, false, 0, 4000},
    {"4KiB", true, 1000, false, 0, 4096},
    {"1m", true, 1024, false, 0, 1LL << 20},
    {"1MiB", true, 1000, false, 0, 1LL << 20},
    {"2mib", true, 1024, false, 0, 2000000},
    {"1g", true, 1024, false, 0, 1LL << 30},
    {"1t", true, 1024, false, 0, 1LL << 40},
    {"1p", true, 1024, false, 0, 1LL << 50},
    {"1gib", true, 1000, false, 0, 1LL << 30},
    {"4k,8k", true, 1024, false, 0, 4096},
    {"4k-8k", true, 1024, false, 0, 4096},
    {"4k/50", true, 1024, false, 0, 4096},
    {"4b", true, 1024, false, 0, 4},
    {"4x", true, 1024, false, 0, 4},
    {"-4k", true, 1024, false, 0, -4096},
    {"0x10", true, 1024, false, 0, 16},
    {"0X1f", true, 1024, false, 0, 31},
    {"50%", true, 1024, false, 0, static_cast<long long>(~50ULL)},
    {"0%", true, 1024, false, 0, -1},
    {"", true, 1024, false, 1, 0},
    {"k", true, 1024, false, 1, 0},
    {"abc", true, 1024, false, 1, 0},
    {"99999999999999999999", true, 1024, false, 1, 0},
    {"9223372036854775807k", true, 1024, false, 1, 0},
    // Times, in microseconds.
    {"90", false, 1024, true, 0, 90000000},
    {"90", false, 1024, false, 0, 90},
    {"90ms", false, 1024, true, 0, 90000},
    {"90msec", false, 1024, true, 0, 90000},
    {"90us", false, 1024, true, 0, 90},
    {"90usec", false, 1024, true, 0, 90},
    {"2s", false, 1024, false, 0, 2000000},
    {"10S", false, 1024, false, 0, 10000000},
    {"3m", false, 1024, false, 0, 180000000},
    {"1h", false, 1024, false, 0, 3600000000LL},
    {"2d", false, 1024, false, 0, 172800000000LL},
    {"10sec", false, 1024, true, 0, 10},
    {"0x10", false, 1024, true, 0, 16000000},
    {"", false, 1024, true, 1, 0},
    {"s", false, 1024, true, 1, 0},
    {"9223372036854775807d", false, 1024, true, 1, 0},
};

TEST_F(ParseTest, NumberSyntax) {
  for (const number_case& c : kNumbers) {
    // The base travels inside the record, so it has to be set before each call.
    rec->o.kb_base = c.kb_base;
    long long v = 0;
    int ret = str_to_decimal(c.text, &v, c.kilo, rec, c.is_seconds);
    EXPECT_EQ(ret, c.ret) << c.text;
    if (!c.ret) {
      EXPECT_EQ(v, c.value) << c.text << " kb_base " << c.kb_base;
    }
  }
  long long v;
  // Without a record the base is 1024, hence 8 * 1024.
  EXPECT_EQ(check_str_bytes("8k", &v, nullptr), 0);
  EXPECT_EQ(v, 8192);
  EXPECT_EQ(check_str_time("8", &v, true), 0);
  EXPECT_EQ(v, 8000000);
  double d;
  EXPECT_EQ(str_to_float("2.5", &d), 0);
  EXPECT_DOUBLE_EQ(d, 2.5);
  EXPECT_EQ(str_to_float("x", &d), 1);
}

TEST_F(ParseTest, KbBaseComesFromARecordWithTheMagic) {
  EXPECT_EQ(kiv_get_kb_base(nullptr), 1024u);
  rec->o.kb_base = 1000;
  EXPECT_EQ(kiv_get_kb_base(rec), 1000u);
  // A base of 0 counts as unset and falls back to 1024.
  rec->o.kb_base = 0;
  EXPECT_EQ(kiv_get_kb_base(rec), 1024u);
  // Set back to 1000 so that the 1024 expected below can come only from the missing magic.
  rec->o.kb_base = 1000;
  rec->o.magic = 0;
  EXPECT_EQ(kiv_get_kb_base(rec), 1024u);
}

// A value with the expected result and the read, write and trim targets after it, in that order.
struct piece_case {
  const char* value;
  int ret;
  uint64_t r, w, t;
};

TEST_F(ParseTest, PerDirectionPieces) {
  const uint64_t d = 7;  // what the record held before
  // The last piece given also fills the directions after it: "4k,8k" stores 8192 for write and
  // trim. In "4k,,8k" the empty middle piece leaves write at 7. A fourth piece has no target and
  // is ignored. Pieces are stored as they are read, so "4k,junk" fails but has already changed the
  // read value, while "junk,4k" stops before any store.
  const piece_case cases[] = {
      {"4k", 0, 4096, 4096, 4096},
      {"4k,8k", 0, 4096, 8192, 8192},
      {",8k", 0, d, 8192, 8192},
      {"1k,2k,4k", 0, 1024, 2048, 4096},
      {"4k,,8k", 0, 4096, d, 8192},
      {"4k:8k", 0, 4096, 8192, 8192},
      {"4k-8k", 0, 4096, 8192, 8192},
      {"4k,", 0, 4096, 4096, 4096},
      {"1,2,3,4", 0, 1, 2, 3},
      {"4k,junk", 1, 4096, d, d},
      {"junk,4k", 1, d, d, d},
      {",", 1, d, d, d},
      {"", 1, d, d, d},
  };
  const kiv_option* o = opt("u64");
  for (const piece_case& c : cases) {
    captured_log quiet;
    // All cases share one record, so it is reset each time; a 7 afterwards means the target was
    // not touched.
    rec->u64[0] = rec->u64[1] = rec->u64[2] = d;
    // Goes straight to the entry, past the name lookup, so only the cutting into pieces and the
    // storing are tested.
    EXPECT_EQ(handle_option(o, c.value, rec), c.ret) << c.value;
    EXPECT_EQ(rec->u64[0], c.r) << c.value;
    EXPECT_EQ(rec->u64[1], c.w) << c.value;
    EXPECT_EQ(rec->u64[2], c.t) << c.value;
  }
  // 32-bit targets follow the same rule.
  ASSERT_EQ(parse("u32=1,2"), 0);
  EXPECT_EQ(rec->u32[0], 1u);
  EXPECT_EQ(rec->u32[1], 2u);
  EXPECT_EQ(rec->u32[2], 2u);
}

// A text that must fail, with all that it logs as an error.
struct error_case {
  const char* text;
  const char* err;  // the exact error output
};

TEST_F(ParseTest, NumberLimitsAndTheirMessages) {
  // Most cases log two messages: the reason from the check that failed, then the general line
  // quoting the whole text. Limits come from the entry or, where it gives none, from options_init:
  // 5000000000 is above the 4294967295 filled in for "u32". "choice" ends in a colon because the
  // list of valid values goes to the other stream, checked after the loop.
  const error_case cases[] = {
      {"sint=-21", "sint: min value out of range: -21 (-20 min)\nkiv: failed parsing sint=-21\n"},
      {"sint=20", "sint: max value out of range: 20 (19 max)\nkiv: failed parsing sint=20\n"},
      {"maxed=101",
       "maxed: max value out of range: 101 (100 max)\nkiv: failed parsing maxed=101\n"},
      // A small maximum without a minimum ranges from 0.
      {"maxed=-1", "maxed: min value out of range: -1 (0 min)\nkiv: failed parsing maxed=-1\n"},
      {"u32=5000000000",
       "u32: max value out of range: 5000000000 (4294967295 max)\nkiv: failed parsing "
       "u32=5000000000\n"},
      {"u64=0", "u64: min value out of range: 0 (1 min)\nkiv: failed parsing u64=0\n"},
      {"pow=3", "pow: must be a power-of-2\nkiv: failed parsing pow=3\n"},
      {"pow=0", "pow: must be a power-of-2\nkiv: failed parsing pow=0\n"},
      {"choice=3", "kiv: value 3 not allowed:\nkiv: failed parsing choice=3\n"},
      {"zone=10zz", "zone: unexpected zone value '10zz'\nkiv: failed parsing zone=10zz\n"},
      {"zone=z", "zone: unexpected zone value 'z'\nkiv: failed parsing zone=z\n"},
      {"u64=10z", "u64: 'z' suffix isn't applicable\nkiv: failed parsing u64=10z\n"},
      {"pair=10z", "pair: 'z' suffix isn't applicable\nkiv: failed parsing pair=10z\n"},
      {"u32", "Option u32 requires an argument\nkiv: failed parsing u32\n"},
      // A percentage is only a zone-size option's; anywhere else its
      // encoding would be stored as a number near 2^64 (or 2^32).
      {"u32=3%", "u32: '%' suffix isn't applicable\nkiv: failed parsing u32=3%\n"},
      {"u64=3%", "u64: '%' suffix isn't applicable\nkiv: failed parsing u64=3%\n"},
      {"range=1%-4k", "range: '%' suffix isn't applicable\nkiv: failed parsing range=1%-4k\n"},
      // A negative number is no size, and would read as a percentage.
      {"zone=-1", "zone: min value out of range: -1 (0 min)\nkiv: failed parsing zone=-1\n"},
      {"u64=-2", "u64: min value out of range: -2 (1 min)\nkiv: failed parsing u64=-2\n"},
      {"zone=-3%", "kiv: failed parsing zone=-3%\n"},
      {"verified=13",
       "Correct format for offending option\n            verified: anything but 13\n"
       "                type: integer value (opt=100)\n             default: no default\n"
       "               range: min=0, max=4294967295\n"
       "kiv: failed parsing verified=13\n"},
      {"invalid=1", "Bad option type 0\nkiv: failed parsing invalid=1\n"},
  };
  for (const error_case& c : cases) {
    // A new capture for each case, because captured text adds up and the comparison is for the
    // whole of it.
    captured_log cap;
    EXPECT_NE(parse(c.text), 0) << c.text;
    EXPECT_EQ(cap.err, c.err) << c.text;
  }
  captured_log cap;
  EXPECT_NE(parse("choice=3"), 0);
  // Each value is padded to ten characters before its help text; "4" has no help, so its line ends
  // in the padding.
  EXPECT_EQ(cap.out, "        valid values: 1          one\n                    : 4         \n\n");
}

TEST_F(ParseTest, NumbersThatAreStored) {
  ASSERT_EQ(parse("sint=-5"), 0);  // a leading "-" is a sign, not a separator
  EXPECT_EQ(rec->sint, -5);
  // The largest 32-bit value passes, so the limit is inclusive.
  ASSERT_EQ(parse("u32=4294967295"), 0);
  EXPECT_EQ(rec->u32[0], 4294967295u);
  ASSERT_EQ(parse("pow=4k"), 0);
  EXPECT_EQ(rec->pow, 4096u);
  ASSERT_EQ(parse("choice=4"), 0);
  EXPECT_EQ(rec->choice, 4u);
  ASSERT_EQ(parse("zone=10z"), 0);
  // Ten zones are stored as the number 10 with bit 63 set; shifting right by 62 gives 2, which is
  // what parse_is_zone tests for.
  EXPECT_EQ(rec->zone, 10 | (1ULL << 63));
  EXPECT_TRUE(parse_is_zone(rec->zone));
  EXPECT_EQ(parse_zone(rec->zone), 10u);
  ASSERT_EQ(parse("zone=50%"), 0);
  EXPECT_TRUE(parse_is_percent(rec->zone));
  // ~50 has both top bits set, so the same shift gives 3 and a percentage is not taken for a zone
  // count.
  EXPECT_FALSE(parse_is_zone(rec->zone));
  EXPECT_EQ(parse_percent(rec->zone), 50u);
  ASSERT_EQ(parse("timeint=10ms"), 0);
  // is_time makes a plain integer option use the time syntax: 10 ms is 10000 microseconds.
  EXPECT_EQ(rec->timeint, 10000u);
  ASSERT_EQ(parse("cbval=2k"), 0);
  // The callback receives the converted number, 2 * 1024, and not the text.
  EXPECT_EQ(cb_value, 2048u);
  EXPECT_EQ(rec->cbval, 0u);  // the callback replaces the store
}

TEST_F(ParseTest, TimesAndTheirSecondTarget) {
  ASSERT_EQ(parse("pair=90"), 0);
  // A single time fills both targets, and a bare number counts as seconds because the entry sets
  // is_seconds.
  EXPECT_EQ(rec->pair[0], 90000000u);
  EXPECT_EQ(rec->pair[1], 90000000u);
  ASSERT_EQ(parse("pair=90ms"), 0);
  EXPECT_EQ(rec->pair[0], 90000u);
  ASSERT_EQ(parse("pair=10s-20s"), 0);
  EXPECT_EQ(rec->pair[0], 10000000u);
  EXPECT_EQ(rec->pair[1], 20000000u);
  // Both ":" and "-" separate the two times, and each has its own unit: 1 is one second, 2m is 120
  // seconds.
  ASSERT_EQ(parse("pair=1:2m"), 0);
  EXPECT_EQ(rec->pair[0], 1000000u);
  EXPECT_EQ(rec->pair[1], 120000000u);
}

TEST_F(ParseTest, Ranges) {
  // One range serves all three directions.
  ASSERT_EQ(parse("range=1k-4k"), 0);
  for (int d = 0; d < 3; d++) {
    EXPECT_EQ(rec->range[2 * d], 1024u);
    EXPECT_EQ(rec->range[2 * d + 1], 4096u);
  }
  ASSERT_EQ(parse("range=8k-1k"), 0);  // low and high swapped
  EXPECT_EQ(rec->range[0], 1024u);
  EXPECT_EQ(rec->range[1], 8192u);
  // With two ranges, trim takes the second, as with single values. Here ":" joins low and high
  // just as "-" does, and "," starts the next direction.
  ASSERT_EQ(parse("range=1k:4k,8k-16k"), 0);
  EXPECT_EQ(rec->range[0], 1024u);
  EXPECT_EQ(rec->range[1], 4096u);
  EXPECT_EQ(rec->range[2], 8192u);
  EXPECT_EQ(rec->range[3], 16384u);
  EXPECT_EQ(rec->range[4], 8192u);
  EXPECT_EQ(rec->range[5], 16384u);
  ASSERT_EQ(parse("range=1-2,3-4,5-6"), 0);
  EXPECT_EQ(rec->range[4], 5u);
  EXPECT_EQ(rec->range[5], 6u);
  captured_log cap;
  // A single number is refused, because a range needs both ends.
  EXPECT_NE(parse("range=4k"), 0);
  EXPECT_NE(parse("range=0-4k"), 0);  // below the entry's minimum
  // Still the 1 from "1-2" above: a refused range leaves the earlier one in place.
  EXPECT_EQ(rec->range[0], 1u);
}

TEST_F(ParseTest, BooleansAndSwitches) {
  // The flag column is what the target holds afterwards; 9 means that nothing was stored.
  const struct {
    const char* text;
    int ret;
    uint32_t flag;
  } cases[] = {
      {"flag=1", 0, 1},  {"flag=0", 0, 0}, {"flag=0x1", 0, 1}, {"flag=2", 1, 9},
      {"flag=-1", 1, 9}, {"flag=", 1, 9},  {"flag=yes", 1, 9}, {"flag", 1, 9},
  };
  for (const auto& c : cases) {
    captured_log quiet;
    // 9 is a value no accepted boolean can store, so it shows whether the target was written.
    rec->flag = 9;
    EXPECT_EQ(parse(c.text), c.ret) << c.text;
    EXPECT_EQ(rec->flag, c.flag) << c.text;
  }
  {
    captured_log cap;
    parse("flag=2");
    EXPECT_EQ(cap.err, "max value out of range: 2 (1 max)\nkiv: failed parsing flag=2\n");
  }
  // neg inverts the value on its way into the record, so 1 is stored as 0.
  ASSERT_EQ(parse("negflag=1"), 0);
  EXPECT_EQ(rec->negflag, 0u);
  ASSERT_EQ(parse("negflag=0"), 0);
  EXPECT_EQ(rec->negflag, 1u);
  // A switch without a value stores 1. With a value it stores the number itself, which is why 7
  // below is not reduced to 1.
  ASSERT_EQ(parse("set"), 0);
  EXPECT_EQ(rec->set, 1u);
  ASSERT_EQ(parse("set=0"), 0);
  EXPECT_EQ(rec->set, 0u);
  ASSERT_EQ(parse("set=7"), 0);
  EXPECT_EQ(rec->set, 7u);
}

TEST_F(ParseTest, WordsMatchTheWholeWordLongestFirst) {
  // "read" comes earlier in the table and is a prefix of this word, so plain first-match order
  // would store 1 instead of 3.
  ASSERT_EQ(parse("mode=readwrite"), 0);
  EXPECT_EQ(rec->mode, 3u);
  ASSERT_EQ(parse("mode=read:8"), 0);  // the word ends at ":"
  EXPECT_EQ(rec->mode, 1u);
  EXPECT_EQ(cb_seen, "read:8");  // the callback sees the whole value
  ASSERT_EQ(parse("mode=rw"), 0);
  EXPECT_EQ(rec->mode, 7u);
  ASSERT_EQ(parse("mode64=big"), 0);
  // 1 << 40 does not fit in 32 bits; KIV_OPT_STR_ULL writes the full 64-bit target.
  EXPECT_EQ(rec->mode64, 1ULL << 40);
  {
    captured_log cap;
    rec->mode = 9;
    // Too short, too long and missing are all refused; a prefix is not accepted as an
    // abbreviation.
    EXPECT_NE(parse("mode=rea"), 0);
    EXPECT_NE(parse("mode=reads"), 0);
    EXPECT_NE(parse("mode"), 0);
    EXPECT_EQ(rec->mode, 9u);
    // Searched for rather than compared whole, since three refusals have logged into the same
    // capture.
    EXPECT_NE(cap.out.find("        valid values: read       reads\n"), std::string::npos);
  }
  ASSERT_EQ(parse("bits=a,c"), 0);
  // a is 1 and c is 4, so OR gives 5; adding b (2) below makes 7.
  EXPECT_EQ(rec->bits, 5u);
  ASSERT_EQ(parse("bits=b"), 0);  // OR-ed into what is there
  EXPECT_EQ(rec->bits, 7u);
  captured_log quiet;
  rec->bits = 0;
  EXPECT_NE(parse("bits=a,x"), 0);

  cb_called = false;
  // This entry has neither a target nor a word list. The callback is all there is, and it gets
  // null when no value was given.
  ASSERT_EQ(parse("cbstr"), 0);
  EXPECT_TRUE(cb_called);
  EXPECT_EQ(cb_seen, "(null)");
  ASSERT_EQ(parse("cbstr=anything"), 0);
  EXPECT_EQ(cb_seen, "anything");
}

TEST_F(ParseTest, StoredStrings) {
  ASSERT_EQ(parse("word=abc"), 0);
  EXPECT_STREQ(rec->word, "abc");
  // maxlen 8 counts the terminator, so seven characters are the longest that fit.
  ASSERT_EQ(parse("word=1234567"), 0);  // replaces (and frees) the old copy
  EXPECT_STREQ(rec->word, "1234567");
  {
    captured_log cap;
    EXPECT_NE(parse("word=12345678"), 0);
    EXPECT_EQ(cap.err, "value exceeds max length of 8\nkiv: failed parsing word=12345678\n");
    EXPECT_STREQ(rec->word, "1234567");  // the refused value leaves the old one
    // A stored string needs text: both an empty value and a missing one are refused.
    EXPECT_NE(parse("word="), 0);
    EXPECT_NE(parse("word"), 0);
  }
  ASSERT_EQ(parse("engine=external:/some/lib.so"), 0);
  // Only the word before ":" is stored; the rest goes to the callback of the matching value_pair.
  EXPECT_STREQ(rec->engine, "external");
  EXPECT_EQ(cb_seen, "/some/lib.so");
  ASSERT_EQ(parse("engine=external"), 0);
  // With no ":" the callback still runs, but gets null.
  EXPECT_EQ(cb_seen, "(null)");
  ASSERT_EQ(parse("engine=somethingelse"), 0);  // any value is kept
  EXPECT_STREQ(rec->engine, "somethingelse");
}

TEST_F(ParseTest, FloatLists) {
  // Fills all four slots first, so that the zeros checked below prove the shorter list cleared the
  // rest.
  ASSERT_EQ(parse("floats=1:2:3:4"), 0);
  ASSERT_EQ(parse("floats=99.125:1.5"), 0);  // a new list clears the old one
  EXPECT_DOUBLE_EQ(rec->fl[0], 99.125);
  EXPECT_DOUBLE_EQ(rec->fl[1], 1.5);
  EXPECT_DOUBLE_EQ(rec->fl[2], 0.0);
  EXPECT_DOUBLE_EQ(rec->fl[3], 0.0);
  // The most digits after the point in the list: 99.125 has three and 1.5 has one.
  EXPECT_EQ(rec->prec, 3u);
  // An empty piece is an error here, unlike in per-direction values. The minimum is DBL_MIN, so 0
  // is refused although the limit also prints as 0.000000.
  const error_case cases[] = {
      {"floats=1:2:3:4:5",
       "the list exceeding max length 4\nkiv: failed parsing floats=1:2:3:4:5\n"},
      {"floats=abc", "not a floating point value: abc\nkiv: failed parsing floats=abc\n"},
      {"floats=1::2", "not a floating point value: \nkiv: failed parsing floats=1::2\n"},
      {"floats=101",
       "value out of range: 101.000000 (range max: 100.000000)\nkiv: failed parsing floats=101\n"},
      {"floats=0",
       "value out of range: 0.000000 (range min: 0.000000)\nkiv: failed parsing floats=0\n"},
  };
  for (const error_case& c : cases) {
    captured_log cap;
    EXPECT_NE(parse(c.text), 0) << c.text;
    EXPECT_EQ(cap.err, c.err) << c.text;
  }
}

TEST_F(ParseTest, DeprecatedAndUnsupportedOptions) {
  captured_log cap;
  // A deprecated option fails the parse while a soft-deprecated one is accepted, although both log
  // the same kind of notice.
  EXPECT_NE(parse("old=1"), 0);
  EXPECT_EQ(cap.out, "Option old is deprecated\n");
  cap.out.clear();
  EXPECT_EQ(parse("soft=1"), 0);
  EXPECT_EQ(cap.out, "Option soft is deprecated\n");
  cap.err.clear();
  // Starts non-null, so that the null below shows parse_option wrote it.
  kiv_option* found = &test_options[0];
  EXPECT_NE(parse_option("gone=1", "gone=1", test_options, &found, rec, nullptr), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(cap.err, "Option <gone>: not on this platform\n");
}

TEST_F(ParseTest, ParseOptionTextForms) {
  kiv_opt_list dump;
  kiv_option* found = nullptr;
  // Blanks around "=" belong to neither the name nor the value; the dump below holds "u64" and
  // "2k".
  ASSERT_EQ(parse_option("u64  = 2k", "u64  = 2k", test_options, &found, rec, &dump), 0);
  EXPECT_EQ(found, opt("u64"));
  EXPECT_EQ(rec->u64[2], 2048u);
  ASSERT_EQ(parse_option("u64alias=4k", "u64alias=4k", test_options, &found, rec, &dump), 0);
  ASSERT_EQ(parse_option("set", "set", test_options, &found, rec, &dump), 0);
  ASSERT_EQ(dump.size(), 3u);
  EXPECT_EQ(dump[0].name, "u64");
  EXPECT_EQ(dump[0].value, "2k");
  EXPECT_EQ(dump[1].name, "u64");  // the entry's name, not the alias
  // Separates a bare "set" from "set=" with an empty value; both would have an empty value string.
  EXPECT_FALSE(dump[2].has_value);

  captured_log cap;
  EXPECT_NE(parse_option("nosuch=1", "nosuch=1", test_options, &found, rec, &dump), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(cap.err, "");  // the caller decides what to say
  // A null text fails at once, and the message can quote only the input argument.
  EXPECT_NE(parse_option(nullptr, "u64=${X}", test_options, &found, rec, &dump), 0);
  EXPECT_EQ(cap.err, "kiv: failed parsing u64=${X}\n");
  // Failed options are not added to the list, so it still has the three that succeeded.
  EXPECT_EQ(dump.size(), 3u);
}

TEST_F(ParseTest, ParseCmdOption) {
  kiv_opt_list dump;
  kiv_option* found;
  ASSERT_EQ(parse_cmd_option("u64", "8k", test_options, rec, &dump, &found), 0);
  EXPECT_EQ(found, opt("u64"));
  EXPECT_EQ(rec->u64[0], 8192u);
  ASSERT_EQ(dump.size(), 1u);
  // Neither the list nor the found pointer is required.
  ASSERT_EQ(parse_cmd_option("set", nullptr, test_options, rec, nullptr), 0);
  EXPECT_EQ(rec->set, 1u);
  captured_log cap;
  EXPECT_NE(parse_cmd_option("nosuch", "1", test_options, rec, nullptr), 0);
  EXPECT_NE(parse_cmd_option("u64", "junk", test_options, rec, nullptr), 0);
  // Unlike parse_option, this call reports the unknown name itself. Both failures are in one
  // capture, so their order is checked too.
  EXPECT_EQ(cap.err, "Bad option <nosuch>\nkiv: failed parsing u64=junk\n");
}

TEST_F(ParseTest, DefaultsAndProfileRecords) {
  fill_default_options(rec, test_options);
  // The default "1k,2k" goes through the normal piece rules, so trim repeats the write value.
  EXPECT_EQ(rec->u64[0], 1024u);
  EXPECT_EQ(rec->u64[1], 2048u);
  EXPECT_EQ(rec->u64[2], 2048u);

  ASSERT_EQ(parse("profval=3k"), 0);
  // prof_opts sends the store to profile_record although rec was passed in.
  EXPECT_EQ(profile_record.prof_val, 3072u);
  ASSERT_EQ(parse("profstr=x"), 0);
  EXPECT_STREQ(profile_record.prof_str, "x");
  // The profile's strings are not the job record's to copy or free.
  options_free(test_options, rec);
  EXPECT_STREQ(profile_record.prof_str, "x");
  free(profile_record.prof_str);
  // The record outlives this test, so a pointer to freed memory must not stay in it.
  profile_record.prof_str = nullptr;
}

TEST_F(ParseTest, StringsAreDuplicatedAndFreedWithTheRecord) {
  ASSERT_EQ(parse("word=abc"), 0);
  ASSERT_EQ(parse("keep=kept"), 0);
  // Copies the pointers only: until options_mem_dupe runs, both records point at the same strings,
  // and freeing one would break the other.
  test_rec* copy = new test_rec(*rec);
  options_mem_dupe(test_options, copy);
  EXPECT_NE(copy->word, rec->word);
  EXPECT_STREQ(copy->word, "abc");
  options_free(test_options, copy);
  // options_free also nulls the pointers it releases.
  EXPECT_EQ(copy->word, nullptr);
  EXPECT_NE(copy->keep, nullptr);  // no_free entries stay
  // The copy's own string. TearDown frees the one in rec, so options_mem_dupe must duplicate
  // no_free entries as well, or the same block would be freed twice.
  free(copy->keep);
  delete copy;
  EXPECT_STREQ(rec->word, "abc");
}

TEST_F(ParseTest, TableCheckCompletesAndComplains) {
  // A table of its own, because options_init changes what it checks. The offset 8 merely has to be
  // non-zero: nothing is parsed into a record here. The deprecated entry lacks a long name, target
  // and category, yet logs nothing.
  kiv_option table[] = {
      {.name = "nolname", .type = KIV_OPT_BOOL, .off1 = 8, .category = KIV_OPT_C_IO},
      {.name = "setdef",
       .lname = "x",
       .type = KIV_OPT_STR_SET,
       .off1 = 8,
       .def = "1",
       .category = KIV_OPT_C_IO},
      {.name = "notarget", .lname = "x", .type = KIV_OPT_INT, .category = KIV_OPT_C_IO},
      {.name = "nocat", .lname = "x", .type = KIV_OPT_ULL, .off1 = 8, .inverse = "nolname"},
      {.name = "dep", .type = KIV_OPT_DEPRECATED},
      {},
  };
  captured_log cap;
  options_init(table);
  EXPECT_EQ(cap.err,
            "Option nolname: missing long option name\n"
            "Option setdef: string set option with default will always be true\n"
            "Option notarget: neither cb nor offset given\n"
            "Option nocat: no category defined. Setting to misc\n");
  EXPECT_EQ(table[0].minval, 0);
  // Limits left at 0 are filled in by type: 1 for a boolean, 2^32 - 1 for an integer and 2^64 - 1
  // for a 64-bit one.
  EXPECT_EQ(table[0].maxval, 1u);
  EXPECT_EQ(table[2].maxval, 4294967295u);
  EXPECT_EQ(table[3].maxval, ~0ULL);
  EXPECT_EQ(table[3].category, KIV_OPT_C_GENERAL);
  EXPECT_EQ(table[3].group, KIV_OPT_G_INVALID);
  // The link is a pointer into this table, so a table must not be moved or copied after
  // options_init.
  EXPECT_EQ(table[3].inv_opt, &table[0]);
}

TEST_F(ParseTest, OptionHelp) {
  captured_log cap;
  // The second argument picks the stream: false logs to out, true to err.
  show_option_help(opt("sint"), false);
  EXPECT_EQ(cap.out,
            "                type: integer value (opt=100)\n"
            "             default: no default\n"
            "               range: min=-20, max=19\n"
            "\n");
  cap.out.clear();
  show_option_help(opt("u64"), false);
  EXPECT_EQ(cap.out,
            "               alias: u64alias\n"
            "                type: integer value (opt=100)\n"
            "             default: 1k,2k\n"
            "               range: min=1, max=18446744073709551615\n"
            "\n");
  cap.out.clear();
  show_option_help(opt("floats"), true);  // the value list always goes to info
  EXPECT_EQ(cap.err,
            "                type: list of floating point values separated by ':' (opt=5.9:7.8)\n"
            "             default: no default\n"
            "               range: max=100.000000\n");
  EXPECT_EQ(cap.out, "\n");
  cap.out.clear();
  show_option_help(opt("profval"), false);
  EXPECT_NE(cap.out.find("               valid: only for profile 'testprof'\n"), std::string::npos);
}

TEST_F(ParseTest, CmdHelpListsFindsAndSuggests) {
  {
    captured_log cap;
    EXPECT_EQ(show_cmd_help(test_options, "u64alias"), 0);
    // rfind with position 0 asks whether the output starts with this text. The alias finds the
    // entry, but the entry's own name is printed.
    EXPECT_EQ(cap.out.rfind("                 u64: per-direction 64-bit\n", 0), 0u);
  }
  {
    captured_log cap;
    // "u6" is one edit from "u64" and two from "u32", so the closer one is shown. The result is
    // still 1, because the name itself is unknown.
    EXPECT_EQ(show_cmd_help(test_options, "u6"), 1);
    EXPECT_EQ(cap.err, "No such command: u6 - showing closest match\n");
    EXPECT_EQ(cap.out.rfind("                 u64: per-direction 64-bit\n", 0), 0u);
  }
  {
    captured_log cap;
    EXPECT_EQ(show_cmd_help(test_options, "zzzzzzzzz"), 1);
    EXPECT_EQ(cap.err, "No such command: zzzzzzzzz\n");
    EXPECT_EQ(cap.out, "");
  }
  {
    captured_log cap;
    EXPECT_EQ(show_cmd_help(test_options, "old"), 1);  // deprecated entries are not listed
  }
  {
    captured_log cap;
    EXPECT_EQ(show_cmd_help(test_options, nullptr), 0);
    EXPECT_NE(cap.out.find("u32                     : per-direction 32-bit\n"), std::string::npos);
    // Unsupported options stay in the list, unlike deprecated ones.
    EXPECT_NE(cap.out.find("gone                    : not on this platform\n"), std::string::npos);
    EXPECT_EQ(cap.out.find("profval"), std::string::npos);  // no profile selected
    EXPECT_EQ(cap.out.find("old "), std::string::npos);
  }
  {
    // Once a profile is selected, listing everything shows only the options of that profile. The
    // name is process-wide, so it is cleared before the checks to keep later tests from seeing it.
    exec_profile = "testprof";
    captured_log cap;
    EXPECT_EQ(show_cmd_help(test_options, "all"), 0);
    exec_profile.clear();
    EXPECT_EQ(cap.out,
              "profval                 : a profile option\n"
              "profstr                 : a profile string\n");
  }
  {
    // A profile that has no options here: listing all finds nothing.
    exec_profile = "noprof";
    captured_log cap;
    EXPECT_EQ(show_cmd_help(test_options, nullptr), 1);
    exec_profile.clear();
    // A null name is treated as "all", and that is the word the message uses.
    EXPECT_EQ(cap.err, "No such command: all\n");
  }
}

TEST(ParseHelp, ChildrenAreIndentedUnderTheirParent) {
  // show_cmd_help works on this table without options_init. "kid2" stands after "other" here but
  // is printed under "top", so the parent link decides the place and not the table order.
  kiv_option table[] = {
      {.name = "top", .help = "t"},
      {.name = "kid1", .help = "k1", .parent = "top"},
      {.name = "other", .help = "o"},
      {.name = "kid2", .help = "k2", .parent = "top"},
      {.name = "grandkid", .help = "g", .parent = "kid2"},
      {},
  };
  captured_log cap;
  EXPECT_EQ(show_cmd_help(table, "all"), 0);
  // Each level indents by two spaces and takes them from the name column, so the colons stay
  // aligned.
  EXPECT_EQ(cap.out,
            "top                     : t\n"
            "  kid1                  : k1\n"
            "  kid2                  : k2\n"
            "    grandkid            : g\n"
            "other                   : o\n");
}

TEST(ParseHelpers, StringDistance) {
  // Two swapped letters count as two edits ("nmae"). "kitten" needs three: k to s, e to i, and an
  // added g.
  const struct {
    const char* a;
    const char* b;
    int d;
  } cases[] = {{"kitten", "sitting", 3}, {"", "abc", 3},  {"abc", "", 3},
               {"name", "nmae", 2},      {"bs", "bs", 0}, {"iodept", "iodepth", 1}};
  for (const auto& c : cases) EXPECT_EQ(string_distance(c.a, c.b), c.d) << c.a << " " << c.b;
  EXPECT_TRUE(string_distance_ok("nmae", 2));
  EXPECT_FALSE(string_distance_ok("nmae", 3));
  // The allowed distance depends on the length of the option: two edits are fine for four letters,
  // but would replace all of a two-letter name.
  EXPECT_FALSE(string_distance_ok("bs", 2));
}

TEST(ParseHelpers, StripBlanks) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  bs=4k ; a comment", "bs=4k"},
      {"\tx=1 # c", "x=1"},
      {"x=1\r\n", "x=1"},
      {"   ", ""},
      {"a;b#c", "a"},
  };
  for (const auto& c : cases) {
    // A writable copy, because strip_blank_end cuts the text in place.
    std::string buf(c.in);
    char* p = buf.data();
    // Moves p forward inside buf without changing the text, so the end is then trimmed from the
    // new start.
    strip_blank_front(&p);
    strip_blank_end(p);
    EXPECT_STREQ(p, c.out) << c.in;
  }
}

TEST(ParseHelpers, GroupsAndCategoriesFromMasks) {
  // Each call takes the lowest listed bit and clears it, so repeated calls walk the mask: General
  // (bit 0), then File (bit 2).
  uint64_t mask = KIV_OPT_C_GENERAL | KIV_OPT_C_FILE | KIV_OPT_C_INVALID;
  const opt_group* g = opt_group_from_mask(&mask);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->name, "General");
  g = opt_group_from_mask(&mask);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->name, "File");
  // Only the invalid bit is left by now; it has no entry to return and ends the walk.
  EXPECT_EQ(opt_group_from_mask(&mask), nullptr);

  mask = KIV_OPT_G_NFS | KIV_OPT_G_RATE | KIV_OPT_G_INVALID;
  g = opt_group_cat_from_mask(&mask);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->name, "Rate");
  g = opt_group_cat_from_mask(&mask);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->name, "NFS I/O engine");
  EXPECT_EQ(opt_group_cat_from_mask(&mask), nullptr);
  // The walk leaves the invalid bit set, so callers have to stop on null and not wait for the mask
  // to reach 0.
  EXPECT_EQ(mask, KIV_OPT_G_INVALID);
}

}  // namespace
