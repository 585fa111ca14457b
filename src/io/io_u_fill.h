// Choosing what a unit does: its file, direction, offset and length.
#pragma once

struct thread_data;
struct io_u;

// Fills a unit taken from the pool; 0, or non-zero when the job has nothing
// more to issue.
int fill_io_u(thread_data* td, io_u* u);
