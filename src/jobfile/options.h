// The job option table (targets in thread_options) and the job-level entry
// points of the option parser: defaults, parsing a job section or one
// command-line option, the bit set of options the user gave, copying and
// freeing stored strings, "--cmdhelp", and the long-option table of the
// command line.
//
// Main thread only, while the command line and job files are read (and in the
// server between runs); see options/parse.h.
//
// The callbacks of this table expect their record to be the `o` of a
// thread_data (some reach the job through it). Engine option blocks are
// allocated with malloc by the engine loader and freed here with free.
#pragma once

#include <getopt.h>

#include <cstddef>

#include "options/option_set.h"
#include "options/parse.h"
#include "options/thread_options.h"

struct thread_data;

// Entries of the command line's long-option array, its terminator included.
#define KIV_NR_OPTIONS 640

// getopt_long values of job and engine options in the long-option array.
constexpr int OPT_MARK_JOB = static_cast<int>(0x89000000U);
constexpr int OPT_MARK_ENGINE = static_cast<int>(0x98000000U);

extern kiv_option kiv_options[KIV_MAX_OPTS];

// Sets the record's magic and parses every default into it.
void kiv_fill_default_options(thread_data* td);

// Parses the option texts of one job section into td: in priority order
// (stable), after "${VAR}", keyword and arithmetic substitution; texts the job
// table does not know go to the engine's table (loading the engine first
// unless td->io_ops already is the engine named by td->o.ioengine and has its
// option block), and what neither knows is a "Bad option". Options parsed into
// the job table are marked as set. The texts are not changed. Given options
// are appended to dump_list when one is passed. 0, or 1 when any text failed.
int kiv_options_parse(thread_data* td, const char* const* texts, int n,
                      kiv_opt_list* dump_list = nullptr);

// One command-line option for the job table (marked as set on success), or
// for the job's engine table.
int kiv_cmd_option_parse(thread_data* td, const char* name, const char* value,
                         kiv_opt_list* dump_list = nullptr);
int kiv_cmd_ioengine_option_parse(thread_data* td, const char* name, const char* value,
                                  kiv_opt_list* dump_list = nullptr);

kiv_option* kiv_option_find(const char* name);

// After td was copied from another job: own copies of the stored strings, the
// error lists and, when td->io_ops is set, of the engine option block (whose
// first field is then pointed at td). kiv_options_free releases them all; the
// engine option block only when td->io_ops is set, since without it the block
// is still the one td was copied from.
void kiv_options_mem_dupe(thread_data* td);
void kiv_options_free(thread_data* td);

// "--cmdhelp": 0 when something was shown, 1 for an unknown name.
int kiv_show_option_help(const char* name);

// Completes the job table and appends each job option name, and alias, at the
// first empty slot of long_options (KIV_NR_OPTIONS entries) with the value
// OPT_MARK_JOB. Overflowing the array is a fatal internal error.
void kiv_options_dup_and_init(struct option* long_options);
// Drops every entry from the first OPT_MARK_ENGINE one on and appends td's
// engine options (and aliases) with that value.
void kiv_options_set_ioengine_opts(struct option* long_options, thread_data* td);

// Table changes made by workload profiles: append an entry (1 when the table
// is full); add or remove a possible value of an option; turn every option of
// a profile into KIV_OPT_INVALID.
int add_option(const kiv_option* o);
void add_opt_posval(const char* optname, const char* ival, const char* help);
void del_opt_posval(const char* optname, const char* ival);
void invalidate_profile_options(const char* prof_name);
