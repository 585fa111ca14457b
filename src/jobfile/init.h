// Job records: the segments that hold them, creating a job from the global
// defaults, completing it once its options are parsed, and releasing it.
// Called from the main thread only, while the command line and job files are
// read (and by the server between runs).
#pragma once

#include "job/job_list.h"

struct thread_data;

enum { KIV_CLIENT_TYPE_CLI = 1, KIV_CLIENT_TYPE_GUI = 2 };

// Resets def_thread to the defaults of every option.
int prepare_def_thread(void);
thread_data* get_new_job(bool global, thread_data* parent, bool preserve_eo, const char* jobname);
void put_job(thread_data* td);
int add_job(thread_data* td, const char* jobname, int job_add_num, int recursed, int client_type);
// Jobs from a null-terminated list of option texts (a workload profile's
// command line): texts before the first "name=..." set the global defaults,
// each "name=..." starts a job copied from them. 0, or non-zero when a text
// or a job failed.
int add_job_opts(const char* const* opts, int client_type);
// Installed by a server while it creates the jobs a peer described: asked by
// add_job for every job (jobname as add_job got it) before its engine is
// loaded or its files added; non-zero refuses the job (the check logs why).
// Null otherwise.
extern int (*kiv_add_job_check)(const thread_data* td, const char* jobname);
void free_threads_shm(void);
void free_shm(void);
// Server mode, before a new batch of jobs: forget all job records.
void reset_kiv_state(void);
