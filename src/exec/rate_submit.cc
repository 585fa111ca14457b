#include "exec/rate_submit.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "base/debug.h"
#include "engines/engine_load.h"
#include "engines/ioengines.h"
#include "exec/backend.h"
#include "exec/worker.h"
#include "exec/workqueue.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/ioengine_ops.h"
#include "job/job_list.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/process.h"

namespace {

io_u* work_to_io_u(workqueue_work* work) {
  return reinterpret_cast<io_u*>(reinterpret_cast<char*>(work) - offsetof(io_u, work));
}

thread_data* child_of(submit_worker* sw) { return static_cast<thread_data*>(sw->priv); }

int rate_alloc_worker(submit_worker* sw) {
  sw->priv = new (std::nothrow) thread_data{};
  return sw->priv ? 0 : 1;
}

void rate_free_worker(submit_worker* sw) {
  delete child_of(sw);
  sw->priv = nullptr;
}

// The private record is a copy of the job that shares the job's units,
// buffers, files and option strings (the job outlives its submission
// threads) and owns only its engine instance and its counters.
int rate_init_worker(submit_worker* sw) {
  thread_data* parent = sw->wq->td;
  thread_data* td = child_of(sw);
  *td = *parent;
  td->parent = parent;
  td->flags |= TD_F_CHILD | TD_F_NEED_LOCK;
  td->o.uid = td->o.gid = -1;
  // The engine keeps the job's iodepth rather than 1: engines size their
  // per-unit tables by it and index them by unit number, and the units
  // submitted here are the job's.
  td->pid = kiv_gettid();
  td->flow = nullptr;
  td->io_wq = nullptr;
  td->io_ops = nullptr;
  td->io_ops_data = nullptr;
  td->io_ops_init = false;
  td->cur_depth = td->io_u_queued = td->io_u_in_flight = 0;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    td->io_issues[d] = 0;
    td->io_issue_bytes[d] = 0;
    td->io_blocks[d] = 0;
    td->io_bytes[d] = 0;
    td->this_io_blocks[d] = 0;
    td->this_io_bytes[d] = 0;
    td->bytes_done[d] = 0;
    td->rate_io_issue_bytes[d] = 0;
  }
  td->bytes_verified = 0;
  td->offload_released = 0;
  memset(td->io_u_map, 0, sizeof(td->io_u_map));
  memset(td->io_u_submit, 0, sizeof(td->io_u_submit));
  memset(td->io_u_complete, 0, sizeof(td->io_u_complete));
  memset(td->io_u_total, 0, sizeof(td->io_u_total));
  td->total_submit = td->total_complete = 0;

  // The engine option block is the job's: ioengine_load copies it.
  if (ioengine_load(td)) return 1;
  if (td_io_init(td) || (td->io_ops->post_init && td->io_ops->post_init(td))) {
    close_ioengine(td);
    free_ioengine(td);
    return 1;
  }
  td_set_runstate(td, TD_RUNNING);
  return 0;
}

void rate_exit_worker(submit_worker* sw, unsigned int* sum_cnt) {
  thread_data* td = child_of(sw);
  thread_data* parent = sw->wq->td;
  (*sum_cnt)++;
  // Runs on the job's worker thread once the submission thread has ended.
  for (int k = 0; k < 7; k++) {
    parent->io_u_map[k] += td->io_u_map[k];
    parent->io_u_submit[k] += td->io_u_submit[k];
    parent->io_u_complete[k] += td->io_u_complete[k];
  }
  for (int k = 0; k < 4; k++) parent->io_u_total[k] += td->io_u_total[k];
  parent->total_submit += td->total_submit;
  parent->total_complete += td->total_complete;
  // Errors a continue_on_error job went on after are counted where they
  // happened: on this thread's record.
  if (td->total_err_count && !parent->total_err_count) parent->first_error = td->first_error;
  parent->total_err_count += td->total_err_count;
  if (td->io_ops) {
    close_ioengine(td);
    free_ioengine(td);
  }
  // Nothing else is the private record's own.
  td->files = nullptr;
  td->file_locks = nullptr;
  td->files_index = 0;
  td_set_runstate(td, TD_EXITED);
}

// n of the units this thread holds went back to the job: completed, or
// requeued for its worker to hand out again.
void give_back(thread_data* td, unsigned int n) {
  td->cur_depth -= n;
  td->offload_released += n;
}

