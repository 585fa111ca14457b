// Job error recording and the error classes that decide whether a job goes on
// after a failed unit ("continue_on_error", "ignore_error").
#pragma once

struct thread_data;

// Records err for the job (and its parent clone) unless an error is already
// recorded: the first error wins. The text names this source file and line.
#define record_job_error(td, err, func) __record_job_error((td), (err), (func), __FILE__, __LINE__)
void __record_job_error(thread_data* td, int err, const char* func, const char* file, int line);
// The same with text in place of the system's error text.
#define record_job_error_text(td, err, func, text) \
  __record_job_error_text((td), (err), (func), (text), __FILE__, __LINE__)
void __record_job_error_text(thread_data* td, int err, const char* func, const char* text,
                             const char* file, int line);
// The same for a failed call on a file: the step is "call(path)", with the
// path shortened at its start when the text would not fit whole, so that the
// call and the error text are always there.
#define record_file_error(td, err, call, path) \
  __record_file_error((td), (err), (call), (path), __FILE__, __LINE__)
void __record_file_error(thread_data* td, int err, const char* call, const char* path,
                         const char* file, int line);

void update_error_count(thread_data* td, int err);
// ERROR_TYPE_VERIFY for EILSEQ, else read or write by direction.
int td_error_type(int ddir, int err);
bool td_non_fatal_error(thread_data* td, int etype, int err);
// Clears the recorded error of the job and of its parent.
void td_clear_error(thread_data* td);
