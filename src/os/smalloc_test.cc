/*
 * Tests the shared allocator at three levels: a single pool, a separate set of pools, and the
 * program-wide functions. The pool tests read the bitmap, counters and headers directly and
 * compare them with worked block counts. The set tests cover search order, log output and
 * concurrent use. The global tests share their allocator with the rest of the binary, so they
 * avoid assumptions about how full it is.
 */
#include "os/smalloc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "os/smalloc_internal.h"

namespace {

// The program adds its shared pools at start-up, before anything allocates
// from them (file records, for one); the tests of this binary get them the
// same way.
class shared_pools_env : public ::testing::Environment {
 public:
  // The check avoids adding a second batch when the pools already exist.
  void SetUp() override {
    if (smalloc_global.nr_pools.load() == 0) sinit();
  }
};
// GoogleTest takes ownership of the environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const shared_pools =
    ::testing::AddGlobalTestEnvironment(new shared_pools_env);

// Steps back over the header, as sfree_pool does. The pointer must come from an allocation.
block_hdr* hdr_of(void* ptr) {
  return reinterpret_cast<block_hdr*>(static_cast<char*>(ptr) - sizeof(block_hdr));
}

// Index of the block that holds the header, which is the first block of the allocation.
size_t block_of(const pool& p, void* ptr) {
  return static_cast<size_t>(reinterpret_cast<char*>(hdr_of(ptr)) - static_cast<char*>(p.map)) /
         SMALLOC_BPB;
}

unsigned int used_blocks(const pool& p) { return p.nr_blocks * SMALLOC_BPI - p.free_blocks; }

// Takes everything a pool has left in one allocation.
void* fill_pool(pool* p) {
  // Subtracting the 20 red zone bytes makes the total exactly the free blocks: an empty pool of
  // 524288 blocks takes a request of 16777196 bytes. The free blocks must form one run, or the
  // request fails.
  return smalloc_pool(p, static_cast<size_t>(p->free_blocks) * SMALLOC_BPB - SMALLOC_REDZONE_SZ);
}

class PoolTest : public ::testing::Test {
 protected:
  // A requested size of 0 is raised to the 16 MiB minimum, so these tests start with 16384 bitmap
  // words.
  void SetUp() override { ASSERT_TRUE(add_pool(&p_, 0)); }
  void TearDown() override { remove_pool(&p_); }
  pool p_{};
};

// The cases sit on both sides of each rounding step. Minimum minus 20 fills 16384 words exactly
// once the red zones are added, and one byte more needs another word. Likewise, plus 1004 ends
// exactly on word 16385.
TEST(AddPool, SizeIsAtLeastSixteenMiBAndRoundedToBitmapWords) {
  struct {
    unsigned int pool_size;
    unsigned int nr_blocks;
  } cases[] = {
      {0, 16384},
      {65536, 16384},
      {SMALLOC_MIN_POOL_SIZE - 20, 16384},
      {SMALLOC_MIN_POOL_SIZE - 19, 16385},
      {SMALLOC_MIN_POOL_SIZE, 16385},
      {SMALLOC_MIN_POOL_SIZE + 1004, 16385},
      {SMALLOC_MIN_POOL_SIZE + 1005, 16386},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool_size);
    pool p{};
    ASSERT_TRUE(add_pool(&p, c.pool_size));
    EXPECT_EQ(p.nr_blocks, c.nr_blocks);
    EXPECT_EQ(p.free_blocks, c.nr_blocks * SMALLOC_BPI);
    // Each bitmap word adds 4 bytes to the 1024 data bytes it covers.
    EXPECT_EQ(p.mmap_size, static_cast<size_t>(c.nr_blocks) * (SMALLOC_BPL + 4));
    EXPECT_EQ(reinterpret_cast<char*>(p.bitmap),
              static_cast<char*>(p.map) + static_cast<size_t>(c.nr_blocks) * SMALLOC_BPL);
    remove_pool(&p);
  }
}

