// The access distributions of a job, on top of the generators in lib/zipf.h
// and lib/gauss.h: the per-file offset generators of "random_distribution"
// zipf, pareto and normal, the file-choice generator of the non-uniform
// "file_service_type" kinds, and the lookup tables of the zoned
// distributions ("zoned:" and "zoned_abs:" lists).
//
// Everything here belongs to one job and is used by its worker thread only
// (the file-choice set-up also runs at job creation); nothing locks, and
// only td_zone_gen_index allocates.
#pragma once

#include <cstdint>

struct thread_data;
struct kiv_file;

// One slot of a zoned lookup table: the bounds of the zone that one
// percent of the accesses goes to, in percent of the file (zoned) and in
// bytes (zoned_abs). A uniform draw v in 1..100 selects slot v - 1.
struct zone_split_index {
  uint8_t size_perc;
  uint8_t size_perc_prev;
  uint64_t size;
  uint64_t size_prev;
};

// Builds td->zone_state_index from the job's zone splits (nothing when no
// direction has any; a direction without splits keeps an empty table).
// 0, or -ENOMEM. td_zone_free_index frees the tables; both may be called
// again.
int td_zone_gen_index(thread_data* td);
void td_zone_free_index(thread_data* td);

// Sets up the zipf, pareto or normal offset generator of every file of the
// job from "random_distribution"; nothing for the other distributions.
// Each file's range is its region in units of the smallest read or write
// block size; the seed comes from the file name ("randrepeat") or the
// job's block seed.
void td_init_file_distributions(thread_data* td);
// The next block of f's generator (below the range set up above).
uint64_t file_distribution_next(thread_data* td, kiv_file* f);

// Sets up the file-choice generator of a zipf, pareto or normal
// "file_service_type" over nr_files * 1024 values (hashing off, so the
// hottest values, and files, are neighbours), seeded from the job's file
// seed slot; nothing for the other kinds.
void td_init_file_service_distribution(thread_data* td);
// The next value of that generator; the file index is it shifted right by
// KIV_FSERVICE_SHIFT.
uint64_t file_service_next(thread_data* td);
