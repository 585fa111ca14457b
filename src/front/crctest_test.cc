#include "front/crctest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace {

// Captures what log_info writes while the fixture lives.
class CrcTestReport : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = f_out;
    f_out = open_memstream(&text_, &size_);
    ASSERT_NE(f_out, nullptr);
  }
  void TearDown() override {
    if (f_out) fclose(f_out);
    f_out = saved_;
    free(text_);
  }
  std::string output() {
    fflush(f_out);
    return std::string(text_, size_);
  }

 private:
  FILE* saved_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
};

TEST_F(CrcTestReport, LineShapeByNameLength) {
  // One second for 256 MiB is 256 MiB/sec; names of 7 or more characters get
  // one tab, shorter ones two.
  kiv_crctest_report("crc32c", 1000000);
  kiv_crctest_report("murmur3", 1000000);
  kiv_crctest_report("sha3-224", 3);
  EXPECT_EQ(output(),
            "crc32c:\t\t  256.00 MiB/sec\n"
            "murmur3:\t  256.00 MiB/sec\n"
            "sha3-224:\t85333333.33 MiB/sec\n");
}

TEST_F(CrcTestReport, ZeroElapsedTimeIsInfinite) {
  kiv_crctest_report("md5", 0);
  EXPECT_EQ(output(), "md5:inf MiB/sec\n");
}

}  // namespace