bool same_file(const kiv_file* a, const kiv_file* b) {
  if (a == b) return true;
  return a && b && a->file_name && b->file_name && !strcmp(a->file_name, b->file_name);
}

// Whether a unit of another offloading job with "serialize_overlap" that is
// in flight overlaps u. Under the overlap check, which a job takes to leave
// the running states before it frees its units.
bool overlaps_in_flight(const io_u* u) {
  for_each_td(other) {
    const int state = other->runstate;
    if (state <= TD_SETTING_UP || state > TD_FSYNCING) continue;
    if (!units_in_overlap_checks(other) || !other->units_in_overlap_view) continue;
    const io_u_queue* q = &other->io_u_all;
    for (unsigned int i = 0; i < q->nr; i++) {
      const io_u* x = q->io_us[i];
      if (x == u || !(__atomic_load_n(&x->flags, __ATOMIC_ACQUIRE) & IO_U_F_FLIGHT)) continue;
      if (u->offset < x->offset + x->buflen && x->offset < u->offset + u->buflen &&
          same_file(u->file, x->file))
        return true;
    }
  }
  return false;
}

// Takes the overlap check once no unit in flight overlaps u; td_io_queue
// releases it when u is in flight. Units this thread itself has queued are
// reaped meanwhile, since no other thread would complete them.
void wait_for_free_range(thread_data* td, io_u* u) {
  overlap_check_lock();
  while (overlaps_in_flight(u)) {
    overlap_check_release();
    dprint(FD_RATE, "io_u %p waits for an overlapping unit in flight\n", static_cast<void*>(u));
    if (td->cur_depth > 1) {
      int r = io_u_queued_complete(td, 1);
      if (r > 0) give_back(td, static_cast<unsigned int>(r));
    } else {
      usleep(100);
    }
    overlap_check_lock();
  }
}

void rate_fn(submit_worker* sw, workqueue_work* work) {
  thread_data* td = child_of(sw);
  thread_data* parent = td->parent;
  io_u* u = work_to_io_u(work);

  dprint(FD_RATE, "io_u %p queued by %u\n", static_cast<void*>(u),
         static_cast<unsigned int>(kiv_gettid()));
  // The job's worker took the file reference and keeps the count of file
  // references: it drops the submitted units' ones itself (rate_submit_flush).
  io_u_set_flags(td, u, IO_U_F_NO_FILE_PUT);
  td->cur_depth++;

  int ret;
  for (;;) {
    if (td->o.serialize_overlap) wait_for_free_range(td, u);
    ret = td_io_queue(td, u);
    // A unit refused before it was marked in flight leaves it held.
    overlap_check_release();
    if (ret != KIV_Q_BUSY) break;
    int r = io_u_queued_complete(td, 1);
    if (r < 0) break;
    give_back(td, static_cast<unsigned int>(r));
    io_u_clear_flags(td, u, IO_U_F_FLIGHT);
  }

  dprint(FD_RATE, "io_u %p ret %d by %u\n", static_cast<void*>(u), ret,
         static_cast<unsigned int>(kiv_gettid()));
  const int ddir = u->ddir;
  const bool completed = ret == KIV_Q_COMPLETED;
  io_queue_event(td, u, &ret, ddir, nullptr, 0, nullptr);
  if (completed) {
    give_back(td, 1);
  } else if (ret == KIV_Q_QUEUED) {
    int r = io_u_queued_complete(td, parent->o.iodepth == 1 ? 1 : 0);
    if (r > 0) give_back(td, static_cast<unsigned int>(r));
  } else if (ret == KIV_Q_BUSY) {
    // Requeued for the job's worker to hand out again.
    give_back(td, 1);
  }

  if (ret < 0 || td->error) {
    pthread_mutex_lock(&parent->io_u_lock);
    pthread_cond_signal(&parent->free_cond);
    pthread_mutex_unlock(&parent->io_u_lock);
  }
}

bool rate_pre_sleep_flush(submit_worker* sw) {
  thread_data* td = child_of(sw);
  if (td->error) return false;
  return td->io_u_queued || td->cur_depth;
}

void rate_update_acct(submit_worker* sw);

