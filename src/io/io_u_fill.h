// Choosing what a unit does: its file, direction, offset and length, from the
// job's access pattern ("rw" with its suffix, rw_sequencer,
// percentage_random, rwmixread, syncs, block sizes, random map, strided
// zones, file_service_type); and the seeding of the job's random states that
// these choices draw from.
//
// Called by the job's worker only (get_io_u); nothing here locks. The unit
// path allocates nothing.
#pragma once

struct thread_data;
struct io_u;
struct kiv_file;

// Fills a unit taken from the pool: picks a file (opening it through the
// engine when needed and taking a reference, which the unit then holds),
// and sets ddir, acct_ddir, offset, buflen, verify_offset and the flags
// IO_U_F_BUSY_OK / IO_U_F_BARRIER. Returns
//   0       the unit is ready for the engine's prep;
//   1       nothing more to issue in this pass: every file is done, or the
//           run time is over (the unit holds no file then);
//   -EBUSY  the next file cannot be opened before another one is closed
//           ("openfiles" limit): reap completions and try again.
// A file that cannot give a unit is closed and marked done (uniform file
// service) or reset (zipf, pareto, normal), and the next file is tried.
// The caller records the unit's last_start/last_pos on its file once the
// unit is accepted (that is what sequential offsets continue from).
int fill_io_u(thread_data* td, io_u* u);
// fill_io_u for a caller that has the file and random traces off: the same
// choices, with the job's file taken without the trace lines of the general
// file choice.
int fill_io_u_untraced(thread_data* td, io_u* u);

// Whether the job's choices can take the short path (thread_data's
// simple_fill): one file, one direction, one block size, plain sequential
// or uniform random offsets, no syncs, rates, barriers, zones or trace.
bool simple_fill_possible(const thread_data* td);

// Parts of the choice, for the worker and the tests.
kiv_file* get_next_file(thread_data* td, int* err);
int get_rw_ddir(thread_data* td);
// The sync kind that the writes issued so far make due ("fsync",
// "fdatasync", "sync_file_range" every N writes) and that was not issued
// yet; DDIR_INVAL when none is.
int due_sync_ddir(const thread_data* td);
unsigned long long get_next_buflen(thread_data* td, io_u* u, bool is_random);

// Job seeds: setup_random_seeds fills rand_seeds from "randseed" (repeatable
// runs) or from the system's entropy source, then seeds every state; 0, or
// 1 with the job error recorded. td_fill_rand_seeds seeds every state from
// rand_seeds again (each pass with "randrepeat"); td_fill_verify_state_seed
// only the verification state.
int setup_random_seeds(thread_data* td);
void td_fill_rand_seeds(thread_data* td);
void td_fill_verify_state_seed(thread_data* td);

// The job-creation fix-ups of these options (block size defaults and
// alignment, random map, zones, file counts, sizes); 0, or 1 when the job
// must be refused (messages logged; warnings count with --warnings-fatal).
// Job creation runs the two halves with its own checks between them, so
// that its messages come in their order: fixup_io_layout (zones, block
// sizes and alignment, file counts) and fixup_io_checks (pre-read, random
// map of distributions, size and append checks).
int fixup_io_options(thread_data* td);
int fixup_io_layout(thread_data* td);
int fixup_io_checks(thread_data* td);