// The sizes sit around block boundaries: 12 + 20 is exactly 32 bytes and one block, while 13
// rounds to 36 and takes two. 1004 fills 32 blocks, a whole bitmap word, and 1005 spills into the
// next.
TEST_F(PoolTest, BlocksTakenFollowHeaderAndRedZone) {
  struct {
    size_t size;
    unsigned int blocks;
  } cases[] = {
      {0, 1}, {1, 1}, {12, 1}, {13, 2}, {44, 2}, {45, 3}, {1004, 32}, {1005, 33}, {4000, 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    unsigned int before = p_.free_blocks;
    void* ptr = smalloc_pool(&p_, c.size);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(before - p_.free_blocks, c.blocks);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % 16, 0U);
    block_hdr* hdr = hdr_of(ptr);
    // Written with plain numbers, so a wrong constant in the allocator cannot hide itself.
    EXPECT_EQ(hdr->size, (c.size + 20 + 3) / 4 * 4);
    EXPECT_EQ(hdr->prered, SMALLOC_PRE_RED);
    uint32_t post;
    memcpy(&post, reinterpret_cast<char*>(hdr) + hdr->size - 4, 4);
    EXPECT_EQ(post, SMALLOC_POST_RED);
    sfree_pool(&p_, ptr);
    EXPECT_EQ(p_.free_blocks, before);
  }
}

// Once everything is freed the hint is back at word 0, so the same requests in the same order must
// land on the same blocks.
TEST_F(PoolTest, ReverseFreeThenReallocateReusesSameAddresses) {
  const size_t sizes[] = {0, 100, 3000, 17, 1024, 40, 5000};
  std::vector<void*> first;
  for (size_t s : sizes) first.push_back(smalloc_pool(&p_, s));
  for (size_t i = 1; i < first.size(); i++) {
    EXPECT_GT(first[i], first[i - 1]) << "first fit hands out ascending addresses";
  }
  for (auto it = first.rbegin(); it != first.rend(); ++it) sfree_pool(&p_, *it);
  EXPECT_EQ(used_blocks(p_), 0U);
  EXPECT_EQ(p_.next_non_full, 0U);
  for (size_t i = 0; i < std::size(sizes); i++) EXPECT_EQ(smalloc_pool(&p_, sizes[i]), first[i]);
}

