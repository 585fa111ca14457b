// One file or device of a job, and the job's file operations: adding files,
// sizing and laying them out, opening and closing them for the engines,
// references, per-file locks and the random map of each file.
//
// A job's files belong to its worker thread; only the runner may call
// setup_files() before the worker starts ("create_serialize"). Job creation
// (add_file, add_dir_files, dup_files) runs on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/axmap.h"
#include "lib/compiler.h"
#include "lib/flist.h"
#include "lib/gauss.h"
#include "lib/lfsr.h"
#include "lib/zipf.h"

enum kiv_filetype {
  KIV_TYPE_FILE = 1,
  KIV_TYPE_BLOCK,
  KIV_TYPE_CHAR,
  KIV_TYPE_PIPE,
};

enum kiv_file_flags {
  KIV_FILE_open = 1 << 0,
  KIV_FILE_closing = 1 << 1,
  KIV_FILE_extend = 1 << 2,
  KIV_FILE_done = 1 << 3,
  KIV_FILE_size_known = 1 << 4,
  KIV_FILE_hashed = 1 << 5,
  KIV_FILE_partial_mmap = 1 << 6,
  KIV_FILE_axmap = 1 << 7,
  KIV_FILE_lfsr = 1 << 8,
  KIV_FILE_smalloc = 1 << 9,
  KIV_FILE_zone_emul = 1 << 10,  // an emulated zoned drive (it has a state file)
};

struct kiv_sem;
struct kiv_rwlock;
struct zoned_block_device_info;
struct kiv_zone_emul;

struct kiv_file {
  flist_head hash_list;  // in the file hash while KIV_FILE_hashed is set
  kiv_filetype filetype;
  int fd;         // -1 when closed
  int shadow_fd;  // a second descriptor kept open instead of closed, or -1
  unsigned int major, minor;
  int fileno;               // index in the job's files array
  char* file_name;          // full name, directory included
  uint64_t real_file_size;  // all ones: unknown
  uint64_t file_offset;     // start of the I/O region
  uint64_t io_size;         // length of the I/O region; all ones: unknown
  // zonemode=zbd: the device's zone table, shared with every job file of the
  // same name, and the job's zones [min_zone, max_zone).
  zoned_block_device_info* zbd_info;
  unsigned int min_zone, max_zone;
  // The emulated zoned drive behind the file while it is open, or null.
  kiv_zone_emul* zone_emul;
  // Per direction: offset just past the last unit, and where it began (all
  // ones: none yet).
  uint64_t last_pos[3];
  uint64_t last_start[3];
  // Lowest start and highest end of completed writes (all ones: none).
  uint64_t first_write, last_write;
  uint64_t* last_write_comp;
  unsigned int last_write_idx;
  uint64_t engine_pos;  // descriptor position as the sync engines left it
  void* engine_data;
  union {
    kiv_sem* lock;
    kiv_rwlock* rwlock;
  };
  int lock_mode;  // which member of the union is set (FILE_LOCK_*)
  // KIV_FILE_axmap or KIV_FILE_lfsr says which one is valid.
  union {
    axmap* io_axmap;
    kiv_lfsr lfsr;
  };
  // Offset generator of the zipf and pareto (zipf) or normal (gauss)
  // "random_distribution", set up with the random map.
  union {
    zipf_state zipf;
    gauss_state gauss;
  };
  int references;  // users holding the file open
  // kiv_file_flags; the job's worker changes them while its submission
  // threads read them.
  shared_word<unsigned int> flags;
  void* du;
};

struct thread_data;

// Set while files are laid out, so that the progress display can pause.

// Adding files (job creation). add_file returns the index of the new
// record, or -1 when no record could be allocated (the job must then fail).
int add_file(thread_data* td, const char* fname, int numjob, int inc);
// Installed by a server while it creates the jobs a peer described: asked for
// every file name (as the job will open it) before it is added, and for every
// directory before "opendir" reads it; non-zero refuses it (the check logs
// why). Null otherwise.
extern int (*kiv_file_add_check)(const thread_data* td, const char* name, bool is_dir);
int add_file_exclusive(thread_data* td, const char* fname);
// Files added before "lockfile" was parsed (a global "filename", say) get
// the job's kind of lock now; 0, or 1 when one cannot be created.
int add_file_locks(thread_data* td);
int add_dir_files(thread_data* td, const char* path);
// Gives a new clone its own copies of org's records; 0 or -ENOMEM.
int dup_files(thread_data* td, const thread_data* org);
int get_fileno(thread_data* td, const char* fname);
bool exists_and_not_regfile(const char* filename);
// A job without "filename" or files of its own gets nr_files files named by
// "filename_format" (or the object named like the job, when that is not a
// regular file); sets td->file_names_generated. 0, or 1 on failure.
int add_job_files(thread_data* td, const char* jobname, int job_add_num);
std::string make_filename(const char* format, const char* jobname, int jobnum, int filenum);
// Empties the process-wide list of names added by jobs with clones.
void filesetup_mem_free(void);

// Offsets back to the region's start, random map or LFSR reset.
void kiv_file_reset(thread_data* td, kiv_file* f);
void kiv_file_free(kiv_file* f);
void close_files(thread_data* td);
void free_release_files(thread_data* td);
void close_and_free_files(thread_data* td);
bool kiv_files_done(thread_data* td);
// Deletes every regular file of the job ("unlink_each_loop"); 0, or 1 with
// the job error recorded.
int unlink_all_files(thread_data* td);

// File operations that the engines install as their hooks; 0 or 1 (the job's
// error is then recorded). generic_close_file returns 0 or the close error.
int generic_open_file(thread_data* td, kiv_file* f);
int generic_close_file(thread_data* td, kiv_file* f);
int generic_get_file_size(thread_data* td, kiv_file* f);
int generic_prepopulate_file(thread_data* td, kiv_file* f);
// Drops the cached pages of an open file's I/O region; never fails (0).
int file_invalidate_cache(thread_data* td, kiv_file* f);
int kiv_set_directio(thread_data* td, kiv_file* f);
// Logs and records that the job's engine cannot drive f's emulated zoned
// drive (one without the KIV_ZONE_EMUL flag).
void refuse_zone_emul(thread_data* td, const kiv_file* f);

// References: get_file on open; put_file drops one and really closes the
// file (engine close_file hook) on the last. put_file returns 0 or an error.
void get_file(kiv_file* f);
int put_file(thread_data* td, kiv_file* f);
// The "lockfile" lock around one unit.
void lock_file(thread_data* td, kiv_file* f, int ddir);
void unlock_file(thread_data* td, kiv_file* f);
void unlock_file_all(thread_data* td, kiv_file* f);

// Worker set-up: 0 or 1 / true or false as the names say.
int setup_files(thread_data* td);
bool pre_read_files(thread_data* td);
bool init_random_map(thread_data* td);
uint64_t get_start_offset(thread_data* td, kiv_file* f);
uint64_t get_rand_file_size(thread_data* td);

// Whether a block device holds a mounted file system (from
// /proc/self/mountinfo); false when that cannot be told.
bool device_is_mounted(const char* dev);
