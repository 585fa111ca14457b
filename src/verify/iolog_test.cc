#include "verify/iolog.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "exec/worker.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"

namespace {

// A job with two files (one with a random map, one without) and a few units,
// enough to drive the history the way the worker and the I/O path do.
class WriteHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    td_ = std::make_unique<thread_data>();
    iolog_init(td_.get());
    mapped_.flags = KIV_FILE_axmap;
    unmapped_.flags = 0;
  }
  void TearDown() override {
    prune_io_piece_log(td_.get());
    // Entries left in flight belong to their units; the test completes them.
    for (io_u& u : units_)
      if (u.ipo) settle_io_piece(td_.get(), &u);
    EXPECT_EQ(td_->io_hist_len, 0u);
  }

  // Issues a write of len bytes at off: the entry is in flight.
  io_u* write(kiv_file* f, unsigned long long off, unsigned long long len, uint16_t nr = 0) {
    units_.push_back(io_u{});
    io_u* u = &units_.back();
    u->file = f;
    u->ddir = DDIR_WRITE;
    u->offset = off;
    u->buflen = len;
    u->xfer_buflen = len;
    u->numberio = nr;
    log_io_piece(td_.get(), u);
    return u;
  }
  // The write completed without error; the unit is done with its entry.
  void complete(io_u* u) {
    settle_io_piece(td_.get(), u);
    u->ipo = nullptr;
  }

  // Drains the history in the order the verify phase reads it.
  std::vector<std::pair<unsigned long long, unsigned long>> drain() {
    std::vector<std::pair<unsigned long long, unsigned long>> out;
    while (io_piece* ipo = pop_io_piece(td_.get())) {
      out.emplace_back(ipo->offset, ipo->len);
      free_io_piece(ipo);
    }
    return out;
  }

  std::unique_ptr<thread_data> td_;
  kiv_file mapped_{};
  kiv_file unmapped_{};
  std::deque<io_u> units_;  // stable addresses
};

using pieces = std::vector<std::pair<unsigned long long, unsigned long>>;

TEST_F(WriteHistory, WithARandomMapEntriesComeBackInWriteOrder) {
  for (unsigned long long off : {12288ULL, 0ULL, 8192ULL, 4096ULL})
    complete(write(&mapped_, off, 4096));
  EXPECT_EQ(td_->io_hist_len, 4u);
  EXPECT_EQ(drain(), (pieces{{12288, 4096}, {0, 4096}, {8192, 4096}, {4096, 4096}}));
  EXPECT_EQ(td_->io_hist_len, 0u);
}

TEST_F(WriteHistory, NoRandomMapKeepsOneEntryPerBlockInOffsetOrder) {
  td_->o.norandommap = 1;
  for (int pass = 0; pass < 2; pass++)
    for (unsigned long long off = 0; off < 4 * 4096; off += 4096)
      complete(write(&mapped_, off, 4096, static_cast<uint16_t>(pass)));
  EXPECT_EQ(td_->io_hist_len, 4u);
  io_piece* first = pop_io_piece(td_.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->numberio, 1);  // the second pass replaced the first
  free_io_piece(first);
  EXPECT_EQ(drain(), (pieces{{4096, 4096}, {8192, 4096}, {12288, 4096}}));
}

TEST_F(WriteHistory, AWriteOverlappingTwoOlderEntriesEvictsBoth) {
  complete(write(&unmapped_, 0, 4096));
  complete(write(&unmapped_, 4096, 4096));
  complete(write(&unmapped_, 16384, 4096));
  ASSERT_EQ(td_->io_hist_len, 3u);
  complete(write(&unmapped_, 2048, 4096));  // covers the end of one and the start of the next
  EXPECT_EQ(td_->io_hist_len, 2u);
  EXPECT_EQ(drain(), (pieces{{2048, 4096}, {16384, 4096}}));
}

TEST_F(WriteHistory, EntriesOfDifferentFilesDoNotOverlap) {
  kiv_file other{};
  complete(write(&unmapped_, 0, 4096));
  complete(write(&other, 0, 4096));
  EXPECT_EQ(td_->io_hist_len, 2u);
}

