// The unit pool and the engine layer around it, driven with a scripted
// engine: each queue() call takes the next step of a script that says what
// the engine answers and how many bytes the unit moved.
#include "io/io_u.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "files/file.h"
#include "io/io_u_test_util.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "stats/stat.h"

namespace {

constexpr unsigned long long KiB = 1024;
constexpr unsigned long long GiB = 1024ULL * 1024 * 1024;
constexpr unsigned long long kAll = ~0ULL;  // the step moves the whole unit

// One answer of the scripted engine. The defaults describe a good transfer of the whole unit, so
// most scripts name only the status.
struct step {
  kiv_q_status ret;
  unsigned long long moved = kAll;
  unsigned int err = 0;
};

// What the scripted engine was told to do and what it saw.
struct script {
  std::deque<step> steps;
  // Kept in the order they were queued, which is also the order script_getevents() completes them
  // in.
  std::vector<std::pair<io_u*, step>> queued;  // accepted, not yet reaped
  std::vector<io_u*> reaped;                   // the last getevents batch
  int queue_calls = 0, commits = 0, getevents_calls = 0;
  unsigned int last_min = 0, last_max = 0;
  timespec commit_start{};  // when the last commit began its transfer
};
// Shared by the hooks below, which get no other context. The fixture resets it before each test,
// so no steps or counts carry over.
script sc;

// Leaves in the unit what an engine reports: the bytes not moved and the error. A unit of 8192
// bytes with moved set to 4096 gets a resid of 4096. A step must not move more than the unit
// holds, or the unsigned subtraction wraps.
void finish(io_u* u, const step& s) {
  unsigned long long moved = s.moved == kAll ? u->xfer_buflen : s.moved;
  u->resid = u->xfer_buflen - moved;
  u->error = s.err;
}

// Takes the next step, or completes the whole unit when the script has run out. A completed unit
// gets its result now, a queued one only when script_getevents() reaps it, and a busy one is left
// untouched.
kiv_q_status script_queue(thread_data*, io_u* u) {
  sc.queue_calls++;
  step s = sc.steps.empty() ? step{KIV_Q_COMPLETED} : sc.steps.front();
  if (!sc.steps.empty()) sc.steps.pop_front();
  if (s.ret == KIV_Q_COMPLETED) finish(u, s);
  if (s.ret == KIV_Q_QUEUED) sc.queued.emplace_back(u, s);
  return s.ret;
}

// Commits as an engine that moves the data when told to go: the transfer
// takes until the clock has moved on.
int script_commit(thread_data*) {
  sc.commits++;
  // Taken before the wait, so a time stamp made after the commit is at least 1000 ns later and can
  // be told from one made before it.
  kiv_gettime(&sc.commit_start);
  timespec now;
  do kiv_gettime(&now);
  while (ntime_since(&sc.commit_start, &now) < 1000);
  return 0;
}

// Hands out queued units up to max and never waits: min is only recorded, and fewer than min may
// come back. The units stay in sc.reaped, where script_event() looks them up by index until the
// next call replaces the batch.
int script_getevents(thread_data*, unsigned int min, unsigned int max, const timespec*) {
  sc.getevents_calls++;
  sc.last_min = min;
  sc.last_max = max;
  sc.reaped.clear();
  while (sc.reaped.size() < max && !sc.queued.empty()) {
    finish(sc.queued.front().first, sc.queued.front().second);
    sc.reaped.push_back(sc.queued.front().first);
    sc.queued.erase(sc.queued.begin());
  }
  return static_cast<int>(sc.reaped.size());
}

io_u* script_event(thread_data*, int n) { return sc.reaped[static_cast<size_t>(n)]; }

// Has commit and getevents hooks, so queued units gather into batches and are reaped later. The
// synchronous engine below has neither.
ioengine_ops async_engine = {
    .name = "script-async",
    .version = KIV_IOOPS_VERSION,
    .queue = script_queue,
    .commit = script_commit,
    .getevents = script_getevents,
    .event = script_event,
};

ioengine_ops sync_engine = {
    .name = "script-sync",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO,
    .queue = script_queue,
};

// A file that is open and referenced enough that the tests' puts never
// close it.
kiv_file open_file_of_size(unsigned long long size) {
  kiv_file f{};
  // There is no real file behind this; the tests only use its name, size and write range.
  f.fd = -1;
  f.file_name = const_cast<char*>("unit-test-file");
  f.real_file_size = size;
  f.flags = KIV_FILE_open;
  f.references = 1000;
  // Both start at the largest value, so the write case of UnitShort can tell that completion has
  // set them.
  f.first_write = f.last_write = ~0ULL;
  return f;
}

// Builds a job with make() around one of the two engines and frees it after the test. The two
// helpers count units and histogram entries themselves, so that the job's own totals can be
// checked against them.
class UnitLayer : public ::testing::Test {
 protected:
  void SetUp() override { sc = script{}; }
  void TearDown() override {
    if (td) free_unit_job(td);
  }
  void make(ioengine_ops* ops, unsigned int depth, unsigned long long bs = 16 * KiB) {
    td = make_unit_job(ops, depth, bs);
  }
  unsigned int units_in_depth() const {
    unsigned int n = 0;
    for (unsigned int i = 0; i < td->io_u_all.nr; i++)
      if (td->io_u_all.io_us[i]->flags & IO_U_F_IN_CUR_DEPTH) n++;
    return n;
  }
  uint64_t map_total() const {
    uint64_t n = 0;
    for (uint64_t v : td->io_u_map) n += v;
    return n;
  }
  thread_data* td = nullptr;
};

// Strictly above the depth: 3 gives 4, but 4 gives 8.
TEST(IoURing, HasTheSmallestPowerOfTwoAboveTheDepth) {
  const unsigned int cases[][2] = {{1, 2}, {3, 4}, {4, 8}, {8, 16}, {100, 128}};
  for (const auto& c : cases) {
    io_u_ring r;
    ASSERT_TRUE(io_u_rinit(&r, c[0]));
    EXPECT_EQ(r.max, c[1]) << "depth " << c[0];
    io_u_rexit(&r);
  }
}

// The two histograms divide their ranges differently. A depth bucket starts at a power of two, so
// 4 to 7 share bucket 2, while a batch bucket ends at one, so 5 to 8 share bucket 2. A depth of 0
// falls into the last bucket, a batch of 0 into the first.
TEST(IoUHistogram, BucketsFollowTheDepthAndBatchBoundaries) {
  const unsigned int depth[][2] = {{0, 6},  {1, 0},  {2, 1},  {3, 1},  {4, 2},  {7, 2},  {8, 3},
                                   {15, 3}, {16, 4}, {31, 4}, {32, 5}, {63, 5}, {64, 6}, {1000, 6}};
  for (const auto& c : depth) EXPECT_EQ(io_u_depth_bucket(c[0]), c[1]) << "depth " << c[0];
  const unsigned int batch[][2] = {{0, 0},  {1, 1},  {4, 1},  {5, 2},  {8, 2},  {9, 3},
                                   {16, 3}, {17, 4}, {32, 4}, {33, 5}, {64, 5}, {65, 6}};
  for (const auto& c : batch) EXPECT_EQ(io_u_batch_bucket(c[0]), c[1]) << "batch " << c[0];
}

// Takes three of four units and requeues two, which leaves one never taken. The next takes must
// return the requeued ones in requeue order, and only then the free one.
TEST_F(UnitLayer, RequeuedUnitsComeBackFirstAndUnchanged) {
  make(&sync_engine, 4);
  io_u* a = take_unit(td, DDIR_READ, 8192, 4096);
  io_u* b = take_unit(td, DDIR_READ, 0, 512);
  io_u* c = take_unit(td, DDIR_READ, 0, 4096);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(td->cur_depth, 3u);
  // A leftover from an earlier attempt, which must be gone when the unit is taken again, while its
  // offset and length stay.
  a->resid = 100;

  io_u* pa = a;
  io_u* pb = b;
  requeue_io_u(td, &pb);
  requeue_io_u(td, &pa);
  // The caller's pointer is cleared, so the unit can't be used by mistake after it was given back.
  EXPECT_EQ(pa, nullptr);
  // Three units were taken and two requeued, so only c still counts.
  EXPECT_EQ(td->cur_depth, 1u);
  EXPECT_TRUE(b->flags & IO_U_F_FREE);
  EXPECT_FALSE(b->flags & IO_U_F_IN_CUR_DEPTH);

  // In requeue order, before the one unit still in the free list.
  EXPECT_EQ(__get_io_u(td), b);
  io_u* again = __get_io_u(td);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->resid, 0u);
  EXPECT_EQ(a->offset, 8192u);
  EXPECT_EQ(a->buflen, 4096u);
  io_u* d = __get_io_u(td);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, a);
  EXPECT_NE(d, b);
  EXPECT_NE(d, c);
  // All four units are out now, so there is nothing left to hand out.
  EXPECT_EQ(__get_io_u(td), nullptr);
  EXPECT_EQ(td->cur_depth, 4u);
}

