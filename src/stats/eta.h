// The progress record of running jobs (jobs_eta), the estimate of the time
// left, and the one-line progress display built from them.
//
// The helper thread computes and prints the line; a server sends the record
// to its client instead. The display keeps its reference times and counters
// between calls, so only one thread (the helper) may drive it.
#pragma once

#include <cstddef>
#include <cstdint>

struct thread_data;

// The estimate is not known yet (first seconds of a run, nothing to go by).
constexpr uint64_t KIV_ETA_UNKNOWN = 0x7fffffffULL;
// The job makes no measurable progress; shown as "--".
constexpr uint64_t KIV_ETA_NO_PROGRESS = 0xffffffffULL;

// Room for the run-state characters, one per job.
constexpr unsigned int KIV_ETA_MAX_JOBS = 4096;

// Also a wire payload: the field order and widths are fixed.
struct jobs_eta {
  uint32_t nr_running;  // including jobs in ramp time
  uint32_t nr_ramp;
  uint32_t nr_pending;
  uint32_t nr_setting_up;

  uint64_t m_rate[3], t_rate[3];  // bytes/s limits of running jobs
  uint64_t rate[3];               // KiB/s
  uint32_t m_iops[3], t_iops[3];
  uint32_t iops[3];
  uint32_t pad;

  uint64_t elapsed_sec;
  uint64_t eta_sec;
  uint32_t is_pow2;
  uint32_t unit_base;
  uint32_t sig_figs;
  uint32_t files_open;
  uint32_t nr_threads;
  uint32_t pad2;

  uint8_t run_str[];  // condensed run states, zero-terminated
};
static_assert(sizeof(jobs_eta) == 168);

// A zeroed record with room for the run string of nr_jobs jobs; free with
// free_jobs_eta. Null when out of memory.
jobs_eta* alloc_jobs_eta(int nr_jobs, size_t* alloc_size);
void free_jobs_eta(jobs_eta* je);

// Fills je from the job table. Without force, false when nothing should be
// shown now (display off, interval not yet passed, nothing running).
bool calc_thread_status(jobs_eta* je, bool force);
// Prints the progress line of je on standard output.
void display_thread_status(const jobs_eta* je);
// Computes and prints the progress line when it is due.
void print_thread_status(void);
// The record for a client or a report (free with free_jobs_eta); null when
// there are no jobs or nothing to show. *size is its used size.
jobs_eta* get_jobs_eta(bool force, size_t* size);
// Marks job job_index (from 0) as not yet started.
void print_status_init(int job_index);

// "01d:01h:01m:01s", "01h:00m:00s", "00m:59s"; "--" for KIV_ETA_NO_PROGRESS.
// text must hold 32 bytes.
void eta_to_str(char* text, uint32_t eta_sec);

// --- pieces of the computation and the display ---

// The run-state character of td; prev when its state has none (an error is
// logged then).
char eta_runstate_char(const thread_data* td, char prev);
// Replaces every run of equal characters of raw by "c(n)", comma separated.
void eta_condense_run_str(const char* raw, char* out, size_t outlen);
// Seconds left for td, msec_since_epoch after its start.
uint64_t eta_job_sec(const thread_data* td, uint64_t msec_since_epoch);

// What the display remembers between lines.
struct eta_display_state {
  size_t linelen_last = 0;
  bool eta_good = false;  // a percentage was shown once
  bool newline_pending = false;
  uint64_t newline_time_ms = 0;  // the last new line; the first period starts with the program
};
// Writes the progress line of je into buf (len bytes, at least
// eta_line_bufsize()); now_ms is milliseconds since the program started, for
// the "--eta-newline" period. Returns the line's length.
size_t eta_format_line(const jobs_eta* je, eta_display_state* st, uint64_t now_ms, char* buf,
                       size_t len);
constexpr size_t eta_line_bufsize(void) { return 5 * KIV_ETA_MAX_JOBS + 512; }
