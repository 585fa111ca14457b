/*
 * Checks the file hash with two records of one name and a third of another, and the Bloom filter
 * with strings and words set twice. The records come from calloc and strdup, and the test frees
 * them itself after the hash is gone.
 */
#include "files/filehash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/captured_log_test_util.h"
#include "lib/bloom.h"
#include "os/smalloc.h"
#include "os/smalloc_internal.h"

namespace {

kiv_file* record(const char* name) {
  auto* f = static_cast<kiv_file*>(calloc(1, sizeof(kiv_file)));
  f->file_name = strdup(name);
  return f;
}

void drop(kiv_file* f) {
  free(f->file_name);
  free(f);
}

TEST(FileHash, SecondRecordOfANameFindsTheFirstAndEachRemovesOnlyItself) {
  // file_hash_init takes its buckets from the shared pools, so these must exist first.
  if (smalloc_global.nr_pools.load() == 0) sinit();
  file_hash_init();
  kiv_file* a = record("/tmp/same");
  kiv_file* b = record("/tmp/same");
  kiv_file* c = record("/tmp/other");
  EXPECT_EQ(add_file_hash(a), nullptr);
  EXPECT_EQ(add_file_hash(a), nullptr);  // already hashed
  EXPECT_EQ(add_file_hash(b), a);
  EXPECT_FALSE(b->flags & KIV_FILE_hashed);
  EXPECT_EQ(add_file_hash(c), nullptr);
  EXPECT_EQ(lookup_file_hash("/tmp/same"), a);
  // b was refused by the hash, so its flag is clear and removing it must leave a linked.
  remove_file_hash(b);
  EXPECT_EQ(lookup_file_hash("/tmp/same"), a);
  remove_file_hash(a);
  EXPECT_EQ(lookup_file_hash("/tmp/same"), nullptr);
  EXPECT_EQ(lookup_file_hash("/tmp/other"), c);
  {
    // c is still linked here, so the exit finds a bucket in use and logs its message.
    captured_log cap;
    file_hash_exit();
    EXPECT_EQ(cap.err, "kiv: file hash not empty on exit\n");
  }
  drop(a);
  drop(b);
  drop(c);
}

TEST(Bloom, NamesAreNewUntilSet) {
  bloom* b = bloom_new(1 << 20);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(bloom_string(b, "a", 1, false));
  EXPECT_FALSE(bloom_string(b, "a", 1, true));  // set now, not before
  EXPECT_TRUE(bloom_string(b, "a", 1, false));
  EXPECT_TRUE(bloom_string(b, "a", 1, true));
  EXPECT_FALSE(bloom_string(b, "b", 1, false));
  const uint32_t words[2] = {1, 2};
  EXPECT_FALSE(bloom_set(b, words, 2));
  EXPECT_TRUE(bloom_set(b, words, 2));
  bloom_free(b);
}

}  // namespace
