// The time thread: one thread pinned to kiv_gtod_cpumask that reads the clock
// source without pause and publishes the result in kiv_ts_shared, so that the
// workers read the time from memory instead of the clock.
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "base/debug.h"
#include "base/log.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "os/smalloc.h"

int kiv_gtod_offload = 0;
cpu_set_t kiv_gtod_cpumask;
kiv_ts* kiv_ts_shared = nullptr;

namespace {

constexpr size_t kGtodStackSize = 131070;

// Stop request to the thread, and whether it may still touch kiv_ts_shared.
std::atomic<bool> gtod_stop{false};
std::atomic<bool> gtod_alive{false};

// Lives on the starter's stack until the thread has posted sem.
struct gtod_start {
  kiv_sem* sem;
  int pin_error;
};

// The only writer of the sequence lock.
void gtod_publish(void) {
  kiv_ts* shared = kiv_ts_shared;
  if (!shared) return;
  timespec now;
  kiv_gettime_direct(&now);
  unsigned int seq = shared->seqlock.sequence.load(std::memory_order_relaxed);
  shared->seqlock.sequence.store(seq + 1, std::memory_order_relaxed);
  // Release stores: a reader that sees either new field also sees the odd
  // sequence written before it.
  std::atomic_ref<time_t>(shared->ts.tv_sec).store(now.tv_sec, std::memory_order_release);
  std::atomic_ref<long>(shared->ts.tv_nsec).store(now.tv_nsec, std::memory_order_release);
  shared->seqlock.sequence.store(seq + 2, std::memory_order_release);
}

void* gtod_thread_main(void* arg) {
  auto* start = static_cast<gtod_start*>(arg);
  int ret = pthread_setaffinity_np(pthread_self(), sizeof(kiv_gtod_cpumask), &kiv_gtod_cpumask);
  start->pin_error = ret;
  if (ret) {
    log_err("gtod: setaffinity failed\n");
  } else {
    // Publish before the starter goes on, so nobody reads an empty slot.
    gtod_publish();
  }
  kiv_sem_up(start->sem);  // start is gone after this

  if (!ret) {
    while (!gtod_stop.load(std::memory_order_relaxed)) {
      gtod_publish();
      kiv_cpu_relax();
    }
  }
  gtod_alive.store(false, std::memory_order_release);
  return nullptr;
}

// Sets the thread's stack size, rounding it up where the platform wants a
// larger or page-multiple stack.
int set_stack_size(pthread_attr_t* attr, size_t size) {
  int ret = pthread_attr_setstacksize(attr, size);
  if (ret != EINVAL) return ret;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
  if (size < min) size = min;
  size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
         static_cast<size_t>(page);
  return pthread_attr_setstacksize(attr, size);
}

}  // namespace

void kiv_gtod_init(void) {
  if (kiv_ts_shared) return;
  void* mem = smalloc(sizeof(kiv_ts));
  if (!mem) return;
  kiv_ts_shared = new (mem) kiv_ts();
}

void kiv_gtod_set_cpu(unsigned int cpu) { CPU_SET(cpu, &kiv_gtod_cpumask); }

int kiv_start_gtod_thread(void) {
  // Two writers would break the sequence lock.
  if (gtod_alive.load(std::memory_order_acquire)) return 0;

  kiv_sem* sem = kiv_sem_init(KIV_SEM_LOCKED);
  if (!sem) return 1;

  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (!ret) ret = set_stack_size(&attr, kGtodStackSize);
  if (ret) {
    log_err("Can't create gtod thread: %s\n", strerror(ret));
    pthread_attr_destroy(&attr);
    kiv_sem_remove(sem);
    return ret;
  }

  gtod_start start = {sem, 0};
  gtod_stop.store(false, std::memory_order_relaxed);
  gtod_alive.store(true, std::memory_order_relaxed);
  pthread_t thread;
  ret = pthread_create(&thread, &attr, gtod_thread_main, &start);
  pthread_attr_destroy(&attr);
  if (ret) {
    gtod_alive.store(false, std::memory_order_relaxed);
    log_err("Can't create gtod thread: %s\n", strerror(ret));
    kiv_sem_remove(sem);
    return ret;
  }
  ret = pthread_detach(thread);
  if (ret) log_err("Can't detach gtod thread: %s\n", strerror(ret));

  // The thread uses sem and start until it posts, so wait also after a failed
  // detach.
  dprint(FD_MUTEX, "wait on startup_sem\n");
  kiv_sem_down(sem);
  dprint(FD_MUTEX, "done waiting on startup_sem\n");
  kiv_sem_remove(sem);

  // A thread that could not pin itself has ended without publishing anything.
  if (!ret) ret = start.pin_error;
  return ret;
}

void kiv_stop_gtod_thread(void) {
  gtod_stop.store(true, std::memory_order_relaxed);
  while (gtod_alive.load(std::memory_order_acquire)) {
    timespec req = {0, 100000};
    nanosleep(&req, nullptr);
  }
  if (kiv_ts_shared) {
    kiv_ts* shared = kiv_ts_shared;
    kiv_ts_shared = nullptr;
    shared->~kiv_ts();
    sfree(shared);
  }
}
