/*
 * Keeps a read/write lock in an anonymous mapping of its own and checks its magic number before
 * locking, unlocking or removing it. Initialisation maps the memory, stamps it and sets up the
 * pthread lock; removal undoes this, after which the pointer is invalid.
 */
#include "os/rwlock.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

// Aborts on a mismatch, so that no pthread call works on memory that does not hold a live lock.
void rwlock_check(const kiv_rwlock* lock) {
  if (lock->magic != KIV_RWLOCK_MAGIC) {
    log_err("kiv: rwlock %p has bad magic 0x%x\n", static_cast<const void*>(lock), lock->magic);
    abort();
  }
}

}  // namespace

kiv_rwlock* kiv_rwlock_init(void) {
  void* mem =
      mmap(nullptr, sizeof(kiv_rwlock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    log_err("mmap rwlock: %s\n", strerror(errno));
    return nullptr;
  }
  kiv_rwlock* lock = static_cast<kiv_rwlock*>(mem);
  lock->magic = KIV_RWLOCK_MAGIC;

  pthread_rwlockattr_t attr;
  int ret = pthread_rwlockattr_init(&attr);
  if (ret) {
    log_err("pthread_rwlockattr_init: %s\n", strerror(ret));
    // The caller gets null and could not release the mapping itself.
    munmap(lock, sizeof(*lock));
    return nullptr;
  }
  ret = pthread_rwlock_init(&lock->lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (ret) {
    log_err("pthread_rwlock_init: %s\n", strerror(ret));
    munmap(lock, sizeof(*lock));
    return nullptr;
  }
  return lock;
}

void kiv_rwlock_read(kiv_rwlock* lock) {
  rwlock_check(lock);
  pthread_rwlock_rdlock(&lock->lock);
}

void kiv_rwlock_write(kiv_rwlock* lock) {
  rwlock_check(lock);
  pthread_rwlock_wrlock(&lock->lock);
}

void kiv_rwlock_unlock(kiv_rwlock* lock) {
  rwlock_check(lock);
  pthread_rwlock_unlock(&lock->lock);
}

// No thread may hold or wait for the lock here, since its memory goes away with it.
void kiv_rwlock_remove(kiv_rwlock* lock) {
  rwlock_check(lock);
  pthread_rwlock_destroy(&lock->lock);
  lock->magic = 0;
  munmap(lock, sizeof(*lock));
}
