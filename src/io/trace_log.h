// I/O trace logs: recording every unit and file action of a job as text
// ("write_iolog"), and replaying such a trace instead of generating I/O
// ("read_iolog"), with optional timing, time scaling, offset scaling and
// alignment, redirection to one file, and chunked reading of long traces.
//
// Trace format: a header line "kiv version 3 iolog", then one line per file
// action ("<usec> <file> add|open|close") or unit
// ("<usec> <file> <ddir> <offset> <length>"). Version 2 traces (no time
// column, "wait" lines with an absolute time in ms) are read too.
//
// Replay entries are kept in a record of their own (replay_piece) rather
// than the write history's io_piece: they name files by index, carry a delay
// and a file action, and are queued in order, which the history needs none of.
//
// Thread safety: everything here runs on the job's worker thread.
#pragma once

#include <cstdint>
#include <cstdio>

struct thread_data;
struct io_u;
struct kiv_file;

enum kiv_log_file_action {
  KIV_LOG_ADD_FILE = 0,
  KIV_LOG_OPEN_FILE = 1,
  KIV_LOG_CLOSE_FILE = 2,
  KIV_LOG_UNLINK_FILE = 3,
};

// One queued trace entry.
struct replay_piece {
  int fileno;       // index into the job's files
  uint64_t offset;  // scaled and aligned
  unsigned long len;
  int ddir;  // DDIR_INVAL for file actions, DDIR_WAIT for version-2 waits
  // µs to wait before issuing; for version-2 waits the target time in ms
  // since program start.
  uint64_t delay;
  int file_action;  // kiv_log_file_action, for DDIR_INVAL pieces
};

// Opens the job's trace for reading (read_iolog) or writing (write_iolog);
// reading parses the trace (or its first chunk) and replaces the job's files
// by those the trace adds. False on failure, with the job error recorded.
bool init_iolog(thread_data* td);

// Writing: one line per issued unit, and per file action (what is one of
// add, open, close). Nothing happens when the job writes no trace.
void log_io_u(thread_data* td, const io_u* u);
void log_file(thread_data* td, const kiv_file* f, int what);
void write_iolog_close(thread_data* td);

// Reading: parses (a chunk of) the trace into the job's queue; false when
// nothing usable was read. read_iolog_get fills u from the next queued unit
// (0), applying file actions and delays on the way, or returns 1 when the
// trace is exhausted or a file could not be opened (the job is then done).
bool read_iolog(thread_data* td);
int read_iolog_get(thread_data* td, io_u* u);
// Closes the trace being read and drops what is still queued.
void read_iolog_close(thread_data* td);
// Pieces still queued.
unsigned long iolog_queued(const thread_data* td);

// The delay (µs) before an entry stamped time (µs) in a version-3 trace,
// after the previous one; remembers time for the next call.
uint64_t delay_since_ttime(thread_data* td, uint64_t time);
// Entries to read in the next chunk (read_iolog_chunked): about a second's
// worth at the rate seen since the last refill, at most kMaxIologChunk.
constexpr uint64_t kMaxIologChunk = 1 << 20;
uint64_t iolog_items_to_fetch(thread_data* td);
// How long to sleep (µs) for an entry with delay d when since_issue µs have
// passed since the last issue; uses up or clears *time_offset, the oversleep
// carried over from the last wait.
uint64_t iolog_wait_usec(uint64_t d, uint64_t since_issue, uint64_t* time_offset);
// Waits the delay of a piece (µs), keeping the replay on the trace's time line.
void iolog_delay(thread_data* td, uint64_t delay);
