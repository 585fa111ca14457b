// Worker set-up that concerns the kernel's handling of the job's I/O: the
// worker thread's I/O priority ("prio", "prioclass"), the I/O scheduler of
// the disks its files are on ("ioscheduler"), and the tracking of those
// disks' utilisation ("disk_util"). Worker thread, during set-up.
#pragma once

struct thread_data;

// 0, or 1 with the job's error recorded (the system's own text for a
// refused priority or scheduler).
int td_set_ioprio(thread_data* td);
// Needs the job's files to exist.
int td_switch_ioscheduler(thread_data* td);
// Starts tracking the disks of the job's files; a file on no block device
// (tmpfs, a network file system) has none, and nothing is said about it.
void td_init_disk_util(thread_data* td);
