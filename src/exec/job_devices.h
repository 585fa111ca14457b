// Worker set-up that concerns the kernel's handling of the job's I/O: the
// tracking of the utilisation of the disks its files are on ("disk_util").
// Worker thread, during set-up.
#pragma once

struct thread_data;

// Starts tracking the disks of the job's files; a file on no block device
// (tmpfs, a network file system) has none, and nothing is said about it.
void td_init_disk_util(thread_data* td);
