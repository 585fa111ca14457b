// kiv's counting semaphore: a mutex, a condition variable and a count, in its
// own mapping. Used both as a lock (created unlocked) and as an event (created
// locked, posted by another thread). Timed waits use the monotonic clock.
#pragma once

#include <pthread.h>

#define KIV_SEM_MAGIC 0x4d555445U

enum {
  KIV_SEM_LOCKED = 0,
  KIV_SEM_UNLOCKED = 1,
};

struct kiv_sem {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int value;
  int waiters;
  unsigned int magic;
};

kiv_sem* kiv_sem_init(int value);
int __kiv_sem_init(kiv_sem* sem, int value);
void kiv_sem_remove(kiv_sem* sem);
void __kiv_sem_remove(kiv_sem* sem);
void kiv_sem_down(kiv_sem* sem);
// False when the semaphore was taken, true when taking it would have blocked.
bool kiv_sem_down_trylock(kiv_sem* sem);
// 0 when taken, ETIMEDOUT after at least msecs milliseconds.
int kiv_sem_down_timeout(kiv_sem* sem, unsigned int msecs);
void kiv_sem_up(kiv_sem* sem);
