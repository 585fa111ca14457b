// The synchronous engines and the null engine on real files in a temporary
// directory, driven through the engine layer the way the worker drives them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"

namespace {

// Checks what an engine leaves behind after a request: the bytes in the file, the unit's error and
// resid, the job's counters and the tracked file position. A test calls job() first, because
// unit(), issue() and transfer() work on the td it sets; file() supplies open files, and
// transfer() takes a unit through to completion while issue() stops after queue(). The Vsync
// fixtures rebuild the engine with a shorter run limit, so that a run can be looked at before and
// after its commit. The range sync test does without the fixture and calls do_io_u_sync directly.
constexpr unsigned long long kBs = 4096;

// Owns the directory, the files and the job; the pointers handed to a test stay valid until
// TearDown.
class SyncEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-sync-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The job goes before the files, since its units point at them.
    if (td) free_unit_job(td);
    for (kiv_file& f : files) {
      if (f.fd >= 0) close(f.fd);
      unlink(f.file_name);
      free(f.file_name);
    }
    // rmdir removes only an empty directory, so each file has to be unlinked first.
    rmdir(dir.c_str());
  }

  void job(const char* engine, unsigned int depth = 1, unsigned int td_ddir = TD_DDIR_RW) {
    ioengine_ops* ops = find_ioengine(engine);
    ASSERT_NE(ops, nullptr) << engine;
    // Trim is added to whatever directions are asked for, because the engines assert that a job
    // given a trim unit does trims.
    td = make_unit_job(ops, depth, 16 * kBs, td_ddir | TD_DDIR_TRIM);
    ASSERT_TRUE(td->io_ops_init);
  }

  // A file holding contents, opened with flags, as the file layer leaves it.
  kiv_file* file(const std::string& contents, int flags = O_RDWR) {
    std::string path = dir + "/f" + std::to_string(files.size());
    // Written through a descriptor of its own and then reopened with flags, so that a write-only
    // file can have contents too and the tested descriptor starts at position 0.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    files.emplace_back();
    kiv_file& f = files.back();
    f.file_name = strdup(path.c_str());
    f.fd = open(path.c_str(), flags);
    f.filetype = KIV_TYPE_FILE;
    f.real_file_size = contents.size();
    f.flags = KIV_FILE_open;
    f.references = 1000;
    // Equal bounds mean that nothing was written since the last sync; do_io_u_sync then skips the
    // range sync.
    f.first_write = f.last_write = ~0ULL;
    return &f;
  }

  std::string contents(const kiv_file* f) {
    std::string s;
    // A separate descriptor, so that looking at the file does not move the position that the sync
    // engine relies on.
    int fd = open(f->file_name, O_RDONLY);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  }

  // One unit through prep and queue, as get_io_u and the worker do it.
  io_u* unit(int ddir, kiv_file* f, unsigned long long off, unsigned long long len = kBs,
             char fill = 0) {
    io_u* u = take_unit(td, ddir, off, len, f);
    if (!u) return nullptr;
    if (fill) memset(u->buf, fill, len);
    return u;
  }
  // Prep has to come before queue: the sync engine seeks in its prep and then reads or writes
  // wherever the descriptor stands. A unit that came back busy may be issued again.
  kiv_q_status issue(io_u* u) {
    EXPECT_EQ(td_io_prep(td, u), 0);
    return td_io_queue(td, u);
  }
  // Issues and completes one unit, in queue() or by reaping it.
  void transfer(io_u* u) {
    kiv_q_status r = issue(u);
    // vsync takes this way, as its units are handed back by getevents; sync and psync finish in
    // queue().
    if (r == KIV_Q_QUEUED) {
      ASSERT_EQ(io_u_queued_complete(td, 1), 1);
      return;
    }
    ASSERT_EQ(r, KIV_Q_COMPLETED);
    ASSERT_EQ(u->error, 0u) << strerror(static_cast<int>(u->error));
    ASSERT_EQ(io_u_sync_complete(td, u), 0);
  }

  std::string dir;
  std::deque<kiv_file> files;  // stable addresses
  thread_data* td = nullptr;
};

