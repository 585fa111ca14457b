// The posixaio engine on real files in a temporary directory, driven through
// the engine layer the way the worker drives it: data written and read back
// with a full queue, the results a completion leaves in its unit, the sync
// kinds, and requests still in flight when the job ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engines/engine_test_util.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"

namespace {

using engine_test::block;
using engine_test::kBs;

class Posixaio : public engine_test::engine_fixture {
 protected:
  Posixaio() : engine_fixture("posixaio") {}

  void job(unsigned int depth) {
    td = new thread_data{};
    td->o.td_ddir = TD_DDIR_RW;
    td->io_ops = find_ioengine("posixaio");
    ASSERT_NE(td->io_ops, nullptr);
    td->flags = static_cast<unsigned long>(static_cast<unsigned int>(td->io_ops->flags))
                << TD_ENG_FLAG_SHIFT;
    ASSERT_EQ(start(depth), 0);
  }
  kiv_file* file(const std::string& contents, int flags = O_RDWR) {
    kiv_file* f = new_file(contents);
    f->fd = open(f->file_name, flags);
    f->flags = KIV_FILE_open;
    return f;
  }
  // Reaps n units and puts them back, returning their errors and resids.
  std::vector<std::pair<unsigned int, unsigned long long>> finish(unsigned int n) {
    std::vector<std::pair<unsigned int, unsigned long long>> out;
    for (io_u* u : reap(n)) {
      out.emplace_back(u->error, u->resid);
      clear_io_u(td, u);
    }
    return out;
  }
};

TEST_F(Posixaio, AFullQueueOfWritesReadsBack) {
  constexpr unsigned int kDepth = 8;
  ASSERT_NO_FATAL_FAILURE(job(kDepth));
  kiv_file* f = file(std::string(kDepth * kBs, '.'));
  const unsigned int order[kDepth] = {5, 0, 7, 2, 1, 6, 3, 4};
  for (unsigned int b : order) {
    io_u* u = unit(DDIR_WRITE, f, b * kBs);
    memcpy(u->buf, block(b).data(), kBs);
    ASSERT_EQ(issue(u), KIV_Q_QUEUED);
  }
  EXPECT_EQ(td->io_u_in_flight, kDepth);
  for (const auto& r : finish(kDepth)) EXPECT_EQ(r, std::make_pair(0u, 0ULL));
  std::string want;
  for (unsigned int b = 0; b < kDepth; b++) want += block(b);
  EXPECT_EQ(contents(f), want);

  for (unsigned int b : order) {
    io_u* u = unit(DDIR_READ, f, b * kBs);
    u->end_io = engine_test::check_block;
    ASSERT_EQ(issue(u), KIV_Q_QUEUED);
  }
  engine_test::blocks_ok = engine_test::blocks_bad = 0;
  int done = 0;
  while (done < static_cast<int>(kDepth)) {
    int r = io_u_queued_complete(td, static_cast<int>(kDepth) - done);
    ASSERT_GT(r, 0) << td->verror;
    done += r;
  }
  EXPECT_EQ(engine_test::blocks_ok, static_cast<int>(kDepth));
  EXPECT_EQ(engine_test::blocks_bad, 0);
}

TEST_F(Posixaio, CompletionsCarryShortTransfersAndErrors) {
  ASSERT_NO_FATAL_FAILURE(job(2));
  kiv_file* f = file(std::string(6000, 'x'), O_RDONLY);
  struct {
    int ddir;
    unsigned long long off;
    unsigned int error;
    unsigned long long resid;
  } cases[] = {
      {DDIR_READ, 0, 0, 0},
      {DDIR_READ, kBs, 0, 2 * kBs - 6000},  // the end of the file
      {DDIR_WRITE, 0, EBADF, kBs},          // a file opened for reading
  };
  for (const auto& c : cases) {
    ASSERT_EQ(issue(unit(c.ddir, f, c.off)), KIV_Q_QUEUED);
    EXPECT_EQ(finish(1),
              (std::vector<std::pair<unsigned int, unsigned long long>>{{c.error, c.resid}}))
        << c.ddir << "@" << c.off;
  }
}

TEST_F(Posixaio, SyncsFollowTheWritesBeforeThem) {
  ASSERT_NO_FATAL_FAILURE(job(4));
  kiv_file* f = file(std::string(4 * kBs, '.'));
  f->first_write = 0;
  f->last_write = kBs;
  ASSERT_EQ(issue(unit(DDIR_WRITE, f, 0)), KIV_Q_QUEUED);
  // A range sync waits until the write is reaped; the others queue.
  io_u* range = unit(DDIR_SYNC_FILE_RANGE, f, 0, 0);
  EXPECT_EQ(issue(range), KIV_Q_BUSY);
  ASSERT_EQ(issue(unit(DDIR_DATASYNC, f, 0, 0)), KIV_Q_QUEUED);
  ASSERT_EQ(issue(unit(DDIR_SYNC, f, 0, 0)), KIV_Q_QUEUED);
  for (const auto& r : finish(3)) EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(td->io_ops->queue(td, range), KIV_Q_COMPLETED);
  EXPECT_EQ(range->error, 0u);
}

// The job's end frees the buffers: nothing may still be read into them.
TEST_F(Posixaio, CleanupWaitsForRequestsInFlight) {
  constexpr unsigned int kDepth = 16;
  ASSERT_NO_FATAL_FAILURE(job(kDepth));
  kiv_file* f = file(std::string(kDepth * kBs, 'y'));
  for (unsigned int b = 0; b < kDepth; b++)
    ASSERT_EQ(issue(unit(DDIR_READ, f, b * kBs)), KIV_Q_QUEUED);
  td->io_ops->cleanup(td);
  td->io_ops_init = false;
  EXPECT_EQ(td->io_ops_data, nullptr);
}

}  // namespace
