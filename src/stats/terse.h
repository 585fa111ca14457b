// The terse report: one semicolon-separated line per report record, versions
// 2 to 5. Fields are neither quoted nor escaped.
#pragma once

#include "base/buf_output.h"
#include "stats/stat.h"

// Appends the whole line of one record; out null writes to the info log.
void show_thread_status_terse_all(thread_stat* ts, const group_run_stats* rs, int ver,
                                  buf_output* out);
// Appends the fields of one direction (41, or 47 for version 5).
void show_ddir_status_terse(thread_stat* ts, const group_run_stats* rs, int ddir, int ver,
                            buf_output* out);
