/*
 * Hands out job records from heap segments of fixed size, so a record keeps its address as more
 * are added. Segments fill in order, which lets tnumber_to_td find a record by division alone.
 */
#include "job/job_list.h"

#include <new>

#include "base/log.h"
#include "job/thread_data.h"

thread_data def_thread;
int thread_number;
int nr_segments;
int groupid;
int stat_number;

namespace {

struct thread_segment {
  thread_data* threads;
  int nr_threads;
};

thread_segment segments[REAL_MAX_SEG];
int cur_segment;

}  // namespace

// Job 10 is slot 2 of segment 1: 10 / 8 = 1, 10 % 8 = 2.
thread_data* tnumber_to_td(int i) {
  if (i < 0 || i >= thread_number) return nullptr;
  return &segments[i / JOBS_PER_SEGMENT].threads[i % JOBS_PER_SEGMENT];
}

int expand_thread_area(void) {
  if (nr_segments && segments[cur_segment].nr_threads < JOBS_PER_SEGMENT) return 0;
  // Stops at 511 segments, 4088 records, to match REAL_MAX_JOBS.
  if (nr_segments >= REAL_MAX_SEG - 1) {
    log_err("error: maximum number of jobs reached.\n");
    return -1;
  }
  // Workers are threads of this process, so the records need no shared segment.
  thread_data* threads = new (std::nothrow) thread_data[JOBS_PER_SEGMENT];
  if (!threads) {
    log_err("error: failed to setup shm segment\n");
    return -1;
  }
  if (nr_segments) cur_segment++;
  segments[cur_segment].threads = threads;
  segments[cur_segment].nr_threads = 0;
  nr_segments++;
  return 0;
}

thread_data* job_list_take_slot(void) {
  if (expand_thread_area()) return nullptr;
  thread_segment* seg = &segments[cur_segment];
  thread_number++;
  return &seg->threads[seg->nr_threads++];
}

void job_list_drop_last(void) {
  // cur_segment stays put, so the next take reuses this slot.
  segments[cur_segment].nr_threads--;
  thread_number--;
}

void job_list_free(void (*release)(thread_data* td)) {
  for (int i = 0; i < nr_segments; i++) {
    thread_segment* seg = &segments[i];
    if (!seg->threads) continue;
    // Includes slots no job took, so release must accept an unused record.
    for (int k = 0; k < JOBS_PER_SEGMENT; k++) release(&seg->threads[k]);
    delete[] seg->threads;
    seg->threads = nullptr;
    seg->nr_threads = 0;
  }
  nr_segments = 0;
  cur_segment = 0;
  thread_number = 0;
}

// Records are neither released nor cleared, so a slot taken again still holds its earlier
// contents.
void job_list_reset(void) {
  groupid = 0;
  thread_number = 0;
  cur_segment = 0;
  for (int i = 0; i < nr_segments; i++) segments[i].nr_threads = 0;
  stat_number = 0;
}
