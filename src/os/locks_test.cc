/*
 * Exercises the read-write lock, the mutex and condition initialisers and the aligned allocator
 * through return values and visible effects. The lock test uses a second thread where one thread
 * alone could not show sharing or exclusion, and the death tests expect an abort with a given
 * message. The allocator tests pass in small tracking functions that note each request, raw block
 * and release in file-level variables, so a test must read those before the next call overwrites
 * them.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "os/memalign.h"
#include "os/pshared.h"
#include "os/rwlock.h"
#include "os/smalloc.h"
#include "os/smalloc_internal.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Waits, bounded, for flag to become true.
bool eventually(const std::atomic<bool>& flag) {
  auto end = steady_clock::now() + std::chrono::seconds(5);
  while (!flag.load()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(RwLock, ReadersShareWritersExclude) {
  kiv_rwlock* lock = kiv_rwlock_init();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->magic, KIV_RWLOCK_MAGIC);

  kiv_rwlock_read(lock);
  // The main thread keeps its read lock until after the join, so the flag can only be set while
  // both readers hold the lock.
  std::atomic<bool> second_reader_in{false};
  std::thread reader([&] {
    kiv_rwlock_read(lock);
    second_reader_in = true;
    kiv_rwlock_unlock(lock);
  });
  EXPECT_TRUE(eventually(second_reader_in)) << "a reader blocked another reader";
  reader.join();
  kiv_rwlock_unlock(lock);

  kiv_rwlock_write(lock);
  int busy = -1;
  // The try variant returns EBUSY instead of blocking, so the thread ends while the write lock is
  // held. The join orders the write to the plain int before the check.
  std::thread other([&] { busy = pthread_rwlock_tryrdlock(&lock->lock); });
  other.join();
  EXPECT_EQ(busy, EBUSY);
  kiv_rwlock_unlock(lock);

  kiv_rwlock_remove(lock);
}

TEST(RwLockDeath, BadMagicAborts) {
  // EXPECT_DEATH evaluates the call in a child process, so the damaged lock never exists in the
  // parent.
  auto use_broken = [] {
    kiv_rwlock* lock = kiv_rwlock_init();
    lock->magic = 0x99;
    kiv_rwlock_read(lock);
  };
  EXPECT_DEATH(use_broken(), "bad magic 0x99");
}

TEST(Pshared, MutexTypeIsNormalOrAsGiven) {
  pthread_mutex_t m;
  ASSERT_EQ(mutex_init_pshared_with_type(&m, PTHREAD_MUTEX_ERRORCHECK), 0);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  // An error-checking mutex refuses a second lock by its owner, where a normal one would hang.
  EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  pthread_mutex_destroy(&m);

  ASSERT_EQ(mutex_init_pshared_with_type(&m, PTHREAD_MUTEX_RECURSIVE), 0);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  // A recursive mutex counts its owner's locks, hence the two unlocks before the destroy.
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  pthread_mutex_unlock(&m);
  pthread_mutex_unlock(&m);
  pthread_mutex_destroy(&m);

  ASSERT_EQ(mutex_init_pshared(&m), 0);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  // Trylock, because a plain second lock on a normal mutex would deadlock the test.
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
  pthread_mutex_unlock(&m);
  pthread_mutex_destroy(&m);

  EXPECT_EQ(mutex_init_pshared_with_type(&m, 12345), EINVAL);
}

// A deadline on the monotonic clock is near; read as wall-clock time it would
// lie decades in the past and the wait would end at once.
TEST(Pshared, ConditionTimesWaitsOnMonotonicClock) {
  pthread_mutex_t m;
  pthread_cond_t c;
  ASSERT_EQ(mutex_cond_init_pshared(&m, &c), 0);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += 50 * 1000000L;
  // Carries into the seconds, as a tv_nsec of 1000000000 or more is invalid: 980000000 + 50000000
  // becomes one second more and 30000000.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  auto start = steady_clock::now();
  pthread_mutex_lock(&m);
  // A spurious wake-up returns 0 and waits again; the deadline is absolute, so repeats do not
  // lengthen the wait.
  int ret = 0;
  while (ret == 0) ret = pthread_cond_timedwait(&c, &m, &deadline);
  pthread_mutex_unlock(&m);
  EXPECT_EQ(ret, ETIMEDOUT);
  // The start is read after the deadline was computed, so a correct wait can measure slightly
  // under 50 ms.
  EXPECT_GE(steady_clock::now() - start, milliseconds(45));
  pthread_cond_destroy(&c);
  pthread_mutex_destroy(&m);

  ASSERT_EQ(cond_init_pshared(&c), 0);
  pthread_cond_destroy(&c);
}

// Records what the aligned allocator asks of the underlying functions.
void* last_raw = nullptr;
size_t last_request = 0;
void* freed_raw = nullptr;
void* tracking_alloc(size_t size) {
  last_request = size;
  last_raw = malloc(size);
  return last_raw;
}
void tracking_free(void* ptr) {
  freed_raw = ptr;
  free(ptr);
}
void* failing_alloc(size_t) { return nullptr; }

TEST(Memalign, AlignsAndHandsBackTheRawBlock) {
  for (size_t alignment : {1, 2, 8, 64, 4096}) {
    for (size_t size : {0, 1, 100, 4097}) {
      SCOPED_TRACE(testing::Message() << "alignment " << alignment << " size " << size);
      char* ptr = static_cast<char*>(__kiv_memalign(alignment, size, tracking_alloc));
      ASSERT_NE(ptr, nullptr);
      // Slack of alignment - 1 plus a 4-byte footer: alignment 64 and size 100 ask for 100 + 63 +
      // 4 = 167 bytes.
      EXPECT_EQ(last_request, size + alignment + 3);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % alignment, 0U);
      EXPECT_GE(ptr, static_cast<char*>(last_raw));
      EXPECT_LT(ptr, static_cast<char*>(last_raw) + alignment);
      memset(ptr, 0x77, size);  // the sanitizer checks the footer stays inside the block
      void* raw = last_raw;
      __kiv_memfree(ptr, size, tracking_free);
      EXPECT_EQ(freed_raw, raw);
    }
  }
  EXPECT_EQ(__kiv_memalign(64, 100, failing_alloc), nullptr);
}

TEST(Memalign, WorksOnSharedAllocator) {
  if (smalloc_global.nr_pools.load() == 0) sinit();
  char* ptr = static_cast<char*>(__kiv_memalign(4096, 10000, smalloc));
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % 4096, 0U);
  // The footer begins at ptr[10000], just past the bytes checked for zero.
  for (int i = 0; i < 10000; i++) ASSERT_EQ(ptr[i], 0);
  __kiv_memfree(ptr, 10000, sfree);
}

TEST(MemalignDeath, AlignmentMustBePowerOfTwo) {
  // 24 & 23 is 16, not 0, so the power-of-two check aborts before anything is allocated.
  EXPECT_DEATH(__kiv_memalign(24, 10, tracking_alloc), "not a power of two");
}

}  // namespace
