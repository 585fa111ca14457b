// The libaio engine on real files in a temporary directory, driven through
// the engine layer the way the worker drives it: data written and read back
// at several depths, buffered and direct; the results a completion leaves in
// its unit, including blocks that io_submit refuses in the middle of a
// batch; syncs and trims done synchronously; and a context the kernel will
// not give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

class Libaio : public engine_test::engine_fixture {
 protected:
  Libaio() : engine_fixture("libaio") {}

  // A job on libaio with depth page-aligned units of kBs bytes; the result
  // of the engine's init.
  int job(unsigned int depth) {
    td = new thread_data{};
    td->o.td_ddir = TD_DDIR_RW | TD_DDIR_TRIM;
    td->io_ops = find_ioengine("libaio");
    EXPECT_NE(td->io_ops, nullptr);
    td->flags = static_cast<unsigned long>(static_cast<unsigned int>(td->io_ops->flags))
                << TD_ENG_FLAG_SHIFT;
    return start(depth);
  }

  // A file holding contents, opened with flags as the file layer would.
  kiv_file* file(const std::string& contents, int flags = O_RDWR) {
    kiv_file* f = new_file(contents);
    f->fd = open(f->file_name, flags);
    f->flags = KIV_FILE_open;
    return f;
  }
};

struct roundtrip_case {
  unsigned int depth;
  bool direct;
};

class LibaioRoundTrip : public Libaio, public ::testing::WithParamInterface<roundtrip_case> {};

TEST_P(LibaioRoundTrip, WritesAndReadsBackEveryBlock) {
  const roundtrip_case& c = GetParam();
  ASSERT_EQ(job(c.depth), 0);
  kiv_file* f = file(std::string(2 * c.depth * kBs, '.'), O_RDWR | (c.direct ? O_DIRECT : 0));
  if (f->fd < 0) GTEST_SKIP() << "no O_DIRECT on " << dir;
  ASSERT_NO_FATAL_FAILURE(round_trip(f, c.depth, false));
}

INSTANTIATE_TEST_SUITE_P(Libaio, LibaioRoundTrip,
                         ::testing::Values(roundtrip_case{1, false}, roundtrip_case{8, false},
                                           roundtrip_case{32, false}, roundtrip_case{1, true},
                                           roundtrip_case{8, true}, roundtrip_case{32, true}));

struct result_case {
  const char* what;
  unsigned long long file_size;
  unsigned long long offset;
  int open_flags;
  bool misaligned;
  unsigned long long resid;
  unsigned int error;
};

class LibaioResult : public Libaio, public ::testing::WithParamInterface<result_case> {};

TEST_P(LibaioResult, CompletionSetsResidAndError) {
  const result_case& c = GetParam();
  ASSERT_EQ(job(2), 0);
  kiv_file* f = file(std::string(c.file_size, 'x'), c.open_flags);
  if (f->fd < 0) GTEST_SKIP() << "cannot open with these flags on " << dir;
  io_u* u = unit(DDIR_READ, f, c.offset);
  if (c.misaligned) u->xfer_buf = static_cast<char*>(u->buf) + 1;
  ASSERT_EQ(issue(u), KIV_Q_QUEUED);
  td_io_commit(td);
  std::vector<io_u*> got = reap(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], u);
  EXPECT_EQ(u->resid, c.resid) << c.what;
  EXPECT_EQ(u->error, c.error) << c.what << ": " << strerror(static_cast<int>(u->error));
  clear_io_u(td, u);
}

INSTANTIATE_TEST_SUITE_P(
    Libaio, LibaioResult,
    ::testing::Values(
        result_case{"whole block", 2 * kBs, kBs, O_RDWR, false, 0, 0},
        result_case{"short read at the end", kBs + kBs / 2, kBs, O_RDWR, false, kBs / 2, 0},
        result_case{"read past the end", kBs, 2 * kBs, O_RDWR, false, kBs, 0},
        result_case{"descriptor not open for reading", kBs, 0, O_WRONLY, false, kBs, EBADF},
        result_case{"misaligned direct read", 4 * kBs, 0, O_RDWR | O_DIRECT, true, kBs, EINVAL}));