// The first read leaves engine_pos at 0 + 4096, which equals the next unit's offset, so sync_prep
// returns without lseek. Moving the descriptor to 0 by hand makes that visible: the second read
// gets the A block although its offset is that of the B block.
TEST_F(SyncEngines, SyncSeeksOnlyWhenThePositionMoved) {
  job("sync");
  kiv_file* f = file(std::string(kBs, 'A') + std::string(kBs, 'B'));
  io_u* u = unit(DDIR_READ, f, 0);
  transfer(u);
  EXPECT_EQ(f->engine_pos, kBs);

  // Behind the engine's back: if it seeked for the next sequential unit it
  // would read B; it trusts its position and reads from where the descriptor is.
  lseek(f->fd, 0, SEEK_SET);
  u = unit(DDIR_READ, f, kBs);
  char* buf = static_cast<char*>(u->buf);
  transfer(u);
  EXPECT_EQ(buf[0], 'A');

  // A position it does not know forces the seek.
  f->engine_pos = ~0ULL;
  u = unit(DDIR_READ, f, kBs);
  buf = static_cast<char*>(u->buf);
  transfer(u);
  EXPECT_EQ(buf[0], 'B');
  EXPECT_EQ(f->engine_pos, 2 * kBs);
}

class SyncEnginesRw : public SyncEngines, public ::testing::WithParamInterface<const char*> {};

// The order 8192, 0, 4096 mixes jumps with a continuation: the write at 4096 starts where the one
// at 0 ended, so sync needs no seek for it. In vsync that unit passes the join test although the
// earlier run is already reaped, and vsync_append starts the byte count afresh because nothing is
// queued.
TEST_P(SyncEnginesRw, WritesAndReadsBackOutOfOrderBlocks) {
  job(GetParam());
  kiv_file* f = file(std::string(3 * kBs, '.'));
  const unsigned long long offsets[] = {2 * kBs, 0, kBs};
  const char fills[] = {'c', 'a', 'b'};
  for (int i = 0; i < 3; i++) transfer(unit(DDIR_WRITE, f, offsets[i], kBs, fills[i]));
  EXPECT_EQ(contents(f), std::string(kBs, 'a') + std::string(kBs, 'b') + std::string(kBs, 'c'));
  EXPECT_EQ(td->io_bytes[DDIR_WRITE], 3 * kBs);
  // The written range runs from the lowest start to the highest end, whatever the order of the
  // writes.
  EXPECT_EQ(f->first_write, 0u);
  EXPECT_EQ(f->last_write, 3 * kBs);

  for (int i = 0; i < 3; i++) {
    io_u* u = unit(DDIR_READ, f, offsets[i]);
    const char* buf = static_cast<const char*>(u->buf);
    transfer(u);
    EXPECT_EQ(std::string(buf, kBs), std::string(kBs, fills[i])) << GetParam();
  }
}

// Reading 4096 bytes from a 100-byte file moves 100, so resid is 3996 and error stays 0: a short
// transfer is not a failure. The unit is left uncompleted so that these fields can be read.
TEST_P(SyncEnginesRw, ShortReadLeavesTheRestAsResid) {
  job(GetParam());
  kiv_file* f = file(std::string(100, 'x'));
  io_u* u = unit(DDIR_READ, f, 0);
  issue(u);  // vsync has moved it by now too: one unit is a run, committed at once
  EXPECT_EQ(u->resid, kBs - 100);
  EXPECT_EQ(u->error, 0u);
  if (!strcmp(GetParam(), "sync")) {
    EXPECT_EQ(f->engine_pos, 100u);
  }
}

