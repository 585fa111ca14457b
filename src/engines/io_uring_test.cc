// The io_uring engine on real files in a temporary directory, driven through
// the engine layer the way the worker drives it: data written and read back
// at several depths and with each engine option, the results a completion
// leaves in its unit, syncs and trims, cancels, fixed files and buffers, and
// the refusals (unusable options, a kernel that does not permit io_uring).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engines/engine_load.h"
#include "engines/engine_test_util.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "options/option_set.h"
#include "os/blkdev.h"

namespace {

using engine_test::block;
using engine_test::kBs;

class IoUring : public engine_test::engine_fixture {
 protected:
  IoUring() : engine_fixture("uring") {}
  static void SetUpTestSuite() {
    io_uring ring;
    usable = io_uring_queue_init(4, &ring, 0) == 0;
    if (usable) io_uring_queue_exit(&ring);
  }
  void SetUp() override {
    if (!usable) GTEST_SKIP() << "io_uring is not permitted here";
    engine_fixture::SetUp();
  }
  // Files the engine opened are closed through it (it may have registered
  // them); the job's parsed options are freed before the job itself.
  void TearDown() override {
    for (kiv_file& f : files)
      if (f.fd >= 0 && td && td->io_ops_init) td->io_ops->close_file(td, &f);
    if (td) kiv_options_free(td);
    engine_fixture::TearDown();
  }
  // A second job in the same test.
  void again() {
    TearDown();
    SetUp();
  }

  // A job on io_uring with depth page-aligned units of kBs bytes, with the
  // engine options given as a job file gives them; nfiles is the job's file
  // count (the registered file table). The result of the engine's init and
  // post_init.
  int job(unsigned int depth, std::vector<const char*> opts = {}, unsigned int nfiles = 1) {
    td = new thread_data{};
    kiv_fill_default_options(td);
    std::vector<const char*> texts = {"ioengine=io_uring", "rw=randrw"};
    texts.insert(texts.end(), opts.begin(), opts.end());
    EXPECT_EQ(kiv_options_parse(td, texts.data(), static_cast<int>(texts.size()), nullptr), 0);
    EXPECT_EQ(ioengine_load(td), 0);  // as job creation does
    EXPECT_EQ(td->io_ops, find_ioengine("io_uring"));
    td->o.td_ddir |= TD_DDIR_TRIM;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) td->o.max_bs[d] = kBs;
    td->files_index = nfiles;
    int r = start(depth);
    if (r) return r;
    return td->io_ops->post_init ? td->io_ops->post_init(td) : 0;
  }