// An older entry still in flight leaves the tree but stays its unit's; when
// that unit then fails it must not be erased from the tree a second time.
TEST_F(WriteHistory, AnEvictedEntryInFlightIsReleasedByItsFailingUnit) {
  io_u* old = write(&unmapped_, 0, 8192);
  io_piece* evicted = old->ipo;
  for (unsigned long long off = 16384; off < 65536; off += 4096)
    complete(write(&unmapped_, off, 4096));
  complete(write(&unmapped_, 4096, 4096));  // evicts the entry in flight
  EXPECT_EQ(old->ipo, evicted);
  EXPECT_FALSE(evicted->flags & (IP_F_ONRB | IP_F_ONLIST));
  const unsigned long len = td_->io_hist_len;

  unlog_io_piece(td_.get(), old);  // the old write failed
  EXPECT_EQ(old->ipo, nullptr);
  EXPECT_EQ(td_->io_hist_len, len);
  pieces got = drain();
  ASSERT_EQ(got.size(), len);
  EXPECT_EQ(got.front(), (std::pair<unsigned long long, unsigned long>{4096, 4096}));
}

TEST_F(WriteHistory, AnEvictedEntryInFlightIsFreedWhenItsUnitCompletes) {
  io_u* old = write(&unmapped_, 0, 4096);
  complete(write(&unmapped_, 0, 4096));
  EXPECT_EQ(td_->io_hist_len, 1u);
  settle_io_piece(td_.get(), old);
  EXPECT_EQ(old->ipo, nullptr);  // freed: nothing refers to it any more
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(WriteHistory, TheOldestEntryInFlightHoldsBackTheVerifyReads) {
  io_u* first = write(&mapped_, 0, 4096);
  complete(write(&mapped_, 4096, 4096));
  EXPECT_EQ(pop_io_piece(td_.get()), nullptr);
  complete(first);
  EXPECT_EQ(drain().size(), 2u);
}

TEST_F(WriteHistory, RefusedAndShortWrites) {
  io_u* busy = write(&mapped_, 0, 4096);
  unlog_io_piece(td_.get(), busy);
  EXPECT_EQ(busy->ipo, nullptr);
  EXPECT_EQ(td_->io_hist_len, 0u);

  io_u* tree_busy = write(&unmapped_, 0, 4096);
  unlog_io_piece(td_.get(), tree_busy);
  EXPECT_EQ(td_->io_hist_len, 0u);

  io_u* shortw = write(&mapped_, 8192, 4096);
  shortw->resid = 1024;
  trim_io_piece(shortw);
  complete(shortw);
  EXPECT_EQ(drain(), (pieces{{8192, 3072}}));
}

TEST_F(WriteHistory, PruneDiscardsBothContainers) {
  complete(write(&mapped_, 0, 4096));
  complete(write(&unmapped_, 0, 4096));
  io_u* inflight = write(&unmapped_, 8192, 4096);
  prune_io_piece_log(td_.get());
  EXPECT_EQ(td_->io_hist_len, 0u);
  EXPECT_EQ(pop_io_piece(td_.get()), nullptr);
  // Pruned while in flight: still the unit's until it completes.
  ASSERT_NE(inflight->ipo, nullptr);
  unlog_io_piece(td_.get(), inflight);
  EXPECT_EQ(td_->io_hist_len, 0u);
}

// The history as the worker and the I/O path keep it, with a synchronous
// engine that moves what the test says.
unsigned long long engine_moves[4];
unsigned int engine_errors[4];
int engine_calls;

constexpr unsigned long long kNothing = ~0ULL;

kiv_q_status partial_queue(thread_data*, io_u* u) {
  const int n = engine_calls++;
  unsigned long long moved = engine_moves[n] == kNothing ? 0
                             : engine_moves[n]           ? engine_moves[n]
                                                         : u->xfer_buflen;
  u->resid = u->xfer_buflen - moved;
  u->error = engine_errors[n];
  return KIV_Q_COMPLETED;
}

ioengine_ops partial_engine = {
    .name = "partial",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO,
    .queue = partial_queue,
};

class HistoryThroughTheIoPath : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_calls = 0;
    for (int i = 0; i < 4; i++) engine_moves[i] = engine_errors[i] = 0;
    td_ = make_unit_job(&partial_engine, 1, 8192, TD_DDIR_WRITE);
    td_->o.continue_on_error = ERROR_TYPE_ANY;
    iolog_init(td_);
    file_.fd = -1;
    file_.file_name = name_;
    file_.real_file_size = 1 << 20;
    file_.flags = KIV_FILE_open | KIV_FILE_axmap;
    file_.references = 100;
  }
  void TearDown() override {
    prune_io_piece_log(td_);
    free_unit_job(td_);
  }
  // Issues a write the way the worker does: logged, queued, its result
  // handled.
  void issue(unsigned long long off) {
    io_u* u = take_unit(td_, DDIR_WRITE, off, 8192, &file_);
    log_io_piece(td_, u);
    submit(u);
  }
  void submit(io_u* u) {
    int ret = td_io_queue(td_, u);
    uint64_t issued = 0;
    io_queue_event(td_, u, &ret, DDIR_WRITE, &issued, 0, nullptr);
  }

  thread_data* td_ = nullptr;
  kiv_file file_{};
  char name_[8] = "hist";
};

