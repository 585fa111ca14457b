/*
 * Checks the record layout in both byte orders and the choice of replay direction, using records
 * built in memory.
 */
#include "io/blktrace.h"

#include <gtest/gtest.h>

#include "options/thread_options.h"

namespace {

TEST(Blktrace, RecordsRoundTripInEitherByteOrder) {
  blk_io_trace t{BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION,
                 7,
                 123456789,
                 2048,
                 4096,
                 BLK_TC_ACT(BLK_TC_WRITE) | __BLK_TA_QUEUE,
                 42,
                 (8u << 20) | 3,
                 1,
                 0,
                 16};
  uint8_t rec[BLK_TRACE_RECORD_SIZE];
  blktrace_encode(&t, rec);
  // Starts with the wrong answer, so the check below proves that blktrace_magic wrote the flag.
  bool swap = true;
  ASSERT_TRUE(blktrace_magic(rec, &swap));
  EXPECT_FALSE(swap);
  uint8_t swapped[BLK_TRACE_RECORD_SIZE];
  // Every field reversed in place, as a machine of the other order writes it.
  const int sizes[] = {4, 4, 8, 8, 4, 4, 4, 4, 4, 2, 2};
  int off = 0;
  for (int s : sizes) {
    // For the time field, off is 8 and s is 8, so swapped[8] takes rec[15] and swapped[15] takes
    // rec[8].
    for (int i = 0; i < s; i++) swapped[off + i] = rec[off + s - 1 - i];
    off += s;
  }
  ASSERT_TRUE(blktrace_magic(swapped, &swap));
  EXPECT_TRUE(swap);
  blk_io_trace back{};
  blktrace_decode(swapped, swap, &back);
  EXPECT_EQ(back.time, t.time);
  EXPECT_EQ(back.sector, t.sector);
  EXPECT_EQ(back.bytes, t.bytes);
  EXPECT_EQ(back.action, t.action);
  // The device was packed as 8 << 20 | 3, so this also covers the split at bit 20.
  EXPECT_EQ(blktrace_major(back.device), 8u);
  EXPECT_EQ(blktrace_minor(back.device), 3u);
  EXPECT_EQ(back.pdu_len, 16);
  const uint8_t text[4] = {'k', 'i', 'v', ' '};
  EXPECT_FALSE(blktrace_magic(text, &swap));
}

// The table pins down the order of the tests in blktrace_ddir: discard beats write, a flush with
// data is a write, and a queue event without data is dropped unless it is a flush. Notifications
// and PC records are refused even with the queue action.
TEST(Blktrace, OnlyQueueEventsReplay) {
  const struct {
    uint32_t action;
    uint32_t bytes;
    int ddir;
  } cases[] = {
      {BLK_TC_ACT(BLK_TC_READ) | __BLK_TA_QUEUE, 4096, DDIR_READ},
      {BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_SYNC) | __BLK_TA_QUEUE, 4096, DDIR_WRITE},
      {BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_DISCARD) | __BLK_TA_QUEUE, 8192, DDIR_TRIM},
      {BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_FLUSH) | __BLK_TA_QUEUE, 0, DDIR_SYNC},
      {BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_FLUSH) | __BLK_TA_QUEUE, 4096, DDIR_WRITE},
      {BLK_TC_ACT(BLK_TC_WRITE) | __BLK_TA_COMPLETE, 4096, DDIR_INVAL},
      {BLK_TC_ACT(BLK_TC_READ) | __BLK_TA_ISSUE, 4096, DDIR_INVAL},
      {BLK_TC_ACT(BLK_TC_READ | BLK_TC_PC) | __BLK_TA_QUEUE, 4096, DDIR_INVAL},
      {BLK_TC_ACT(BLK_TC_NOTIFY) | __BLK_TA_QUEUE, 0, DDIR_INVAL},
      {BLK_TC_ACT(BLK_TC_READ) | __BLK_TA_QUEUE, 0, DDIR_INVAL},
  };
  for (const auto& c : cases) {
    // Zeroing the rest shows that the direction depends on action and bytes alone.
    blk_io_trace t{};
    t.action = c.action;
    t.bytes = c.bytes;
    EXPECT_EQ(blktrace_ddir(&t), c.ddir) << std::hex << c.action << " " << c.bytes;
  }
}

}  // namespace
