// The job file reader: INI sections become jobs, with global sections for
// defaults, includes and "--section" selection. Main thread only.
#pragma once

#include <string>

// Reads one job file ("-" is standard input), or with is_buf the job text in
// file itself. A non-zero stonewall_flag makes the first job start a new
// group. 0, or 1 after an error that ended the reading.
int parse_jobs_ini(const char* file, bool is_buf, int stonewall_flag, int type);
// Whether standard input was already taken by a job file.
bool ini_stdin_claimed(void);
// Whether a section was dropped for a bad option (a dry run then fails).
bool ini_sections_dropped(void);