TEST_F(PoolTest, ReusedMemoryIsZeroFilled) {
  char* a = static_cast<char*>(smalloc_pool(&p_, 2000));
  // Fills the data with non-zero bytes, so anything left uncleared on reuse shows up.
  memset(a, 0xa5, 2000);
  sfree_pool(&p_, a);
  // Smaller and larger requests over the same dirty blocks.
  for (size_t size : {500, 2000}) {
    char* b = static_cast<char*>(smalloc_pool(&p_, size));
    // Proves that the dirty blocks are the ones reused; without this the zero check would say
    // little.
    ASSERT_EQ(b, a);
    for (size_t i = 0; i < size; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
    memset(b, 0x5a, size);
    sfree_pool(&p_, b);
  }
}

TEST_F(PoolTest, RunSpanningWordsIsMarkedAndClearedAcrossThem) {
  void* small = smalloc_pool(&p_, 0);  // block 0, so the big run starts mid-word
  // 2988 bytes plus 20 make 94 blocks, numbered 1 to 94: the last 31 bits of word 0, all of word 1
  // and the first 31 bits of word 2.
  void* big = smalloc_pool(&p_, 94 * 32 - 20);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(block_of(p_, big), 1U);
  EXPECT_EQ(p_.bitmap[0], 0xffffffffU);
  EXPECT_EQ(p_.bitmap[1], 0xffffffffU);
  EXPECT_EQ(p_.bitmap[2], 0x7fffffffU);  // blocks 64..94
  EXPECT_EQ(p_.bitmap[3], 0U);
  void* after = smalloc_pool(&p_, 0);
  EXPECT_EQ(block_of(p_, after), 95U);

  sfree_pool(&p_, big);
  // What stays set belongs to the neighbours: block 0 is bit 0 of word 0, and block 95 is bit 31
  // of word 2.
  EXPECT_EQ(p_.bitmap[0], 1U);
  EXPECT_EQ(p_.bitmap[1], 0U);
  EXPECT_EQ(p_.bitmap[2], 0x80000000U);
  EXPECT_EQ(p_.next_non_full, 0U);
  sfree_pool(&p_, small);
  sfree_pool(&p_, after);
  EXPECT_EQ(used_blocks(p_), 0U);
}

TEST_F(PoolTest, HintSkipsFullWordsAndFreeLowersIt) {
  std::vector<void*> ptrs;
  // The first 32 allocations fill word 0. The hint moves to 1 when the 33rd request finds that
  // word full.
  for (int i = 0; i < 33; i++) ptrs.push_back(smalloc_pool(&p_, 0));
  EXPECT_EQ(p_.next_non_full, 1U);
  EXPECT_EQ(block_of(p_, ptrs[32]), 32U);
  sfree_pool(&p_, ptrs[5]);
  EXPECT_EQ(p_.next_non_full, 0U);
  EXPECT_EQ(smalloc_pool(&p_, 0), ptrs[5]);
}

// Blocks: 0 free, 1 used, 2..4 free, everything else used. A 3-block request
// must find blocks 2..4 although the run tried first (0..2) fails.
TEST_F(PoolTest, FirstFitFindsRunRightAfterTheBlockThatBrokeTheLastTry) {
  std::vector<void*> one;
  for (int i = 0; i < 6; i++) one.push_back(smalloc_pool(&p_, 0));
  // Uses up the rest of the pool, so the blocks freed next are the only ones a request can get.
  ASSERT_NE(fill_pool(&p_), nullptr);
  ASSERT_EQ(p_.free_blocks, 0U);
  for (int i : {0, 2, 3, 4}) sfree_pool(&p_, one[i]);
  // 76 bytes plus 20 make three blocks. The search tries block 0, meets block 1 in use and goes on
  // from block 2.
  void* three = smalloc_pool(&p_, 3 * 32 - 20);
  EXPECT_EQ(three, one[2]);
  EXPECT_EQ(smalloc_pool(&p_, 0), one[0]);
  EXPECT_EQ(p_.free_blocks, 0U);
}

TEST_F(PoolTest, RequestsBeyondFreeSpaceFailWithoutSideEffects) {
  // As large as the whole data area, so with the red zones it needs 524289 blocks and the pool has
  // 524288.
  EXPECT_EQ(smalloc_pool(&p_, static_cast<size_t>(p_.nr_blocks) * SMALLOC_BPL), nullptr);
  // Does not fit in 32 bits, so it is refused before the lock is taken.
  EXPECT_EQ(smalloc_pool(&p_, size_t{1} << 33), nullptr);
  EXPECT_EQ(used_blocks(p_), 0U);

  void* all = fill_pool(&p_);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(p_.free_blocks, 0U);
  EXPECT_EQ(smalloc_pool(&p_, 0), nullptr);
  sfree_pool(&p_, all);
  EXPECT_EQ(used_blocks(p_), 0U);
}

// EXPECT_DEATH runs the statement in a child process, so the abort ends the child and the test
// goes on to match its message.
TEST(SmallocDeath, DamagedRedZonesAndDoubleFreeAbort) {
  auto corrupt_and_free = [](int what) {
    pool p{};
    // A failed set-up ends the child without the expected message, so it cannot pass for the abort
    // under test.
    if (!add_pool(&p, 0)) _exit(3);
    char* ptr = static_cast<char*>(smalloc_pool(&p, 100));
    if (what == 0) hdr_of(ptr)->prered = 0;
    // For 100 bytes the stored size is 120, which makes this index 100, the first byte after the
    // data. Zeroing it changes the low byte of the mark on a little-endian machine, hence 5aa55a00
    // below.
    if (what == 1) ptr[hdr_of(ptr)->size - sizeof(block_hdr) - 4] = 0;
    if (what == 2) sfree_pool(&p, ptr);
    sfree_pool(&p, ptr);
  };
  EXPECT_DEATH(corrupt_and_free(0),
               "smalloc pre redzone destroyed!\n ptr=0x[0-9a-f]+, prered=0, expected deadbeef");
  EXPECT_DEATH(corrupt_and_free(1),
               "smalloc post redzone destroyed!\n  ptr=0x[0-9a-f]+, postred=5aa55a00, "
               "expected 5aa55aa5");
  EXPECT_DEATH(corrupt_and_free(2), "freed twice");
}

// Redirects the error log into memory for one test.
class LogCapture {
 public:
  LogCapture() : saved_(f_err) { f_err = open_memstream(&buf_, &len_); }
  ~LogCapture() {
    // Closing the stream comes first, since it may still write to the buffer; the buffer itself
    // must be freed by the caller of open_memstream.
    fclose(f_err);
    f_err = saved_;
    free(buf_);
  }
  std::string text() {
    // The buffer pointer and length are brought up to date by a flush, not by each write.
    fflush(f_err);
    return std::string(buf_, len_);
  }

 private:
  FILE* saved_;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// Gives each test an empty set of its own, separate from the program-wide pools. Tests add the
// pools they need, and TearDown also copes with a set that has none.
class PoolSetTest : public ::testing::Test {
 protected:
  void TearDown() override { smalloc_cleanup_pools(&set_); }
  void add(unsigned int expect) { ASSERT_EQ(smalloc_add_pools(&set_, 0), expect); }
  pool& at(unsigned int i) { return set_.mp[i]; }
  smalloc_pools set_;
};

TEST_F(PoolSetTest, EachCallAddsEightPoolsUpToSixteen) {
  add(8);
  add(8);
  // All 16 records are in use, so a third call adds nothing and the existing pools keep working.
  add(0);
  EXPECT_EQ(set_.nr_pools.load(), SMALLOC_MAX_POOLS);
  for (unsigned int i = 0; i < SMALLOC_MAX_POOLS; i++) EXPECT_EQ(at(i).nr_blocks, 16384U);
  EXPECT_NE(smalloc_from(&set_, 10), nullptr);
}

TEST_F(PoolSetTest, NoPoolsMeansOomNotCrash) {
  LogCapture log;
  // With a count of zero neither search loop runs, so the null table is never read. The request
  // for 10 bytes still logs its rounded size of 32.
  EXPECT_EQ(smalloc_from(&set_, 10), nullptr);
  sfree_from(&set_, nullptr);
  EXPECT_EQ(log.text(),
            "smalloc: OOM. Consider using --alloc-size to increase the shared memory available.\n"
            "smalloc: size = 10, alloc_size = 32, blocks = 1\n");
}

TEST_F(PoolSetTest, OomPrintsDiagnosticsAndAddsNoPool) {
  add(8);
  unsigned int before = set_.nr_pools.load();
  LogCapture log;
  // 32 MiB plus 20 bytes needs 1048577 blocks, twice what a pool holds. The diagnostics therefore
  // skip the trial allocation and print only the counts.
  EXPECT_EQ(smalloc_from(&set_, 32 << 20), nullptr);
  EXPECT_EQ(set_.nr_pools.load(), before);
  std::string expect =
      "smalloc: OOM. Consider using --alloc-size to increase the shared memory available.\n"
      "smalloc: size = 33554432, alloc_size = 33554452, blocks = 1048577\n";
  for (unsigned int i = 0; i < before; i++) {
    expect += "smalloc: pool " + std::to_string(i) + ", free/total blocks 524288/524288\n";
  }
  EXPECT_EQ(log.text(), expect);
}

TEST_F(PoolSetTest, DebugTriesPoolsWithEnoughFreeBlocks) {
  add(8);
  // Pool 0: two free blocks, not adjacent. Pool 1: full. Others: empty.
  std::vector<void*> one;
  for (int i = 0; i < 3; i++) one.push_back(smalloc_pool(&at(0), 0));
  // Takes the rest of pool 0 first, so that freeing blocks 0 and 2 leaves two free blocks with a
  // used one between them.
  ASSERT_NE(fill_pool(&at(0)), nullptr);
  sfree_pool(&at(0), one[0]);
  sfree_pool(&at(0), one[2]);
  ASSERT_NE(fill_pool(&at(1)), nullptr);

  LogCapture log;
  // 44 bytes plus 20 make 64. Pool 0 has enough blocks by count and is tried, but they are not
  // adjacent; pool 1 has none and is skipped.
  smalloc_debug_pools(&set_, 44);  // two blocks
  std::string text = log.text();
  std::string expect =
      "smalloc: size = 44, alloc_size = 64, blocks = 2\n"
      "smalloc: pool 0, free/total blocks 2/524288\n"
      "smalloc: smalloc_pool 0 failed\n"
      "smalloc: next_non_full=0, nr_blocks=16384\n"
      "smalloc: pool 1, free/total blocks 0/524288\n";
  for (unsigned int i = 2; i < 8; i++) {
    expect += "smalloc: pool " + std::to_string(i) + ", free/total blocks 524288/524288\n";
    expect += "smalloc: smalloc_pool " + std::to_string(i) + " succeeded\n";
  }
  EXPECT_EQ(text, expect);
  // Each trial that works moves the hint, so the last pool tried is left in it.
  EXPECT_EQ(set_.last_pool.load(), 7U);
  EXPECT_EQ(at(7).free_blocks, 524288U) << "the trial allocation is given back";
}

TEST_F(PoolSetTest, SearchStartsAtLastPoolAndWraps) {
  add(8);
  // With pool 0 full, the next request has to move on to pool 1 and leaves the hint there.
  void* all0 = fill_pool(&at(0));
  void* p1 = smalloc_from(&set_, 10);
  EXPECT_EQ(block_of(at(1), p1), 0U);
  EXPECT_EQ(set_.last_pool.load(), 1U);
  sfree_from(&set_, all0);
  // Pool 0 has room again, but the search starts at pool 1.
  void* p2 = smalloc_from(&set_, 10);
  EXPECT_EQ(block_of(at(1), p2), 1U);
  ASSERT_NE(fill_pool(&at(1)), nullptr);
  // Pools 2..7 only have to refuse; zeroing 16 MiB each would just cost time.
  for (unsigned int i = 2; i < 8; i++) at(i).free_blocks = 0;
  void* p3 = smalloc_from(&set_, 10);
  // The search ran from pool 1 to 7 and wrapped to pool 0. That pool was emptied above, so the
  // data starts right behind the header of block 0.
  EXPECT_EQ(p3, static_cast<char*>(at(0).map) + sizeof(block_hdr));
  EXPECT_EQ(set_.last_pool.load(), 0U);
}

TEST_F(PoolSetTest, ForeignPointerIsLoggedAndIgnored) {
  add(8);
  int local = 0;
  LogCapture log;
  // A stack address lies in no pool mapping, so the call must log it and return without aborting.
  sfree_from(&set_, &local);
  char expect[128];
  snprintf(expect, sizeof(expect), "smalloc: ptr %p not from smalloc pool\n",
           static_cast<void*>(&local));
  EXPECT_EQ(log.text(), expect);
}

// Four threads allocate and free at random from one set, each filling its memory with a mark of
// its own. Damage to a mark means that two live allocations overlapped. After the threads end, the
// counters and bitmaps must be back where they started.
TEST_F(PoolSetTest, ConcurrentUseKeepsAccountingConsistent) {
  add(8);
  std::vector<unsigned int> start;
  for (unsigned int i = 0; i < set_.nr_pools.load(); i++) start.push_back(at(i).free_blocks);

  constexpr int kThreads = 4;
  constexpr int kIters = 3000;
  std::vector<std::thread> threads;
  // One entry per thread, and each thread writes only its own, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t, &failures] {
      // Seeding with the thread number repeats the same requests on each run, although the
      // interleaving still varies.
      std::mt19937 rng(t);
      struct live {
        unsigned char* ptr;
        size_t size;
      };
      std::vector<live> held(16, live{nullptr, 0});
      const unsigned char mark = static_cast<unsigned char>(0x10 + t);
      auto release = [&](live& l) {
        // Another thread writing into this allocation would show here.
        for (size_t i = 0; i < l.size; i++) {
          if (l.ptr[i] != mark) {
            failures[t]++;
            break;
          }
        }
        sfree_from(&set_, l.ptr);
        // Null marks the slot as empty, both for the next round and for the final clean-up.
        l.ptr = nullptr;
      };
      for (int i = 0; i < kIters; i++) {
        live& slot = held[rng() % held.size()];
        // Frees the old allocation before its slot is reused; the check inside needs the size that
        // belongs to it.
        if (slot.ptr) release(slot);
        slot.size = rng() % 3000;
        slot.ptr = static_cast<unsigned char*>(smalloc_from(&set_, slot.size));
        if (!slot.ptr) {
          failures[t]++;
          continue;
        }
        memset(slot.ptr, mark, slot.size);
      }
      for (live& l : held) {
        if (l.ptr) release(l);
      }
    });
  }
  // The joins must come before the checks below, which read counters and bitmaps without the pool
  // locks.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
  for (unsigned int i = 0; i < start.size(); i++) {
    EXPECT_EQ(at(i).free_blocks, start[i]) << "pool " << i;
    // Matching counters could still hide stray bits, so each bitmap word is checked as well.
    for (unsigned int w = 0; w < at(i).nr_blocks; w++) ASSERT_EQ(at(i).bitmap[w], 0U);
  }
}

