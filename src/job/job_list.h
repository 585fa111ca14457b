// The job records: segments of JOBS_PER_SEGMENT records, allocated as job
// creation needs them, and the counters job creation keeps (jobs, groups,
// reports). Changed from the main thread only, while the command line and
// job files are read (and by the server between runs); read by everyone.
#pragma once

struct thread_data;

#define JOBS_PER_SEGMENT 8
#define REAL_MAX_SEG 512
#define REAL_MAX_JOBS (JOBS_PER_SEGMENT * (REAL_MAX_SEG - 1))

extern int nr_segments;
extern int groupid;
extern int stat_number;

// Makes room for one more record: a new segment when the current one is
// full. 0, or -1 with the reason logged.
int expand_thread_area(void);
// The next record (counted in thread_number), or null when no room is left.
thread_data* job_list_take_slot(void);
// Gives the last record taken back.
void job_list_drop_last(void);
// Calls release on every record of every segment and frees the segments.
void job_list_free(void (*release)(thread_data* td));
// Forgets every record but keeps the segments for the next batch of jobs.
void job_list_reset(void);
