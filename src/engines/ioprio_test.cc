// The per-request I/O priority of the asynchronous engines: the unit's
// ioprio reaches the kernel with the request. A class the kernel does not
// know fails the request, which it can only do if the value got there; a
// known one reads the data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engines/engine_test_util.h"
#include "engines/ioengines.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"

namespace {

using engine_test::block;
using engine_test::kBs;

class EngineIoprio : public engine_test::engine_fixture,
                     public ::testing::WithParamInterface<const char*> {
 protected:
  EngineIoprio() : engine_fixture("ioprio") {}
  void SetUp() override {
    if (!strcmp(GetParam(), "io_uring")) {
      io_uring ring;
      if (io_uring_queue_init(4, &ring, 0)) GTEST_SKIP() << "io_uring is not permitted here";
      io_uring_queue_exit(&ring);
    }
    engine_fixture::SetUp();
  }
};

TEST_P(EngineIoprio, TheUnitsPriorityGoesWithTheRequest) {
  td = new thread_data{};
  td->o.td_ddir = TD_DDIR_READ;
  td->io_ops = find_ioengine(GetParam());
  ASSERT_NE(td->io_ops, nullptr);
  td->flags = static_cast<unsigned long>(static_cast<unsigned int>(td->io_ops->flags))
              << TD_ENG_FLAG_SHIFT;
  ASSERT_EQ(start(1), 0);
  kiv_file* f = new_file(block(0));
  f->fd = open(f->file_name, O_RDWR);
  f->flags = KIV_FILE_open;

  struct {
    uint16_t ioprio;
    unsigned int error;
  } cases[] = {
      {3 << 13, 0},       // idle class
      {2 << 13 | 7, 0},   // best-effort, lowest level
      {7 << 13, EINVAL},  // no such class
  };
  for (const auto& c : cases) {
    io_u* u = unit(DDIR_READ, f, 0);
    ASSERT_NE(u, nullptr);
    memset(u->buf, 0, kBs);
    u->ioprio = c.ioprio;
    ASSERT_EQ(issue(u), KIV_Q_QUEUED);
    std::vector<io_u*> got = reap(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->error, c.error) << GetParam() << " ioprio 0x" << std::hex << c.ioprio;
    if (!c.error) {
      EXPECT_EQ(std::string(static_cast<const char*>(u->buf), kBs), block(0));
    }
    clear_io_u(td, u);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineIoprio, ::testing::Values("io_uring", "libaio"));

}  // namespace
