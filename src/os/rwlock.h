// A read/write lock in its own mapping, checked by a magic number on every use.
#pragma once

#include <pthread.h>

#define KIV_RWLOCK_MAGIC 0x52574c4fU

struct kiv_rwlock {
  pthread_rwlock_t lock;
  unsigned int magic;
};

kiv_rwlock* kiv_rwlock_init(void);
void kiv_rwlock_read(kiv_rwlock* lock);
void kiv_rwlock_write(kiv_rwlock* lock);
void kiv_rwlock_unlock(kiv_rwlock* lock);
void kiv_rwlock_remove(kiv_rwlock* lock);
