// "--memcpytest": the copy rate of several memory copy methods for a range
// of block sizes. Main thread only; runs before any job.
#pragma once

// type: a comma-separated list of method names, "help"/"list", or null for
// all. The program's exit value: 0 after a run, 1 after a listing or an error.
int kiv_memcpy_test(const char* type);
