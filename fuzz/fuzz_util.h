// What the fuzz targets share: kiv's start-up once per process, jobs made
// from job file text, and inputs written to a scratch file for the readers
// that take a path. Output of kiv goes to /dev/null; the fuzzer's own report
// stays on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct thread_data;

void fuzz_init_once(void);
// The bytes up to the first NUL.
std::string fuzz_text(const uint8_t* data, size_t size);
// The first job of a job file read in buffer mode (with job creation), or
// null when the text makes none.
thread_data* fuzz_job(const std::string& text);
// Frees every job and resets the job list for the next input.
void fuzz_drop_jobs(void);
// Writes the bytes to this process's scratch file and returns its path.
const std::string& fuzz_file(const uint8_t* data, size_t size);
