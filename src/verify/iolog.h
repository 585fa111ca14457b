// The write history of a verifying job: one entry per issued write, so that
// the verify phase reads back exactly the blocks that were written, with the
// sequence number and length each write had.
//
// Entries sit in one of two containers of the job: a list in write order when
// the file has a random map (each block is then written at most once), or a
// tree ordered by (file, offset) otherwise, where a new entry evicts every
// older entry it overlaps.
//
// Thread safety: the history belongs to the job's worker thread; nothing here
// locks. Verifier threads receive units, never history entries.
#pragma once

#include <cstdint>

#include "lib/flist.h"
#include "lib/rbtree.h"

struct thread_data;
struct io_u;
struct kiv_file;

enum : unsigned int {
  IP_F_ONRB = 1,        // held in the job's io_hist_tree
  IP_F_ONLIST = 2,      // held in the job's io_hist_list
  IP_F_TRIMMED = 4,     // trimmed after it was written
  IP_F_IN_FLIGHT = 8,   // the write was issued and has not completed
  IP_F_TRIM_WAIT = 16,  // on the job's trim_list, to be trimmed
};

struct io_piece {
  // One container link at a time: IP_F_ONRB or IP_F_ONLIST says which.
  union {
    rb_node rb;
    flist_head list;
  };
  flist_head trim_list;  // link in the job's trim_list
  kiv_file* file;
  uint64_t offset;
  uint16_t numberio;
  // The seed the write's headers carry, so that its read-back expects the
  // same one whatever order the history gives back.
  uint64_t rand_seed;
  unsigned long len;
  unsigned int flags;  // IP_F_*
  int ddir;
};

// Sets up the job's empty containers (the worker, before its first pass).
void iolog_init(thread_data* td);

// Adds an entry for a write unit about to be issued and points u->ipo at it.
void log_io_piece(thread_data* td, io_u* u);
// Withdraws the entry of a unit whose write did not happen (refused as busy,
// or failed); frees it and clears u->ipo.
void unlog_io_piece(thread_data* td, io_u* u);
// Shortens the entry of a unit that transferred less than asked.
void trim_io_piece(const io_u* u);
// The unit's write completed without error: the entry is settled. An entry
// that a later overlapping write evicted while this one was in flight is in
// no container any more and is freed here.
void settle_io_piece(thread_data* td, io_u* u);
// With "trim_percentage": gives the settled entry of a completed write its
// chance to be trimmed before it is verified (it joins the job's trim_list).
void trim_log_piece(thread_data* td, io_piece* ipo);
// The oldest entry waiting to be trimmed, taken off the trim list and
// marked trimmed; it stays in the history, to be read back. Null when none
// waits.
io_piece* pop_trim_piece(thread_data* td);
// Discards the whole history (every pass starts afresh). Entries still in
// flight are only taken out of their container; their units free them.
void prune_io_piece_log(thread_data* td);

// The oldest settled entry (the list's head, or the tree's smallest), taken
// out of its container; null when the history is empty or that entry is
// still in flight. The caller frees it with free_io_piece.
io_piece* pop_io_piece(thread_data* td);
void free_io_piece(io_piece* ipo);
