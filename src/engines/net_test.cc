// The net engine's wire records and the checks that need no socket: the
// multicast test, the link messages, the datagram trailer and the count of
// dropped datagrams.
#include "engines/net.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/engine_load.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"

namespace {

TEST(NetMulticast, OnlyTheIpv4GroupRangeIsAGroup) {
  const struct {
    const char* host;
    bool group;
  } cases[] = {
      {"224.0.0.0", true},        {"239.255.255.255", true}, {"239.1.2.3", true},
      {"223.255.255.255", false}, {"240.0.0.1", false},      {"127.0.0.1", false},
      {"255.255.255.255", false}, {"not-an-address", false}, {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net_is_multicast(c.host), c.group) << c.host;
}

// Both carry the magic 0x6C696E6B: the open message big-endian ("link"),
// the close message little-endian.
TEST(NetLink, MessagesHaveTheirWireBytes) {
  unsigned char open[8], close[8];
  net_link_open_msg(open);
  net_link_close_msg(close);
  EXPECT_EQ(std::vector<unsigned char>(open, open + 8),
            (std::vector<unsigned char>{0x6C, 0x69, 0x6E, 0x6B, 0, 0, 0, 0x98}));
  EXPECT_EQ(std::vector<unsigned char>(close, close + 8),
            (std::vector<unsigned char>{0x6B, 0x6E, 0x69, 0x6C, 0x89, 0, 0, 0}));
  EXPECT_TRUE(net_is_link_close(close, 8));
  // Any other 8 bytes are data, and so is the message inside a longer read.
  EXPECT_FALSE(net_is_link_close(open, 8));
  EXPECT_FALSE(net_is_link_close("abcdefgh", 8));
  unsigned char longer[9] = {};
  memcpy(longer, close, 8);
  EXPECT_FALSE(net_is_link_close(longer, 9));
}

// Datagrams of len bytes carrying the trailers of seqs; what the receiver
// counts as dropped, datagram by datagram.
std::vector<uint64_t> drops(const std::vector<uint64_t>& seqs, size_t len = 64,
                            size_t stamped_len = 64) {
  net_seq_state st;
  std::vector<uint64_t> out;
  for (uint64_t s : seqs) {
    std::string d(len, 'x');
    net_stamp_seq(d.data(), len, s);
    if (stamped_len != len) {
      // A trailer that says another length.
      std::string other(stamped_len, 'x');
      net_stamp_seq(other.data(), stamped_len, s);
      memcpy(d.data() + len - sizeof(udp_seq), other.data() + stamped_len - sizeof(udp_seq),
             sizeof(udp_seq));
    }
    out.push_back(net_check_seq(&st, d.data(), len));
  }
  return out;
}

TEST(NetSequence, DropsCountOnlyWhenTheNumberJumpsAhead) {
  EXPECT_EQ(drops({0, 1, 4}), (std::vector<uint64_t>{0, 0, 2}));
  // A late or repeated datagram is no loss, and the next in order none either.
  EXPECT_EQ(drops({0, 3, 1, 2, 4}), (std::vector<uint64_t>{0, 2, 0, 0, 0}));
  EXPECT_EQ(drops({5, 5, 6}), (std::vector<uint64_t>{5, 0, 0}));
}

TEST(NetSequence, ATrailerOfAnotherLengthTurnsCheckingOffForGood) {
  net_seq_state st;
  std::string d(64, 'x');
  net_stamp_seq(d.data(), 64, 0);
  EXPECT_EQ(net_check_seq(&st, d.data(), 64), 0u);
  std::string bad(48, 'x');
  net_stamp_seq(bad.data(), 48, 7);
  EXPECT_EQ(net_check_seq(&st, bad.data() + 8, 40), 0u);  // 40 bytes whose trailer says 48
  EXPECT_TRUE(st.off);
  net_stamp_seq(d.data(), 64, 9);
  EXPECT_EQ(net_check_seq(&st, d.data(), 64), 0u);
  EXPECT_EQ(drops({0, 2}, 64, 32), (std::vector<uint64_t>{0, 0}));
}

TEST(NetSequence, TwentyFourBytesAreAllTrailerAndFewerCarryNone) {
  std::string d(24, 'x');
  net_stamp_seq(d.data(), 24, 3);
  uint64_t magic;
  memcpy(&magic, d.data(), 8);
  EXPECT_EQ(magic, KIV_UDP_SEQ_MAGIC);
  net_seq_state st;
  EXPECT_EQ(net_check_seq(&st, d.data(), 24), 3u);
  EXPECT_EQ(net_check_seq(&st, d.data(), 23), 0u);
  EXPECT_EQ(st.expected, 4u);
}

TEST(NetUnixPath, TheLimitIsThePlatformAddressLess1) { EXPECT_EQ(net_unix_path_max(), 107u); }

// The engine on a connected socket whose peer is gone, in a process that
// keeps the default action of a broken pipe (which would kill it).
struct NetEngine : public ::testing::Test {
  void SetUp() override {
    td = new thread_data{};
    td->o.ioengine = strdup("net");
    td->o.td_ddir = TD_DDIR_WRITE;
    ASSERT_EQ(ioengine_load(td), 0);
    ASSERT_EQ(td->io_ops->setup(td), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    f = td->files[0];
    f->fd = fds[0];
  }
  void TearDown() override {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    f->fd = -1;
    td->io_ops->cleanup(td);
    close_and_free_files(td);
    free_ioengine(td);
    free(td->o.ioengine);
    delete td;
  }
  thread_data* td = nullptr;
  kiv_file* f = nullptr;
  int fds[2] = {-1, -1};
};

TEST_F(NetEngine, ASendToAPeerThatWentAwayFailsTheUnit) {
  close(fds[1]);
  fds[1] = -1;
  signal(SIGPIPE, SIG_DFL);
  char buf[4096] = {};
  io_u u{};
  u.ddir = DDIR_WRITE;
  u.file = f;
  u.buf = u.xfer_buf = buf;
  u.buflen = u.xfer_buflen = sizeof(buf);
  EXPECT_EQ(td->io_ops->queue(td, &u), KIV_Q_COMPLETED);
  EXPECT_EQ(u.error, static_cast<unsigned int>(EPIPE));
  EXPECT_EQ(td->error, EPIPE);
}

TEST_F(NetEngine, TheEndOfTheStreamEndsTheJob) {
  close(fds[1]);
  fds[1] = -1;
  td->o.td_ddir = TD_DDIR_READ;
  char buf[4096];
  io_u u{};
  u.ddir = DDIR_READ;
  u.file = f;
  u.buf = u.xfer_buf = buf;
  u.buflen = u.xfer_buflen = sizeof(buf);
  EXPECT_EQ(td->io_ops->queue(td, &u), KIV_Q_BUSY);
  EXPECT_TRUE(td->done);
  EXPECT_EQ(td->error, 0);
}

}  // namespace
