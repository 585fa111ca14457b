// An intrusive red-black tree: the node lives inside the caller's record, so
// inserting allocates nothing. The caller does the ordered descent itself
// (it knows the key), links the new node at the empty place it reached with
// rb_link_node, then rebalances with rb_insert_color.
//
// Not thread-safe: a tree belongs to one thread or is used under its owner's
// lock.
#pragma once

#include <cstddef>

struct rb_node {
  rb_node* parent;
  rb_node* left;
  rb_node* right;
  bool red;
};

struct rb_root {
  rb_node* node = nullptr;
};

static inline bool rb_empty(const rb_root* root) { return root->node == nullptr; }

// Links node as the child *link of parent (parent null for the root).
static inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
  node->parent = parent;
  node->left = node->right = nullptr;
  node->red = true;
  *link = node;
}

// Restores the tree's balance after rb_link_node.
void rb_insert_color(rb_node* node, rb_root* root);
// Unlinks node and rebalances; node may be reused afterwards.
void rb_erase(rb_node* node, rb_root* root);

// In-order traversal: the smallest node, and the node after node (null at
// the end).
rb_node* rb_first(const rb_root* root);
rb_node* rb_next(const rb_node* node);

// The record that holds node as its member.
#define rb_entry(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))
