/*
 * Restores the balance of a red-black tree after a node is linked in or taken out, and walks it in
 * key order. Two rules are kept: no red node has a red child, and all paths down from a node cross
 * equally many black nodes. Insertion moves a red-red pair upwards until it can be resolved;
 * erasure does the same with a missing black. Rotations preserve key order but not colours, which
 * their callers set.
 */
#include "lib/rbtree.h"

namespace {

// Null children count as black leaves.
inline bool is_red(const rb_node* n) { return n && n->red; }

// Puts child where node was under node's parent.
void replace_child(rb_root* root, rb_node* node, rb_node* child) {
  rb_node* p = node->parent;
  if (!p)
    root->node = child;
  else if (p->left == node)
    p->left = child;
  else
    p->right = child;
  if (child) child->parent = p;
}

void rotate_left(rb_root* root, rb_node* x) {
  // x->right must not be null. The subtree between x and y in key order changes sides, from y's
  // left to x's right.
  rb_node* y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  // Must come before x->parent is overwritten, since it finds x's old place through that link.
  replace_child(root, x, y);
  y->left = x;
  x->parent = y;
}

void rotate_right(rb_root* root, rb_node* x) {
  rb_node* y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  replace_child(root, x, y);
  y->right = x;
  x->parent = y;
}

// Rebalances after a black node was removed from below parent: the subtree
// at parent's side x (possibly null) is one black short.
void erase_fixup(rb_root* root, rb_node* x, rb_node* parent) {
  while (x != root->node && !is_red(x)) {
    if (x == parent->left) {
      // Never null: this side has at least one black node more than x's side.
      rb_node* w = parent->right;
      if (is_red(w)) {
        w->red = false;
        parent->red = true;
        // Gives x a black sibling without changing any black count, so the cases below apply.
        rotate_left(root, parent);
        w = parent->right;
      }
      if (!is_red(w->left) && !is_red(w->right)) {
        // Takes a black from the sibling's side too; now the whole subtree at parent is one short,
        // so the search moves up.
        w->red = true;
        x = parent;
        parent = x->parent;
        continue;
      }
      // Only the near child is red: turn it into the far red child that the last rotation needs.
      if (!is_red(w->right)) {
        w->left->red = false;
        w->red = true;
        rotate_right(root, w);
        w = parent->right;
      }
      w->red = parent->red;
      parent->red = false;
      w->right->red = false;
      rotate_left(root, parent);
      x = root->node;
      break;
    }
    rb_node* w = parent->left;
    if (is_red(w)) {
      w->red = false;
      parent->red = true;
      rotate_right(root, parent);
      w = parent->left;
    }
    if (!is_red(w->left) && !is_red(w->right)) {
      w->red = true;
      x = parent;
      parent = x->parent;
      continue;
    }
    if (!is_red(w->left)) {
      w->right->red = false;
      w->red = true;
      rotate_left(root, w);
      w = parent->left;
    }
    w->red = parent->red;
    parent->red = false;
    w->left->red = false;
    rotate_right(root, parent);
    x = root->node;
    break;
  }
  if (x) x->red = false;
}

}  // namespace

void rb_insert_color(rb_node* node, rb_root* root) {
  rb_node* n = node;
  while (is_red(n->parent)) {
    rb_node* p = n->parent;
    // The grandparent's black moves down to p and u, or a rotation ends the loop.
    rb_node* g = p->parent;  // exists: a red node is never the root
    if (p == g->left) {
      rb_node* u = g->right;
      if (is_red(u)) {
        p->red = u->red = false;
        g->red = true;
        n = g;
        continue;
      }
      // An inner child is first turned outward. With g = 10, p = 5, n = 7, 7 moves above 5, and
      // the rotation at 10 then leaves 7 over 5 and 10.
      if (n == p->right) {
        rotate_left(root, p);
        n = p;
        p = n->parent;
      }
      p->red = false;
      g->red = true;
      rotate_right(root, g);
    } else {
      rb_node* u = g->left;
      if (is_red(u)) {
        p->red = u->red = false;
        g->red = true;
        n = g;
        continue;
      }
      if (n == p->left) {
        rotate_right(root, p);
        n = p;
        p = n->parent;
      }
      p->red = false;
      g->red = true;
      rotate_left(root, g);
    }
  }
  // The root is red after a first insertion or when recolouring reached it.
  root->node->red = false;
}

void rb_erase(rb_node* node, rb_root* root) {
  rb_node* child;
  rb_node* parent;
  bool removed_red;

  if (!node->left || !node->right) {
    child = node->left ? node->left : node->right;
    parent = node->parent;
    removed_red = node->red;
    replace_child(root, node, child);
  } else {
    // Two children: the in-order successor takes node's place and colour;
    // the successor's old position is where a black may have gone missing.
    rb_node* s = node->right;
    while (s->left) s = s->left;
    child = s->right;
    removed_red = s->red;
    // The successor moves up with its right child still attached, so the short side hangs below s
    // itself, not below the departing node.
    if (s->parent == node) {
      parent = s;
    } else {
      parent = s->parent;
      parent->left = child;
      if (child) child->parent = parent;
      s->right = node->right;
      s->right->parent = s;
    }
    replace_child(root, node, s);
    s->left = node->left;
    s->left->parent = s;
    s->red = node->red;
  }
  node->parent = node->left = node->right = nullptr;
  if (!removed_red) {
    if (parent)
      erase_fixup(root, child, parent);
    else if (child)
      child->red = false;
  }
}

rb_node* rb_first(const rb_root* root) {
  rb_node* n = root->node;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return n;
}

rb_node* rb_next(const rb_node* node) {
  if (node->right) {
    const rb_node* n = node->right;
    while (n->left) n = n->left;
    return const_cast<rb_node*>(n);
  }
  // Without a right subtree, the successor is the first ancestor reached from its left side; from
  // the largest node the climb ends at the root's null parent.
  const rb_node* n = node;
  while (n->parent && n == n->parent->right) n = n->parent;
  return n->parent;
}
