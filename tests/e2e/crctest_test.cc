// "--crctest": the list, the selection of tests and their order, the result
// line of each test, and the exit status.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e_util.h"

namespace {

const char* const kTestNames =
    "md5\ncrc64\ncrc32\ncrc32c\ncrc16\ncrc7\nsha1\nsha256\nsha512\nxxhash\nmurmur3\njhash\nfnv\n"
    "sha3-224\nsha3-256\nsha3-384\nsha3-512\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CrcTest, ListAndHelpPrintEveryTestAndReturn1) {
  for (const char* arg : {"--crctest=list", "--crctest=help"}) {
    run_result r = run_kiv({arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.out, kTestNames) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
}

TEST(CrcTest, UnknownNameGivesTheErrorLineAndTheList) {
  run_result r = run_kiv({"--crctest=nosuch,alsonot"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: unknown hash `nosuch,alsonot`. Available:\n");
  EXPECT_EQ(r.out, kTestNames);
}

TEST(CrcTest, SelectedTestsRunInTableOrder) {
  // Unknown pieces are skipped; crc32c comes before fnv in the table. These two
  // are among the fastest: 256 MiB each, the first one twice, even in sanitized
  // builds.
  run_result r = run_kiv({"--crctest=fnv,nosuch,crc32c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2U) << r.out;
  const std::regex crc32c("crc32c:\t\t( *[0-9]+\\.[0-9]{2}|inf) MiB/sec");
  const std::regex fnv("fnv:\t\t( *[0-9]+\\.[0-9]{2}|inf) MiB/sec");
  EXPECT_TRUE(std::regex_match(lines[0], crc32c)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], fnv)) << lines[1];
}

}  // namespace