// cur_depth must always equal the units flagged in it, however units leave
// (put back, requeued, cleared) and come back.
TEST_F(UnitLayer, DepthCountNeverDrifts) {
  make(&sync_engine, 8);
  std::vector<io_u*> held;
  for (int round = 0; round < 200; round++) {
    while (io_u* u = take_unit(td, DDIR_READ, 0, 4096)) held.push_back(u);
    for (size_t i = 0; i < held.size(); i++) {
      io_u* u = held[i];
      // Adding the round to the index makes each unit leave in another way in the next round: unit
      // 0 is put back in round 0, requeued in round 1 and cleared in round 2.
      switch ((round + i) % 3) {
        case 0:
          put_io_u(td, u);
          break;
        case 1:
          requeue_io_u(td, &u);
          // Clears only the local copy of the pointer; the entry in held stays until the list is
          // emptied after the loop.
          break;
        default:
          // Makes the unit look as it does after being queued, so that clear_io_u() gets one
          // marked as in flight.
          u->flags |= IO_U_F_FLIGHT;
          clear_io_u(td, u);
          break;
      }
    }
    held.clear();
    EXPECT_EQ(td->cur_depth, 0u);
    EXPECT_EQ(units_in_depth(), 0u);
  }
}

// With a latency target, latency_qd limits the taken units below the depth of 4. Two units are
// still free at the end, so the null comes from the limit and not from an empty pool.
TEST_F(UnitLayer, LatencyTargetDepthLimitsTakenUnits) {
  make(&sync_engine, 4);
  td->o.latency_target = 1000;
  td->latency_qd = 2;
  EXPECT_NE(take_unit(td, DDIR_READ, 0, 4096), nullptr);
  EXPECT_NE(take_unit(td, DDIR_READ, 0, 4096), nullptr);
  EXPECT_TRUE(queue_full(td));
  EXPECT_EQ(__get_io_u(td), nullptr);
  EXPECT_EQ(td->io_u_freelist.nr, 2u);
}

