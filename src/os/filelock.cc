#include "os/filelock.h"

#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "crc/jhash.h"
#include "lib/flist.h"
#include "os/kiv_sem.h"
#include "os/smalloc.h"

namespace {

enum { MAX_FILELOCKS = 1024 };

struct kiv_filelock {
  uint32_t hash;
  kiv_sem lock;
  flist_head list;
  unsigned int references;  // holders and waiters
  bool held;
  pthread_t owner;  // valid while held
};

struct filelock_data {
  flist_head list;  // in use
  kiv_sem lock;     // guards both lists and every count
  flist_head free_list;
  kiv_filelock ffs[MAX_FILELOCKS];
};

filelock_data* fld;
std::mutex init_lock;

// Start-up creates the pool; a caller that comes first (a unit under test)
// creates it here. 0, or 1 when it cannot be created.
int pool_ready(void) {
  std::lock_guard<std::mutex> g(init_lock);
  return fld ? 0 : kiv_filelock_init();
}

uint32_t name_hash(const char* name) { return jhash(name, static_cast<uint32_t>(strlen(name)), 0); }

kiv_filelock* find_in_use(uint32_t hash) {
  for (flist_head* n = fld->list.next; n != &fld->list; n = n->next) {
    kiv_filelock* ff = flist_entry(n, kiv_filelock, list);
    if (ff->hash == hash) return ff;
  }
  return nullptr;
}

void put_free(kiv_filelock* ff) {
  flist_del_init(&ff->list);
  flist_add_tail(&ff->list, &fld->free_list);
}

// The entry for the hash with one more reference, under the pool lock (taken
// here and released before returning); null when the pool is exhausted and
// the caller does not wait.
kiv_filelock* get_filelock(uint32_t hash, bool trylock) {
  kiv_sem_down(&fld->lock);
  kiv_filelock* ff = find_in_use(hash);
  if (!ff) {
    while (flist_empty(&fld->free_list)) {
      if (trylock) {
        kiv_sem_up(&fld->lock);
        return nullptr;
      }
      kiv_sem_up(&fld->lock);
      usleep(1000);
      kiv_sem_down(&fld->lock);
      // Another thread may have created it while the pool lock was free.
      ff = find_in_use(hash);
      if (ff) break;
    }
  }
  if (ff) {
    ff->references++;
  } else {
    ff = flist_first_entry(&fld->free_list, kiv_filelock, list);
    flist_del_init(&ff->list);
    ff->hash = hash;
    ff->references = 1;
    flist_add_tail(&ff->list, &fld->list);
  }
  kiv_sem_up(&fld->lock);
  return ff;
}

void set_held(kiv_filelock* ff) {
  kiv_sem_down(&fld->lock);
  ff->held = true;
  ff->owner = pthread_self();
  kiv_sem_up(&fld->lock);
}

}  // namespace

int kiv_filelock_init(void) {
  if (fld) return 0;
  fld = static_cast<filelock_data*>(scalloc(1, sizeof(filelock_data)));
  if (!fld) return 1;
  INIT_FLIST_HEAD(&fld->list);
  INIT_FLIST_HEAD(&fld->free_list);
  if (__kiv_sem_init(&fld->lock, KIV_SEM_UNLOCKED)) {
    sfree(fld);
    fld = nullptr;
    return 1;
  }
  for (int i = 0; i < MAX_FILELOCKS; i++) {
    kiv_filelock* ff = &fld->ffs[i];
    if (__kiv_sem_init(&ff->lock, KIV_SEM_UNLOCKED)) {
      for (int k = 0; k < i; k++) __kiv_sem_remove(&fld->ffs[k].lock);
      __kiv_sem_remove(&fld->lock);
      sfree(fld);
      fld = nullptr;
      return 1;
    }
    INIT_FLIST_HEAD(&ff->list);
    flist_add_tail(&ff->list, &fld->free_list);
  }
  return 0;
}

void kiv_filelock_exit(void) {
  if (!fld) return;
  assert(flist_empty(&fld->list));
  for (int i = 0; i < MAX_FILELOCKS; i++) __kiv_sem_remove(&fld->ffs[i].lock);
  __kiv_sem_remove(&fld->lock);
  sfree(fld);
  fld = nullptr;
}

bool kiv_lock_file(const char* name) {
  if (pool_ready()) return true;
  kiv_filelock* ff = get_filelock(name_hash(name), false);
  kiv_sem_down(&ff->lock);
  set_held(ff);
  return false;
}

bool kiv_trylock_file(const char* name) {
  if (pool_ready()) return true;
  kiv_filelock* ff = get_filelock(name_hash(name), true);
  if (!ff) return true;
  if (!kiv_sem_down_trylock(&ff->lock)) {
    set_held(ff);
    return false;
  }
  kiv_sem_down(&fld->lock);
  if (ff->references > 1) {
    ff->references--;
    kiv_sem_up(&fld->lock);
    return true;
  }
  // The holder released it meanwhile: it is ours once the post arrives.
  kiv_sem_up(&fld->lock);
  kiv_sem_down(&ff->lock);
  set_held(ff);
  return false;
}

void kiv_unlock_file(const char* name) {
  if (pool_ready()) return;
  const uint32_t hash = name_hash(name);
  kiv_sem_down(&fld->lock);
  kiv_filelock* ff = find_in_use(hash);
  if (!ff) {
    kiv_sem_up(&fld->lock);
    log_err("kiv: file not found for unlocking\n");
    return;
  }
  // A release by a thread that does not hold the lock would let two writers
  // in, and a count below zero would keep the entry in use for ever.
  const bool holder = ff->held && pthread_equal(ff->owner, pthread_self());
  if (!holder || !ff->references) {
    kiv_sem_up(&fld->lock);
    log_err("kiv: file lock %s released by a thread that does not hold it\n", name);
    assert(!"named lock released by a thread that does not hold it");
    return;
  }
  ff->held = false;
  ff->references--;
  kiv_sem_up(&ff->lock);
  if (!ff->references) put_free(ff);
  kiv_sem_up(&fld->lock);
}
