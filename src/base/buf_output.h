// A growable text buffer that a report is written into before it is emitted
// with one write, so that the lines of one report never interleave with other
// output. Owned by one thread at a time; no locking.
#pragma once

#include <cstddef>

#include "lib/compiler.h"

struct buf_output {
  char* buf;  // not NUL-terminated; buflen bytes are used
  size_t buflen;
  size_t max_buflen;
};

void buf_output_init(buf_output* out);
// Appends len bytes of text; returns len, or 0 when the buffer could not grow
// (the text is then dropped).
size_t buf_output_add(buf_output* out, const char* text, size_t len);
void buf_output_free(buf_output* out);

// printf into out, or straight to the info log when out is null; returns the
// length written (0 when formatting failed).
size_t __log_buf(buf_output* out, const char* fmt, ...) KIV_PRINTF(2, 3);
