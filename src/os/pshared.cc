#include "os/pshared.h"

#include <time.h>

#include <cstring>

#include "base/log.h"

int mutex_init_pshared_with_type(pthread_mutex_t* mutex, int type) {
  pthread_mutexattr_t mattr;
  int ret = pthread_mutexattr_init(&mattr);
  if (ret) {
    log_err("pthread_mutexattr_init: %s\n", strerror(ret));
    return ret;
  }
  ret = pthread_mutexattr_settype(&mattr, type);
  if (ret) {
    log_err("pthread_mutexattr_settype: %s\n", strerror(ret));
    pthread_mutexattr_destroy(&mattr);
    return ret;
  }
  ret = pthread_mutex_init(mutex, &mattr);
  if (ret) log_err("pthread_mutex_init: %s\n", strerror(ret));
  pthread_mutexattr_destroy(&mattr);
  return ret;
}

int mutex_init_pshared(pthread_mutex_t* mutex) {
  return mutex_init_pshared_with_type(mutex, PTHREAD_MUTEX_NORMAL);
}

int cond_init_pshared(pthread_cond_t* cond) {
  pthread_condattr_t cattr;
  int ret = pthread_condattr_init(&cattr);
  if (ret) {
    log_err("pthread_condattr_init: %s\n", strerror(ret));
    return ret;
  }
  // Every timed wait in kiv computes its deadline on the monotonic clock, so a
  // wall-clock step cannot stretch or cut short a wait.
  if (KIV_COND_CLOCK != CLOCK_REALTIME) ret = pthread_condattr_setclock(&cattr, KIV_COND_CLOCK);
  if (ret) {
    log_err("pthread_condattr_setclock: %s\n", strerror(ret));
    pthread_condattr_destroy(&cattr);
    return ret;
  }
  ret = pthread_cond_init(cond, &cattr);
  if (ret) log_err("pthread_cond_init: %s\n", strerror(ret));
  pthread_condattr_destroy(&cattr);
  return ret;
}

int mutex_cond_init_pshared(pthread_mutex_t* mutex, pthread_cond_t* cond) {
  int ret = mutex_init_pshared(mutex);
  if (ret) return ret;
  ret = cond_init_pshared(cond);
  // Leave nothing half initialised: the caller destroys neither on failure.
  if (ret) pthread_mutex_destroy(mutex);
  return ret;
}