  // A direct-I/O job of the given depth; false when the test directory takes
  // no O_DIRECT.
  bool direct_job(unsigned int depth, std::vector<const char*> opts) {
    opts.insert(opts.begin(), "direct=1");
    EXPECT_EQ(job(depth, opts), 0);
    td->o.td_ddir &= ~TD_DDIR_TRIM;  // files of trimming jobs are not opened for direct I/O
    std::string p = path(0);
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  // A file of the job holding contents, opened by the engine (so that it is
  // registered when the job registers files) as file number files.size().
  kiv_file* file(const std::string& contents) {
    kiv_file* f = new_file(contents);
    f->shadow_fd = -1;
    f->fileno = static_cast<int>(files.size() - 1);
    EXPECT_EQ(td->io_ops->open_file(td, f), 0) << td->verror;
    f->flags = KIV_FILE_open;
    return f;
  }

  static bool usable;
};

bool IoUring::usable;

struct roundtrip_case {
  unsigned int depth;
  std::vector<const char*> opts;
};

class IoUringRoundTrip : public IoUring, public ::testing::WithParamInterface<roundtrip_case> {};

// Two batches of depth writes at shuffled offsets, then two batches of reads
// in another order: every block lands where it belongs and reads back, and
// each batch goes to the kernel in one submit call.
TEST_P(IoUringRoundTrip, WritesAndReadsBackEveryBlock) {
  const roundtrip_case& c = GetParam();
  ASSERT_EQ(job(c.depth, c.opts), 0);
  kiv_file* f = file(std::string(2 * c.depth * kBs, '.'));
  // The last unit of each batch reaches iodepth_batch: all are in flight.
  ASSERT_NO_FATAL_FAILURE(round_trip(f, c.depth, true));
  EXPECT_EQ(td->io_bytes[DDIR_WRITE], 2 * c.depth * kBs);
  EXPECT_EQ(td->io_bytes[DDIR_READ], 2 * c.depth * kBs);
}

INSTANTIATE_TEST_SUITE_P(
    IoUring, IoUringRoundTrip,
    ::testing::Values(roundtrip_case{1, {}}, roundtrip_case{8, {}}, roundtrip_case{32, {}},
                      roundtrip_case{8, {"registerfiles"}}, roundtrip_case{32, {"fixedbufs"}},
                      roundtrip_case{8, {"registerfiles", "fixedbufs"}},
                      roundtrip_case{8, {"sqthread_poll"}},
                      roundtrip_case{8, {"sqthread_poll=1", "sqthread_poll_cpu=0"}},
                      roundtrip_case{32, {"entries=64"}}));

TEST_F(IoUring, OneClockReadStampsABatchAtCommit) {
  ASSERT_EQ(job(4), 0);
  EXPECT_TRUE(td_ioengine_flagged(td, KIV_ASYNCIO_SETS_ISSUE_TIME));
  kiv_file* f = file(std::string(4 * kBs, 'x'));
  td->o.iodepth_batch = 8;  // the test commits
  std::vector<io_u*> us;
  for (unsigned int i = 0; i < 4; i++) {
    us.push_back(unit(DDIR_READ, f, i * kBs));
    us.back()->issue_time = timespec{};
    ASSERT_EQ(issue(us.back()), KIV_Q_QUEUED);
  }
  EXPECT_EQ(us[0]->issue_time.tv_sec, 0) << "not stamped before commit";
  td_io_commit(td);
  for (io_u* u : us) {
    EXPECT_NE(u->issue_time.tv_sec + u->issue_time.tv_nsec, 0);
    EXPECT_EQ(u->issue_time.tv_nsec, us[0]->issue_time.tv_nsec);
  }
  EXPECT_EQ(io_u_queued_complete(td, 4), 4);
}

struct result_case {
  const char* what;
  unsigned long long file_size;
  unsigned long long offset;
  bool bad_fd;
  unsigned long long resid;
  unsigned int error;
};

class IoUringResult : public IoUring, public ::testing::WithParamInterface<result_case> {};

// What one completion leaves in its unit: the bytes not moved, or the error.
TEST_P(IoUringResult, CompletionSetsResidAndError) {
  const result_case& c = GetParam();
  ASSERT_EQ(job(2), 0);
  kiv_file* f = file(std::string(c.file_size, 'x'));
  if (c.bad_fd) {
    int fd = f->fd;
    close(fd);  // the number now names nothing
    f->fd = fd;
  }
  io_u* u = unit(DDIR_READ, f, c.offset);
  ASSERT_EQ(issue(u), KIV_Q_QUEUED);
  td_io_commit(td);
  std::vector<io_u*> got = reap(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], u);
  EXPECT_EQ(u->resid, c.resid) << c.what;
  EXPECT_EQ(u->error, c.error) << c.what << ": " << strerror(static_cast<int>(u->error));
  clear_io_u(td, u);
  if (c.bad_fd) f->fd = -1;
}

INSTANTIATE_TEST_SUITE_P(
    IoUring, IoUringResult,
    ::testing::Values(result_case{"whole block", 2 * kBs, kBs, false, 0, 0},
                      result_case{"short read at the end", kBs + kBs / 2, kBs, false, kBs / 2, 0},
                      result_case{"read past the end", kBs, 2 * kBs, false, kBs, 0},
                      result_case{"bad descriptor", kBs, 0, true, kBs, EBADF}));

TEST_F(IoUring, MisalignedDirectReadFailsWithEinval) {
  if (!direct_job(2, {})) GTEST_SKIP() << "no O_DIRECT on " << dir;
  kiv_file* f = file(std::string(4 * kBs, 'x'));
  io_u* u = unit(DDIR_READ, f, 0);
  u->xfer_buf = static_cast<char*>(u->buf) + 1;
  ASSERT_EQ(issue(u), KIV_Q_QUEUED);
  td_io_commit(td);
  ASSERT_EQ(reap(1).size(), 1u);
  EXPECT_EQ(u->error, static_cast<unsigned int>(EINVAL));
  log_capture quiet;
  clear_io_u(td, u);
}

TEST_F(IoUring, RingSmallerThanTheDepthIsBusyUntilCommit) {
  ASSERT_EQ(job(8, {"entries=2"}), 0);
  kiv_file* f = file(std::string(8 * kBs, 'x'));
  ASSERT_EQ(issue(unit(DDIR_READ, f, 0)), KIV_Q_QUEUED);
  ASSERT_EQ(issue(unit(DDIR_READ, f, kBs)), KIV_Q_QUEUED);
  io_u* third = unit(DDIR_READ, f, 2 * kBs);
  EXPECT_EQ(issue(third), KIV_Q_BUSY);
  EXPECT_EQ(td->io_issues[DDIR_READ], 2u);  // the busy unit was not issued
  td_io_commit(td);
  EXPECT_EQ(issue(third), KIV_Q_QUEUED);
  td_io_commit(td);
  EXPECT_EQ(io_u_queued_complete(td, 3), 3);
}