TEST_P(SyncEnginesRw, FailedTransferIsLoggedAndRecorded) {
  job(GetParam());
  kiv_file* f = file(std::string(kBs, 'x'), O_WRONLY);
  io_u* u = unit(DDIR_READ, f, 0);
  // Capturing starts before the issue, since sync and psync log the error inside queue().
  // vsync_end only marks the unit and the job, so a vsync unit is reaped before the log is
  // examined.
  log_capture log;
  if (issue(u) == KIV_Q_QUEUED) {
    EXPECT_EQ(u->error, static_cast<unsigned int>(EBADF));
    EXPECT_EQ(io_u_queued_complete(td, 1), -1);
  }
  EXPECT_EQ(u->error, static_cast<unsigned int>(EBADF));
  EXPECT_EQ(td->error, EBADF);
  EXPECT_NE(strstr(td->verror, "error=Bad file descriptor"), nullptr) << td->verror;
  EXPECT_NE(log.str().find("kiv: io_u error on file " + std::string(f->file_name) +
                           ": Bad file descriptor: read offset=0, buflen=4096\n"),
            std::string::npos)
      << log.str();
  if (!strcmp(GetParam(), "sync")) {
    // No unit offset in use equals all ones, so the next prep is bound to seek.
    EXPECT_EQ(f->engine_pos, ~0ULL);
  }
}

INSTANTIATE_TEST_SUITE_P(SyncEngines, SyncEnginesRw, ::testing::Values("sync", "psync", "vsync"));

// vsync with a run limit of 4 and commits left to the test.
class Vsync : public SyncEngines {
 protected:
  // The job is made with depth 6 to have units to spare, then the engine alone is set up again
  // with iodepth 4. The depth must change between cleanup and init, because vsync_init sizes its
  // arrays and max_run from it. With a full run of 4, a fifth unit can still be taken and offered.
  void SetUp() override {
    SyncEngines::SetUp();
    job("vsync", 6);
    td->io_ops->cleanup(td);
    td->o.iodepth = 4;
    ASSERT_EQ(td_io_init(td), 0);
    td->o.iodepth_batch = 8;
    f = file(std::string(8 * kBs, '.'));
  }
  kiv_file* f = nullptr;
};

// Each offset equals the end of the unit before it, so four units fill the run. The fifth, at
// 16384, would continue it but finds queued equal to max_run.
TEST_F(Vsync, ContiguousWritesBecomeOneVectoredCall) {
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(issue(unit(DDIR_WRITE, f, i * kBs, kBs, static_cast<char>('a' + i))), KIV_Q_QUEUED);
  EXPECT_EQ(contents(f), std::string(8 * kBs, '.'));  // nothing written before commit
  // The run is full: even a contiguous unit waits.
  io_u* fifth = unit(DDIR_WRITE, f, 4 * kBs, kBs, 'e');
  EXPECT_EQ(issue(fifth), KIV_Q_BUSY);

  td_io_commit(td);
  // One submission of four units, not four submissions: vsync_commit marks the whole run at once.
  EXPECT_EQ(td->total_submit, 1u);
  EXPECT_EQ(td->io_u_submit[io_u_batch_bucket(4)], 1u);
  EXPECT_EQ(contents(f), std::string(kBs, 'a') + std::string(kBs, 'b') + std::string(kBs, 'c') +
                             std::string(kBs, 'd') + std::string(4 * kBs, '.'));
  // Asking for one event yields four, as vsync_getevents hands over the whole committed run
  // whenever min is not zero.
  EXPECT_EQ(io_u_queued_complete(td, 1), 4);
  EXPECT_EQ(td->io_bytes[DDIR_WRITE], 4 * kBs);
  EXPECT_EQ(issue(fifth), KIV_Q_QUEUED);
}

// One way to break a run that holds a write of bytes 0 to 4095. Only a write to the same file at
// 4096 would join it, and each case differs from that in a single condition.
struct join_case {
  const char* what;
  int ddir;
  int file;  // 0: the run's file, 1: another
  unsigned long long offset;
};

class VsyncJoin : public Vsync, public ::testing::WithParamInterface<join_case> {};

