// The kernel block tracer's binary trace format: 48-byte event records, each
// followed by a payload of pdu_len bytes, in the byte order of the machine
// that recorded them (the magic tells which). Reading one trace file,
// turning its queue events into I/O for replay, and merging several traces
// into one ("merge_blktrace_file").
//
// Thread safety: a reader belongs to one thread; merging runs on the main
// thread while jobs are created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

enum : uint32_t {
  BLK_IO_TRACE_MAGIC = 0x65617400,
  BLK_IO_TRACE_VERSION = 0x07,
};

// Categories, in the top 16 bits of the action word.
enum : uint32_t {
  BLK_TC_READ = 1 << 0,
  BLK_TC_WRITE = 1 << 1,
  BLK_TC_FLUSH = 1 << 2,
  BLK_TC_SYNC = 1 << 3,
  BLK_TC_QUEUE = 1 << 4,
  BLK_TC_COMPLETE = 1 << 7,
  BLK_TC_PC = 1 << 9,
  BLK_TC_NOTIFY = 1 << 10,
  BLK_TC_DISCARD = 1 << 13,
};
#define BLK_TC_SHIFT 16
#define BLK_TC_ACT(act) ((act) << BLK_TC_SHIFT)

// Actions, in the low 16 bits.
enum : uint32_t {
  __BLK_TA_QUEUE = 1,
  __BLK_TA_ISSUE = 7,
  __BLK_TA_COMPLETE = 8,
};

constexpr size_t BLK_TRACE_RECORD_SIZE = 48;

struct blk_io_trace {
  uint32_t magic;  // BLK_IO_TRACE_MAGIC | version
  uint32_t sequence;
  uint64_t time;    // ns
  uint64_t sector;  // 512-byte units
  uint32_t bytes;
  uint32_t action;
  uint32_t pid;
  uint32_t device;  // major << 20 | minor
  uint32_t cpu;
  uint16_t error;
  uint16_t pdu_len;
};

static inline unsigned int blktrace_major(uint32_t dev) { return dev >> 20; }
static inline unsigned int blktrace_minor(uint32_t dev) { return dev & ((1U << 20) - 1); }

// The record at p (48 bytes), byte-swapped when swap is set; and the
// record in this machine's order.
void blktrace_decode(const uint8_t* p, bool swap, blk_io_trace* t);
void blktrace_encode(const blk_io_trace* t, uint8_t* p);
// Whether p (4 bytes) holds a trace magic, and in which byte order.
bool blktrace_magic(const uint8_t* p, bool* swap);

struct blktrace_reader {
  FILE* f = nullptr;
  std::string name;
  bool swap = false;
  uint64_t size = 0;  // of the file
  uint64_t off = 0;   // of the next record
};

// 0: opened, 1: not a block trace (nothing left open), -1: unreadable
// (logged), -2: cannot be opened (errno tells why; not logged).
int blktrace_open(blktrace_reader* r, const char* name);
// 1: *t holds the next record (its payload skipped), 0: end of the trace,
// -1: a truncated record, a wrong magic or version, or a payload past the
// end of the file (logged with the file and the record's offset).
int blktrace_next(blktrace_reader* r, blk_io_trace* t);
void blktrace_close(blktrace_reader* r);

// The direction a record replays as: DDIR_READ, DDIR_WRITE, DDIR_TRIM
// (discard) or DDIR_SYNC (flush) for queue events, DDIR_INVAL for every
// other record.
int blktrace_ddir(const blk_io_trace* t);

// Merges the traces (names separated by ':') into out in time order: trace i
// runs iters[i] times (0: once), its times scaled by scalars[i] percent (0:
// 100), each iteration after the previous one. Notify records and payloads
// are left out. 0, or 1 (logged).
int merge_blktrace_files(const char* traces, const char* out, const double* scalars,
                         const double* iters, unsigned int nr_values);
