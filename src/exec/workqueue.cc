/*
 * Feeds work items from one producer to a fixed set of threads, each sleeping on its own condition
 * variable until its list is filled. Enqueueing picks a worker, appends under that worker's lock
 * and clears its idle flag; the worker detaches the whole list and runs it unlocked. The idle flag
 * returns only once the list is empty and the pre-sleep hook has run, which is what a flush waits
 * for. Where both locks are held, the worker's lock is taken before flush_lock, so nothing may
 * take a worker's lock while holding flush_lock.
 */
#include "exec/workqueue.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "job/td_error.h"

namespace {

bool all_idle(const workqueue* wq) {
  for (unsigned int i = 0; i < wq->max_workers; i++)
    if (!(wq->workers[i].flags.load() & SW_F_IDLE)) return false;
  return true;
}

bool all_running(const workqueue* wq, unsigned int nr) {
  for (unsigned int i = 0; i < nr; i++)
    if (!(wq->workers[i].flags.load() & SW_F_RUNNING)) return false;
  return true;
}

// Moves the worker's pending items out; under its lock.
workqueue_work* take_work(submit_worker* sw) {
  workqueue_work* list = sw->work_head;
  sw->work_head = sw->work_tail = nullptr;
  return list;
}

// Sets the flag under flush_lock so that set-up cannot miss the broadcast between its check and
// its wait. A failed worker is marked running too, or set-up would wait for it forever.
void mark_running(submit_worker* sw, bool error) {
  workqueue* wq = sw->wq;
  pthread_mutex_lock(&wq->flush_lock);
  sw->flags.fetch_or(SW_F_RUNNING | (error ? SW_F_ERROR : 0));
  pthread_cond_broadcast(&wq->flush_cond);
  pthread_mutex_unlock(&wq->flush_lock);
}

void* worker_thread(void* arg) {
  submit_worker* sw = static_cast<submit_worker*>(arg);
  workqueue* wq = sw->wq;
  bool error = false;

  if (wq->ops.nice) {
    // nice() may return -1 as a valid new priority, so only errno tells a failure apart.
    errno = 0;
    if (nice(wq->ops.nice) == -1 && errno) {
      log_err("workqueue: nice %s\n", strerror(errno));
      error = true;
    }
  }
  if (!error && wq->ops.init_worker_fn && wq->ops.init_worker_fn(sw)) error = true;
  mark_running(sw, error);
  if (error) return nullptr;

  pthread_mutex_lock(&sw->lock);
  for (;;) {
    workqueue_work* list = nullptr;
    if (!sw->work_head) {
      // Exit is honoured only with an empty list, so items queued before shutdown still run.
      if (sw->flags.load() & SW_F_EXIT) break;
      if (wq->ops.pre_sleep_flush_fn && wq->ops.pre_sleep_flush_fn(sw)) {
        // The hook runs unlocked so the producer can append meanwhile; the list and the exit flag
        // are therefore checked again afterwards.
        pthread_mutex_unlock(&sw->lock);
        wq->ops.pre_sleep_fn(sw);
        pthread_mutex_lock(&sw->lock);
      }
      if (!sw->work_head) {
        if (sw->flags.load() & SW_F_EXIT) break;
        if (!(sw->flags.load() & SW_F_IDLE)) {
          // The flag must be set before flush_lock is taken: a flush then either sees it in its
          // check or is already waiting when the broadcast comes.
          sw->flags.fetch_or(SW_F_IDLE);
          wq->next_free_worker.store(sw->index);
          pthread_mutex_lock(&wq->flush_lock);
          if (wq->wake_idle) pthread_cond_broadcast(&wq->flush_cond);
          pthread_mutex_unlock(&wq->flush_lock);
        }
        if (!sw->work_head) {
          pthread_cond_wait(&sw->cond, &sw->lock);
          continue;
        }
      }
    }
    list = take_work(sw);
    pthread_mutex_unlock(&sw->lock);
    while (list) {
      // The link is read and cleared before the call, so the walk never touches an item once fn
      // has had it.
      workqueue_work* next = list->next;
      list->next = list->prev = nullptr;
      wq->ops.fn(sw, list);
      list = next;
    }
    if (wq->ops.update_acct_fn) wq->ops.update_acct_fn(sw);
    pthread_mutex_lock(&sw->lock);
  }
  pthread_mutex_unlock(&sw->lock);
  return nullptr;
}

void shutdown_worker(workqueue* wq, submit_worker* sw, unsigned int* sum_cnt) {
  pthread_join(sw->thread, nullptr);
  if (wq->ops.exit_worker_fn) wq->ops.exit_worker_fn(sw, sum_cnt);
  pthread_cond_destroy(&sw->cond);
  pthread_mutex_destroy(&sw->lock);
  if (wq->ops.free_worker_fn) wq->ops.free_worker_fn(sw);
}

}  // namespace

