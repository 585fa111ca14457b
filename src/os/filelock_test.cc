#include "os/filelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/captured_log_test_util.h"
#include "os/smalloc.h"
#include "os/smalloc_internal.h"

namespace {

class FileLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (smalloc_global.nr_pools.load() == 0) sinit();
    ASSERT_EQ(kiv_filelock_init(), 0);
  }
  void TearDown() override { kiv_filelock_exit(); }
};

TEST_F(FileLock, TryLockOfAHeldNameIsBusyAndLeavesNoReference) {
  EXPECT_FALSE(kiv_lock_file("a.log"));
  bool busy = true;
  std::thread([&] { busy = kiv_trylock_file("a.log"); }).join();
  EXPECT_TRUE(busy);
  kiv_unlock_file("a.log");
  // The failed try took no reference: the name is free again.
  std::thread([&] {
    busy = kiv_trylock_file("a.log");
    if (!busy) kiv_unlock_file("a.log");
  }).join();
  EXPECT_FALSE(busy);
}

TEST_F(FileLock, UnlockingANameNeverLockedIsLogged) {
  captured_log cap;
  kiv_unlock_file("never.log");
  EXPECT_EQ(cap.err, "kiv: file not found for unlocking\n");
}

// A release by a thread that does not hold the lock would let a second
// writer in while the first still writes.
TEST_F(FileLock, ReleaseByAThreadThatDoesNotHoldItIsRefused) {
  EXPECT_FALSE(kiv_lock_file("b.log"));
#ifdef NDEBUG
  {
    captured_log cap;
    std::thread([] { kiv_unlock_file("b.log"); }).join();
    EXPECT_EQ(cap.err, "kiv: file lock b.log released by a thread that does not hold it\n");
  }
  // Still held: another thread cannot take it.
  bool busy = false;
  std::thread([&] { busy = kiv_trylock_file("b.log"); }).join();
  EXPECT_TRUE(busy);
#else
  EXPECT_DEATH(std::thread([] { kiv_unlock_file("b.log"); }).join(), "does not hold it");
#endif
  kiv_unlock_file("b.log");
  // Released once: a second release finds nothing to release.
  captured_log cap;
  kiv_unlock_file("b.log");
  EXPECT_EQ(cap.err, "kiv: file not found for unlocking\n");
}

TEST_F(FileLock, FullPoolMakesTryLockBusyAndLockWait) {
  for (int i = 0; i < 1024; i++) ASSERT_FALSE(kiv_lock_file(("n" + std::to_string(i)).c_str()));
  EXPECT_TRUE(kiv_trylock_file("new"));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_FALSE(kiv_lock_file("new"));
    got = true;
    kiv_unlock_file("new");
  });
  // The waiter cannot get an entry until one is released.
  for (int i = 0; i < 20 && !got; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(got);
  kiv_unlock_file("n0");
  waiter.join();
  EXPECT_TRUE(got);
  for (int i = 1; i < 1024; i++) kiv_unlock_file(("n" + std::to_string(i)).c_str());
}

}  // namespace
