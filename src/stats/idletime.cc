/*
 * Estimates how idle each processor is by letting one pinned thread per configured processor spin
 * on memory work and comparing the work done with the elapsed time. The calls must come in the
 * order init, start, stop, show, cleanup: init creates and calibrates the threads and leaves them
 * parked, start lets them spin, and stop ends the spinning and works out the results. The main
 * thread and each profiling thread hand over through that record's lock, cond, state and release
 * flags, while ipc.status tells all threads at once why to end.
 */
#include "stats/idletime.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/buf_output.h"
#include "base/globals.h"
#include "base/json.h"
#include "base/log.h"
#include "job/thread_data.h"
#include "os/gettime.h"
#include "os/process.h"

namespace {

// One profiling thread. The main thread and the profiling thread meet under
// lock: the state moves TD_NOT_CREATED -> TD_CREATED (main) -> TD_INITIALIZED
// (calibrated) -> TD_RUNNING (released by start) -> TD_EXITED.
struct idle_prof_thread {
  pthread_t thread{};
  int cpu = 0;
  int state = TD_NOT_CREATED;
  timespec tps{};
  timespec tpe{};
  double cali_time = 0;  // microseconds per unit
  double loops = 0;      // units completed, fractional
  double idleness = 0;   // 0..1
  unsigned char* data = nullptr;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool init_released = false;   // the main thread has created every thread
  bool start_released = false;  // the jobs have started (or profiling ended)
};

// Everything but status is set by the main thread before the profiling threads are created, so
// they read page_size and their data pointers without a lock.
struct idle_prof_common {
  std::vector<std::unique_ptr<idle_prof_thread>> ipts;
  int nr_cpus = 0;
  // Read by the spinning threads after every byte of work.
  std::atomic<int> status{IDLE_PROF_STATUS_OK};
  int opt = IDLE_PROF_OPT_NONE;
  double cali_mean = 0;
  double cali_stddev = 0;
  std::vector<unsigned char> buf;  // one page per processor
  long page_size = 4096;
};

idle_prof_common ipc;

// One unit of work: fills the page; false when profiling was told to stop,
// with *done set to the bytes written.
bool idle_prof_do_unit(unsigned char* data, long page, uint64_t j, long* done) {
  // The start offset moves by one byte per unit: with a 4096-byte page and j = 1, k = 0 writes
  // index 1 and k = 4095 wraps to index 0. The status test belongs to the unit's cost, so
  // calibration and the real run must both go through this function.
  for (long k = 0; k < page; k++) {
    data[(static_cast<uint64_t>(k) + j) % static_cast<uint64_t>(page)] =
        static_cast<unsigned char>(k % 256);
    if (ipc.status.load(std::memory_order_relaxed) == IDLE_PROF_STATUS_PROF_STOP) {
      *done = k;
      return false;
    }
  }
  *done = page;
  return true;
}

// Takes the fastest of ten rounds, since interruptions can only make a round slower. A round has
// 1000 units, so a best of 2500 us gives 2.5 us per unit. Rounds measured as 0 us are ignored; if
// all are, the result is 0.
double calibrate(idle_prof_thread* ipt) {
  uint64_t best = 0;
  long done;
  for (int i = 0; i < 10; i++) {
    timespec t;
    kiv_gettime(&t);
    for (uint64_t j = 0; j < 1000; j++) idle_prof_do_unit(ipt->data, ipc.page_size, j, &done);
    uint64_t us = utime_since_now(&t);
    if (us && (!best || us < best)) best = us;
  }
  return static_cast<double>(best) / 1000.0;
}

void set_state(idle_prof_thread* ipt, int state) {
  pthread_mutex_lock(&ipt->lock);
  ipt->state = state;
  pthread_cond_broadcast(&ipt->cond);
  pthread_mutex_unlock(&ipt->lock);
}

void* idle_prof_thread_main(void* arg) {
  auto* ipt = static_cast<idle_prof_thread*>(arg);

  // Waiting here lets the main thread store TD_CREATED without overwriting a later state, and lets
  // a failed creation of a later thread be seen as ABORT below.
  pthread_mutex_lock(&ipt->lock);
  while (!ipt->init_released) pthread_cond_wait(&ipt->cond, &ipt->lock);
  pthread_mutex_unlock(&ipt->lock);
  if (ipc.status.load() == IDLE_PROF_STATUS_ABORT) {
    set_state(ipt, TD_EXITED);
    return nullptr;
  }

  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(ipt->cpu, &mask);
  // Pinning comes before calibration so that the unit is timed on the processor this thread will
  // measure.
  if (kiv_setaffinity(&mask)) {
    log_err("kiv: kiv_setaffinity failed\n");
    set_state(ipt, TD_EXITED);
    return nullptr;
  }
  ipt->cali_time = calibrate(ipt);
  // The priority drops only after calibration; otherwise the unit time would include waiting for
  // other work on the processor.
  if (kiv_set_sched_idle()) {
    log_err("kiv: kiv_set_sched_idle failed\n");
    set_state(ipt, TD_EXITED);
    return nullptr;
  }

  pthread_mutex_lock(&ipt->lock);
  ipt->state = TD_INITIALIZED;
  pthread_cond_broadcast(&ipt->cond);
  while (!ipt->start_released) pthread_cond_wait(&ipt->cond, &ipt->lock);
  pthread_mutex_unlock(&ipt->lock);

  // PROF_STOP is not tested here: if the run ended before this thread woke, the first unit stops
  // at once and both timestamps are still set.
  int st = ipc.status.load();
  if (st == IDLE_PROF_STATUS_ABORT || st == IDLE_PROF_STATUS_CALI_STOP) {
    set_state(ipt, TD_EXITED);
    return nullptr;
  }

  kiv_gettime(&ipt->tps);
  set_state(ipt, TD_RUNNING);
  uint64_t j = 0;
  long k = 0;
  while (idle_prof_do_unit(ipt->data, ipc.page_size, j, &k)) j++;
  // The end time and loops must be stored before TD_EXITED is published, because the main thread
  // reads them as soon as it sees that state.
  kiv_gettime(&ipt->tpe);
  // Adds the unfinished unit as a fraction: 1000 full units and 1024 bytes of a 4096-byte page
  // give 1000.25.
  ipt->loops = static_cast<double>(j) + static_cast<double>(k) / static_cast<double>(ipc.page_size);
  set_state(ipt, TD_EXITED);
  return nullptr;
}

// Waits (in 1 s steps) until the thread's state passes pred.
template <typename Pred>
void wait_state(idle_prof_thread* ipt, Pred pred) {
  pthread_mutex_lock(&ipt->lock);
  while (!pred(ipt->state)) {
    timespec ts;
    // pthread_cond_timedwait takes an absolute time, on CLOCK_REALTIME for a condition variable
    // with default attributes.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 1;
    pthread_cond_timedwait(&ipt->cond, &ipt->lock, &ts);
  }
  pthread_mutex_unlock(&ipt->lock);
}

// Sets the given flag in each record under its lock. The flag stays set, so a thread that reaches
// its wait later passes straight through.
void release(bool idle_prof_thread::*flag) {
  for (auto& ipt : ipc.ipts) {
    pthread_mutex_lock(&ipt->lock);
    ipt.get()->*flag = true;
    pthread_cond_broadcast(&ipt->cond);
    pthread_mutex_unlock(&ipt->lock);
  }
}

double system_idleness() {
  if (ipc.ipts.empty()) return 0;
  double sum = 0;
  for (auto& ipt : ipc.ipts) sum += ipt->idleness;
  return sum / static_cast<double>(ipc.ipts.size()) * 100.0;
}

double cpu_idleness(int cpu) {
  // After a failed init there can be fewer records than nr_cpus, and the printing loop runs to
  // nr_cpus.
  if (cpu < 0 || cpu >= static_cast<int>(ipc.ipts.size())) {
    log_err("kiv: idle profiling invalid cpu index\n");
    return 0;
  }
  return ipc.ipts[static_cast<size_t>(cpu)]->idleness * 100.0;
}

}  // namespace

