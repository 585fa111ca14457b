// The helper thread: the program's periodic timer (progress line, status
// dumps, periodic samples). Created and ended by the job runner.
#pragma once

struct kiv_sem;
struct sk_out;

// 0, or 1 when the thread could not be started. Returns once the thread runs.
int helper_thread_create(kiv_sem* startup_sem, sk_out* sk);
void helper_thread_exit(void);
void helper_thread_destroy(void);
void helper_reset(void);
void helper_do_stat(void);
bool helper_should_exit(void);