TEST_F(IoUring, WaitingWithNothingInFlightReturnsAtOnce) {
  ASSERT_EQ(job(4), 0);
  const timespec later = {30, 0};
  EXPECT_EQ(td->io_ops->getevents(td, 1, 4, nullptr), 0);
  EXPECT_EQ(td->io_ops->getevents(td, 1, 4, &later), 0);
}

struct sync_case {
  int ddir;
  const char* what;
};

class IoUringSync : public IoUring, public ::testing::WithParamInterface<sync_case> {};

// A sync goes on the ring, and starts only once everything submitted before
// it has completed: behind a read that waits on an empty pipe it stays
// pending, and it completes right after that read.
TEST_P(IoUringSync, SyncWaitsForEverythingBeforeIt) {
  ASSERT_EQ(job(8), 0);
  td->o.iodepth_batch = 8;
  td->o.sync_file_range = SYNC_FILE_RANGE_WRITE;
  kiv_file* f = file(std::string(8 * kBs, '.'));
  f->first_write = 0;  // a range sync covers completed writes
  f->last_write = 4 * kBs;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  kiv_file pipe_file{};
  pipe_file.fd = p[0];
  pipe_file.fileno = -1;
  pipe_file.filetype = KIV_TYPE_PIPE;
  pipe_file.file_name = const_cast<char*>("pipe");
  pipe_file.flags = KIV_FILE_open;
  pipe_file.references = 1000;
  io_u* r = unit(DDIR_READ, &pipe_file, 0);
  ASSERT_EQ(issue(r), KIV_Q_QUEUED);
  io_u* s = unit(GetParam().ddir, f, 0, 0);
  ASSERT_EQ(issue(s), KIV_Q_QUEUED) << GetParam().what;
  td_io_commit(td);

  const timespec brief = {0, 30 * 1000 * 1000};
  EXPECT_EQ(td_io_getevents(td, 1, 2, &brief), 0) << GetParam().what << " did not wait";
  ASSERT_EQ(write(p[1], std::string(kBs, 'p').data(), kBs), static_cast<ssize_t>(kBs));
  std::vector<io_u*> got = reap(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], r);
  EXPECT_EQ(got[1], s) << GetParam().what;
  for (io_u* u : got) EXPECT_EQ(u->error, 0u) << GetParam().what;
  for (io_u* u : got) clear_io_u(td, u);
  close(p[0]);
  close(p[1]);
}

INSTANTIATE_TEST_SUITE_P(IoUring, IoUringSync,
                         ::testing::Values(sync_case{DDIR_SYNC, "fsync"},
                                           sync_case{DDIR_DATASYNC, "fdatasync"},
                                           sync_case{DDIR_SYNC_FILE_RANGE, "sync_file_range"}));

// A polled ring cannot carry a sync: it runs in queue(), and only once the
// writes before it are reaped. Until then it is busy, so that the worker reaps
// (the kernel polls for no more completions while some wait in the ring, so
// waiting for them inside queue() would spin for ever).
TEST_F(IoUring, PolledRingSyncIsBusyUntilTheWritesBeforeItAreReaped) {
  // The engine opens no file for a polled ring on a disk without poll queues.
  unsigned int major, minor;
  std::string disk;
  if (kiv_blkdev_of_path(dir.c_str(), &major, &minor) ||
      kiv_sysfs_disk_dir("/sys", major, minor, &disk) || !kiv_disk_has_poll_queues(disk))
    GTEST_SKIP() << "no polled I/O on " << dir;
  if (!direct_job(4, {"hipri"})) GTEST_SKIP() << "no O_DIRECT on " << dir;
  kiv_file* f = file(std::string(4 * kBs, 'x'));
  std::vector<io_u*> writes;
  for (unsigned int i = 0; i < 3; i++) {
    writes.push_back(unit(DDIR_WRITE, f, i * kBs));
    ASSERT_EQ(issue(writes.back()), KIV_Q_QUEUED);
  }
  io_u* s = unit(DDIR_SYNC, f, 0, 0);
  EXPECT_EQ(issue(s), KIV_Q_BUSY) << "queued writes go first";
  td_io_commit(td);
  EXPECT_EQ(issue(s), KIV_Q_BUSY) << "writes in flight";
  std::vector<io_u*> got = reap(3);
  ASSERT_EQ(got.size(), 3u);
  bool polled = true;
  for (io_u* u : got) {
    if (u->error == EOPNOTSUPP) polled = false;
    EXPECT_TRUE(u->error == 0 || u->error == EOPNOTSUPP) << strerror(static_cast<int>(u->error));
    clear_io_u(td, u);
  }
  if (!polled) {
    clear_io_u(td, s);
    GTEST_SKIP() << "no polled I/O on " << dir;
  }
  EXPECT_EQ(issue(s), KIV_Q_COMPLETED);
  EXPECT_EQ(s->error, 0u) << strerror(static_cast<int>(s->error));
  clear_io_u(td, s);
}

