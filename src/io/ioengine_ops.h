// The engine interface: the table of operations an engine fills in, and the
// td_io_ calls through which units and files reach a job's engine. Those calls
// keep the per-job bookkeeping (issue counters, queued and in-flight counts, the
// depth/submit/complete histograms, issue times, error recording), so that
// engines only move data.
//
// Thread safety: a job calls its engine from its
// own worker thread; engines keep per-job state in td->io_ops_data and the
// engine option block td->eo, never in the table.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

struct thread_data;
struct io_u;
struct kiv_file;
struct kiv_option;
struct zbd_zone;

#define KIV_IOOPS_VERSION 31

// Result of ->queue().
enum kiv_q_status {
  KIV_Q_COMPLETED = 0,  // finished on return; the unit's error and resid tell the outcome
  KIV_Q_QUEUED = 1,     // accepted; comes back through getevents/event
  KIV_Q_BUSY = 2,       // not accepted now; nothing was submitted
};

// What an engine can and cannot do. A job keeps its own copy of these in its
// flag word (from TD_ENG_FLAG_SHIFT up); td_ioengine_flagged() tests the copy.
enum kiv_ioengine_flags : unsigned int {
  KIV_SYNCIO = 1 << 0,       // queue() completes every unit; no commit/getevents/event needed
  KIV_RAWIO = 1 << 1,        // direct I/O: page-aligned buffers
  KIV_DISKLESSIO = 1 << 2,   // files are not real files
  KIV_NOEXTEND = 1 << 3,     // files cannot be extended
  KIV_NODISKUTIL = 1 << 4,   // no disk-utilisation accounting
  KIV_UNIDIR = 1 << 5,       // data flows one way: no verification read-back phase
  KIV_NOIO = 1 << 6,         // moves no data: no buffers, no data direction
  KIV_PIPEIO = 1 << 7,       // the target cannot seek
  KIV_BARRIER = 1 << 8,      // honours write barriers
  KIV_MEMALIGN = 1 << 9,     // heap I/O memory must be aligned
  KIV_BIT_BASED = 1 << 10,   // rates in bits by default
  KIV_FAKEIO = 1 << 11,      // only pretends: data never verified, files never laid out
  KIV_NOSTATS = 1 << 12,     // completions are not entered into the statistics
  KIV_NOFILEHASH = 1 << 13,  // files stay out of the global file registry
  KIV_ASYNCIO_SYNC_TRIM = 1 << 14,        // asynchronous, but trims complete in queue()
  KIV_NO_OFFLOAD = 1 << 15,               // not usable with io_submit_mode=offload
  KIV_ASYNCIO_SETS_ISSUE_TIME = 1 << 16,  // the engine stamps issue times in commit()
  KIV_ZONE_EMUL = 1 << 17,                // honours the write pointers of an emulated zoned drive
};

struct ioengine_ops;

// Link in the registry list.
struct ioengine_list {
  ioengine_ops* next;
  ioengine_ops* prev;
};

// One engine. Every operation but queue is optional; an engine without
// KIV_SYNCIO needs getevents and event as well. Fields keep this order so
// that engines built as shared libraries against version 31 keep working.
struct ioengine_ops {
  ioengine_list list;
  const char* name;
  int version;                    // KIV_IOOPS_VERSION
  int flags;                      // kiv_ioengine_flags
  void* dlhandle;                 // library handle of an engine loaded from a library, else null
  int (*setup)(thread_data* td);  // file setup, in place of sizing every file
  int (*init)(thread_data* td);   // per job, before the units exist
  int (*post_init)(thread_data* td);      // after the units and their buffers exist
  int (*prep)(thread_data* td, io_u* u);  // non-zero: the unit cannot be issued
  kiv_q_status (*queue)(thread_data* td, io_u* u);
  int (*commit)(thread_data* td);  // push queued units; 0 or a negative errno
  // Reaps between min and max completions, waiting at most t (null: no
  // limit, zero: poll); the number reaped or a negative errno.
  int (*getevents)(thread_data* td, unsigned int min, unsigned int max, const timespec* t);
  io_u* (*event)(thread_data* td, int n);  // unit of the n-th completion of the last getevents
  char* (*errdetails)(io_u* u);            // malloc'ed text, freed by the caller
  int (*cancel)(thread_data* td, io_u* u);
  void (*cleanup)(thread_data* td);
  int (*open_file)(thread_data* td, kiv_file* f);
  int (*close_file)(thread_data* td, kiv_file* f);
  int (*invalidate)(thread_data* td, kiv_file* f);
  int (*unlink_file)(thread_data* td, kiv_file* f);
  int (*get_file_size)(thread_data* td, kiv_file* f);
  int (*prepopulate_file)(thread_data* td, kiv_file* f);
  void (*terminate)(thread_data* td);
  int (*iomem_alloc)(thread_data* td, size_t size);  // sets td->orig_buffer; 0 on success
  void (*iomem_free)(thread_data* td);
  int (*io_u_init)(thread_data* td, io_u* u);
  void (*io_u_free)(thread_data* td, io_u* u);
  int (*get_zoned_model)(thread_data* td, kiv_file* f, int* model);
  int (*report_zones)(thread_data* td, kiv_file* f, uint64_t offset, zbd_zone* zones,
                      unsigned int nr_zones);
  int (*reset_wp)(thread_data* td, kiv_file* f, uint64_t offset, uint64_t length);
  int (*get_max_open_zones)(thread_data* td, kiv_file* f, unsigned int* max_open_zones);
  // The engine's option block: option_struct_size bytes whose first member
  // points back to the job; the rows of `options` address its members.
  int option_struct_size;
  kiv_option* options;
  // Zone operations added after version 31's table, so that they extend it:
  // mark the zones of [offset, offset + length) full, and write length bytes
  // of buf at the write pointer of zone z. 0 or a negative errno.
  int (*finish_zone)(thread_data* td, kiv_file* f, uint64_t offset, uint64_t length);
  int (*move_zone_wp)(thread_data* td, kiv_file* f, zbd_zone* z, uint64_t length, const char* buf);
};

// Calls into the engine, with all bookkeeping.
int td_io_init(thread_data* td);
int td_io_prep(thread_data* td, io_u* u);
kiv_q_status td_io_queue(thread_data* td, io_u* u);
// The process-wide overlap check of offloaded submission with
// "serialize_overlap": a submission thread takes it before it looks for units
// in flight that overlap its own, and td_io_queue releases it once the unit
// is marked in flight, so that no two threads see the same range free.
// overlap_check_release does nothing on a thread that does not hold it.
void overlap_check_lock(void);
void overlap_check_release(void);
// Whether this thread holds the overlap check.
bool overlap_check_is_held(void);
// What td_io_queue does after the engine's queue() returned ret for u, whose
// xfer_buflen was buflen at the call: the zone hook and file unlock, the
// take-back of a busy unit's issue, the error hints, and the submit, depth
// and issue counts. Returns ret.
kiv_q_status td_io_queue_settle(thread_data* td, io_u* u, kiv_q_status ret,
                                unsigned long long buflen);
void td_io_commit(thread_data* td);
int td_io_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t);
int td_io_open_file(thread_data* td, kiv_file* f);
int td_io_close_file(thread_data* td, kiv_file* f);
int td_io_unlink_file(thread_data* td, kiv_file* f);
int td_io_get_file_size(thread_data* td, kiv_file* f);
