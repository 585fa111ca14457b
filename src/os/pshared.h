// Initialisation of mutexes and condition variables shared between kiv's
// threads. Workers are threads of one process, so no process-shared attribute
// is set. Each returns 0 or the pthread error number, and logs the failing call.
#pragma once

#include <pthread.h>
#include <time.h>

// The clock of every condition variable's timed-wait deadline: the monotonic
// clock, where the thread library can wait on it; winpthreads waits on the
// wall clock only.
#ifdef _WIN32
#define KIV_COND_CLOCK CLOCK_REALTIME
#else
#define KIV_COND_CLOCK CLOCK_MONOTONIC
#endif

int mutex_init_pshared(pthread_mutex_t* mutex);
int cond_init_pshared(pthread_cond_t* cond);
int mutex_cond_init_pshared(pthread_mutex_t* mutex, pthread_cond_t* cond);
int mutex_init_pshared_with_type(pthread_mutex_t* mutex, int type);