TEST_F(IoUring, RangeSyncWithNothingWrittenIsDoneAtOnce) {
  ASSERT_EQ(job(2), 0);
  kiv_file* f = file(std::string(kBs, '.'));
  io_u* s = unit(DDIR_SYNC_FILE_RANGE, f, 0, 0);
  EXPECT_EQ(issue(s), KIV_Q_COMPLETED);
  EXPECT_EQ(s->error, 0u);
  EXPECT_EQ(io_u_sync_complete(td, s), 0);
}

TEST_F(IoUring, TrimPunchesAHoleSynchronously) {
  ASSERT_EQ(job(4), 0);
  EXPECT_TRUE(td_ioengine_flagged(td, KIV_ASYNCIO_SYNC_TRIM));
  kiv_file* f = file(std::string(4 * kBs, 'x'));
  io_u* t = unit(DDIR_TRIM, f, kBs);
  ASSERT_EQ(issue(t), KIV_Q_COMPLETED);
  EXPECT_EQ(t->error, 0u);
  EXPECT_EQ(io_u_sync_complete(td, t), 0);
  EXPECT_TRUE(contents(f) ==
              std::string(kBs, 'x') + std::string(kBs, '\0') + std::string(2 * kBs, 'x'));
}

// Cancelling never completes a unit behind the layer's back: each in-flight
// unit still comes back from getevents exactly once, and the cancel
// requests' own completions are never mistaken for units.
TEST_F(IoUring, CancelledUnitsStillComeBackThroughGetevents) {
  ASSERT_EQ(job(8), 0);
  kiv_file* f = file(std::string(8 * kBs, 'x'));
  std::set<io_u*> issued;
  for (unsigned int i = 0; i < 8; i++) {
    io_u* u = unit(DDIR_READ, f, i * kBs);
    ASSERT_EQ(issue(u), KIV_Q_QUEUED);
    issued.insert(u);
  }
  for (io_u* u : issued) EXPECT_NE(td->io_ops->cancel(td, u), 0);
  // The units went to the kernel as one batch; the cancel requests are not
  // units and stay out of the submit histogram.
  EXPECT_EQ(td->total_submit, 1u);
  EXPECT_EQ(td->io_u_submit[io_u_batch_bucket(8)], 1u);
  std::vector<io_u*> got = reap(8);
  EXPECT_EQ(std::set<io_u*>(got.begin(), got.end()), issued);
  for (io_u* u : got) {
    EXPECT_TRUE(u->error == 0 || u->error == ECANCELED) << strerror(static_cast<int>(u->error));
    clear_io_u(td, u);
  }
  const timespec zero = {0, 0};
  EXPECT_EQ(td->io_ops->getevents(td, 0, 8, &zero), 0);
}

// A registered file stays the file that was opened: after the descriptor
// number is pointed at another file, the ring still reads the first one,
// while a ring without registered files follows the number.
TEST_F(IoUring, RegisteredFilesAreUsedByNumber) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registerfiles" : "plain descriptors");
    ASSERT_EQ(
        job(2, registered ? std::vector<const char*>{"registerfiles"} : std::vector<const char*>{}),
        0);
    kiv_file* a = file(std::string(kBs, 'A'));
    int b = open((dir + "/b").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(b, std::string(kBs, 'B').data(), kBs), static_cast<ssize_t>(kBs));
    ASSERT_EQ(dup2(b, a->fd), a->fd);
    close(b);
    io_u* u = unit(DDIR_READ, a, 0);
    ASSERT_EQ(issue(u), KIV_Q_QUEUED);
    td_io_commit(td);
    ASSERT_EQ(reap(1).size(), 1u);
    EXPECT_EQ(static_cast<char*>(u->buf)[0], registered ? 'A' : 'B');
    clear_io_u(td, u);
    unlink((dir + "/b").c_str());
    again();
  }
}