int kiv_idle_prof_parse_opt(const char* arg) {
  if (!arg || !*arg) {
    log_err("kiv: empty idle-prof option string\n");
    return -1;
  }
  // Runs the whole cycle at once; the threads calibrate, park and then leave without spinning.
  if (!strcmp(arg, "calibrate")) {
    ipc.opt = IDLE_PROF_OPT_CALI;
    kiv_idle_prof_init();
    kiv_idle_prof_start();
    kiv_idle_prof_stop();
    show_idle_prof_stats(KIV_OUTPUT_NORMAL, nullptr, nullptr);
    kiv_idle_prof_cleanup();
    return 1;
  }
  if (!strcmp(arg, "system")) {
    ipc.opt = IDLE_PROF_OPT_SYSTEM;
    return 0;
  }
  if (!strcmp(arg, "percpu")) {
    ipc.opt = IDLE_PROF_OPT_PERCPU;
    return 0;
  }
  log_err("kiv: incorrect idle-prof option: %s\n", arg);
  return -1;
}

void kiv_idle_prof_init(void) {
  long n = sysconf(_SC_NPROCESSORS_CONF);
  ipc.nr_cpus = n > 0 ? static_cast<int>(n) : 1;
  ipc.status = IDLE_PROF_STATUS_OK;
  if (ipc.opt == IDLE_PROF_OPT_NONE) return;

  long page = sysconf(_SC_PAGESIZE);
  ipc.page_size = page > 0 ? page : 4096;
  ipc.buf.assign(static_cast<size_t>(ipc.page_size) * static_cast<size_t>(ipc.nr_cpus), 0);

  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret) {
    log_err("kiv: pthread_attr_init %s\n", strerror(ret));
    ipc.status = IDLE_PROF_STATUS_ABORT;
    return;
  }
  if ((ret = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM))) {
    log_err("kiv: pthread_attr_setscope %s\n", strerror(ret));
    ipc.status = IDLE_PROF_STATUS_ABORT;
    pthread_attr_destroy(&attr);
    return;
  }

  for (int i = 0; i < ipc.nr_cpus; i++) {
    // Records are held by pointer because threads keep their addresses while the vector grows. The
    // record is stored before pthread_create, so a failed one remains as TD_NOT_CREATED, which
    // stop accepts as ended.
    auto ipt = std::make_unique<idle_prof_thread>();
    ipt->cpu = i;
    ipt->data = ipc.buf.data() + static_cast<size_t>(i) * static_cast<size_t>(ipc.page_size);
    idle_prof_thread* p = ipt.get();
    ipc.ipts.push_back(std::move(ipt));
    if ((ret = pthread_create(&p->thread, &attr, idle_prof_thread_main, p))) {
      log_err("kiv: pthread_create %s\n", strerror(ret));
      ipc.status = IDLE_PROF_STATUS_ABORT;
      break;
    }
    // Detached threads are never joined; TD_EXITED is the only sign that one has finished.
    if ((ret = pthread_detach(p->thread))) log_err("kiv: pthread_detach %s\n", strerror(ret));
    set_state(p, TD_CREATED);
  }
  pthread_attr_destroy(&attr);
  // Needed after a failure too, or the threads already created would wait forever.
  release(&idle_prof_thread::init_released);

  if (ipc.status.load() != IDLE_PROF_STATUS_ABORT) {
    for (auto& ipt : ipc.ipts) {
      wait_state(ipt.get(), [](int s) { return s == TD_INITIALIZED || s == TD_EXITED; });
      if (ipt->state == TD_EXITED) ipc.status = IDLE_PROF_STATUS_ABORT;
    }
  }
  if (ipc.status.load() != IDLE_PROF_STATUS_ABORT) {
    double sum = 0;
    for (auto& ipt : ipc.ipts) sum += ipt->cali_time;
    ipc.cali_mean = sum / ipc.nr_cpus;
    double var = 0;
    for (auto& ipt : ipc.ipts)
      var += (ipt->cali_time - ipc.cali_mean) * (ipt->cali_time - ipc.cali_mean);
    // Sample deviation, dividing by n - 1: unit times of 2.0 and 2.4 give mean 2.2 and about 0.28.
    // One processor gives 0.
    ipc.cali_stddev = ipc.nr_cpus > 1 ? sqrt(var / (ipc.nr_cpus - 1)) : 0;
  } else {
    ipc.cali_mean = 0;
    ipc.cali_stddev = 0;
  }
  if (ipc.opt == IDLE_PROF_OPT_CALI) ipc.status = IDLE_PROF_STATUS_CALI_STOP;
}