TEST_P(VsyncJoin, UnitThatDoesNotContinueTheRunWaitsForIt) {
  const join_case& c = GetParam();
  kiv_file* other = file(std::string(8 * kBs, '.'));
  f = &files[0];
  ASSERT_EQ(issue(unit(DDIR_WRITE, f, 0, kBs, 'a')), KIV_Q_QUEUED);
  io_u* u = unit(c.ddir, c.file ? other : f, c.offset, kBs, 'z');
  EXPECT_EQ(issue(u), KIV_Q_BUSY) << c.what;
  td_io_commit(td);
  // Committing is not enough: the engine stays busy until the run is reaped, because its slots
  // still hold those units.
  EXPECT_EQ(io_u_queued_complete(td, 1), 1) << c.what;
  // With no run collected it starts one.
  EXPECT_EQ(issue(u), KIV_Q_QUEUED) << c.what;
}

INSTANTIATE_TEST_SUITE_P(SyncEngines, VsyncJoin,
                         ::testing::Values(join_case{"gap", DDIR_WRITE, 0, 2 * kBs},
                                           join_case{"other file", DDIR_WRITE, 1, kBs},
                                           join_case{"other direction", DDIR_READ, 0, kBs}));

// The call asks for 8192 bytes and gets 6144. vsync_end gives the first unit its full 4096 and the
// second the remaining 2048, which leaves the second a resid of 2048.
TEST_F(Vsync, ShortVectoredReadIsSharedOutInOrder) {
  kiv_file* small = file(std::string(6 * 1024, 'x'));
  io_u* a = unit(DDIR_READ, small, 0);
  io_u* b = unit(DDIR_READ, small, kBs);
  ASSERT_EQ(issue(a), KIV_Q_QUEUED);
  ASSERT_EQ(issue(b), KIV_Q_QUEUED);
  td_io_commit(td);
  EXPECT_EQ(a->resid, 0u);
  EXPECT_EQ(b->resid, 2048u);
  EXPECT_EQ(a->error, 0u);
  EXPECT_EQ(b->error, 0u);
  EXPECT_EQ(io_u_queued_complete(td, 1), 2);
  EXPECT_EQ(td->io_bytes[DDIR_READ], 6u * 1024);
}

TEST_F(Vsync, SyncAndTrimAreDoneAtOnceAndNeverJoinARun) {
  io_u* s = unit(DDIR_SYNC, f, 0, 0);
  EXPECT_EQ(issue(s), KIV_Q_COMPLETED);
  EXPECT_EQ(s->error, 0u);
  EXPECT_EQ(io_u_sync_complete(td, s), 0);

  ASSERT_EQ(issue(unit(DDIR_WRITE, f, 0, kBs, 'a')), KIV_Q_QUEUED);
  io_u* t = unit(DDIR_TRIM, f, kBs);
  // The trim has to wait for the collected write, so it cannot overtake it.
  EXPECT_EQ(issue(t), KIV_Q_BUSY);  // contiguous, but trims are not vectored
  td_io_commit(td);
  io_u_queued_complete(td, 1);
  EXPECT_EQ(issue(t), KIV_Q_COMPLETED);
}

TEST_F(SyncEngines, NullAtDepthOneCompletesInQueue) {
  job("null", 1);
  // The synchronous flag belongs to this job at depth 1; the engine's shared table stays without
  // it, as the next check shows.
  EXPECT_TRUE(td_ioengine_flagged(td, KIV_SYNCIO));
  EXPECT_FALSE(find_ioengine("null")->flags & KIV_SYNCIO);
  io_u* u = unit(DDIR_WRITE, nullptr, 0);
  EXPECT_EQ(td_io_queue(td, u), KIV_Q_COMPLETED);
  EXPECT_EQ(u->resid, 0u);
  EXPECT_EQ(io_u_sync_complete(td, u), 0);
  EXPECT_EQ(td->io_bytes[DDIR_WRITE], kBs);
}

