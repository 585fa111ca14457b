// An intrusive circular doubly linked list: the link lives inside the
// caller's record, so adding allocates nothing. An empty list is a head that
// points at itself.
//
// Not thread-safe: a list belongs to one thread or is used under its owner's
// lock.
#pragma once

#include <cstddef>

struct flist_head {
  flist_head* next;
  flist_head* prev;
};

static inline void INIT_FLIST_HEAD(flist_head* h) { h->next = h->prev = h; }

static inline bool flist_empty(const flist_head* h) { return h->next == h; }

static inline void __flist_add(flist_head* n, flist_head* prev, flist_head* next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}

// Inserts n right after head (stack order).
static inline void flist_add(flist_head* n, flist_head* head) { __flist_add(n, head, head->next); }

// Appends n before head (queue order).
static inline void flist_add_tail(flist_head* n, flist_head* head) {
  __flist_add(n, head->prev, head);
}

// Unlinks n and leaves it pointing at itself, so a second unlink is harmless.
static inline void flist_del_init(flist_head* n) {
  n->next->prev = n->prev;
  n->prev->next = n->next;
  INIT_FLIST_HEAD(n);
}

// Moves every entry of list to the tail of head; list is left empty.
static inline void flist_splice_tail_init(flist_head* list, flist_head* head) {
  if (flist_empty(list)) return;
  flist_head* first = list->next;
  flist_head* last = list->prev;
  flist_head* at = head->prev;
  at->next = first;
  first->prev = at;
  last->next = head;
  head->prev = last;
  INIT_FLIST_HEAD(list);
}

// The record that holds ptr as its member.
#define flist_entry(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

#define flist_first_entry(head, type, member) flist_entry((head)->next, type, member)

// A two-pointer list link, for the verify list or a work queue.
struct io_u_link {
  io_u_link* next;
  io_u_link* prev;
};
