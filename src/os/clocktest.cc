// Whether the CPU clock is monotonic across processors: one thread pinned to
// each processor takes counter readings, and every reading wins a number from
// one shared sequence counter. Sorted by that number the readings of all
// processors form one global order in which a monotonic counter never drops.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/debug.h"
#include "base/log.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"

namespace {

// Readings per processor. The debug run is cut down on large machines so that
// it needs neither hundreds of megabytes nor minutes of contended swaps.
constexpr unsigned long kDebugEntries = 100000;
constexpr unsigned long kEntries = 1000;
constexpr unsigned long kMaxDebugTotal = 1600000;

struct clock_entry {
  uint32_t seq;
  uint32_t cpu;
  uint64_t tsc;
};

struct clock_thread {
  pthread_t thread;
  int cpu;
  int debug;
  kiv_sem* lock;
  unsigned long nr_entries;
  std::atomic<uint32_t>* seq;
  clock_entry* entries;
};

// A counter reading that is not taken before the preceding loads complete.
inline uint64_t ordered_cpu_clock(void) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_mfence();
  _mm_lfence();  // the counter read itself is not ordered by mfence
#else
  __asm__ __volatile__("" ::: "memory");
#endif
  return kiv_cpu_clock_read();
}

void* clock_thread_fn(void* data) {
  auto* t = static_cast<clock_thread*>(data);
  void* failed = reinterpret_cast<void*>(1);

  cpu_set_t* set = CPU_ALLOC(t->cpu + 1);
  if (!set) {
    log_err("clock cpuset init failed: %s\n", strerror(ENOMEM));
    return failed;
  }
  size_t set_size = CPU_ALLOC_SIZE(t->cpu + 1);
  CPU_ZERO_S(set_size, set);
  CPU_SET_S(t->cpu, set_size, set);
  int ret = pthread_setaffinity_np(pthread_self(), set_size, set);
  CPU_FREE(set);
  if (ret) {
    log_err("clock setaffinity failed: %s\n", strerror(ret));
    return failed;
  }

  kiv_sem_down(t->lock);

  uint64_t first = kiv_cpu_clock_read();
  unsigned long filled = 0;
  for (unsigned long i = 0; i < t->nr_entries; i++) {
    clock_entry* c = &t->entries[i];
    c->cpu = static_cast<uint32_t>(t->cpu);
    uint32_t seq;
    uint64_t tsc;
    bool full = false;
    for (;;) {
      seq = t->seq->load(std::memory_order_acquire);
      if (seq == UINT32_MAX) {
        full = true;
        break;
      }
      tsc = ordered_cpu_clock();
      if (t->seq->compare_exchange_strong(seq, seq + 1, std::memory_order_seq_cst)) break;
    }
    if (full) break;
    c->seq = seq;
    c->tsc = tsc;
    filled++;
  }

  if (t->debug && filled) {
    unsigned long long clocks = t->entries[filled - 1].tsc - t->entries[0].tsc;
    log_info("cs: cpu%3d: %llu clocks seen, first %llu\n", t->cpu, clocks,
             static_cast<unsigned long long>(first));
  }

  // A counter that reads zero throughout counts as broken.
  if (filled > 1 && !t->entries[0].tsc && !t->entries[filled - 1].tsc) return failed;
  return nullptr;
}

// The processors to test: those configured that this process may run on.
std::vector<int> test_cpus(void) {
  long conf = sysconf(_SC_NPROCESSORS_CONF);
  if (conf < 1) conf = 1;
  std::vector<int> cpus;
  cpu_set_t* allowed = CPU_ALLOC(conf);
  size_t size = CPU_ALLOC_SIZE(conf);
  bool have_mask = allowed && sched_getaffinity(0, size, allowed) == 0;
  for (int cpu = 0; cpu < conf; cpu++)
    if (!have_mask || CPU_ISSET_S(cpu, size, allowed)) cpus.push_back(cpu);
  if (allowed) CPU_FREE(allowed);
  if (cpus.empty())
    for (int cpu = 0; cpu < conf; cpu++) cpus.push_back(cpu);
  return cpus;
}

}  // namespace

