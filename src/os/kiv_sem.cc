#include "os/kiv_sem.h"

#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "os/pshared.h"

namespace {

void sem_check(const kiv_sem* sem) {
  if (sem->magic != KIV_SEM_MAGIC) {
    log_err("kiv: semaphore %p has bad magic 0x%x\n", static_cast<const void*>(sem), sem->magic);
    abort();
  }
}

uint64_t mono_msec_since(const timespec& start) {
  timespec now;
  clock_gettime(KIV_COND_CLOCK, &now);
  int64_t ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

int __kiv_sem_init(kiv_sem* sem, int value) {
  sem->value = value;
  sem->waiters = 0;
  // The magic only once the record is usable, so a failed init cannot be used.
  sem->magic = 0;
  int ret = mutex_cond_init_pshared(&sem->lock, &sem->cond);
  if (ret) return ret;
  sem->magic = KIV_SEM_MAGIC;
  return 0;
}

kiv_sem* kiv_sem_init(int value) {
  void* mem =
      mmap(nullptr, sizeof(kiv_sem), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    log_err("mmap semaphore: %s\n", strerror(errno));
    return nullptr;
  }
  kiv_sem* sem = static_cast<kiv_sem*>(mem);
  // mutex_cond_init_pshared leaves nothing initialised on failure, so clearing
  // and unmapping is all that is left to undo.
  if (__kiv_sem_init(sem, value)) {
    memset(sem, 0, sizeof(*sem));
    munmap(sem, sizeof(*sem));
    return nullptr;
  }
  return sem;
}

void __kiv_sem_remove(kiv_sem* sem) {
  sem_check(sem);
  pthread_mutex_destroy(&sem->lock);
  pthread_cond_destroy(&sem->cond);
  memset(sem, 0, sizeof(*sem));
}

void kiv_sem_remove(kiv_sem* sem) {
  if (!sem) return;
  __kiv_sem_remove(sem);
  munmap(sem, sizeof(*sem));
}

void kiv_sem_down(kiv_sem* sem) {
  sem_check(sem);
  pthread_mutex_lock(&sem->lock);
  while (sem->value == 0) {
    sem->waiters++;
    pthread_cond_wait(&sem->cond, &sem->lock);
    sem->waiters--;
  }
  sem->value--;
  pthread_mutex_unlock(&sem->lock);
}

bool kiv_sem_down_trylock(kiv_sem* sem) {
  sem_check(sem);
  bool would_block = true;
  pthread_mutex_lock(&sem->lock);
  if (sem->value) {
    sem->value--;
    would_block = false;
  }
  pthread_mutex_unlock(&sem->lock);
  return would_block;
}

int kiv_sem_down_timeout(kiv_sem* sem, unsigned int msecs) {
  sem_check(sem);
  timespec start;
  clock_gettime(KIV_COND_CLOCK, &start);
  timespec deadline = start;
  deadline.tv_sec += msecs / 1000;
  deadline.tv_nsec += static_cast<long>(msecs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }

  int ret = 0;
  pthread_mutex_lock(&sem->lock);
  sem->waiters++;
  while (sem->value == 0 && !ret) {
    ret = pthread_cond_timedwait(&sem->cond, &sem->lock, &deadline);
    // A time-out reported early (coarse clock) is no time-out yet.
    if (ret == ETIMEDOUT && mono_msec_since(start) < msecs) ret = 0;
  }
  sem->waiters--;
  // A post that raced the deadline may have woken this waiter and no other, so
  // it must be taken here rather than left for a waiter that stays asleep.
  if (sem->value) {
    sem->value--;
    ret = 0;
  }
  pthread_mutex_unlock(&sem->lock);
  return ret;
}

void kiv_sem_up(kiv_sem* sem) {
  sem_check(sem);
  pthread_mutex_lock(&sem->lock);
  sem->value++;
  // Signal on every post while anyone waits: two posts before the first woken
  // waiter runs must wake two waiters.
  if (sem->waiters) pthread_cond_signal(&sem->cond);
  pthread_mutex_unlock(&sem->lock);
}
