// The I/O pass of the common job shapes in one loop: one file, one
// direction, one block size, sequential or uniform random offsets, and
// accounting that takes the short path (or records nothing per unit), on a
// synchronous engine at depth 1 (here) or an engine that queues, commits and
// reaps (fused_async.cc). The loops keep what they can to themselves and call
// the general functions only where the general loop would do more than the
// usual unit; what they do, and in which order, is the general loop's (the
// tests run both on the same seeds).
//
// Called by the job's worker only.
#pragma once

#include <cstdint>

struct thread_data;

// Whether the job's pass can run in the fused loop; decided once per pass,
// after choose_unit_paths().
bool fused_pass_possible(const thread_data* td);

// Runs the pass (or the start of it): false when it did not run or handed the
// rest of the pass over to the general loop at the start of an iteration
// (*bytes_issued then holds what it issued), true when the pass is over.
// budget is the pass's byte budget.
bool run_fused_pass(thread_data* td, unsigned long long budget, uint64_t* bytes_issued);

// Tests run a pass on the general loop with this set (KIV_FUSED_OFF in the
// environment sets it at start-up).
extern bool fused_pass_off;