// io_submit stops at a block it refuses: that block completes with the
// refusal and the blocks after it still go to the kernel.
TEST_F(Libaio, RefusedBlockInTheMiddleOfABatchFailsAlone) {
  ASSERT_EQ(job(3), 0);
  kiv_file* good = file(std::string(2 * kBs, 'g'));
  kiv_file* bad = file(std::string(kBs, 'b'));
  int fd = bad->fd;
  close(fd);
  bad->fd = fd + 1000;  // names nothing
  io_u* first = unit(DDIR_READ, good, 0);
  io_u* middle = unit(DDIR_READ, bad, 0);
  io_u* last = unit(DDIR_READ, good, kBs);
  for (io_u* u : {first, middle, last}) ASSERT_EQ(issue(u), KIV_Q_QUEUED);
  std::vector<io_u*> got = reap(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(first->error, 0u);
  EXPECT_EQ(last->error, 0u);
  EXPECT_EQ(static_cast<char*>(last->buf)[0], 'g');
  EXPECT_EQ(middle->error, static_cast<unsigned int>(EBADF));
  EXPECT_EQ(middle->resid, kBs);
  EXPECT_EQ(td->io_u_in_flight, 0u);
  for (io_u* u : got) clear_io_u(td, u);
  bad->fd = -1;
}

// A sync runs in queue(), after the writes before it: it waits while some
// are still to be committed (the worker commits on busy) and waits for those
// in flight, which getevents then hands out as usual.
TEST_F(Libaio, SyncWaitsForTheWritesBeforeIt) {
  ASSERT_EQ(job(8), 0);
  td->o.iodepth_batch = 8;
  kiv_file* f = file(std::string(8 * kBs, '.'));
  for (unsigned int i = 0; i < 4; i++) {
    io_u* u = unit(DDIR_WRITE, f, i * kBs);
    memcpy(u->buf, block(i).data(), kBs);
    ASSERT_EQ(issue(u), KIV_Q_QUEUED);
  }
  for (int kind : {DDIR_SYNC, DDIR_DATASYNC}) {
    io_u* s = unit(kind, f, 0, 0);
    if (kind == DDIR_SYNC) {
      EXPECT_EQ(issue(s), KIV_Q_BUSY);
      td_io_commit(td);
    }
    ASSERT_EQ(issue(s), KIV_Q_COMPLETED);
    EXPECT_EQ(s->error, 0u);
    EXPECT_EQ(io_u_sync_complete(td, s), 0);
  }
  EXPECT_EQ(io_u_queued_complete(td, 4), 4);
  EXPECT_EQ(td->io_bytes[DDIR_WRITE], 4 * kBs);
}

TEST_F(Libaio, TrimPunchesAHoleSynchronously) {
  ASSERT_EQ(job(4), 0);
  EXPECT_TRUE(td_ioengine_flagged(td, KIV_ASYNCIO_SYNC_TRIM));
  kiv_file* f = file(std::string(4 * kBs, 'x'));
  io_u* t = unit(DDIR_TRIM, f, 2 * kBs);
  ASSERT_EQ(issue(t), KIV_Q_COMPLETED);
  EXPECT_EQ(t->error, 0u);
  EXPECT_EQ(io_u_sync_complete(td, t), 0);
  EXPECT_TRUE(contents(f) ==
              std::string(2 * kBs, 'x') + std::string(kBs, '\0') + std::string(kBs, 'x'));
}

TEST_F(Libaio, WaitingWithNothingInFlightReturnsAtOnce) {
  ASSERT_EQ(job(4), 0);
  const timespec later = {30, 0};
  EXPECT_EQ(td->io_ops->getevents(td, 1, 4, nullptr), 0);
  EXPECT_EQ(td->io_ops->getevents(td, 1, 4, &later), 0);
}

TEST_F(Libaio, ContextBeyondTheSystemLimitFailsInitWithTheReason) {
  unsigned int max_nr = 0;
  if (FILE* fp = fopen("/proc/sys/fs/aio-max-nr", "r")) {
    if (fscanf(fp, "%u", &max_nr) != 1) max_nr = 0;
    fclose(fp);
  }
  if (!max_nr || max_nr > (1u << 20)) GTEST_SKIP() << "aio-max-nr " << max_nr;
  log_capture log;
  EXPECT_NE(job(max_nr + 1), 0);
  EXPECT_EQ(td->error, EAGAIN);
  EXPECT_NE(log.str().find("kiv: libaio: io_setup for " + std::to_string(max_nr + 1) +
                           " requests failed: Resource temporarily unavailable (see "
                           "/proc/sys/fs/aio-max-nr)\n"),
            std::string::npos)
      << log.str();
}

}  // namespace