// With fixedbufs the transfers use the registered unit buffers: a transfer
// into memory outside them is refused (EFAULT), while without fixedbufs any
// memory will do.
TEST_F(IoUring, FixedBuffersAreTheUnitsOwn) {
  std::vector<char> elsewhere(kBs);
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixedbufs" : "plain buffers");
    ASSERT_EQ(job(2, fixed ? std::vector<const char*>{"fixedbufs"} : std::vector<const char*>{}),
              0);
    kiv_file* f = file(std::string(kBs, 'x'));
    io_u* own = unit(DDIR_READ, f, 0);
    io_u* other = unit(DDIR_READ, f, 0);
    other->xfer_buf = elsewhere.data();
    ASSERT_EQ(issue(own), KIV_Q_QUEUED);
    ASSERT_EQ(issue(other), KIV_Q_QUEUED);
    std::vector<io_u*> got = reap(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(own->error, 0u);
    EXPECT_EQ(other->error, fixed ? static_cast<unsigned int>(EFAULT) : 0u);
    for (io_u* u : got) clear_io_u(td, u);
    again();
  }
}

struct option_case {
  std::vector<const char*> opts;
  bool parses;
};

class IoUringOptions : public ::testing::TestWithParam<option_case> {};

TEST_P(IoUringOptions, EngineOptionsParseFromAJobFile) {
  const option_case& c = GetParam();
  thread_data* td = new thread_data{};
  kiv_fill_default_options(td);
  std::vector<const char*> texts = {"ioengine=io_uring"};
  texts.insert(texts.end(), c.opts.begin(), c.opts.end());
  log_capture quiet;
  EXPECT_EQ(kiv_options_parse(td, texts.data(), static_cast<int>(texts.size()), nullptr) == 0,
            c.parses)
      << c.opts[0] << ":\n"
      << quiet.str();
  kiv_options_free(td);
  free_ioengine(td);
  delete td;
}

INSTANTIATE_TEST_SUITE_P(
    IoUring, IoUringOptions,
    ::testing::Values(option_case{{"sqthread_poll"}, true}, option_case{{"sqthread_poll=0"}, true},
                      option_case{{"sqthread_poll_cpu=3"}, true},
                      option_case{{"sqthread_poll_cpu=three"}, false},
                      option_case{{"registerfiles"}, true}, option_case{{"fixedbufs=1"}, true},
                      option_case{{"hipri"}, true}, option_case{{"entries=128"}, true},
                      option_case{{"entries=lots"}, false},
                      option_case{{"no_such_option=1"}, false}));

struct refusal_case {
  const char* what;
  const char* env;  // KIV_TEST_IO_URING_UNAVAILABLE, or null
  std::vector<const char*> opts;
  int error;
  const char* message;
};

class IoUringRefusal : public IoUring, public ::testing::WithParamInterface<refusal_case> {};

// A job the engine cannot serve fails at init with one message saying why;
// nothing falls back to another engine.
TEST_P(IoUringRefusal, InitFailsWithTheReason) {
  const refusal_case& c = GetParam();
  if (c.env) setenv("KIV_TEST_IO_URING_UNAVAILABLE", c.env, 1);
  log_capture log;
  int r = job(4, c.opts);
  unsetenv("KIV_TEST_IO_URING_UNAVAILABLE");
  EXPECT_NE(r, 0) << c.what;
  EXPECT_FALSE(td->io_ops_init);
  EXPECT_EQ(td->error, c.error) << c.what;
  EXPECT_NE(log.str().find(c.message), std::string::npos) << c.what << ":\n" << log.str();
  EXPECT_EQ(td->io_ops_data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    IoUring, IoUringRefusal,
    ::testing::Values(
        refusal_case{"not permitted",
                     "EPERM",
                     {},
                     EPERM,
                     "kiv: io_uring is not available: Operation not permitted (io_uring_setup); "
                     "use ioengine=libaio or ioengine=psync\n"},
        refusal_case{"no io_uring in the kernel",
                     "ENOSYS",
                     {},
                     ENOSYS,
                     "kiv: io_uring is not available: Function not implemented (io_uring_setup); "
                     "use ioengine=libaio or ioengine=psync\n"},
        refusal_case{"polling without direct I/O",
                     nullptr,
                     {"hipri"},
                     EINVAL,
                     "kiv: io_uring: hipri (polled completions) needs direct=1\n"}));

}  // namespace