// One answer of the engine to queue() and the counts the job must show after it.
struct queue_case {
  const char* what;
  kiv_q_status ret;
  uint64_t issues;
  uint64_t issue_bytes;
  bool in_flight;
  uint64_t depth_map_total;
  uint64_t total_io_u;
};

class UnitQueue : public UnitLayer, public ::testing::WithParamInterface<queue_case> {};

// An engine without commit: every queue() call is one submit and one
// complete, whatever it answers; BUSY leaves the unit as it was.
TEST_P(UnitQueue, AccountsTheEnginesAnswer) {
  const queue_case& c = GetParam();
  make(&sync_engine, 2);
  io_u* u = take_unit(td, DDIR_WRITE, 0, 8192);
  sc.steps.push_back({c.ret});
  EXPECT_EQ(td_io_queue(td, u), c.ret) << c.what;
  EXPECT_EQ(td->io_issues[DDIR_WRITE], c.issues) << c.what;
  EXPECT_EQ(td->io_issue_bytes[DDIR_WRITE], c.issue_bytes) << c.what;
  EXPECT_EQ(td->rate_io_issue_bytes[DDIR_WRITE], c.issue_bytes) << c.what;
  // A completed unit still carries the flag here, because its completion has not been accounted
  // for yet.
  EXPECT_EQ((u->flags & IO_U_F_FLIGHT) != 0, c.in_flight) << c.what;
  EXPECT_EQ(td->total_submit, 1u) << c.what;
  EXPECT_EQ(td->total_complete, 1u) << c.what;
  // Index 1 is the batch bucket for one to four units, and this submit had one.
  EXPECT_EQ(td->io_u_submit[1], 1u) << c.what;
  EXPECT_EQ(map_total(), c.depth_map_total) << c.what;
  EXPECT_EQ(td->io_u_total[DDIR_WRITE], c.total_io_u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(UnitLayer, UnitQueue,
                         ::testing::Values(queue_case{"completed", KIV_Q_COMPLETED, 1, 8192, true,
                                                      1, 1},
                                           queue_case{"busy", KIV_Q_BUSY, 0, 0, false, 0, 0}));

// A busy answer must leave no trace in the issue counts, so the unit counts once although queue()
// was called twice for it.
TEST_F(UnitLayer, BusyUnitIsRequeuedAndIssuedOnceItGoesThrough) {
  make(&sync_engine, 2);
  io_u* u = take_unit(td, DDIR_READ, 4096, 4096);
  sc.steps = {{KIV_Q_BUSY}, {KIV_Q_COMPLETED}};
  ASSERT_EQ(td_io_queue(td, u), KIV_Q_BUSY);
  io_u* p = u;
  requeue_io_u(td, &p);
  EXPECT_EQ(td->io_issues[DDIR_READ], 0u);

  io_u* again = __get_io_u(td);
  ASSERT_EQ(again, u);
  ASSERT_EQ(td_io_queue(td, again), KIV_Q_COMPLETED);
  // Accounts for the transfer and gives the unit back, which is why cur_depth ends at 0.
  EXPECT_EQ(io_u_sync_complete(td, again), 0);
  EXPECT_EQ(td->io_issues[DDIR_READ], 1u);
  EXPECT_EQ(td->io_issue_bytes[DDIR_READ], 4096u);
  EXPECT_EQ(td->io_bytes[DDIR_READ], 4096u);
  EXPECT_EQ(td->bytes_done[DDIR_READ], 4096u);
  EXPECT_EQ(td->cur_depth, 0u);
}

// With iodepth_batch 4 the fourth queued unit commits the batch: four units
// move in flight and are counted at the depth they were submitted at.
TEST_F(UnitLayer, FourthQueuedUnitCommitsTheBatch) {
  make(&async_engine, 8);
  td->o.iodepth_batch = 4;
  for (int i = 0; i < 4; i++) {
    io_u* u = take_unit(td, DDIR_READ, static_cast<unsigned long long>(i) * 4096, 4096);
    sc.steps.push_back({KIV_Q_QUEUED});
    ASSERT_EQ(td_io_queue(td, u), KIV_Q_QUEUED);
    // The first three units only wait: they are counted in io_u_queued and no commit has been
    // made.
    if (i < 3) {
      EXPECT_EQ(sc.commits, 0);
      EXPECT_EQ(td->io_u_queued, static_cast<unsigned int>(i + 1));
    }
  }
  EXPECT_EQ(sc.commits, 1);
  EXPECT_EQ(td->io_u_queued, 0u);
  EXPECT_EQ(td->io_u_in_flight, 4u);
  // The four units share the bucket of depth 4, although they were taken at depths 1 to 4.
  EXPECT_EQ(td->io_u_map[io_u_depth_bucket(4)], 4u);
  EXPECT_EQ(map_total(), 4u);
  EXPECT_EQ(td->io_u_total[DDIR_READ], 4u);
  // An engine with commit counts its own submits.
  EXPECT_EQ(td->total_submit, 0u);

  EXPECT_EQ(io_u_queued_complete(td, 4), 4);
  EXPECT_EQ(td->io_u_in_flight, 0u);
  EXPECT_EQ(td->cur_depth, 0u);
  // The batch counts as one completion call, in the bucket for four units.
  EXPECT_EQ(td->io_u_complete[io_u_batch_bucket(4)], 1u);
  EXPECT_EQ(td->io_bytes[DDIR_READ], 4u * 4096);
}

TEST_F(UnitLayer, GetEventsClampsToTheTakenUnits) {
  make(&async_engine, 4);
  EXPECT_EQ(td_io_getevents(td, 0, 4, nullptr), 0);
  EXPECT_EQ(sc.getevents_calls, 0);  // nothing taken: the engine is not asked

  for (int i = 0; i < 3; i++) {
    sc.steps.push_back({KIV_Q_QUEUED});
    td_io_queue(td, take_unit(td, DDIR_READ, 0, 4096));
  }
  EXPECT_EQ(td->io_u_in_flight, 3u);
  // A max below min is raised to min, so asking for 2 to 1 reaps two units. One of the three then
  // stays in flight.
  EXPECT_EQ(td_io_getevents(td, 2, 1, nullptr), 2);
  EXPECT_EQ(sc.last_min, 2u);
  EXPECT_EQ(sc.last_max, 2u);
  EXPECT_EQ(td->io_u_in_flight, 1u);
}

TEST_F(UnitLayer, QuiesceCommitsAndReapsEverything) {
  make(&async_engine, 8);
  // A batch of 8 is not reached by five units, so nothing has been committed when io_u_quiesce()
  // starts. It has to commit them itself before it can reap them.
  td->o.iodepth_batch = 8;
  for (int i = 0; i < 5; i++) {
    sc.steps.push_back({KIV_Q_QUEUED});
    td_io_queue(td, take_unit(td, DDIR_WRITE, static_cast<unsigned long long>(i) * 4096, 4096));
  }
  EXPECT_EQ(td->io_u_queued, 5u);
  EXPECT_EQ(io_u_quiesce(td), 5);
  EXPECT_EQ(td->io_u_in_flight, 0u);
  EXPECT_EQ(td->io_u_queued, 0u);
  EXPECT_EQ(td->cur_depth, 0u);
  EXPECT_EQ(td->io_bytes[DDIR_WRITE], 5u * 4096);
}

// A request, the bytes moved on each attempt and the totals expected at the end. In the cases
// below io_short counts the short transfers that moved some bytes, so the one that moved nothing
// leaves it at 0.
struct short_case {
  const char* what;
  int ddir;
  unsigned long long file_size;
  unsigned long long offset;
  unsigned long long buflen;
  std::vector<unsigned long long> moved;  // per attempt
  int requeues;
  unsigned long long io_bytes;
  uint64_t io_short;
};

class UnitShort : public UnitLayer, public ::testing::WithParamInterface<short_case> {};

// A short transfer is reissued for the rest until the request is done or
// reaches the end of the file; the request counts once, with all its bytes.
TEST_P(UnitShort, RestIsReissuedAndAllBytesCount) {
  const short_case& c = GetParam();
  // script_queue() and finish() only work with lengths and touch no buffer, so a request of 6 GiB
  // needs no such memory here.
  make(&async_engine, 2, 0);
  kiv_file f = open_file_of_size(c.file_size);
  io_u* u = take_unit(td, c.ddir, c.offset, c.buflen, &f);
  int requeues = 0;
  unsigned long long done = 0;
  for (size_t i = 0; i < c.moved.size(); i++) {
    ASSERT_NE(u, nullptr) << c.what;
    sc.steps.push_back({KIV_Q_QUEUED, c.moved[i]});
    ASSERT_EQ(td_io_queue(td, u), KIV_Q_QUEUED) << c.what;
    ASSERT_EQ(io_u_queued_complete(td, 1), 1) << c.what;
    done += c.moved[i];
    // An empty requeue ring means the request has ended, either complete or because no rest is to
    // be issued.
    if (io_u_rempty(&td->io_u_requeues)) break;
    requeues++;
    u = __get_io_u(td);
    // The rest of the same request, in the same buffer.
    EXPECT_EQ(u->offset, c.offset + done) << c.what;
    EXPECT_EQ(u->xfer_buflen, c.buflen - done) << c.what;
    EXPECT_EQ(static_cast<char*>(u->xfer_buf), static_cast<char*>(u->buf) + done) << c.what;
    EXPECT_EQ(u->buflen, c.buflen) << c.what;
  }
  EXPECT_EQ(requeues, c.requeues) << c.what;
  EXPECT_EQ(td->io_blocks[c.ddir], 1u) << c.what;
  EXPECT_EQ(td->io_bytes[c.ddir], c.io_bytes) << c.what;
  EXPECT_EQ(td->bytes_done[c.ddir], c.io_bytes) << c.what;
  EXPECT_EQ(td->io_short[c.ddir], c.io_short) << c.what;
  // Reissuing the rest is not a new issue: the request counts once, with its full length, even
  // where the end of the file cuts it short.
  EXPECT_EQ(td->io_issues[c.ddir], 1u) << c.what;
  EXPECT_EQ(td->io_issue_bytes[c.ddir], c.buflen) << c.what;
  EXPECT_EQ(td->cur_depth, 0u) << c.what;
  if (c.ddir == DDIR_WRITE) {
    // The range covers the whole request and not just its last piece: 4096 to 4096 + 12288 = 16384
    // in the write case.
    EXPECT_EQ(f.first_write, c.offset) << c.what;
    EXPECT_EQ(f.last_write, c.offset + c.io_bytes) << c.what;
  }
}

// In the end-of-file case 4096 bytes from offset 4096 reach the file size of 8192, so the other
// half is not reissued. In the last case the first piece is 4 GiB + 4096, which a 32-bit count
// would cut to 4096, and the second piece fills up the 6 GiB.
INSTANTIATE_TEST_SUITE_P(
    UnitLayer, UnitShort,
    ::testing::Values(
        short_case{"half a read", DDIR_READ, 1 << 20, 0, 8192, {4096, 4096}, 1, 8192, 1},
        short_case{"three pieces of a write",
                   DDIR_WRITE,
                   1 << 20,
                   4096,
                   12288,
                   {4096, 2048, 6144},
                   2,
                   12288,
                   2},
        short_case{"nothing moved", DDIR_READ, 1 << 20, 0, 4096, {0}, 0, 0, 0},
        short_case{"short at the end of the file", DDIR_READ, 8192, 4096, 8192, {4096}, 0, 4096, 1},
        short_case{"4 GiB and more",
                   DDIR_READ,
                   kAll,
                   0,
                   6 * GiB,
                   {4 * GiB + 4096, 2 * GiB - 4096},
                   1,
                   6 * GiB,
                   1}));

TEST_F(UnitLayer, FailedUnitFailsTheBatchUnlessTheErrorIsIgnored) {
  make(&async_engine, 4);
  log_capture log;
  // The unit is accepted without trouble and fails only when it is reaped, with no bytes moved and
  // EIO.
  sc.steps = {{KIV_Q_QUEUED, 0, EIO}};
  td_io_queue(td, take_unit(td, DDIR_READ, 0, 4096));
  EXPECT_EQ(io_u_queued_complete(td, 1), -1);
  EXPECT_EQ(td->error, EIO);
  EXPECT_NE(log.str().find("kiv: io_u error: Input/output error: read offset=0, buflen=4096\n"),
            std::string::npos)
      << log.str();

  // The first failure would otherwise still be in the job and hide whether the second one was
  // ignored.
  td->error = 0;
  td->o.continue_on_error = ERROR_TYPE_READ;
  sc.steps = {{KIV_Q_QUEUED, 0, EIO}};
  td_io_queue(td, take_unit(td, DDIR_READ, 0, 4096));
  EXPECT_EQ(io_u_queued_complete(td, 1), 1);
  EXPECT_EQ(td->error, 0);
  // Only the ignored error is counted; the one that failed the job before it is not.
  EXPECT_EQ(td->total_err_count, 1u);
  // Both units went back to the pool, whether their error was ignored or not.
  EXPECT_EQ(td->cur_depth, 0u);
}

// An error together with the job settings that decide which hint, if any, is logged for it.
struct hint_case {
  const char* what;
  unsigned int err;
  unsigned int odirect;
  unsigned int zone_mode;
  const char* first;  // logged for the first unit of the direction only
};

class UnitHint : public UnitLayer, public ::testing::WithParamInterface<hint_case> {};

TEST_P(UnitHint, FirstFailedUnitExplainsLikelyCauses) {
  const hint_case& c = GetParam();
  make(&sync_engine, 2);
  td->o.odirect = c.odirect;
  td->o.zone_mode = c.zone_mode;
  kiv_file f = open_file_of_size(1 << 20);
  for (int i = 0; i < 2; i++) {
    // A fresh capture for each unit, so the second one shows that the hint is not repeated.
    log_capture log;
    io_u* u = take_unit(td, DDIR_READ, 0, 4096, &f);
    sc.steps.push_back({KIV_Q_COMPLETED, 0, c.err});
    td_io_queue(td, u);
    EXPECT_EQ(td->error, static_cast<int>(c.err)) << c.what;
    EXPECT_NE(strstr(td->verror, "func=td_io_queue"), nullptr) << td->verror;
    EXPECT_EQ(log.str(), i == 0 ? c.first : "") << c.what << " unit " << i;
    // The failed unit was never completed, so it is given back by hand.
    clear_io_u(td, u);
  }
}

// EINVAL gets a hint only with direct I/O. EIO and EREMOTEIO get the one about zoned devices,
// unless the job already runs in zbd mode.
INSTANTIATE_TEST_SUITE_P(
    UnitLayer, UnitHint,
    ::testing::Values(
        hint_case{"direct EINVAL", EINVAL, 1, ZONE_MODE_NONE,
                  "kiv: first direct IO errored. File system may not support direct IO, or "
                  "iomem_align= is bad, or invalid block size. Try setting direct=0.\n"},
        hint_case{"buffered EINVAL", EINVAL, 0, ZONE_MODE_NONE, ""},
        hint_case{"EIO", EIO, 0, ZONE_MODE_NONE,
                  "kiv: first I/O failed. If unit-test-file is a zoned block device, consider "
                  "--zonemode=zbd\n"},
        hint_case{"remote I/O error", EREMOTEIO, 0, ZONE_MODE_NONE,
                  "kiv: first I/O failed. If unit-test-file is a zoned block device, consider "
                  "--zonemode=zbd\n"},
        hint_case{"EIO in zbd mode", EIO, 0, ZONE_MODE_ZBD, ""}));

// A unit handed to an engine that moves the data in commit() is timed from
// when queue() returned, not from after the batch it completed was committed.
TEST_F(UnitLayer, IssueTimeIsTakenBeforeTheBatchIsCommitted) {
  make(&async_engine, 2);
  td_io_init(td);
  sc.steps = {step{KIV_Q_QUEUED}};
  io_u* u = take_unit(td, DDIR_READ, 0, 4096);
  ASSERT_EQ(td_io_queue(td, u), KIV_Q_QUEUED);
  // The single queued unit already commits, so td_io_queue() returns after the transfer took
  // place.
  ASSERT_EQ(sc.commits, 1);
  // The commit hook spends at least 1000 ns after commit_start, so a stamp taken when it returned
  // would be later and fail here.
  EXPECT_LE(kiv_timespec_ns(&u->issue_time), kiv_timespec_ns(&sc.commit_start));
  // An issue time that was never set would be zero and pass the check above.
  EXPECT_GT(kiv_timespec_ns(&u->issue_time), 0u);
  io_u_quiesce(td);
}

// The unit is stamped only if completion latency, submission latency or bandwidth needs the time.
// With the three disabled the stamp stays zero; enabling one of them brings it back.
TEST_F(UnitLayer, IssueTimesAreLeftAloneWhenNoStatisticNeedsThem) {
  make(&sync_engine, 2);
  td->o.disable_clat = td->o.disable_slat = td->o.disable_bw = 1;
  td_io_init(td);
  io_u* u = take_unit(td, DDIR_READ, 0, 4096);
  td_io_queue(td, u);
  EXPECT_EQ(u->issue_time.tv_sec, 0);
  EXPECT_EQ(u->issue_time.tv_nsec, 0);

  td->o.disable_clat = 0;
  // Called again after the option has changed, before another unit is queued.
  td_io_init(td);
  io_u_sync_complete(td, u);
  u = take_unit(td, DDIR_READ, 0, 4096);
  td_io_queue(td, u);
  // The clock counts from start-up, so the stamp may be under a second.
  EXPECT_TRUE(u->issue_time.tv_sec || u->issue_time.tv_nsec);
}

struct waiter_arg {
  thread_data* td;
  io_u* u;
};

// With units shared between threads, a taker waits until another thread
// gives a unit back.
TEST_F(UnitLayer, SharedUnitsMakeTheTakerWait) {
  make(&sync_engine, 1);
  // Set up before the flag is set, since taking and putting units uses the lock and the condition
  // from then on.
  pthread_mutex_init(&td->io_u_lock, nullptr);
  pthread_cond_init(&td->free_cond, nullptr);
  td->flags |= TD_F_NEED_LOCK;
  io_u* only = take_unit(td, DDIR_READ, 0, 4096);
  ASSERT_NE(only, nullptr);

  waiter_arg arg{td, only};
  pthread_t t;
  timespec start;
  // Read before the thread starts, so the measured time includes its whole sleep.
  kiv_gettime(&start);
  pthread_create(
      &t, nullptr,
      [](void* p) -> void* {
        auto* a = static_cast<waiter_arg*>(p);
        usleep(50000);
        put_io_u(a->td, a->u);
        return nullptr;
      },
      &arg);
  // The only unit is taken, so this blocks until the other thread puts it back after 50 ms.
  io_u* got = __get_io_u(td);
  // Less than the 50 ms of sleep, which leaves a margin for the clocks, but far more than a take
  // that did not wait would need.
  EXPECT_GE(mtime_since_now(&start), 40u);
  pthread_join(t, nullptr);
  EXPECT_EQ(got, only);
  EXPECT_EQ(td->cur_depth, 1u);
  put_io_u(td, got);
  pthread_cond_destroy(&td->free_cond);
  pthread_mutex_destroy(&td->io_u_lock);
}

// The completion accounting of a job whose samples go only to its own
// statistics (simple_acct) against the general code, for latencies in every
// coarse bucket range, equal samples (no Welford step) and both directions.
struct acct_case {
  const char* what;
  bool lat_percentiles;
  bool clat_percentiles;
};

class UnitAccounting : public ::testing::TestWithParam<acct_case> {};

// The mean and S are compared byte by byte, so even a difference in the last bit of a rounding
// counts. Both paths must do the same arithmetic in the same order.
void expect_same_stat(const io_stat& a, const io_stat& b) {
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_EQ(a.min_val, b.min_val);
  EXPECT_EQ(a.max_val, b.max_val);
  EXPECT_EQ(memcmp(&a.mean, &b.mean, sizeof(a.mean)), 0);
  EXPECT_EQ(memcmp(&a.S, &b.S, sizeof(a.S)), 0);
}

// Feeds the same completions to two jobs that differ only in simple_acct and expects equal
// statistics, histograms included.
TEST_P(UnitAccounting, SimplePathKeepsTheSameRecords) {
  auto general = std::make_unique<thread_data>();
  auto simple = std::make_unique<thread_data>();
  for (thread_data* td : {general.get(), simple.get()}) {
    td->o.stats = 1;
    td->o.lat_percentiles = GetParam().lat_percentiles;
    td->o.clat_percentiles = GetParam().clat_percentiles;
    init_thread_stat(&td->ts);
  }
  simple->simple_acct = true;
  // Total and completion latencies in ns: below 1 us, in the microsecond
  // and millisecond tables, past the last bound, repeated values, zero.
  const uint64_t lats[][2] = {{0, 0},
                              {7, 3},
                              {7, 3},
                              {999, 998},
                              {1000, 1000},
                              {4100, 3000},
                              {750000, 749999},
                              {999999, 5},
                              {1000000, 1000000},
                              {3000000000ULL, 2500000000ULL},
                              {64, 64}};
  io_u u{};
  u.start_time = {100, 0};
  for (int ddir : {DDIR_READ, DDIR_WRITE}) {
    for (const auto& l : lats) {
      io_completion_data icd{};
      // The completion comes l[0] ns after the start at 100 s, split into seconds and nanoseconds:
      // 3000000000 gives 103 s and 0 ns.
      icd.time = {100 + static_cast<time_t>(l[0] / 1000000000ULL),
                  static_cast<long>(l[0] % 1000000000ULL)};
      // The rest of the total latency is the time before the issue: {4100, 3000} puts the issue
      // 1100 ns after the start. The first number must not be below the second, or this wraps.
      const uint64_t issue_ns = l[0] - l[1];
      u.issue_time = {100 + static_cast<time_t>(issue_ns / 1000000000ULL),
                      static_cast<long>(issue_ns % 1000000000ULL)};
      u.ddir = ddir;
      account_io_completion(general.get(), &u, &icd, ddir, 4096);
      account_io_completion(simple.get(), &u, &icd, ddir, 4096);
    }
  }
  const thread_stat& a = general->ts;
  const thread_stat& b = simple->ts;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    SCOPED_TRACE(d);
    expect_same_stat(a.lat_stat[d], b.lat_stat[d]);
    expect_same_stat(a.clat_stat[d], b.clat_stat[d]);
    expect_same_stat(a.slat_stat[d], b.slat_stat[d]);
  }
  // One sample for each of the 11 rows, which shows that the two jobs are not equal just because
  // nothing was recorded.
  EXPECT_EQ(a.lat_stat[DDIR_READ].samples, 11U);
  EXPECT_EQ(memcmp(a.io_u_plat, b.io_u_plat, sizeof(a.io_u_plat)), 0);
  EXPECT_EQ(memcmp(a.io_u_lat_n, b.io_u_lat_n, sizeof(a.io_u_lat_n)), 0);
  EXPECT_EQ(memcmp(a.io_u_lat_u, b.io_u_lat_u, sizeof(a.io_u_lat_u)), 0);
  EXPECT_EQ(memcmp(a.io_u_lat_m, b.io_u_lat_m, sizeof(a.io_u_lat_m)), 0);
}

INSTANTIATE_TEST_SUITE_P(UnitLayer, UnitAccounting,
                         ::testing::Values(acct_case{"completion percentiles", false, true},
                                           acct_case{"total percentiles too", true, true},
                                           acct_case{"no histograms", false, false}));

// no_data_acct is chosen exactly where the general accounting of a read
// records nothing: the statistics stay byte for byte as they were.
struct no_acct_case {
  // A change to the job's options and whether a read must still leave something in the statistics.
  // The setter is a plain function pointer, so the lambdas below can't capture.
  const char* what;
  void (*set)(thread_data*);
  bool records;
};

class UnitNoAccounting : public ::testing::TestWithParam<no_acct_case> {};

// Checks the choice and the reason for it separately: first what choose_unit_paths() decided, then
// whether the general accounting changes a single byte of the statistics.
TEST_P(UnitNoAccounting, ChosenOnlyWhereNothingIsRecorded) {
  auto td = std::make_unique<thread_data>();
  td->o.stats = 1;
  td->o.clat_percentiles = 1;
  td->o.td_ddir = TD_DDIR_READ;
  init_thread_stat(&td->ts);
  GetParam().set(td.get());
  choose_unit_paths(td.get());
  EXPECT_EQ(td->no_data_acct, !GetParam().records);

  // Sends the unit through the general code, whichever path was chosen above.
  td->simple_acct = false;
  std::vector<char> before(sizeof(thread_stat));
  memcpy(before.data(), &td->ts, sizeof(thread_stat));
  io_u u{};
  u.ddir = DDIR_READ;
  u.start_time = {5, 0};
  // Gives three different latencies, none of them zero: 100 ns until the issue, 2400 ns from there
  // to completion and 2500 ns in total.
  u.issue_time = {5, 100};
  io_completion_data icd{};
  icd.time = {5, 2500};
  account_io_completion(td.get(), &u, &icd, DDIR_READ, 4096);
  EXPECT_EQ(memcmp(before.data(), &td->ts, sizeof(thread_stat)) != 0, GetParam().records);
}

// With only total and completion latency off, a completed read records nothing, though submission
// latency is still on. Leaving completion latency on, or setting bw_log_unit, is enough to need
// the accounting again.
INSTANTIATE_TEST_SUITE_P(
    UnitLayer, UnitNoAccounting,
    ::testing::Values(
        no_acct_case{"defaults", [](thread_data*) {}, true},
        no_acct_case{"no statistics", [](thread_data* td) { td->o.stats = 0; }, false},
        no_acct_case{"gtod_reduce",
                     [](thread_data* td) {
                       td->o.gtod_reduce = 1;
                       td->o.disable_lat = td->o.disable_clat = 1;
                       td->o.disable_slat = td->o.disable_bw = 1;
                     },
                     false},
        no_acct_case{"no latencies",
                     [](thread_data* td) { td->o.disable_lat = td->o.disable_clat = 1; }, false},
        no_acct_case{"completion latency only", [](thread_data* td) { td->o.disable_lat = 1; },
                     true},
        no_acct_case{"bandwidth per unit",
                     [](thread_data* td) {
                       td->o.disable_lat = td->o.disable_clat = 1;
                       td->bw_log_unit = true;
                     },
                     true}));

}  // namespace
