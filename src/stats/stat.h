// Statistics and the reports printed from them.
#pragma once

struct thread_data;

extern struct kiv_sem* stat_sem;

void stat_init(void);
void stat_exit(void);
// The final report of all groups, in every selected format.
void __show_run_stats(void);
// Running statistics, on the first user signal or a status request.
void show_running_run_stats(void);
// Serves a pending status-dump request (the dump-status file).
void check_for_running_stats(void);
void print_status_init(int thread_number);
