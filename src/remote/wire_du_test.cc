/*
 * Checks that a disk's figures land at fixed byte offsets in the 256-byte record and survive the
 * trip back, and that a name sent without an end is cut to fit.
 */
#include "remote/wire_du.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "remote/net_protocol.h"

namespace {

TEST(WireDu, FieldsTravelAtTheirOffsetsAndComeBack) {
  disk_util_stat dus = {};
  strcpy(dus.name, "nvme0n1");
  // Among the counters, 1 to 11 here and 12 to 21 below, each value occurs once, so a counter
  // stored in another's place changes a result.
  dus.s = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}, 9, 10}, 11};
  disk_util_agg agg = {{{12, 13}, {14, 15}, {16, 17}, {18, 19}, 20, 21}, 3, 87.5};
  uint8_t pdu[CMD_DU_PDU_SIZE];
  convert_du_to_net(pdu, &dus, &agg);
  EXPECT_STREQ(reinterpret_cast<const char*>(pdu), "nvme0n1");
  EXPECT_EQ(get_u64(pdu + 64), 1u);
  EXPECT_EQ(get_u64(pdu + 144), 11u);  // msec
  EXPECT_EQ(get_u64(pdu + 152), 12u);  // the aggregate starts at 152
  EXPECT_EQ(get_u32(pdu + 232), 3u);   // slavecount
  EXPECT_EQ(get_u32(pdu + 236), 0u);   // pad
  EXPECT_DOUBLE_EQ(get_fp(pdu + 240), 87.5);

  disk_util_stat d2;
  disk_util_agg a2;
  convert_du_to_cpu(&d2, &a2, pdu);
  EXPECT_STREQ(d2.name, "nvme0n1");
  EXPECT_EQ(memcmp(&d2.s, &dus.s, sizeof(dus.s)), 0);
  EXPECT_EQ(a2.ios[1], 13u);
  EXPECT_EQ(a2.ticks[0], 18u);
  EXPECT_EQ(a2.io_ticks, 20u);
  EXPECT_EQ(a2.time_in_queue, 21u);
  EXPECT_EQ(a2.slavecount, 3u);
  EXPECT_DOUBLE_EQ(a2.max_util, 87.5);
}

// A peer's name without a NUL within its field is cut, never read past.
TEST(WireDu, AnUnterminatedNameEndsWithinItsField) {
  uint8_t pdu[CMD_DU_PDU_SIZE];
  memset(pdu, 'x', sizeof(pdu));
  disk_util_stat d;
  disk_util_agg a;
  convert_du_to_cpu(&d, &a, pdu);
  // The field has 64 bytes and the last one goes to the NUL, which leaves 63.
  EXPECT_EQ(std::string(d.name), std::string(63, 'x'));
}

}  // namespace
