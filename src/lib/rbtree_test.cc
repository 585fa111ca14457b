#include "lib/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

struct item {
  int key;
  rb_node node;
};

void insert(rb_root* root, item* it) {
  rb_node** link = &root->node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    link = it->key < rb_entry(parent, item, node)->key ? &parent->left : &parent->right;
  }
  rb_link_node(&it->node, parent, link);
  rb_insert_color(&it->node, root);
}

// Checks order, parent links, no red node with a red child, and equal black
// heights; returns the black height of the subtree.
int check(const rb_node* n, const rb_node* parent, int lo, int hi) {
  if (!n) return 1;
  EXPECT_EQ(n->parent, parent);
  int key = rb_entry(const_cast<rb_node*>(n), item, node)->key;
  EXPECT_LE(lo, key);
  EXPECT_LE(key, hi);
  if (n->red) {
    EXPECT_FALSE(n->left && n->left->red);
    EXPECT_FALSE(n->right && n->right->red);
  }
  int l = check(n->left, n, lo, key);
  int r = check(n->right, n, key, hi);
  EXPECT_EQ(l, r);
  return l + (n->red ? 0 : 1);
}

std::vector<int> in_order(const rb_root* root) {
  std::vector<int> keys;
  for (rb_node* n = rb_first(root); n; n = rb_next(n)) keys.push_back(rb_entry(n, item, node)->key);
  return keys;
}

TEST(RbTree, EmptyTree) {
  rb_root root;
  EXPECT_TRUE(rb_empty(&root));
  EXPECT_EQ(rb_first(&root), nullptr);
}

// Sequential keys are the case that unbalances a plain search tree; random
// keys with duplicates and random erase order exercise every fix-up case.
TEST(RbTree, StaysBalancedAndOrderedThroughInsertsAndErases) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 gen(seed);
    const int n = 2000;
    std::vector<item> items(n);
    rb_root root;
    std::multiset<int> model;
    for (int i = 0; i < n; i++) {
      items[i].key = seed == 1 ? i : static_cast<int>(gen() % 500);
      insert(&root, &items[i]);
      model.insert(items[i].key);
    }
    int bh = check(root.node, nullptr, -1, 1 << 30);
    // A red-black tree of n nodes has black height at most log2(n + 1) + 1.
    EXPECT_LE(bh, 12);
    EXPECT_EQ(in_order(&root), std::vector<int>(model.begin(), model.end()));

    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), gen);
    for (int k = 0; k < n; k++) {
      item* it = &items[order[k]];
      rb_erase(&it->node, &root);
      model.erase(model.find(it->key));
      if (k % 97 == 0 || k == n - 1) {
        check(root.node, nullptr, -1, 1 << 30);
        EXPECT_EQ(in_order(&root), std::vector<int>(model.begin(), model.end()));
      }
    }
    EXPECT_TRUE(rb_empty(&root));
  }
}

TEST(RbTree, ErasingTheFirstRepeatedlyDrainsInOrder) {
  std::vector<item> items(100);
  rb_root root;
  for (int i = 0; i < 100; i++) {
    items[i].key = (i * 37) % 100;
    insert(&root, &items[i]);
  }
  for (int want = 0; want < 100; want++) {
    rb_node* first = rb_first(&root);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rb_entry(first, item, node)->key, want);
    rb_erase(first, &root);
  }
  EXPECT_TRUE(rb_empty(&root));
}

}  // namespace
