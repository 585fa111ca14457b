// Where a run's results go. By default they are printed and written here;
// a server that serves a client installs its own table at start-up, which
// sends the reports, logs and verify states over the connection instead.
// Read by the reports, the log writers and the verify state loader.
#pragma once

#include <cstdint>
#include <vector>

#include "options/parse.h"

struct thread_data;
struct thread_stat;
struct group_run_stats;
struct io_log;

struct output_ops {
  // True while results go to a client instead of being printed here; the
  // other entries are used only then.
  bool (*remote)(void);
  void (*send_job_options)(const kiv_opt_list* opt_list, unsigned int gid);
  void (*send_ts)(const thread_stat* ts, const group_run_stats* rs);
  void (*send_gs)(const group_run_stats* rs);
  // The figures of every tracked disk, one record each.
  void (*send_du)(void);
  // 0 once the log is handed over; non-zero to write it here after all.
  int (*send_iolog)(thread_data* td, io_log* log, const char* name);
  // The verify state record of job index threadnumber (from 0), fetched from
  // the client: 0, or an error number.
  int (*get_verify_state)(const char* name, int threadnumber, std::vector<uint8_t>* record);
};

// Never null: the local table until a server installs its own.
extern const output_ops* kiv_output;

static inline bool kiv_output_remote(void) { return kiv_output->remote(); }