void kiv_idle_prof_start(void) {
  if (ipc.opt == IDLE_PROF_OPT_NONE) return;
  release(&idle_prof_thread::start_released);
}

// Needs kiv_idle_prof_start first, even after an abort: parked threads look at status only once
// released, and the waits below have no overall limit.
void kiv_idle_prof_stop(void) {
  if (ipc.opt == IDLE_PROF_OPT_NONE) return;
  if (ipc.opt == IDLE_PROF_OPT_CALI || ipc.status.load() == IDLE_PROF_STATUS_ABORT) {
    // Threads that were waiting for the start have ended or end now; they
    // must be gone before their records are.
    for (auto& ipt : ipc.ipts)
      wait_state(ipt.get(), [](int s) { return s == TD_EXITED || s == TD_NOT_CREATED; });
    return;
  }
  ipc.status = IDLE_PROF_STATUS_PROF_STOP;
  for (auto& ipt : ipc.ipts) {
    wait_state(ipt.get(), [](int s) { return s == TD_EXITED || s == TD_NOT_CREATED; });
    double us = static_cast<double>(utime_since(&ipt->tps, &ipt->tpe));
    // Time spent working over time elapsed: 1,500,000 units at 2 us in 6,000,000 us give 0.5,
    // shown as 50%.
    ipt->idleness = us > 0 && ipc.cali_mean > 0 ? ipt->loops * ipc.cali_mean / us : 0;
  }
}

