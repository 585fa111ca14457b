/*
 * Checks the pattern parser, the paste helpers, the repeating copy and the comparison against
 * exact bytes and error codes. Parser tests go through the parse helper, which hands back the
 * produced bytes as a vector, while tables of cases drive the parameterized suites. File items
 * read a temporary file that the fixture creates and removes around each test. Format tests share
 * one static table whose callback writes a 64-bit value taken from the priv pointer.
 */
#include "lib/pattern.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Parses text into a cap-byte output (512, as buffer_pattern does); out gets
// the bytes produced.
int parse(const std::string& text, bytes* out, const pattern_fmt_desc* desc = nullptr,
          pattern_fmt* fmt = nullptr, unsigned int* fmt_sz = nullptr, unsigned int cap = 512) {
  std::vector<char> buf(cap);
  int ret = parse_and_fill_pattern(text.data(), static_cast<unsigned int>(text.size()), buf.data(),
                                   cap, desc, fmt, fmt_sz);
  out->clear();
  // Only a positive result is a byte count; after an error out stays empty, so bytes from an
  // earlier call cannot pass for new ones.
  if (ret > 0) out->assign(buf.begin(), buf.begin() + ret);
  return ret;
}

// One text and the bytes it must give. An empty want can stand for refusal because a successful
// parse produces at least one byte.
struct parse_case {
  const char* text;
  bytes want;  // empty: the text must be refused
};

class PatternParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(PatternParse, Bytes) {
  const parse_case& c = GetParam();
  bytes got;
  int ret = parse(c.text, &got);
  if (c.want.empty()) {
    EXPECT_EQ(ret, -EINVAL) << c.text;
  } else {
    EXPECT_EQ(ret, static_cast<int>(c.want.size())) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// "258" is 0x102 and is stored low byte first. In "10x02" the 0 goes to the hex item, leaving the
// number 1. "0xAB1xCD" is refused because its run ends in 1, not 0, so the x is left as a stray
// character.
INSTANTIATE_TEST_SUITE_P(
    Items, PatternParse,
    ::testing::Values(parse_case{"0xdeadbeef", {0xde, 0xad, 0xbe, 0xef}},
                      parse_case{"0xDeAdBeEf", {0xde, 0xad, 0xbe, 0xef}},
                      parse_case{"0xABC", {0x0a, 0xbc}}, parse_case{"0x1", {0x01}},
                      parse_case{"258", {0x02, 0x01}}, parse_case{"0", {0x00}},
                      parse_case{"255", {0xff}}, parse_case{"256", {0x00, 0x01}},
                      parse_case{"4294967295", {0xff, 0xff, 0xff, 0xff}},
                      parse_case{"\"text\"", {'t', 'e', 'x', 't'}},
                      // A digit run ending in 0 before an x gives that 0 to the next item.
                      parse_case{"0xAB0xCD", {0xab, 0xcd}}, parse_case{"10x02", {0x01, 0x02}},
                      parse_case{"\"a\"0x62\"c\"7", {'a', 'b', 'c', 7}},
                      // Refused: no digits, stray characters, unclosed quotes, formats
                      // without a table, empty items, numbers past 32 bits.
                      parse_case{"0x", {}}, parse_case{"0xzz", {}}, parse_case{"0xAB 0xCD", {}},
                      parse_case{"\"open", {}}, parse_case{"'open", {}}, parse_case{"%o", {}},
                      parse_case{"\"\"", {}}, parse_case{"4294967296", {}},
                      parse_case{"0xAB1xCD", {}}, parse_case{"-1", {}}, parse_case{"", {}}));

// Both sides of the 512-byte limit are tried for each item kind used here; two hex digits make one
// byte, so 1024 digits just fit.
TEST(PatternParse, OutputLimit) {
  bytes got;
  EXPECT_EQ(parse('"' + std::string(512, 'a') + '"', &got), 512);
  EXPECT_EQ(parse('"' + std::string(513, 'a') + '"', &got), -EINVAL);
  EXPECT_EQ(parse("0x" + std::string(1024, 'f'), &got), 512);
  EXPECT_EQ(parse("0x" + std::string(1026, 'f'), &got), -EINVAL);
  // The limit counts all items together.
  EXPECT_EQ(parse("0x" + std::string(1020, 'f') + "258", &got), 512);
  // 1022 digits fill 511 bytes, and 258 needs two more where one is left. With 1020 digits, 510 +
  // 2 fits exactly.
  EXPECT_EQ(parse("0x" + std::string(1022, 'f') + "258", &got), -EINVAL);
}

// Gives each test its own five-byte file, with its name in path_.
class PatternFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X characters in place, so the name must be a writable array rather than
    // a pointer to a literal.
    char name[] = "/tmp/kiv-pattern-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The escape \x02 ends at the following x, which is no hex digit, so the literal holds 1, 2,
    // 'x', 'y', 'z'.
    ASSERT_EQ(write(fd, "\x01\x02xyz", 5), 5);
    close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(PatternFile, ContentsInQuotes) {
  bytes got;
  EXPECT_EQ(parse("'" + path_ + "'", &got), 5);
  EXPECT_EQ(got, (bytes{1, 2, 'x', 'y', 'z'}));
  // Read up to the space left, then further items follow.
  EXPECT_EQ(parse("0xff'" + path_ + "'0xee", &got), 7);
  EXPECT_EQ(got, (bytes{0xff, 1, 2, 'x', 'y', 'z', 0xee}));
  // With a capacity of 3 the five-byte file is cut and the parse still succeeds.
  EXPECT_EQ(parse("'" + path_ + "'", &got, nullptr, nullptr, nullptr, 3), 3);
  EXPECT_EQ(got, (bytes{1, 2, 'x'}));
}

TEST_F(PatternFile, MissingFileFails) {
  bytes got;
  EXPECT_EQ(parse("'" + path_ + ".missing'", &got), -EINVAL);
  // A directory yields no contents, so it is refused like a missing file.
  EXPECT_EQ(parse("'/tmp'", &got), -EINVAL);
}

// Writes the value behind priv in host byte order. len can be below 8 when the pattern copy was
// cut, hence the smaller of the two sizes.
int paste_offset(char* dst, unsigned int len, void* priv) {
  uint64_t v = *static_cast<uint64_t*>(priv);
  memcpy(dst, &v, len < sizeof(v) ? len : sizeof(v));
  return 0;
}

int paste_fails(char*, unsigned int, void*) { return -EIO; }

// The row with a null fmt ends the parser's search through the table.
const pattern_fmt_desc fmt_table[] = {
    {"%o", 8, paste_offset},
    {nullptr, 0, nullptr},
};

TEST(PatternFormat, RecordsOffsetsAndReservesZeros) {
  pattern_fmt fmt[8];
  unsigned int nr = 8;
  bytes got;
  // The sizes are 1 + 8 + 1 + 8 = 18, which puts the two formats at offsets 1 and 10.
  ASSERT_EQ(parse("0xaa%o0xbb%o", &got, fmt_table, fmt, &nr), 18);
  ASSERT_EQ(nr, 2u);
  EXPECT_EQ(fmt[0].off, 1u);
  EXPECT_EQ(fmt[1].off, 10u);
  EXPECT_EQ(fmt[0].desc, &fmt_table[0]);
  EXPECT_EQ(got[0], 0xaa);
  EXPECT_EQ(got[9], 0xbb);
  // These are the first and last bytes of the two reserved ranges, 1 to 8 and 10 to 17.
  for (unsigned int i : {1u, 8u, 10u, 17u}) EXPECT_EQ(got[i], 0) << i;
}

TEST(PatternFormat, Refusals) {
  pattern_fmt fmt[1];
  unsigned int nr = 1;
  bytes got;
  // No table, no room for a second format, unknown format, no room for its bytes.
  EXPECT_EQ(parse("%o", &got, nullptr, fmt, &nr), -EINVAL);
  // The parser overwrites nr on each call, so the capacity must be set again before the next one;
  // otherwise the refusal would come from a capacity of 0.
  nr = 1;
  EXPECT_EQ(parse("%o%o", &got, fmt_table, fmt, &nr), -EINVAL);
  nr = 1;
  EXPECT_EQ(parse("%x", &got, fmt_table, fmt, &nr), -EINVAL);
  nr = 1;
  // 0xaa uses one of the 8 bytes, and the remaining 7 cannot hold the format's 8.
  EXPECT_EQ(parse("0xaa%o", &got, fmt_table, fmt, &nr, 8), -EINVAL);
}

TEST(CpyPattern, RepeatsAndCuts) {
  char out[11];
  // 11 is no multiple of 3, so the last repetition is cut after "ab".
  ASSERT_EQ(cpy_pattern("abc", 3, out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out, sizeof(out)), "abcabcabcab");
  ASSERT_EQ(cpy_pattern("abcdef", 6, out, 4), 0);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(cpy_pattern("abc", 0, out, 4), -EINVAL);
  EXPECT_EQ(cpy_pattern(nullptr, 3, out, 4), -EINVAL);
  EXPECT_EQ(cpy_pattern("abc", 3, out, 0), -EINVAL);
}

TEST(PasteFormat, PastesThenRepeats) {
  // "xy" then an 8-byte offset: a 10-byte pattern.
  char pattern[10] = {'x', 'y'};
  pattern_fmt fmt[] = {{2, &fmt_table[0]}};
  // Each byte of the value differs, so a misplaced one shows. On a little-endian host they lie in
  // memory as 1 to 8, the order that want spells out.
  uint64_t off = 0x0807060504030201ULL;
  char out[25];
  ASSERT_EQ(paste_format(pattern, 10, fmt, 1, out, sizeof(out), &off), 0);
  const std::string want = std::string("xy\x01\x02\x03\x04\x05\x06\x07\x08", 10);
  // 25 bytes hold two whole 10-byte patterns and the first 5 bytes of a third.
  EXPECT_EQ(std::string(out, 25), want + want + want.substr(0, 5));
  // The pattern itself is untouched.
  EXPECT_EQ(pattern[2], 0);

  // A copy cut inside the format pastes only what fits.
  char small[5] = {};
  // The copy keeps 5 bytes and the format starts at 2, so the callback is given a length of 3.
  ASSERT_EQ(paste_format(pattern, 10, fmt, 1, small, sizeof(small), &off), 0);
  EXPECT_EQ(std::string(small, 5), std::string("xy\x01\x02\x03", 5));

  EXPECT_EQ(paste_format(pattern, 10, fmt, 0, out, sizeof(out), &off), -EINVAL);
  const pattern_fmt_desc failing = {"%o", 8, paste_fails};
  pattern_fmt bad[] = {{2, &failing}};
  // The callback's own error code must come back unchanged, not turned into -EINVAL.
  EXPECT_EQ(paste_format(pattern, 10, bad, 1, out, sizeof(out), &off), -EIO);
}

TEST(PasteFormat, InPlace) {
  char pattern[10] = {'x', 'y'};
  pattern_fmt fmt[] = {{2, &fmt_table[0]}};
  uint64_t off = 0x1122334455667788ULL;
  ASSERT_EQ(paste_format_inplace(pattern, 10, fmt, 1, &off), 0);
  uint64_t got;
  // memcpy reads the value without assuming that pattern + 2 is aligned for a uint64_t. Comparing
  // whole values also makes the check independent of byte order.
  memcpy(&got, pattern + 2, 8);
  EXPECT_EQ(got, off);
  EXPECT_EQ(paste_format_inplace(pattern, 10, nullptr, 0, &off), -EINVAL);
}

struct cmp_case {
  unsigned int off;
  std::string buf;
  int want;
};

class CmpPattern : public ::testing::TestWithParam<cmp_case> {};

// The pattern is "0123" in each case; off says which of its bytes buf starts with.
TEST_P(CmpPattern, Result) {
  const cmp_case& c = GetParam();
  EXPECT_EQ(cmp_pattern("0123", 4, c.off, c.buf.data(), static_cast<unsigned int>(c.buf.size())),
            c.want)
      << c.off << " " << c.buf;
}

// The failures reach different checks. "230124" at off 2 does not repeat itself, since "23"
// differs from "24" one period later. "231123" does repeat, but its wrapped part "11" differs from
// "01". "0124" fails in the direct comparison, and off 4 equals the pattern size and is invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmpPattern,
    ::testing::Values(cmp_case{2, "230123", 0}, cmp_case{0, "0123012301", 0}, cmp_case{0, "01", 0},
                      cmp_case{3, "3", 0}, cmp_case{1, "1230123", 0}, cmp_case{0, "", 0},
                      cmp_case{2, "230124", -EILSEQ}, cmp_case{2, "231123", -EILSEQ},
                      cmp_case{0, "0123012301x", -EILSEQ}, cmp_case{0, "0124", -EILSEQ},
                      cmp_case{1, "0123", -EILSEQ}, cmp_case{4, "0123", -EINVAL}));

}  // namespace
