/*
 * Pins the growth steps, the zeroed tail, the reset on free, and formatting of text that does and
 * does not fit the stack buffer.
 */
#include "base/buf_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const buf_output& b) { return std::string(b.buf ? b.buf : "", b.buflen); }

TEST(BufOutput, AppendsAcrossGrowthAndKeepsTheTailZeroed) {
  buf_output b;
  buf_output_init(&b);
  EXPECT_EQ(buf_output_add(&b, "abc", 3), 3u);
  EXPECT_EQ(b.max_buflen, 1024u);
  std::string big(3000, 'x');
  EXPECT_EQ(buf_output_add(&b, big.data(), big.size()), big.size());
  // Grown by exactly what was missing when that is more than 1024.
  EXPECT_EQ(b.max_buflen, 3003u);
  // The buffer is exactly full here, so this checks that an append of nothing does not grow it.
  EXPECT_EQ(buf_output_add(&b, "", 0), 0u);
  EXPECT_EQ(buf_output_add(&b, "yz", 2), 2u);
  // Only two bytes were missing, so the minimum step of 1024 applies.
  EXPECT_EQ(b.max_buflen, 3003u + 1024u);
  EXPECT_EQ(text(b), "abc" + big + "yz");
  for (size_t i = b.buflen; i < b.max_buflen; i++) ASSERT_EQ(b.buf[i], 0) << i;
  buf_output_free(&b);
  EXPECT_EQ(b.buf, nullptr);
  EXPECT_EQ(b.buflen, 0u);
  EXPECT_EQ(b.max_buflen, 0u);
}

TEST(BufOutput, LogBufFormatsShortAndLongLines) {
  buf_output b;
  buf_output_init(&b);
  EXPECT_EQ(__log_buf(&b, "%s=%d\n", "a", 7), 4u);
  // With the brackets this is 2002 characters, more than the 1024-byte stack buffer, so __log_buf
  // formats a second time on the heap.
  std::string longer(2000, 'q');
  EXPECT_EQ(__log_buf(&b, "[%s]", longer.c_str()), longer.size() + 2);
  EXPECT_EQ(text(b), "a=7\n[" + longer + "]");
  buf_output_free(&b);
}

}  // namespace
