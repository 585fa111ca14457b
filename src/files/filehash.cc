/*
 * Chains file records into 512 buckets by a hash of their name, under one semaphore, and keeps a
 * Bloom filter over names beside them. Adding looks a name up and links the record under a single
 * hold of the lock, so one name has at most one record in the table. The flag KIV_FILE_hashed on a
 * record tells that it is linked. Records are linked through their own hash_list field and stay
 * the property of whoever made them.
 */
#include "files/filehash.h"

#include <cassert>
#include <cstring>

#include "base/log.h"
#include "crc/jhash.h"
#include "lib/bloom.h"
#include "os/kiv_sem.h"
#include "os/smalloc.h"

namespace {

// The count must stay a power of two, because the mask stands in for a modulo: hash value 1000
// goes to bucket 1000 & 511 = 488.
enum { HASH_BUCKETS = 512, HASH_MASK = HASH_BUCKETS - 1 };
const uint64_t BLOOM_BITS = 16 * 1024 * 1024;

flist_head* file_hash;
kiv_sem* hash_lock;
bloom* file_bloom;

unsigned int hash(const char* name) {
  return jhash(name, static_cast<uint32_t>(strlen(name)), 0) & HASH_MASK;
}

}  // namespace

void file_hash_init(void) {
  if (file_hash) return;
  file_hash = static_cast<flist_head*>(smalloc(HASH_BUCKETS * sizeof(flist_head)));
  // An empty bucket is a head that points to itself, and the look-up loop ends when it comes back
  // to the head.
  if (file_hash)
    for (unsigned int i = 0; i < HASH_BUCKETS; i++) INIT_FLIST_HEAD(&file_hash[i]);
  hash_lock = kiv_sem_init(KIV_SEM_UNLOCKED);
  file_bloom = bloom_new(BLOOM_BITS);
}

void file_hash_exit(void) {
  if (file_hash) {
    bool has_entries = false;
    for (unsigned int i = 0; i < HASH_BUCKETS; i++)
      if (!flist_empty(&file_hash[i])) has_entries = true;
    if (has_entries) log_err("kiv: file hash not empty on exit\n");
    sfree(file_hash);
    file_hash = nullptr;
  }
  if (hash_lock) kiv_sem_remove(hash_lock);
  hash_lock = nullptr;
  bloom_free(file_bloom);
  file_bloom = nullptr;
}

void kiv_file_hash_lock(void) {
  if (hash_lock) kiv_sem_down(hash_lock);
}

void kiv_file_hash_unlock(void) {
  if (hash_lock) kiv_sem_up(hash_lock);
}

kiv_file* __lookup_file_hash(const char* name) {
  if (!file_hash) return nullptr;
  flist_head* bucket = &file_hash[hash(name)];
  for (flist_head* n = bucket->next; n != bucket; n = n->next) {
    kiv_file* f = flist_entry(n, kiv_file, hash_list);
    if (f->file_name && !strcmp(f->file_name, name)) return f;
  }
  return nullptr;
}

kiv_file* lookup_file_hash(const char* name) {
  kiv_file_hash_lock();
  kiv_file* f = __lookup_file_hash(name);
  kiv_file_hash_unlock();
  return f;
}

kiv_file* add_file_hash(kiv_file* f) {
  if (f->flags & KIV_FILE_hashed) return nullptr;
  if (!file_hash) return nullptr;
  INIT_FLIST_HEAD(&f->hash_list);
  kiv_file_hash_lock();
  // The variant without locking is needed, as the semaphore is already held and a second down
  // would block.
  kiv_file* other = __lookup_file_hash(f->file_name);
  if (!other) {
    f->flags |= KIV_FILE_hashed;
    flist_add_tail(&f->hash_list, &file_hash[hash(f->file_name)]);
  }
  kiv_file_hash_unlock();
  return other;
}

void remove_file_hash(kiv_file* f) {
  kiv_file_hash_lock();
  if (f->flags & KIV_FILE_hashed) {
    assert(!flist_empty(&f->hash_list));
    flist_del_init(&f->hash_list);
    f->flags &= ~KIV_FILE_hashed;
  }
  kiv_file_hash_unlock();
}

bool file_bloom_exists(const char* name, bool set) {
  // Without a filter every name may have been seen: the caller looks.
  if (!file_bloom) return true;
  return bloom_string(file_bloom, name, strlen(name), set);
}
