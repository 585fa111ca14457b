// Which options a job was given: one bit per entry of the job option table
// in thread_options::set_options. The table's owner installs the table at
// start-up; until then no option counts as set. Main thread while jobs are
// created; read-only afterwards.
#pragma once

#include <cstddef>

#include "options/parse.h"
#include "options/thread_options.h"

// Entries of the job table, its terminator included; one bit each in
// thread_options::set_options.
#define KIV_MAX_OPTS 512

// Set by the option "exitall": when one job ends, its group is terminated.
extern bool exitall_on_terminate;

void kiv_option_set_table(const kiv_option* table);

// Whether the user set an option whose first target is the given field.
bool __kiv_option_is_set(const thread_options* o, unsigned int off1);
#define kiv_option_is_set(o, field) \
  __kiv_option_is_set((o), static_cast<unsigned int>(offsetof(thread_options, field)))
// Marks the option of the job table's entry as given; other entries (an
// engine's options) are ignored.
void kiv_option_mark_set(thread_options* o, const kiv_option* entry);
