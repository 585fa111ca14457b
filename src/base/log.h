// Normal and error output for every part of kiv. Safe to call from any thread;
// each call writes its whole message with one stdio call, so lines from
// different threads do not interleave within a message.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "lib/compiler.h"

// Where normal and error output go; "--output" points both at one file.
extern FILE* f_out;
extern FILE* f_err;

// Set when the output must carry the reports alone (only machine-read
// formats are asked for): informational lines and errors go to standard
// error instead, also when "--output" names a file.
extern bool kiv_log_report_only;

// Log levels as sent to a client in server mode.
enum { KIV_LOG_DEBUG = 1, KIV_LOG_INFO = 2, KIV_LOG_ERR = 3 };

size_t log_info(const char* fmt, ...) KIV_PRINTF(1, 2);
size_t log_err(const char* fmt, ...) KIV_PRINTF(1, 2);
size_t log_valist(const char* fmt, va_list args);
size_t log_info_buf(const char* buf, size_t len);
// Writes a report (or a part of one): always normal output, even when
// kiv_log_report_only sends the informational lines elsewhere.
size_t log_report_buf(const char* buf, size_t len);
int log_info_flush(void);
const char* log_get_level(int level);

// A sink that replaces stdio output while a server connection is attached
// (set by the server); returns bytes sent, or negative when sending failed and
// the message must go to the local output instead.
using log_text_sink = long (*)(int level, const char* buf, size_t len);
extern log_text_sink kiv_log_sink;
