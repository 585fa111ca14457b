// Process and thread services for workers: ids, CPU placement, credentials,
// scheduling priority and running shell commands.
#pragma once

#include <sched.h>

int kiv_gettid(void);
// 0 or -errno.
int kiv_setaffinity(const cpu_set_t* mask);
int kiv_setgid(int gid);
int kiv_setuid(int uid);
// Adds inc to the thread's nice value; 0 or -errno.
int kiv_nice(int inc);
// Sets the calling thread's I/O priority (class << 13 | level, as the
// kernel's ioprio_set takes it); 0 or -errno.
int kiv_ioprio_set(unsigned int ioprio);
// Moves the calling thread to the idle scheduling class; 0 or -errno.
int kiv_set_sched_idle(void);
// Runs cmd through the system command interpreter; its exit status, or -1
// when it could not be run.
int kiv_system(const char* cmd);
// Quotes text as one word for the command interpreter.
void kiv_shell_quote(const char* text, char* out, unsigned long outlen);

// Serving each accepted server connection in a process of its own.
// The next child process of this one that has ended, without waiting: its id,
// with its wait status in *status (WIFEXITED and WEXITSTATUS apply); 0 when
// none has ended yet; -1 when there is none.
int kiv_reap_child(int* status);
// Where processes cannot be cloned: starts the program again with
// --server-internal and hands it the connected socket sk, which it serves;
// the child's id, or -1 (logged). -ENOSYS where the server forks instead.
int kiv_conn_handoff(int sk);
// In such a child: the socket handed over through the named pipe, or -1
// (logged); -ENOSYS where the server forks instead.
int kiv_conn_receive(const char* pipe_name);

// Ends a forked child without the process's exit handlers (they would tear
// down what the child shares with its parent). In a build with
// LeakSanitizer the child's heap is checked first, as exit() would have.
[[noreturn]] void kiv_exit_child(int status);