void rate_pre_sleep(submit_worker* sw) {
  thread_data* td = child_of(sw);
  int r = io_u_quiesce(td);
  if (r > 0) give_back(td, static_cast<unsigned int>(r));
  // A unit that completed with an error leaves nothing to reap.
  if (!td->io_u_in_flight) give_back(td, td->cur_depth);
  // The units just reaped count before the worker goes idle: a flush that
  // sees it idle must see the job's counts complete.
  rate_update_acct(sw);
}

void add_and_zero(shared_word<uint64_t>* dst, shared_word<uint64_t>* src) {
  const uint64_t v = src->load();
  if (!v) return;
  dst->fetch_add(v);
  *src = 0;
}

void add_and_zero(uint64_t* dst, uint64_t* src) {
  if (!*src) return;
  __atomic_fetch_add(dst, *src, __ATOMIC_RELAXED);
  *src = 0;
}

void rate_update_acct(submit_worker* sw) {
  thread_data* td = child_of(sw);
  thread_data* parent = td->parent;
  for (int d = DDIR_READ; d <= DDIR_TRIM; d++) {
    if (!td_does_ddir(td, d)) continue;
    add_and_zero(&parent->io_bytes[d], &td->io_bytes[d]);
    add_and_zero(&parent->io_blocks[d], &td->io_blocks[d]);
    add_and_zero(&parent->this_io_blocks[d], &td->this_io_blocks[d]);
    add_and_zero(&parent->this_io_bytes[d], &td->this_io_bytes[d]);
    add_and_zero(&parent->bytes_done[d], &td->bytes_done[d]);
    if (d == DDIR_READ) add_and_zero(&parent->bytes_verified, &td->bytes_verified);
  }
  // The units given back leave the pending count only after their counts
  // are in the job's: the job's worker reads the pending count first, and
  // so may count a unit twice for a moment, but never misses one.
  if (td->offload_released) {
    parent->offload_pending.fetch_add(static_cast<uint64_t>(0) - td->offload_released,
                                      std::memory_order_release);
    td->offload_released = 0;
  }
}

const workqueue_ops rated_wq_ops = {
    .fn = rate_fn,
    .pre_sleep_flush_fn = rate_pre_sleep_flush,
    .pre_sleep_fn = rate_pre_sleep,
    .update_acct_fn = rate_update_acct,
    .alloc_worker_fn = rate_alloc_worker,
    .free_worker_fn = rate_free_worker,
    .init_worker_fn = rate_init_worker,
    .exit_worker_fn = rate_exit_worker,
    .nice = 0,
};

}  // namespace

int rate_submit_init(thread_data* td, sk_out* sk_out) {
  if (td->o.io_submit_mode != IO_MODE_OFFLOAD) return 0;
  workqueue* wq = new (std::nothrow) workqueue;
  if (!wq) {
    record_job_error(td, ENOMEM, "workqueue_init");
    return 1;
  }
  if (workqueue_init(td, wq, &rated_wq_ops, td->o.iodepth ? td->o.iodepth : 1, sk_out)) {
    delete wq;
    return 1;
  }
  td->io_wq = wq;
  return 0;
}

void rate_submit_enqueue(thread_data* td, io_u* u) {
  // Counted before a submission thread can give it back.
  td->offload_pending.fetch_add(1);
  workqueue_enqueue(td->io_wq, &u->work);
}

void rate_submit_flush(thread_data* td) {
  if (!td->io_wq) return;
  workqueue_flush(td->io_wq);
  // Idle threads hold no unit: whatever they gave back is counted.
  td->offload_pending = 0;
  // Nothing is in flight now. The units handed over never dropped their file
  // references (IO_U_F_NO_FILE_PUT): an open file keeps the one of its open
  // (unless it is being closed) and one per requeued unit that still names
  // it; the rest are dropped here, on the thread that takes them.
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (!f || !(f->flags & KIV_FILE_open)) continue;
    int keep = (f->flags & KIV_FILE_closing) ? 0 : 1;
    const io_u_ring* r = &td->io_u_requeues;
    for (unsigned int k = r->tail; k != r->head; k = (k + 1) & (r->max - 1))
      if (r->ring[k] && r->ring[k]->file == f) keep++;
    while (f->references > keep && (f->flags & KIV_FILE_open)) put_file_log(td, f);
  }
}

void rate_submit_exit(thread_data* td) {
  if (!td->io_wq) return;
  rate_submit_flush(td);
  workqueue_exit(td->io_wq);
  delete td->io_wq;
  td->io_wq = nullptr;
}