// Three units are committed together and must carry the same issue time, which is also checked to
// be set at all.
TEST_F(SyncEngines, NullDeeperQueuesBatchesWithOneIssueTime) {
  job("null", 8);
  td->o.iodepth_batch = 8;
  EXPECT_FALSE(td_ioengine_flagged(td, KIV_SYNCIO));
  EXPECT_TRUE(td_ioengine_flagged(td, KIV_ASYNCIO_SETS_ISSUE_TIME));
  std::vector<io_u*> batch;
  for (int i = 0; i < 3; i++) {
    batch.push_back(unit(DDIR_READ, nullptr, i * kBs));
    EXPECT_EQ(td_io_queue(td, batch.back()), KIV_Q_QUEUED);
  }
  td_io_commit(td);
  for (io_u* u : batch) {
    EXPECT_EQ(u->issue_time.tv_sec, batch[0]->issue_time.tv_sec);
    EXPECT_EQ(u->issue_time.tv_nsec, batch[0]->issue_time.tv_nsec);
  }
  EXPECT_NE(batch[0]->issue_time.tv_sec | batch[0]->issue_time.tv_nsec, 0);

  // A second batch waits until the first is reaped.
  io_u* next = unit(DDIR_READ, nullptr, 3 * kBs);
  EXPECT_EQ(td_io_queue(td, next), KIV_Q_BUSY);
  EXPECT_EQ(io_u_queued_complete(td, 1), 3);
  EXPECT_EQ(td_io_queue(td, next), KIV_Q_QUEUED);
  // The test never commits this last unit itself; io_u_quiesce still brings it to completion and
  // the depth back to 0.
  EXPECT_EQ(io_u_quiesce(td), 1);
  EXPECT_EQ(td->io_bytes[DDIR_READ], 4 * kBs);
  EXPECT_EQ(td->cur_depth, 0u);
}

// The descriptor -1 shows whether a system call was made: equal bounds return 0 before it, while
// the range 0 to 4096 reaches it and fails with EBADF.
TEST(SyncKinds, RangeSyncWithNothingWrittenMakesNoCall) {
  thread_data* td = new thread_data{};
  kiv_file f{};
  f.fd = -1;  // any real call would fail
  io_u u{};
  u.file = &f;
  u.ddir = DDIR_SYNC_FILE_RANGE;
  f.first_write = f.last_write = ~0ULL;
  EXPECT_EQ(do_io_u_sync(td, &u), 0);
  EXPECT_EQ(u.error, 0u);

  f.first_write = 0;
  f.last_write = 4096;
  EXPECT_LT(do_io_u_sync(td, &u), 0);
  EXPECT_EQ(u.error, static_cast<unsigned int>(EBADF));

  u.error = 0;
  u.ddir = DDIR_WAIT;
  u.xfer_buflen = 512;
  // An unsupported kind returns the full length, 512, so a caller has to look at the unit's error
  // and not only at the result.
  EXPECT_EQ(do_io_u_sync(td, &u), 512);
  EXPECT_EQ(u.error, static_cast<unsigned int>(EINVAL));
  delete td;
}

// Punching keeps the file size, so the first block reads as zeros and the second is untouched.
TEST_F(SyncEngines, TrimPunchesAHoleInAFileAndRefusesOtherKinds) {
  job("psync");
  kiv_file* f = file(std::string(2 * kBs, 'X'));
  io_u* u = unit(DDIR_TRIM, f, 0);
  EXPECT_EQ(issue(u), KIV_Q_COMPLETED);
  if (u->error == EOPNOTSUPP) GTEST_SKIP() << "no hole punching on " << dir;
  EXPECT_EQ(u->error, 0u);
  EXPECT_EQ(contents(f), std::string(kBs, '\0') + std::string(kBs, 'X'));
  EXPECT_EQ(io_u_sync_complete(td, u), 0);

  // Only the recorded type changes; do_io_u_trim refuses by that type without trying a call. Queue
  // still reports completion, so the refusal shows only in the unit's error.
  f->filetype = KIV_TYPE_PIPE;
  u = unit(DDIR_TRIM, f, 0);
  EXPECT_EQ(issue(u), KIV_Q_COMPLETED);
  EXPECT_EQ(u->error, static_cast<unsigned int>(EINVAL));
}

}  // namespace