unsigned int kiv_allowed_cpus(void) { return static_cast<unsigned int>(test_cpus().size()); }

int kiv_monotonic_clocktest(int debug) {
  if (debug) {
    log_info("cs: reliable_tsc: %s\n", tsc_reliable ? "yes" : "no");
    unsigned long saved = kiv_debug;
    kiv_debug |= 1UL << FD_TIME;
    calibrate_cpu_clock();
    kiv_debug = saved;
  } else {
    calibrate_cpu_clock();
  }
  return kiv_clocktest_run(debug);
}

int kiv_clocktest_run(int debug) {
  std::vector<int> cpus = test_cpus();
  unsigned int nr_cpus = static_cast<unsigned int>(cpus.size());

  unsigned long nr_entries = kEntries;
  if (debug) nr_entries = std::max(kEntries, std::min(kDebugEntries, kMaxDebugTotal / nr_cpus));

  std::vector<clock_thread> threads(nr_cpus);
  std::vector<clock_entry> entries(static_cast<size_t>(nr_cpus) * nr_entries);
  std::atomic<uint32_t> seq{0};

  if (debug) log_info("cs: Testing %u CPUs\n", nr_cpus);

  unsigned long failed = 0;
  unsigned int started = 0;
  for (unsigned int i = 0; i < nr_cpus; i++) {
    clock_thread* t = &threads[i];
    t->cpu = cpus[i];
    t->debug = debug;
    t->seq = &seq;
    t->nr_entries = nr_entries;
    t->entries = &entries[static_cast<size_t>(i) * nr_entries];
    t->lock = kiv_sem_init(KIV_SEM_LOCKED);
    if (!t->lock || pthread_create(&t->thread, nullptr, clock_thread_fn, t)) {
      if (t->lock) kiv_sem_remove(t->lock);
      failed++;
      break;
    }
    started++;
  }

  for (unsigned int i = 0; i < started; i++) kiv_sem_up(threads[i].lock);
  for (unsigned int i = 0; i < started; i++) {
    void* ret;
    pthread_join(threads[i].thread, &ret);
    if (ret) failed++;
    kiv_sem_remove(threads[i].lock);
  }
  threads.clear();

  if (failed) {
    if (debug) log_err("Clocksource test: %lu threads failed\n", failed);
    return 1;
  }

  size_t total = static_cast<size_t>(nr_entries) * started;
  std::sort(entries.begin(), entries.begin() + total,
            [](const clock_entry& a, const clock_entry& b) { return a.seq < b.seq; });
  for (size_t i = 1; i < total; i++)
    if (entries[i].seq == entries[i - 1].seq) log_err("cs: bug in atomic sequence!\n");

  unsigned long mismatches = 0;
  for (size_t i = 1; i < total; i++) {
    const clock_entry* prev = &entries[i - 1];
    const clock_entry* cur = &entries[i];
    if (cur->tsc >= prev->tsc) continue;
    mismatches++;
    if (!debug) break;
    log_info("cs: CPU clock mismatch (diff=%llu):\n",
             static_cast<unsigned long long>(prev->tsc - cur->tsc));
    log_info("\t CPU%3u: TSC=%llu, SEQ=%u\n", prev->cpu, static_cast<unsigned long long>(prev->tsc),
             prev->seq);
    log_info("\t CPU%3u: TSC=%llu, SEQ=%u\n", cur->cpu, static_cast<unsigned long long>(cur->tsc),
             cur->seq);
  }

  if (debug) {
    if (mismatches)
      log_info("cs: Failed: %lu\n", mismatches);
    else
      log_info("cs: Pass!\n");
  }
  return mismatches ? 1 : 0;
}
