#include "stats/stat.h"

#include "os/kiv_sem.h"

kiv_sem* stat_sem;

// Live status dumps take stat_sem against the workers' run-time updates.
void stat_init(void) { stat_sem = kiv_sem_init(KIV_SEM_UNLOCKED); }

void stat_exit(void) {
  if (!stat_sem) return;
  // Taken for good, so that no dump can still be running.
  kiv_sem_down(stat_sem);
  kiv_sem_remove(stat_sem);
  stat_sem = nullptr;
}

// The statistics records and their report formats are not built yet: jobs
// count their bytes and blocks, but nothing is summed or printed here.
void __show_run_stats(void) {}
void show_running_run_stats(void) {}
void check_for_running_stats(void) {}
void print_status_init(int) {}
