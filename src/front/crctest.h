// The "--crctest" benchmark: times each checksum over 256 MiB of random data.
// Runs on the main thread before any job exists.
#pragma once

#include <cstdint>

// type: null for every test, "help" or "list", or a comma-separated list of
// test names. Returns 0 after a benchmark run, 1 after printing the list.
int kiv_crctest(const char* type);

// The result line of one test: 256 MiB took usec microseconds.
void kiv_crctest_report(const char* name, uint64_t usec);
