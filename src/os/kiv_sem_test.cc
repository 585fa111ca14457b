/*
 * Exercises the semaphore as a counter, a lock and an event, through plain, non-blocking and timed
 * downs, plus init in caller memory and the abort on a bad magic. Tests that need a sleeping
 * thread poll the waiter count under the semaphore's own mutex before they post. Threads capture
 * locals of the test body by reference, so they are joined before those locals go away. Most waits
 * are bounded, and the semaphore's fields are read directly once the threads are done.
 */
#include "os/kiv_sem.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A waiter raises the count under this mutex and gives the mutex up only by going to sleep on
// cond, so a thread counted here can already be reached by a signal.
int waiters_of(kiv_sem* sem) {
  pthread_mutex_lock(&sem->lock);
  int w = sem->waiters;
  pthread_mutex_unlock(&sem->lock);
  return w;
}

// Waits (bounded) until n threads sleep on the semaphore.
bool wait_for_waiters(kiv_sem* sem, int n) {
  auto end = steady_clock::now() + std::chrono::seconds(5);
  while (waiters_of(sem) < n) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Holds one semaphore per test and removes it even after a failed ASSERT. Calling make twice would
// lose the first mapping, since sem_ is overwritten.
class SemTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sem_) kiv_sem_remove(sem_);
  }
  kiv_sem* make(int value) {
    sem_ = kiv_sem_init(value);
    EXPECT_NE(sem_, nullptr);
    return sem_;
  }
  kiv_sem* sem_ = nullptr;
};

TEST_F(SemTest, TrylockCountsDownToZero) {
  kiv_sem* sem = make(KIV_SEM_LOCKED);
  EXPECT_EQ(sem->magic, KIV_SEM_MAGIC);
  EXPECT_TRUE(kiv_sem_down_trylock(sem)) << "locked semaphore would block";
  // Posts with nobody asleep are kept in the count: it goes from 0 to 3, three trylocks take it
  // back to 0, and the fourth would block.
  for (int i = 0; i < 3; i++) kiv_sem_up(sem);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(kiv_sem_down_trylock(sem)) << i;
  EXPECT_TRUE(kiv_sem_down_trylock(sem));
  EXPECT_EQ(sem->value, 0);
}

TEST_F(SemTest, MutualExclusionAsLock) {
  kiv_sem* sem = make(KIV_SEM_UNLOCKED);
  // A plain long, so the total of 4 * 5000 = 20000 depends on the semaphore letting one thread in
  // at a time.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        kiv_sem_down(sem);
        counter++;
        kiv_sem_up(sem);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(sem->value, 1);
}

TEST_F(SemTest, EventPostedByAnotherThreadWakesWaiter) {
  kiv_sem* sem = make(KIV_SEM_LOCKED);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    kiv_sem_down(sem);
    woke = true;
  });
  ASSERT_TRUE(wait_for_waiters(sem, 1));
  EXPECT_FALSE(woke.load());
  kiv_sem_up(sem);
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(sem->value, 0);
}

// Posts in a row while threads sleep must wake as many of them, even when a
// post comes before the thread woken by the one before has run.
TEST_F(SemTest, BackToBackPostsWakeEveryWaiter) {
  kiv_sem* sem = make(KIV_SEM_LOCKED);
  constexpr int kWaiters = 4;
  for (int round = 0; round < 30; round++) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWaiters; t++) {
      threads.emplace_back([&] {
        kiv_sem_down(sem);
        done++;
      });
    }
    ASSERT_TRUE(wait_for_waiters(sem, kWaiters));
    for (int t = 0; t < kWaiters; t++) kiv_sem_up(sem);
    // Bounded far above the milliseconds it takes, for a loaded machine.
    auto end = steady_clock::now() + std::chrono::seconds(20);
    while (done.load() < kWaiters && steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(1));
    int seen = done.load();
    // Release any thread left asleep so that a failure ends the test, not hangs it.
    pthread_mutex_lock(&sem->lock);
    // With 3 of 4 threads seen, this adds 1 and lets the last one through; with all 4 seen it adds
    // nothing. It has to come before the joins.
    sem->value += kWaiters - seen;
    pthread_cond_broadcast(&sem->cond);
    pthread_mutex_unlock(&sem->lock);
    for (auto& th : threads) th.join();
    ASSERT_EQ(seen, kWaiters) << "round " << round;
  }
}

TEST_F(SemTest, TimedDownTakesPostBeforeDeadline) {
  kiv_sem* sem = make(KIV_SEM_LOCKED);
  // Already posted: no wait at all.
  kiv_sem_up(sem);
  EXPECT_EQ(kiv_sem_down_timeout(sem, 0), 0);

  std::thread poster([&] {
    // The timed down also counts itself as a waiter, so the post comes once it sleeps. Should this
    // wait give up, the post still ends the timed down.
    wait_for_waiters(sem, 1);
    kiv_sem_up(sem);
  });
  // Taken when posted, long before the deadline even on a loaded machine.
  auto start = steady_clock::now();
  EXPECT_EQ(kiv_sem_down_timeout(sem, 60000), 0);
  poster.join();
  EXPECT_LT(steady_clock::now() - start, milliseconds(30000));
  EXPECT_EQ(sem->value, 0);
  EXPECT_EQ(sem->waiters, 0);
}

TEST_F(SemTest, TimedDownNeverPostedTimesOutAfterAtLeastMsecs) {
  kiv_sem* sem = make(KIV_SEM_LOCKED);
  // For 0 the deadline equals the start time, so the first time-out already counts.
  for (unsigned int msecs : {0U, 1U, 60U}) {
    SCOPED_TRACE(msecs);
    auto start = steady_clock::now();
    EXPECT_EQ(kiv_sem_down_timeout(sem, msecs), ETIMEDOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(msecs));
    EXPECT_EQ(sem->waiters, 0);
    EXPECT_EQ(sem->value, 0);
  }
}

TEST(SemEmbedded, InitAndRemoveInCallerMemory) {
  kiv_sem storage{};
  kiv_sem* sem = &storage;
  ASSERT_EQ(__kiv_sem_init(sem, 2), 0);
  EXPECT_FALSE(kiv_sem_down_trylock(sem));
  EXPECT_FALSE(kiv_sem_down_trylock(sem));
  EXPECT_TRUE(kiv_sem_down_trylock(sem));
  // Destroys the mutex and condition variable but does not unmap, as kiv_sem_remove would; storage
  // is on the stack and stays readable.
  __kiv_sem_remove(sem);
  EXPECT_EQ(sem->magic, 0U) << "removal clears the record";
}

TEST(SemDeath, BadMagicAborts) {
  // Runs in the death test's child process, so the abort in kiv_sem_up, raised before the mutex is
  // touched, leaves the test program running.
  auto use_broken = [] {
    kiv_sem* sem = kiv_sem_init(KIV_SEM_UNLOCKED);
    sem->magic = 0x1234;
    kiv_sem_up(sem);
  };
  EXPECT_DEATH(use_broken(), "bad magic 0x1234");
}

}  // namespace