// The program-wide allocator is shared with every other test in this binary, so
// these only look at their own allocations.
class GlobalSmallocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (smalloc_global.nr_pools.load() == 0) sinit();
    ASSERT_GT(smalloc_global.nr_pools.load(), 0U);
  }
};

TEST_F(GlobalSmallocTest, StrdupScallocAndFree) {
  char* s = smalloc_strdup("kiv shared name");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "kiv shared name");
  EXPECT_EQ(smalloc_strdup(nullptr), nullptr);

  unsigned char* z = static_cast<unsigned char*>(scalloc(100, 10));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(z[i], 0);
  // The product is 4294967296, one more than the 32-bit limit.
  EXPECT_EQ(scalloc(size_t{1} << 20, size_t{1} << 12), nullptr) << "product needs 33 bits";
  // Here the product would wrap in size_t too; the division gives 0, so an item size of 2 is
  // refused.
  EXPECT_EQ(scalloc(SIZE_MAX, 2), nullptr);

  sfree(s);
  sfree(z);
  sfree(nullptr);
}

TEST_F(GlobalSmallocTest, SmallAllocSizeStillGivesSixteenMiBPools) {
  unsigned int saved = smalloc_pool_size;
  unsigned int before = smalloc_global.nr_pools.load();
  smalloc_pool_size = 64 * 1024;
  sinit();
  // Restored before the checks, so later tests see the original size whatever the outcome here.
  smalloc_pool_size = saved;
  unsigned int after = smalloc_global.nr_pools.load();
  // Pools already present count towards the limit of 16, so fewer than eight may be added.
  EXPECT_EQ(after, std::min(before + SMALLOC_POOLS_PER_SINIT, SMALLOC_MAX_POOLS));
  for (unsigned int i = before; i < after; i++) {
    EXPECT_EQ(static_cast<size_t>(smalloc_global.mp[i].nr_blocks) * SMALLOC_BPL,
              size_t{SMALLOC_MIN_POOL_SIZE});
  }
}

}  // namespace
