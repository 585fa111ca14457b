// The engine interface: a table of operations per engine, registered by name.
// The layer of td_io_ functions around it does the bookkeeping, so engines
// only move data.
#pragma once

#include <cstddef>
#include <cstdint>

struct thread_data;
struct io_u;
struct kiv_file;
struct kiv_option;

#define KIV_IOOPS_VERSION 31

// Result of ->queue().
enum kiv_q_status {
  KIV_Q_COMPLETED = 0,  // done synchronously, unit's error/resid are final
  KIV_Q_QUEUED = 1,     // in the engine; completes through getevents/event
  KIV_Q_BUSY = 2,       // not accepted now; requeue and retry after reaping
};

// Capability flags (stored in the job's flags from TD_ENG_FLAG_SHIFT up).
enum kiv_ioengine_flags {
  KIV_SYNCIO = 1 << 0,
  KIV_RAWIO = 1 << 1,
  KIV_DISKLESSIO = 1 << 2,
  KIV_NOEXTEND = 1 << 3,
  KIV_NODISKUTIL = 1 << 4,
  KIV_UNIDIR = 1 << 5,
  KIV_NOIO = 1 << 6,
  KIV_PIPEIO = 1 << 7,
  KIV_BARRIER = 1 << 8,
  KIV_MEMALIGN = 1 << 9,
  KIV_BIT_BASED = 1 << 10,
  KIV_FAKEIO = 1 << 11,
  KIV_NOSTATS = 1 << 12,
  KIV_NOFILEHASH = 1 << 13,
  KIV_ASYNCIO_SYNC_TRIM = 1 << 14,
  KIV_NO_OFFLOAD = 1 << 15,
  KIV_ASYNCIO_SETS_ISSUE_TIME = 1 << 16,
};

struct ioengine_ops {
  const char* name;
  int version;
  int flags;
  int (*setup)(thread_data*);
  int (*init)(thread_data*);
  int (*post_init)(thread_data*);
  int (*prep)(thread_data*, io_u*);
  kiv_q_status (*queue)(thread_data*, io_u*);
  int (*commit)(thread_data*);
  int (*getevents)(thread_data*, unsigned int min, unsigned int max, const struct timespec*);
  io_u* (*event)(thread_data*, int);
  char* (*errdetails)(io_u*);
  int (*cancel)(thread_data*, io_u*);
  void (*cleanup)(thread_data*);
  int (*open_file)(thread_data*, kiv_file*);
  int (*close_file)(thread_data*, kiv_file*);
  int (*invalidate)(thread_data*, kiv_file*);
  int (*unlink_file)(thread_data*, kiv_file*);
  int (*get_file_size)(thread_data*, kiv_file*);
  int (*prepopulate_file)(thread_data*, kiv_file*);
  void (*terminate)(thread_data*);
  int (*iomem_alloc)(thread_data*, size_t);
  void (*iomem_free)(thread_data*);
  int (*io_u_init)(thread_data*, io_u*);
  void (*io_u_free)(thread_data*, io_u*);
  int (*get_zoned_model)(thread_data*, kiv_file*, int*);
  int (*report_zones)(thread_data*, kiv_file*, uint64_t, void*, unsigned int);
  int (*reset_wp)(thread_data*, kiv_file*, uint64_t, uint64_t);
  int (*get_max_open_zones)(thread_data*, kiv_file*, unsigned int*);
  int (*finish_zone)(thread_data*, kiv_file*, uint64_t, uint64_t);
  int option_struct_size;
  kiv_option* options;
};

// Registry: engines register themselves at start-up; lookup is by name.
void register_ioengine(const ioengine_ops* ops);
void register_builtin_ioengines(void);
const ioengine_ops* find_ioengine(const char* name);

// The bookkeeping layer every caller goes through.
int td_io_init(thread_data* td);
int td_io_prep(thread_data* td, io_u* u);
kiv_q_status td_io_queue(thread_data* td, io_u* u);
int td_io_commit(thread_data* td);
int td_io_getevents(thread_data* td, unsigned int min, unsigned int max, const struct timespec* t);
void close_ioengine(thread_data* td);