int workqueue_init(thread_data* td, workqueue* wq, const workqueue_ops* ops,
                   unsigned int max_workers, sk_out* sk_out) {
  wq->max_workers = 0;
  wq->td = td;
  wq->ops = *ops;
  wq->work_seq = 0;
  wq->next_free_worker.store(0);
  wq->wake_idle = false;
  pthread_mutex_init(&wq->flush_lock, nullptr);
  pthread_cond_init(&wq->flush_cond, nullptr);
  pthread_mutex_init(&wq->stat_lock, nullptr);

  wq->workers = max_workers ? new (std::nothrow) submit_worker[max_workers] : nullptr;
  unsigned int started = 0;
  if (wq->workers) {
    for (; started < max_workers; started++) {
      submit_worker* sw = &wq->workers[started];
      pthread_mutex_init(&sw->lock, nullptr);
      pthread_cond_init(&sw->cond, nullptr);
      sw->wq = wq;
      sw->index = started;
      sw->sk = sk_out;
      if (wq->ops.alloc_worker_fn && wq->ops.alloc_worker_fn(sw)) {
        pthread_cond_destroy(&sw->cond);
        pthread_mutex_destroy(&sw->lock);
        break;
      }
      // Stored before the thread exists, because a later plain store could wipe out the running or
      // error flag the thread sets.
      sw->flags.store(SW_F_IDLE);
      if (pthread_create(&sw->thread, nullptr, worker_thread, sw)) {
        unsigned int cnt = 0;
        if (wq->ops.exit_worker_fn) wq->ops.exit_worker_fn(sw, &cnt);
        if (wq->ops.free_worker_fn) wq->ops.free_worker_fn(sw);
        pthread_cond_destroy(&sw->cond);
        pthread_mutex_destroy(&sw->lock);
        break;
      }
    }
  }
  // Fewer threads than requested is not a failure: if 4 are wanted and the third cannot be
  // created, the queue runs with 2. Only zero started workers, or one reporting an error, fails
  // set-up.
  wq->max_workers = started;

  bool failed = !started;
  if (started) {
    pthread_mutex_lock(&wq->flush_lock);
    while (!all_running(wq, started)) pthread_cond_wait(&wq->flush_cond, &wq->flush_lock);
    pthread_mutex_unlock(&wq->flush_lock);
    for (unsigned int i = 0; i < started; i++)
      if (wq->workers[i].flags.load() & SW_F_ERROR) failed = true;
  }
  if (!failed) return 0;

  log_err("Can't create rate workqueue\n");
  if (td) record_job_error(td, ESRCH, "workqueue_init");
  workqueue_exit(wq);
  return 1;
}

void workqueue_enqueue(workqueue* wq, workqueue_work* work) {
  const unsigned int start = wq->next_free_worker.load();
  if (start >= wq->max_workers) {
    log_err("kiv: internal error: next < wq->max_workers\n");
    abort();
  }
  submit_worker* chosen = nullptr;
  submit_worker* oldest = nullptr;
  // Returns true at an idle worker; otherwise remembers the lowest seq seen. With three busy
  // workers fed as 1, 2, 3 and the search starting at 0, worker 0 is picked, and the next search
  // starts at 1.
  auto visit = [&](unsigned int i) {
    submit_worker* sw = &wq->workers[i];
    if (sw->flags.load() & SW_F_IDLE) {
      chosen = sw;
      return true;
    }
    if (!oldest || sw->seq.load() < oldest->seq.load()) oldest = sw;
    return false;
  };
  for (unsigned int i = start; i < wq->max_workers && !chosen; i++) visit(i);
  for (unsigned int i = 0; i < start && !chosen; i++) visit(i);
  if (!chosen) chosen = oldest;
  if (chosen->index == start)
    wq->next_free_worker.store(start + 1 >= wq->max_workers ? 0 : start + 1);

  work->next = work->prev = nullptr;
  // The search read the flags without this lock, so the worker may have changed state since;
  // appending is correct either way.
  pthread_mutex_lock(&chosen->lock);
  if (chosen->work_tail) {
    chosen->work_tail->next = work;
    work->prev = chosen->work_tail;
  } else {
    chosen->work_head = work;
  }
  chosen->work_tail = work;
  chosen->seq.store(++wq->work_seq);
  // Cleared here rather than by the woken thread, so a flush called straight afterwards already
  // counts this worker as busy.
  chosen->flags.fetch_and(~static_cast<unsigned int>(SW_F_IDLE));
  pthread_cond_signal(&chosen->cond);
  pthread_mutex_unlock(&chosen->lock);
}

void workqueue_flush(workqueue* wq) {
  pthread_mutex_lock(&wq->flush_lock);
  wq->wake_idle = true;
  while (!all_idle(wq)) pthread_cond_wait(&wq->flush_cond, &wq->flush_lock);
  wq->wake_idle = false;
  pthread_mutex_unlock(&wq->flush_lock);
}

void workqueue_exit(workqueue* wq) {
  if (!wq->workers) {
    wq->max_workers = 0;
    return;
  }
  // Every worker is told to exit before the first join, so they finish their remaining items in
  // parallel.
  for (unsigned int i = 0; i < wq->max_workers; i++) {
    submit_worker* sw = &wq->workers[i];
    pthread_mutex_lock(&sw->lock);
    sw->flags.fetch_or(SW_F_EXIT);
    pthread_cond_signal(&sw->cond);
    pthread_mutex_unlock(&sw->lock);
  }
  unsigned int sum_cnt = 0;
  for (unsigned int i = 0; i < wq->max_workers; i++) {
    submit_worker* sw = &wq->workers[i];
    if (sw->flags.load() & SW_F_ACCOUNTED) continue;
    sw->flags.fetch_or(SW_F_ACCOUNTED);
    shutdown_worker(wq, sw, &sum_cnt);
  }
  delete[] wq->workers;
  wq->workers = nullptr;
  wq->max_workers = 0;
  pthread_cond_destroy(&wq->flush_cond);
  pthread_mutex_destroy(&wq->flush_lock);
  pthread_mutex_destroy(&wq->stat_lock);
}