// Call only after stop has seen the threads end, since they use these records and the page buffer.
void kiv_idle_prof_cleanup(void) {
  for (auto& ipt : ipc.ipts) {
    pthread_mutex_destroy(&ipt->lock);
    pthread_cond_destroy(&ipt->cond);
  }
  ipc.ipts.clear();
  ipc.buf.clear();
}

void show_idle_prof_stats(int output, json_object* parent, buf_output* out) {
  if (ipc.opt == IDLE_PROF_OPT_NONE) return;
  if (output == KIV_OUTPUT_NORMAL) {
    // Relies on the enum order, where the system and percpu modes come after calibration.
    bool prof = ipc.opt > IDLE_PROF_OPT_CALI;
    if (prof)
      __log_buf(out, "\nCPU idleness:\n");
    else
      __log_buf(out, "CPU idleness:\n");
    if (prof) __log_buf(out, "  system: %3.2f%%\n", system_idleness());
    if (ipc.opt == IDLE_PROF_OPT_PERCPU) {
      __log_buf(out, "  percpu: %3.2f%%", cpu_idleness(0));
      for (int i = 1; i < ipc.nr_cpus; i++) __log_buf(out, ", %3.2f%%", cpu_idleness(i));
      __log_buf(out, "\n");
    }
    __log_buf(out, "  unit work: mean=%3.2fus,", ipc.cali_mean);
    __log_buf(out, " stddev=%3.2f\n", ipc.cali_stddev);
    return;
  }
  if ((output & KIV_OUTPUT_JSON) && parent) {
    json_object* obj = json_create_object();
    json_object_add_value_object(parent, "cpu_idleness", obj);
    json_object_add_value_float(obj, "system", system_idleness());
    if (ipc.opt == IDLE_PROF_OPT_PERCPU) {
      char name[32];
      for (int i = 0; i < ipc.nr_cpus; i++) {
        snprintf(name, sizeof(name), "cpu-%d", i);
        json_object_add_value_float(obj, name, cpu_idleness(i));
      }
    }
    json_object_add_value_float(obj, "unit_mean", ipc.cali_mean);
    json_object_add_value_float(obj, "unit_stddev", ipc.cali_stddev);
  }
}
