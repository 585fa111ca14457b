/*
 * Tests the wire protocol by driving its encoder, sender and receiver over a connected local
 * socket pair, and its payload codecs on plain buffers. The socket tests either send through the
 * library and inspect the raw bytes, or build frames by hand with the header encoder, spoil them
 * and expect the receiver to return null. Writes finish before the same thread reads, so each
 * test's data has to fit in the socket buffer. The codec tests encode, decode and compare, then
 * repeat the decode with shortened or altered input to pin down the length checks.
 */
#include "remote/net_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "crc/crc16.h"

namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct socket_pair {
  // The value -1 marks an end that needs no closing. A test that closes an end itself must store
  // -1 here, or the destructor would close that descriptor number again.
  int fd[2] = {-1, -1};
  socket_pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~socket_pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Raw fragments as they appear on the wire.
std::vector<uint8_t> read_raw(int fd) {
  // One non-blocking read is enough because the sender has already returned: the largest case is
  // 2049 payload bytes plus three headers, 2121 bytes in all. With nothing queued the result is
  // empty instead of a hang.
  std::vector<uint8_t> out(1 << 16);
  ssize_t n = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(NetProtocol, FragmentBoundaries) {
  struct {
    size_t size;
    // The payload length expected in each fragment's header. An empty command still takes one
    // fragment, and 1025 bytes spill a single byte into a second one.
    std::vector<uint32_t> frags;
  } cases[] = {{0, {0}}, {1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {2049, {1024, 1024, 1}}};
  for (const auto& c : cases) {
    socket_pair sp;
    std::vector<uint8_t> payload(c.size);
    for (size_t i = 0; i < c.size; i++) payload[i] = static_cast<uint8_t>(i * 7);
    uint64_t tag = 0x1122334455667788ULL;
    ASSERT_EQ(0,
              kiv_net_send_cmd(sp.fd[0], KIV_NET_CMD_JOB, payload.data(), c.size, &tag, nullptr));
    std::vector<uint8_t> raw = read_raw(sp.fd[1]);
    size_t at = 0;
    for (size_t i = 0; i < c.frags.size(); i++) {
      ASSERT_LE(at + KIV_NET_CMD_SIZE, raw.size());
      const uint8_t* h = raw.data() + at;
      EXPECT_EQ(KIV_SERVER_VER, get_u16(h));
      EXPECT_EQ(KIV_NET_CMD_JOB, get_u16(h + 2));
      // Only the last fragment lacks the flag, so 2049 bytes give the flags 1, 1, 0.
      EXPECT_EQ(i + 1 < c.frags.size() ? uint32_t{KIV_NET_CMD_F_MORE} : 0U, get_u32(h + 4))
          << c.size;
      EXPECT_EQ(tag, get_u64(h + 8));
      EXPECT_EQ(c.frags[i], get_u32(h + 16));
      // The header CRC covers bytes 0 to 19, so it takes in neither itself nor the payload CRC at
      // offset 22.
      EXPECT_EQ(kiv_crc16(h, KIV_NET_CMD_CRC_SZ), get_u16(h + 20));
      // A fragment without payload carries 0 as its payload CRC.
      const uint16_t want = c.frags[i] ? kiv_crc16(h + 24, c.frags[i]) : 0;
      EXPECT_EQ(want, get_u16(h + 22));
      at += KIV_NET_CMD_SIZE + c.frags[i];
    }
    EXPECT_EQ(raw.size(), at);

    // The same bytes again through the receiver: one joined command.
    ASSERT_EQ(0,
              kiv_net_send_cmd(sp.fd[0], KIV_NET_CMD_JOB, payload.data(), c.size, &tag, nullptr));
    auto cmd = kiv_net_recv_cmd(sp.fd[1], true);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(c.size, cmd->pdu_len);
    EXPECT_EQ(0U, cmd->flags);
    EXPECT_EQ(tag, cmd->tag);
    if (c.size) {
      EXPECT_EQ(0, memcmp(payload.data(), cmd->pdu(), c.size));
    }
    // The extra NUL sits just past the counted bytes, even when the payload is empty.
    EXPECT_EQ(0, cmd->pdu()[c.size]);
  }
}

// Every framing fault ends the receive with null.
TEST(NetProtocol, RejectsBadFrames) {
  enum fault { kHeaderCrc, kPayloadCrc, kVersionLow, kVersionHigh, kTooLarge, kOpMismatch };
  for (fault f : {kHeaderCrc, kPayloadCrc, kVersionLow, kVersionHigh, kTooLarge, kOpMismatch}) {
    socket_pair sp;
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t hdr[KIV_NET_CMD_SIZE];
    // The mismatch case needs the flag on its first fragment, as otherwise the receiver would
    // return a complete command before it reached the second opcode.
    kiv_net_cmd_encode(hdr, KIV_NET_CMD_TEXT, f == kOpMismatch ? uint32_t{KIV_NET_CMD_F_MORE} : 0U,
                       0, payload, sizeof(payload));
    std::vector<uint8_t> wire(hdr, hdr + sizeof(hdr));
    wire.insert(wire.end(), payload, payload + sizeof(payload));
    switch (f) {
      case kHeaderCrc:
        wire[8] ^= 1;  // tag changed after the CRC was computed
        break;
      case kPayloadCrc:
        // The header stays valid here, so only the payload CRC can reveal the change.
        wire[KIV_NET_CMD_SIZE + 3] ^= 0x40;
        break;
      case kVersionLow:
      case kVersionHigh:
        put_u16(wire.data(), f == kVersionLow ? 96 : 98);
        // The CRC is renewed after the edit so that the frame is refused for its version and not
        // for a bad checksum.
        put_u16(wire.data() + 20, kiv_crc16(wire.data(), KIV_NET_CMD_CRC_SZ));
        break;
      case kTooLarge:
        // One byte over the fragment limit, again with a matching header CRC.
        put_u32(wire.data() + 16, 1025);
        put_u16(wire.data() + 20, kiv_crc16(wire.data(), KIV_NET_CMD_CRC_SZ));
        break;
      case kOpMismatch: {
        // The second fragment is valid by itself; only its opcode, TS after TEXT, is wrong.
        uint8_t h2[KIV_NET_CMD_SIZE];
        kiv_net_cmd_encode(h2, KIV_NET_CMD_TS, 0, 0, payload, sizeof(payload));
        wire.insert(wire.end(), h2, h2 + sizeof(h2));
        wire.insert(wire.end(), payload, payload + sizeof(payload));
        break;
      }
    }
    ASSERT_EQ(static_cast<ssize_t>(wire.size()), write(sp.fd[0], wire.data(), wire.size()));
    // The sending end is still open, so null here does not come from end of stream.
    EXPECT_FALSE(kiv_net_recv_cmd(sp.fd[1], true)) << f;
  }
}

TEST(NetProtocol, EndOfStreamMidCommandIsNull) {
  socket_pair sp;
  uint8_t hdr[KIV_NET_CMD_SIZE];
  uint8_t payload[100] = {};
  kiv_net_cmd_encode(hdr, KIV_NET_CMD_JOB, 0, 0, payload, sizeof(payload));
  ASSERT_EQ(24, write(sp.fd[0], hdr, sizeof(hdr)));
  ASSERT_EQ(10, write(sp.fd[0], payload, 10));
  close(sp.fd[0]);
  sp.fd[0] = -1;
  EXPECT_FALSE(kiv_net_recv_cmd(sp.fd[1], true));
}

// Limits on the total payload of a command, passed to the bounded receiver as its callback.
size_t small_jobs(uint16_t opcode) { return opcode == KIV_NET_CMD_JOB ? 2000 : 100; }

// An untrusted peer's command is refused by its headers, before the bytes
// it announces are waited for, and must arrive whole within the time-out.
TEST(NetProtocol, BoundedReceiveRefusesLargeAndSlowCommands) {
  std::vector<uint8_t> payload(3000, 'j');
  {
    // A total of exactly 2000 bytes, sent as 1024 and 976, is still accepted: the limit is
    // inclusive.
    socket_pair sp;
    ASSERT_EQ(0,
              kiv_net_send_cmd(sp.fd[0], KIV_NET_CMD_JOB, payload.data(), 2000, nullptr, nullptr));
    auto cmd = kiv_net_recv_cmd_bounded(sp.fd[1], small_jobs, 60000);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(2000U, cmd->pdu_len);
  }
  // Headers whose payload never follows: a receiver that waited for the
  // bytes they announce would wait for the whole time-out.
  const struct {
    uint16_t op;
    int whole;  // fragments of 1024 bytes sent whole before the last header
    // The payload length announced by the final header. For JOB, 1024 + 1024 = 2048 passes 2000
    // although neither fragment does so alone; for PROBE the first header already announces 101
    // against 100.
    uint32_t last;
  } big[] = {{KIV_NET_CMD_JOB, 1, 1024}, {KIV_NET_CMD_PROBE, 0, 101}};
  for (const auto& c : big) {
    socket_pair sp;
    std::vector<uint8_t> wire;
    uint8_t hdr[KIV_NET_CMD_SIZE];
    for (int i = 0; i <= c.whole; i++) {
      const uint32_t n = i < c.whole ? 1024 : c.last;
      kiv_net_cmd_encode(hdr, c.op, KIV_NET_CMD_F_MORE, 0, payload.data(), n);
      wire.insert(wire.end(), hdr, hdr + sizeof(hdr));
      if (i < c.whole) wire.insert(wire.end(), payload.data(), payload.data() + n);
    }
    ASSERT_EQ(static_cast<ssize_t>(wire.size()), write(sp.fd[0], wire.data(), wire.size()));
    timespec start, end;
    kiv_get_mono_time(&start);
    EXPECT_FALSE(kiv_net_recv_cmd_bounded(sp.fd[1], small_jobs, 60000)) << c.op;
    kiv_get_mono_time(&end);
    EXPECT_LT(mtime_since(&start, &end), 30000U) << c.op;
  }
  {
    // Half a command, then nothing: the whole command's time-out ends it.
    socket_pair sp;
    // The socket stays open with 90 of the 100 bytes missing, so the 50 ms limit has to end the
    // wait.
    uint8_t hdr[KIV_NET_CMD_SIZE];
    kiv_net_cmd_encode(hdr, KIV_NET_CMD_JOB, 0, 0, payload.data(), 100);
    ASSERT_EQ(24, write(sp.fd[0], hdr, sizeof(hdr)));
    ASSERT_EQ(10, write(sp.fd[0], payload.data(), 10));
    EXPECT_FALSE(kiv_net_recv_cmd_bounded(sp.fd[1], small_jobs, 50));
  }
}

// The server's clock follows the 112 bytes of a probe reply; a reply of 112
// bytes has none.
TEST(NetProtocol, ProbeReplyCarriesTheServersClock) {
  cmd_probe_reply_pdu r{};
  snprintf(r.hostname, sizeof(r.hostname), "h");
  r.has_clock = true;
  // A value above 2^53 that needs more than 32 bits, so a trip through a double or a narrower
  // integer would change it.
  r.clock_ns = 1766300000123456789LL;
  uint8_t out[KIV_PROBE_REPLY_CLOCK_SIZE];
  encode_probe_reply(r, out);
  cmd_probe_reply_pdu back{};
  ASSERT_EQ(0, decode_probe_reply(out, sizeof(out), &back));
  EXPECT_TRUE(back.has_clock);
  EXPECT_EQ(r.clock_ns, back.clock_ns);
  EXPECT_STREQ("h", back.hostname);
  // The same buffer cut to 112 bytes: the length alone decides whether there is a clock, and the
  // decoder must clear the has_clock left set by the previous call.
  ASSERT_EQ(0, decode_probe_reply(out, KIV_PROBE_REPLY_PDU_SIZE, &back));
  EXPECT_FALSE(back.has_clock);
  EXPECT_EQ(-EINVAL, decode_probe_reply(out, KIV_PROBE_REPLY_PDU_SIZE - 1, &back));
}

TEST(NetProtocol, ReplyTagsAreMatchedNotDereferenced) {
  socket_pair sp;
  net_reply_list list;
  uint64_t tag = 42;
  // With a list given, the tag is both input and output: the caller's 42 is kept in the new record
  // and replaced by the tag that goes on the wire.
  ASSERT_EQ(0, kiv_net_send_cmd(sp.fd[0], KIV_NET_CMD_PROBE, nullptr, 0, &tag, &list));
  ASSERT_EQ(1U, list.size());
  EXPECT_NE(42U, tag);
  auto cmd = kiv_net_recv_cmd(sp.fd[1], true);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(tag, cmd->tag);
  EXPECT_FALSE(kiv_net_take_reply(&list, 0xdeadbeef));  // a forged tag matches nothing
  // Taking the reply also removes it from the list, so the same tag cannot be matched twice.
  auto r = kiv_net_take_reply(&list, cmd->tag);
  ASSERT_TRUE(r);
  EXPECT_EQ(42U, r->saved_tag);
  EXPECT_EQ(static_cast<uint32_t>(KIV_NET_CMD_PROBE), r->opcode);
  EXPECT_TRUE(list.empty());
}

TEST(NetProtocol, OpNames) {
  EXPECT_STREQ("QUIT", kiv_server_op(KIV_NET_CMD_QUIT));
  EXPECT_STREQ("DISK_UTIL", kiv_server_op(KIV_NET_CMD_DU));
  EXPECT_STREQ("JOB_OPT", kiv_server_op(KIV_NET_CMD_JOB_OPT));
  // 23 is KIV_NET_CMD_NR, one past the last real opcode.
  EXPECT_STREQ("UNKNOWN/23", kiv_server_op(23));
  EXPECT_STREQ("UNKNOWN/0", kiv_server_op(0));
}

TEST(NetProtocol, Pack754MatchesIeeeForNormalValues) {
  // With 64 bits and 11 exponent bits the pattern has the layout of a double, so the value's own
  // bytes serve as the expected result. The values cover both signs, inexact fractions and
  // exponents near both ends of the normal range.
  const double values[] = {1.0, -1.0, 0.1, 99.95, 1e300, -3.5e-300, 123456789.123, 2.0};
  for (double v : values) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    EXPECT_EQ(bits, pack754(v, 64, 11)) << v;
    EXPECT_EQ(v, static_cast<double>(unpack754(bits, 64, 11)));
  }
  EXPECT_EQ(0U, pack754(0.0, 64, 11));
  // NaN packs to the same pattern as zero, so a receiver cannot tell the two apart.
  EXPECT_EQ(0U, pack754(std::nan(""), 64, 11));
  // Infinity and subnormals must not stall: infinity keeps its meaning.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(inf, static_cast<double>(unpack754(pack754(inf, 64, 11), 64, 11)));
  EXPECT_EQ(-inf, static_cast<double>(unpack754(pack754(-inf, 64, 11), 64, 11)));
  // The smallest subnormal comes back as zero.
  EXPECT_EQ(0.0, static_cast<double>(unpack754(pack754(4.9e-324, 64, 11), 64, 11)));
}

TEST(NetProtocol, TextFields) {
  uint8_t field[8];
  // Eleven characters into eight bytes: seven are kept and the last byte is the NUL.
  put_str(field, sizeof(field), "abcdefghijk");
  EXPECT_STREQ("abcdefg", reinterpret_cast<char*>(field));
  // A peer's field without a NUL is still terminated on receipt.
  memset(field, 'x', sizeof(field));
  char dst[8];
  get_str_array(field, sizeof(field), dst, sizeof(dst));
  EXPECT_STREQ("xxxxxxx", dst);
  // The old string must come from malloc, because get_str frees it before storing the result.
  char* s = strdup("old");
  put_str(field, sizeof(field), "");
  get_str(field, sizeof(field), &s);
  EXPECT_EQ(nullptr, s);
}

TEST(NetProtocol, LinePduRoundTripAndBounds) {
  std::vector<std::string> args = {"kiv", "--name=a", "--rw=read"};
  std::vector<uint8_t> pdu;
  ASSERT_EQ(0, encode_line_pdu(args, 1, &pdu));
  std::vector<std::string> back;
  uint16_t type = 0;
  ASSERT_EQ(0, decode_line_pdu(pdu.data(), pdu.size(), &back, &type));
  EXPECT_EQ(args, back);
  EXPECT_EQ(1, type);
  // Every cut of the payload, and a count beyond the strings, is refused.
  for (size_t cut = 0; cut < pdu.size(); cut++)
    EXPECT_EQ(-EINVAL, decode_line_pdu(pdu.data(), cut, &back, &type)) << cut;
  // The count is the first 16-bit field; raised from 3 to 4, it asks for a string that would start
  // at the end of the payload.
  put_u16(pdu.data(), 4);
  EXPECT_EQ(-EINVAL, decode_line_pdu(pdu.data(), pdu.size(), &back, &type));
}

TEST(NetProtocol, TextPduLengthIsCutToPayload) {
  std::vector<uint8_t> pdu = encode_text_pdu(2, "hello", 5);
  // The text length is at offset 4. Only 5 bytes follow the 24-byte header, so decoding must yield
  // those 5 whatever the field claims.
  put_u32(pdu.data() + 4, 1000000);  // a lying buf_len
  uint32_t level = 0;
  std::string text;
  ASSERT_EQ(0, decode_text_pdu(pdu.data(), pdu.size(), &level, &text));
  EXPECT_EQ(2U, level);
  EXPECT_EQ("hello", text);
  // One byte short of the header, so there is no complete record to read.
  EXPECT_EQ(-EINVAL, decode_text_pdu(pdu.data(), 23, &level, &text));
}

}  // namespace
