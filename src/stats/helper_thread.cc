#include "stats/helper_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "front/debug.h"
#include "front/log.h"
#include "os/kiv_sem.h"

namespace {

// The timers themselves (progress line, status interval, samples) hang off
// this loop; today it only keeps the thread's start/stop protocol.
struct helper_data {
  std::atomic<bool> exit{false};
  kiv_sem* wake = nullptr;
  kiv_sem* startup_sem = nullptr;
  pthread_t thread{};
};

helper_data* helper;

void* helper_thread_main(void* arg) {
  helper_data* hd = static_cast<helper_data*>(arg);
  kiv_sem_up(hd->startup_sem);
  while (!hd->exit.load(std::memory_order_acquire)) kiv_sem_down_timeout(hd->wake, 1000);
  return nullptr;
}

}  // namespace

int helper_thread_create(kiv_sem* startup_sem, sk_out*) {
  helper_data* hd = new helper_data;
  hd->startup_sem = startup_sem;
  hd->wake = kiv_sem_init(KIV_SEM_LOCKED);
  if (!hd->wake) {
    delete hd;
    return 1;
  }
  int ret = pthread_create(&hd->thread, nullptr, helper_thread_main, hd);
  if (ret) {
    log_err("Can't create helper thread: %s\n", strerror(ret));
    kiv_sem_remove(hd->wake);
    delete hd;
    return 1;
  }
  helper = hd;
  dprint(FD_MUTEX, "wait on startup_sem\n");
  kiv_sem_down(startup_sem);
  dprint(FD_MUTEX, "done waiting on startup_sem\n");
  return 0;
}

void helper_thread_exit(void) {
  if (!helper) return;
  helper->exit.store(true, std::memory_order_release);
  kiv_sem_up(helper->wake);
  pthread_join(helper->thread, nullptr);
}

void helper_thread_destroy(void) {
  if (!helper) return;
  kiv_sem_remove(helper->wake);
  delete helper;
  helper = nullptr;
}

void helper_reset(void) {}
void helper_do_stat(void) {}

bool helper_should_exit(void) { return !helper || helper->exit.load(std::memory_order_acquire); }
