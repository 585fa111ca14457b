#include "verify/iolog.h"

#include <cassert>
#include <cstdlib>

#include "base/debug.h"
#include "base/log.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "lib/rand.h"

namespace {

// The tree's file order: any total order that holds for the run; the
// records' addresses do.
inline bool file_before(const kiv_file* a, const kiv_file* b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

inline io_piece* rb_to_ipo(rb_node* n) { return rb_entry(n, io_piece, rb); }

inline bool overlaps(const io_piece* old, const io_piece* n) {
  if (old->file != n->file) return false;
  return (old->offset <= n->offset && n->offset < old->offset + old->len) ||
         (n->offset < old->offset && old->offset < n->offset + n->len);
}

void leave_trim_list(thread_data* td, io_piece* ipo) {
  if (!(ipo->flags & IP_F_TRIM_WAIT)) return;
  flist_del_init(&ipo->trim_list);
  ipo->flags &= ~IP_F_TRIM_WAIT;
  td->trim_entries--;
}

// Takes ipo out of whichever container holds it; true if it was in one.
// An entry that leaves the history is no longer trimmed either.
bool detach(thread_data* td, io_piece* ipo) {
  leave_trim_list(td, ipo);
  if (ipo->flags & IP_F_ONRB) {
    rb_erase(&ipo->rb, &td->io_hist_tree);
  } else if (ipo->flags & IP_F_ONLIST) {
    flist_del_init(&ipo->list);
  } else {
    return false;
  }
  ipo->flags &= ~(IP_F_ONRB | IP_F_ONLIST);
  td->io_hist_len--;
  return true;
}

void insert_tree(thread_data* td, io_piece* ipo) {
restart:
  rb_node** link = &td->io_hist_tree.node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    io_piece* old = rb_to_ipo(parent);
    if (overlaps(old, ipo)) {
      dprint(FD_IO, "iolog: overlap %llu/%lu, %llu/%lu\n",
             static_cast<unsigned long long>(old->offset), old->len,
             static_cast<unsigned long long>(ipo->offset), ipo->len);
      detach(td, old);
      // An entry in flight still belongs to its unit, which frees it when
      // it completes (settle_io_piece or unlog_io_piece): it is now in no
      // container, so nothing erases it a second time.
      if (!(old->flags & IP_F_IN_FLIGHT)) free_io_piece(old);
      goto restart;
    }
    if (file_before(ipo->file, old->file) || (ipo->file == old->file && ipo->offset < old->offset))
      link = &parent->left;
    else
      link = &parent->right;
  }
  rb_link_node(&ipo->rb, parent, link);
  rb_insert_color(&ipo->rb, &td->io_hist_tree);
  ipo->flags |= IP_F_ONRB;
  td->io_hist_len++;
}

}  // namespace

void iolog_init(thread_data* td) {
  td->io_hist_tree.node = nullptr;
  INIT_FLIST_HEAD(&td->io_hist_list);
  td->io_hist_len = 0;
  INIT_FLIST_HEAD(&td->trim_list);
  td->trim_entries = 0;
  td->trim_batch_left = 0;
}

void free_io_piece(io_piece* ipo) { free(ipo); }

void log_io_piece(thread_data* td, io_u* u) {
  io_piece* ipo = static_cast<io_piece*>(calloc(1, sizeof(*ipo)));
  if (!ipo) {
    // Without an entry the block is simply not read back.
    log_err("kiv: out of memory for the write history\n");
    return;
  }
  ipo->file = u->file;
  ipo->offset = u->offset;
  ipo->len = static_cast<unsigned long>(u->buflen);
  ipo->numberio = u->numberio;
  ipo->rand_seed = u->rand_seed;
  ipo->ddir = u->ddir;
  ipo->flags = IP_F_IN_FLIGHT;
  u->ipo = ipo;

  // Without a random map a block may be written again, so an older entry
  // for it must give way; with one, each block is written at most once.
  if (td->o.norandommap || !u->file || !(u->file->flags & KIV_FILE_axmap)) {
    insert_tree(td, ipo);
    return;
  }
  flist_add_tail(&ipo->list, &td->io_hist_list);
  ipo->flags |= IP_F_ONLIST;
  td->io_hist_len++;
}

void unlog_io_piece(thread_data* td, io_u* u) {
  io_piece* ipo = u->ipo;
  if (!ipo) return;
  detach(td, ipo);
  free_io_piece(ipo);
  u->ipo = nullptr;
}

void trim_io_piece(const io_u* u) {
  if (!u->ipo) return;
  u->ipo->len = static_cast<unsigned long>(u->xfer_buflen - u->resid);
}

void settle_io_piece(thread_data* td, io_u* u) {
  (void)td;
  io_piece* ipo = u->ipo;
  ipo->flags &= ~IP_F_IN_FLIGHT;
  if (!(ipo->flags & (IP_F_ONRB | IP_F_ONLIST))) {
    free_io_piece(ipo);
    u->ipo = nullptr;
  }
}

void trim_log_piece(thread_data* td, io_piece* ipo) {
  if (ipo->flags & (IP_F_IN_FLIGHT | IP_F_TRIM_WAIT | IP_F_TRIMMED)) return;
  if (rand_between(&td->trim_state, 1, 100) > td->o.trim_percentage) return;
  flist_add_tail(&ipo->trim_list, &td->trim_list);
  ipo->flags |= IP_F_TRIM_WAIT;
  td->trim_entries++;
}

io_piece* pop_trim_piece(thread_data* td) {
  if (!td->trim_entries) return nullptr;
  io_piece* ipo = flist_first_entry(&td->trim_list, io_piece, trim_list);
  leave_trim_list(td, ipo);
  ipo->flags |= IP_F_TRIMMED;
  return ipo;
}

void prune_io_piece_log(thread_data* td) {
  while (rb_node* n = rb_first(&td->io_hist_tree)) {
    io_piece* ipo = rb_to_ipo(n);
    detach(td, ipo);
    if (!(ipo->flags & IP_F_IN_FLIGHT)) free_io_piece(ipo);
  }
  while (!flist_empty(&td->io_hist_list)) {
    io_piece* ipo = flist_first_entry(&td->io_hist_list, io_piece, list);
    detach(td, ipo);
    if (!(ipo->flags & IP_F_IN_FLIGHT)) free_io_piece(ipo);
  }
}

io_piece* pop_io_piece(thread_data* td) {
  io_piece* ipo = nullptr;
  if (rb_node* n = rb_first(&td->io_hist_tree))
    ipo = rb_to_ipo(n);
  else if (!flist_empty(&td->io_hist_list))
    ipo = flist_first_entry(&td->io_hist_list, io_piece, list);
  if (!ipo || (ipo->flags & IP_F_IN_FLIGHT)) return nullptr;
  bool held = detach(td, ipo);
  assert(held);
  (void)held;
  return ipo;
}