TEST_F(HistoryThroughTheIoPath, APartlyDoneWriteKeepsOneWholeSettledEntry) {
  engine_moves[0] = 4096;
  issue(65536);
  EXPECT_EQ(td_->io_hist_len, 1u);
  // The rest comes back from the requeue ring; the worker does not log it
  // again (its transfer does not start at the buffer).
  io_u* rest = __get_io_u(td_);
  ASSERT_NE(rest, nullptr);
  EXPECT_NE(rest->xfer_buf, rest->buf);
  EXPECT_EQ(rest->ipo, nullptr);
  submit(rest);
  io_piece* ipo = pop_io_piece(td_);  // settled: the verify phase may read it
  ASSERT_NE(ipo, nullptr);
  EXPECT_EQ(ipo->offset, 65536u);
  EXPECT_EQ(ipo->len, 8192u);
  free_io_piece(ipo);
  EXPECT_EQ(td_->io_hist_len, 0u);
}

TEST_F(HistoryThroughTheIoPath, WritesThatDidNotHappenLeaveNoEntry) {
  engine_errors[0] = EIO;
  issue(0);
  EXPECT_EQ(td_->io_hist_len, 0u);
  engine_moves[1] = kNothing;  // a short write that moved nothing
  issue(8192);
  EXPECT_EQ(td_->io_hist_len, 0u);
  // Left in flight, either would have ended the verification right there.
  issue(16384);
  io_piece* ipo = pop_io_piece(td_);
  ASSERT_NE(ipo, nullptr);
  EXPECT_EQ(ipo->offset, 16384u);
  free_io_piece(ipo);
}

}  // namespace

namespace {

// Entries chosen to be trimmed wait in write order, stay in the history
// once trimmed, and leave the trim list whenever they leave the history.
TEST_F(WriteHistory, TrimChoicesFollowTheirEntries) {
  thread_data* td = td_.get();
  td->o.trim_percentage = 100;
  auto written = [&](kiv_file* f, unsigned long long off) {
    io_u* u = write(f, off, 4096);
    settle_io_piece(td, u);
    if (u->ipo) trim_log_piece(td, u->ipo);
    u->ipo = nullptr;
  };
  for (unsigned long long off : {8192ULL, 0ULL, 4096ULL}) written(&mapped_, off);
  EXPECT_EQ(td->trim_entries, 3u);
  io_piece* first = pop_trim_piece(td);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->offset, 8192u);
  EXPECT_TRUE(first->flags & IP_F_TRIMMED);
  EXPECT_EQ(td->trim_entries, 2u);
  EXPECT_EQ(td->io_hist_len, 3u);
  // Read back by the verification: the one it takes is not trimmed later.
  io_piece* read = pop_io_piece(td);
  ASSERT_EQ(read, first);
  free_io_piece(read);
  read = pop_io_piece(td);
  EXPECT_EQ(read->offset, 0u);
  free_io_piece(read);
  EXPECT_EQ(td->trim_entries, 1u);
  EXPECT_EQ(pop_trim_piece(td)->offset, 4096u);
  EXPECT_EQ(pop_trim_piece(td), nullptr);

  // Without a random map a new write over a block evicts the old entry,
  // and its trim with it.
  written(&unmapped_, 0);
  EXPECT_EQ(td->trim_entries, 1u);
  io_u* again = write(&unmapped_, 0, 4096);
  EXPECT_EQ(td->trim_entries, 0u);
  complete(again);
  EXPECT_EQ(pop_trim_piece(td), nullptr);

  td->o.trim_percentage = 0;
  written(&unmapped_, 65536);
  EXPECT_EQ(td->trim_entries, 0u);
}

}  // namespace
