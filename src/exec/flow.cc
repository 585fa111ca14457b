/*
 * Holds a job back while its fraction of the group's counted units exceeds its fraction of the
 * group's weight. A job joins through flow_init_job, calls flow_threshold_exceeded before each
 * unit, and leaves through flow_exit_job, which takes its units and weight back out. The list
 * needs the lock, but the per-unit test uses only relaxed atomics.
 */
#include "exec/flow.h"

#include <mutex>

#include "base/log.h"
#include "io/io_u.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "os/gettime.h"

namespace {

// The groups, in creation order; the list and every group's refs change
// only under flow_lock. Workers are threads of one process, so the heap is
// shared by all of them.
std::mutex flow_lock;
kiv_flow* flow_list = nullptr;

// Caller holds flow_lock. tail ends at the last next pointer, or at flow_list when empty, so a new
// group is appended.
kiv_flow* flow_get(int id) {
  kiv_flow** tail = &flow_list;
  for (kiv_flow* f = flow_list; f; f = f->next) {
    if (f->id == id) return f;
    tail = &f->next;
  }
  kiv_flow* f = new (std::nothrow) kiv_flow;
  if (!f) return nullptr;
  f->id = id;
  *tail = f;
  return f;
}

}  // namespace

bool flow_over_share(uint64_t weight, uint64_t total_weight, uint64_t job_units,
                     uint64_t group_units) {
  if (!total_weight || !group_units) return false;
  // Doubles keep the fractions that integer division would truncate. Equality passes: 1/4 against
  // 1/4 goes on, 1/4 against 2/5 is over.
  return static_cast<double>(weight) / static_cast<double>(total_weight) <
         static_cast<double>(job_units) / static_cast<double>(group_units);
}

void flow_init_job(thread_data* td) {
  // A clone starts with its parent's group pointer: it joins on its own.
  td->flow = nullptr;
  td->flow_counter = 0;
  if (!td->o.flow) return;
  std::lock_guard<std::mutex> lock(flow_lock);
  kiv_flow* f = flow_get(td->o.flow_id);
  if (!f) {
    log_err("kiv: smalloc pool exhausted\n");
    return;
  }
  f->refs++;
  f->total_weight.fetch_add(td->o.flow, std::memory_order_relaxed);
  td->flow = f;
}

void flow_exit_job(thread_data* td) {
  kiv_flow* f = td->flow;
  if (!f) return;
  std::lock_guard<std::mutex> lock(flow_lock);
  f->flow_counter.fetch_sub(td->flow_counter, std::memory_order_relaxed);
  // Subtracts what joining added, so o.flow must not change in between.
  f->total_weight.fetch_sub(td->o.flow, std::memory_order_relaxed);
  td->flow = nullptr;
  td->flow_counter = 0;
  if (--f->refs) return;
  for (kiv_flow** p = &flow_list; *p; p = &(*p)->next) {
    if (*p == f) {
      *p = f->next;
      break;
    }
  }
  if (f->flow_counter.load(std::memory_order_relaxed) != 1)
    log_err("kiv: internal error: flow->flow_counter == 1\n");
  delete f;
}

bool flow_threshold_exceeded(thread_data* td) {
  kiv_flow* f = td->flow;
  if (!f) return false;
  if (flow_over_share(td->o.flow, f->total_weight.load(std::memory_order_relaxed), td->flow_counter,
                      f->flow_counter.load(std::memory_order_relaxed))) {
    if (td->o.flow_sleep) {
      io_u_quiesce(td);
      usec_sleep(td, td->o.flow_sleep);
    } else if (td->o.zone_mode == ZONE_MODE_ZBD) {
      io_u_quiesce(td);
    }
    return true;
  }
  // With two members of weight 1, one running alone passes at 0/1 and 1/2, then is held at 2/3
  // until the other counts a unit.
  f->flow_counter.fetch_add(1, std::memory_order_relaxed);
  td->flow_counter++;
  return false;
}

unsigned int flow_nr_groups() {
  std::lock_guard<std::mutex> lock(flow_lock);
  unsigned int n = 0;
  for (kiv_flow* f = flow_list; f; f = f->next) n++;
  return n;
}
