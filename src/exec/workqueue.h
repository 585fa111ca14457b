// A small pool of threads, each with its own list of work items, fed by one
// producer: offloaded I/O submission (rate_submit.h) hands every unit of a
// job to one.
//
// Thread safety: workqueue_enqueue, workqueue_flush and workqueue_exit are
// called by the producer only. A worker's list is guarded by its lock; the
// idle and flush signalling by flush_lock. The operations run on the worker
// threads (init, fn, pre-sleep flush, accounting) or, for alloc, free and
// exit, on the producer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "io/io_u.h"

struct thread_data;
struct sk_out;
struct submit_worker;

// A work item is a list link embedded in the record it belongs to.
using workqueue_work = io_u_link;

struct workqueue_ops {
  // Processes one item.
  void (*fn)(submit_worker* sw, workqueue_work* work);
  // True when the worker must flush (pre_sleep_fn) before it sleeps.
  bool (*pre_sleep_flush_fn)(submit_worker* sw);
  void (*pre_sleep_fn)(submit_worker* sw);
  // After each batch of items.
  void (*update_acct_fn)(submit_worker* sw);
  int (*alloc_worker_fn)(submit_worker* sw);
  void (*free_worker_fn)(submit_worker* sw);
  // Runs on the new thread; non-zero fails the queue's set-up.
  int (*init_worker_fn)(submit_worker* sw);
  // sum_cnt counts the workers shut down so far.
  void (*exit_worker_fn)(submit_worker* sw, unsigned int* sum_cnt);
  int nice;  // priority change for the threads; 0 for none
};

enum {
  SW_F_IDLE = 1,
  SW_F_RUNNING = 2,
  SW_F_EXIT = 4,
  SW_F_ACCOUNTED = 8,
  SW_F_ERROR = 16,
};

struct submit_worker {
  pthread_t thread{};
  pthread_mutex_t lock;
  pthread_cond_t cond;
  // Pending items, oldest first; under lock.
  workqueue_work* work_head = nullptr;
  workqueue_work* work_tail = nullptr;
  // SW_F_*; changed under lock (or flush_lock for RUNNING and ERROR), read
  // by the producer's search and flush.
  std::atomic<unsigned int> flags{0};
  unsigned int index = 0;
  std::atomic<uint64_t> seq{0};  // work_seq when it last got work
  struct workqueue* wq = nullptr;
  void* priv = nullptr;  // the operations' own data
  sk_out* sk = nullptr;  // the server connection of the job
};

struct workqueue {
  unsigned int max_workers = 0;  // threads actually running
  thread_data* td = nullptr;     // the owning job
  workqueue_ops ops{};
  uint64_t work_seq = 0;  // items handed out; producer only
  submit_worker* workers = nullptr;
  std::atomic<unsigned int> next_free_worker{0};  // where the next search starts
  pthread_mutex_t flush_lock;
  pthread_cond_t flush_cond;
  pthread_mutex_t stat_lock;
  bool wake_idle = false;  // a flush waits; under flush_lock
};

// Starts max_workers threads. 0, or 1 after "Can't create rate workqueue"
// (the job's error is ESRCH and the queue is torn down).
int workqueue_init(thread_data* td, workqueue* wq, const workqueue_ops* ops,
                   unsigned int max_workers, sk_out* sk_out);
// Hands work to an idle worker, else to the least recently fed one.
void workqueue_enqueue(workqueue* wq, workqueue_work* work);
// Returns once every worker is idle: all items handed out are done.
void workqueue_flush(workqueue* wq);
// Lets the workers finish their items, joins and frees them.
void workqueue_exit(workqueue* wq);
