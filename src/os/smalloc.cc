/*
 * Hands out zero-filled memory from large shared mappings, using a bitmap per pool to track
 * 32-byte blocks. A request goes from smalloc through smalloc_from, which tries the pools in turn,
 * to smalloc_pool, which reserves a run of blocks under the pool's lock and frames the data with
 * red zones. sfree finds the owning pool by address, checks the frame and clears the bits. Pools
 * must be added with sinit before the first request, and scleanup must come after the last use.
 */
#include "os/smalloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "os/smalloc_internal.h"

unsigned int smalloc_pool_size = 16777216;  // 16 MiB

KIV_CONSTINIT smalloc_pools smalloc_global;

namespace {

constexpr uint32_t kFullWord = ~0U;

// Bytes an allocation of size takes (header and post red zone included, rounded
// to 4) and the blocks that covers. Saturates for sizes no pool can hold.
size_t alloc_total(size_t size) {
  if (size > UINT32_MAX) return SIZE_MAX & ~size_t{3};
  // For size 12 this gives 35 rounded down to 32, one block; for size 13 it gives 36, which takes
  // two.
  return (size + SMALLOC_REDZONE_SZ + 3) & ~size_t{3};
}

// Rounds up by testing the remainder, because adding 31 first would wrap for the saturated total.
size_t alloc_blocks(size_t total) { return total / SMALLOC_BPB + (total % SMALLOC_BPB != 0); }

// Bits [bit, bit + n) of one word, 1 <= n <= 32 - bit.
uint32_t bit_mask(size_t bit, size_t n) {
  // A full word is handled apart because shifting a 32-bit value by 32 is undefined. With bit 1
  // and n 31 the result is 0xfffffffe.
  uint32_t m = n == SMALLOC_BPI ? kFullWord : (1U << n) - 1;
  return m << bit;
}

// Whether blocks [first, first + nr) are all free; if not, *used is the first
// block of the range in use. The range must lie inside the bitmap.
bool blocks_free(const uint32_t* bitmap, size_t first, size_t nr, size_t* used) {
  while (nr) {
    size_t word = first / SMALLOC_BPI;
    size_t bit = first % SMALLOC_BPI;
    // Stops at the end of the word, so blocks 1 to 94 are handled as pieces of 31, 32 and 31 bits.
    size_t n = std::min(nr, SMALLOC_BPI - bit);
    uint32_t taken = bitmap[word] & bit_mask(bit, n);
    if (taken) {
      *used = word * SMALLOC_BPI + __builtin_ctz(taken);
      return false;
    }
    first += n;
    nr -= n;
  }
  return true;
}

void set_blocks(uint32_t* bitmap, size_t first, size_t nr) {
  while (nr) {
    size_t bit = first % SMALLOC_BPI;
    size_t n = std::min(nr, SMALLOC_BPI - bit);
    bitmap[first / SMALLOC_BPI] |= bit_mask(bit, n);
    first += n;
    nr -= n;
  }
}

// Clears blocks [first, first + nr); false if any of them was not in use.
bool clear_blocks(uint32_t* bitmap, size_t first, size_t nr) {
  bool all_set = true;
  while (nr) {
    size_t bit = first % SMALLOC_BPI;
    size_t n = std::min(nr, SMALLOC_BPI - bit);
    uint32_t mask = bit_mask(bit, n);
    uint32_t& word = bitmap[first / SMALLOC_BPI];
    // Notes the mismatch but goes on clearing; sfree_pool aborts on the false result, so the
    // bitmap is not used afterwards.
    if ((word & mask) != mask) all_set = false;
    word &= ~mask;
    first += n;
    nr -= n;
  }
  return all_set;
}

// End of the data area, which is also where the bitmap starts. Pointers into the bitmap therefore
// do not count as pool memory.
char* data_end(const pool* p) {
  return static_cast<char*>(p->map) + static_cast<size_t>(p->nr_blocks) * SMALLOC_BPL;
}

bool pool_contains(const pool* p, const void* ptr) {
  const char* c = static_cast<const char*>(ptr);
  return c >= static_cast<const char*>(p->map) && c < data_end(p);
}

// Finds and marks a free run of nr blocks, first fit from the next_non_full
// hint. Returns the first block, or SIZE_MAX when no run fits. Pool lock held.
size_t take_blocks(pool* p, size_t nr) {
  unsigned int i = p->next_non_full;
  while (i < p->nr_blocks && p->bitmap[i] == kFullWord) i++;
  if (i == p->nr_blocks) {
    // Looks again from word 0 before giving up, so a refusal rests on the whole bitmap and not on
    // the hint.
    for (i = 0; i < p->nr_blocks && p->bitmap[i] == kFullWord; i++) {
    }
    if (i == p->nr_blocks) return SIZE_MAX;
  }
  // Moves past full words only. A word with a free bit stays the hint even when the run is found
  // further on, because a smaller request may still fit there.
  p->next_non_full = i;

  const size_t total_bits = static_cast<size_t>(p->nr_blocks) * SMALLOC_BPI;
  size_t pos = static_cast<size_t>(i) * SMALLOC_BPI;
  while (pos + nr <= total_bits) {
    size_t word = pos / SMALLOC_BPI;
    // Hides blocks below pos, which have already been ruled out as starting points.
    uint32_t avail = ~p->bitmap[word] & (kFullWord << (pos % SMALLOC_BPI));
    if (!avail) {
      pos = (word + 1) * SMALLOC_BPI;
      continue;
    }
    size_t start = word * SMALLOC_BPI + __builtin_ctz(avail);
    // Later starts leave even less room, so the search can end here.
    if (start + nr > total_bits) break;
    size_t used;
    if (blocks_free(p->bitmap, start, nr, &used)) {
      set_blocks(p->bitmap, start, nr);
      return start;
    }
    // Every run starting at or before the used block contains it; the next
    // candidate is right after it, so no fitting run is ever skipped.
    pos = used + 1;
  }
  return SIZE_MAX;
}

}  // namespace

// Sizes and maps one pool, and fills in the record only after both the mapping and the lock exist.
// On failure the record is untouched and nothing stays mapped.
bool add_pool(pool* p, unsigned int pool_size) {
  size_t size = static_cast<size_t>(pool_size) + SMALLOC_REDZONE_SZ;
  if (size < SMALLOC_MIN_POOL_SIZE) size = SMALLOC_MIN_POOL_SIZE;
  // Rounds up to whole bitmap words, so that each bit stands for a real block. A pool_size of
  // 16777216 becomes 16777236 with the red zones and then 16385 words of 1024 bytes.
  size = (size + SMALLOC_BPL - 1) / SMALLOC_BPL * SMALLOC_BPL;
  unsigned int nr_blocks = static_cast<unsigned int>(size / SMALLOC_BPL);
  size_t mmap_size = size + static_cast<size_t>(nr_blocks) * sizeof(uint32_t);

  void* map = mmap(nullptr, mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    log_err("smalloc: failed adding pool\n");
    return false;
  }
  uint32_t* bitmap = reinterpret_cast<uint32_t*>(static_cast<char*>(map) + size);
  memset(bitmap, 0, static_cast<size_t>(nr_blocks) * sizeof(uint32_t));
  kiv_sem* lock = kiv_sem_init(KIV_SEM_UNLOCKED);
  if (!lock) {
    log_err("smalloc: failed adding pool\n");
    munmap(map, mmap_size);
    return false;
  }
  p->lock = lock;
  p->map = map;
  p->bitmap = bitmap;
  p->free_blocks = nr_blocks * SMALLOC_BPI;
  p->nr_blocks = nr_blocks;
  p->next_non_full = 0;
  p->mmap_size = mmap_size;
  return true;
}

// Accepts a zeroed record, and leaves one behind, so a second call does nothing. Pointers into the
// pool are invalid afterwards.
void remove_pool(pool* p) {
  if (p->lock) kiv_sem_remove(p->lock);
  if (p->map) munmap(p->map, p->mmap_size);
  memset(p, 0, sizeof(*p));
}

void* smalloc_pool(pool* p, size_t size) {
  if (size > UINT32_MAX) return nullptr;
  size_t total = alloc_total(size);
  size_t nr = alloc_blocks(total);

  kiv_sem_down(p->lock);
  // A quick refusal. Passing it does not promise success, since the free blocks may not be
  // adjacent.
  if (p->free_blocks < nr) {
    kiv_sem_up(p->lock);
    return nullptr;
  }
  size_t first = take_blocks(p, nr);
  if (first == SIZE_MAX) {
    kiv_sem_up(p->lock);
    return nullptr;
  }
  p->free_blocks -= static_cast<unsigned int>(nr);
  kiv_sem_up(p->lock);

  // The lock is no longer needed: the blocks are marked as used, so no other request can get them
  // while the frame is written.
  char* start = static_cast<char*>(p->map) + first * SMALLOC_BPB;
  block_hdr* hdr = reinterpret_cast<block_hdr*>(start);
  hdr->size = total;
  hdr->prered = SMALLOC_PRE_RED;
  uint32_t post = SMALLOC_POST_RED;
  // The red zone fills the last four bytes of the total. For size 13 the total is 36: header in
  // bytes 0 to 15, data in 16 to 28, padding in 29 to 31, red zone in 32 to 35.
  memcpy(start + total - sizeof(post), &post, sizeof(post));
  void* ptr = start + sizeof(block_hdr);
  // Freed blocks keep their old contents, so clearing happens at each allocation; scalloc relies
  // on it.
  memset(ptr, 0, size);
  return ptr;
}

// Checks the position, the header mark, the size and the post red zone before touching the bitmap,
// and aborts at the first mismatch. The order matters, since the stored size tells where the post
// red zone is. The pointer must lie in this pool's data area; sfree_from makes sure of that.
void sfree_pool(pool* p, void* ptr) {
  char* c = static_cast<char*>(ptr);
  size_t offset = static_cast<size_t>(c - static_cast<char*>(p->map));
  // Valid pointers lie 16 bytes past a 32-byte boundary, at offsets 16, 48, 80 and so on.
  if (offset < sizeof(block_hdr) || (offset - sizeof(block_hdr)) % SMALLOC_BPB) {
    log_err("smalloc: ptr %p is not the start of an allocation\n", ptr);
    abort();
  }
  block_hdr* hdr = reinterpret_cast<block_hdr*>(c - sizeof(block_hdr));
  if (hdr->prered != SMALLOC_PRE_RED) {
    log_err("smalloc pre redzone destroyed!\n ptr=%p, prered=%x, expected %x\n", ptr, hdr->prered,
            SMALLOC_PRE_RED);
    abort();
  }
  // A damaged size would send the post red zone check outside the pool.
  size_t total = hdr->size;
  size_t room = static_cast<size_t>(data_end(p) - reinterpret_cast<char*>(hdr));
  // alloc_total yields multiples of 4 and no less than 20, the total for an empty request.
  if (total < SMALLOC_REDZONE_SZ || total % 4 || total > room) {
    log_err("smalloc: ptr %p has a corrupt size %zu\n", ptr, total);
    abort();
  }
  uint32_t post;
  memcpy(&post, reinterpret_cast<char*>(hdr) + total - sizeof(post), sizeof(post));
  if (post != SMALLOC_POST_RED) {
    log_err("smalloc post redzone destroyed!\n  ptr=%p, postred=%x, expected %x\n", ptr, post,
            SMALLOC_POST_RED);
    abort();
  }

  size_t first = (offset - sizeof(block_hdr)) / SMALLOC_BPB;
  size_t nr = alloc_blocks(total);
  kiv_sem_down(p->lock);
  // Freeing leaves the header and red zones in place, so a second free can pass the checks above;
  // the cleared bits reveal it here.
  if (!clear_blocks(p->bitmap, first, nr)) {
    kiv_sem_up(p->lock);
    log_err("smalloc: ptr %p freed twice or bitmap corrupt\n", ptr);
    abort();
  }
  unsigned int word = static_cast<unsigned int>(first / SMALLOC_BPI);
  // Keeps the rule that no word before the hint has a free bit; otherwise the next search could
  // pass over these blocks.
  if (word < p->next_non_full) p->next_non_full = word;
  p->free_blocks += static_cast<unsigned int>(nr);
  kiv_sem_up(p->lock);
}

unsigned int smalloc_add_pools(smalloc_pools* pools, unsigned int pool_size) {
  std::lock_guard<std::mutex> guard(pools->add_lock);
  if (!pools->mp) {
    // The table is mapped once at full length, so it never moves while other threads read records
    // from it.
    void* mem = mmap(nullptr, SMALLOC_MAX_POOLS * sizeof(pool), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      log_err("smalloc: failed adding pool\n");
      return 0;
    }
    pools->mp = static_cast<pool*>(mem);
  }
  unsigned int n = pools->nr_pools.load(std::memory_order_relaxed);
  unsigned int added = 0;
  while (added < SMALLOC_POOLS_PER_SINIT && n < SMALLOC_MAX_POOLS) {
    // Stops at the first failure and keeps the pools added so far, so the records stay contiguous
    // from index 0.
    if (!add_pool(&pools->mp[n], pool_size)) break;
    // Publishes the finished pool record to allocating threads.
    pools->nr_pools.store(++n, std::memory_order_release);
    added++;
  }
  return added;
}

// Removes the pools and their table, leaving a set to which pools can be added again. No other
// thread may be using the set or memory from it, since add_lock does not hold back allocation or
// freeing.
void smalloc_cleanup_pools(smalloc_pools* pools) {
  std::lock_guard<std::mutex> guard(pools->add_lock);
  unsigned int n = pools->nr_pools.load(std::memory_order_relaxed);
  pools->nr_pools.store(0, std::memory_order_release);
  pools->last_pool.store(0, std::memory_order_relaxed);
  if (!pools->mp) return;
  for (unsigned int i = 0; i < n; i++) remove_pool(&pools->mp[i]);
  munmap(pools->mp, SMALLOC_MAX_POOLS * sizeof(pool));
  pools->mp = nullptr;
}

void* smalloc_from(smalloc_pools* pools, size_t size) {
  // Pairs with the release store in smalloc_add_pools, so the records below n are seen complete.
  unsigned int n = pools->nr_pools.load(std::memory_order_acquire);
  unsigned int start = pools->last_pool.load(std::memory_order_relaxed);
  // Covers an empty set and a hint that is out of range. With eight pools and a hint of 3, the
  // search visits 3 to 7 and then 0 to 2.
  if (start >= n) start = 0;
  for (unsigned int i = start; i < n; i++) {
    void* ptr = smalloc_pool(&pools->mp[i], size);
    if (ptr) {
      pools->last_pool.store(i, std::memory_order_relaxed);
      return ptr;
    }
  }
  for (unsigned int i = 0; i < start; i++) {
    void* ptr = smalloc_pool(&pools->mp[i], size);
    if (ptr) {
      pools->last_pool.store(i, std::memory_order_relaxed);
      return ptr;
    }
  }
  log_err("smalloc: OOM. Consider using --alloc-size to increase the shared memory available.\n");
  smalloc_debug_pools(pools, size);
  return nullptr;
}

// Null is ignored, and a pointer outside all pools is logged without stopping the program; damage
// found inside a pool aborts in sfree_pool.
void sfree_from(smalloc_pools* pools, void* ptr) {
  if (!ptr) return;
  unsigned int n = pools->nr_pools.load(std::memory_order_acquire);
  for (unsigned int i = 0; i < n; i++) {
    if (pool_contains(&pools->mp[i], ptr)) {
      sfree_pool(&pools->mp[i], ptr);
      return;
    }
  }
  log_err("smalloc: ptr %p not from smalloc pool\n", ptr);
}

// Logs the free space of each pool and, for a non-zero size, tries the request where enough blocks
// are free. A trial that works is freed at once.
void smalloc_debug_pools(smalloc_pools* pools, size_t size) {
  size_t total = alloc_total(size);
  size_t blocks = alloc_blocks(total);
  if (size) {
    log_err("smalloc: size = %lu, alloc_size = %lu, blocks = %lu\n",
            static_cast<unsigned long>(size), static_cast<unsigned long>(total),
            static_cast<unsigned long>(blocks));
  }
  unsigned int n = pools->nr_pools.load(std::memory_order_acquire);
  for (unsigned int i = 0; i < n; i++) {
    pool* p = &pools->mp[i];
    // Held just long enough to copy the counter, because smalloc_pool below takes the same lock.
    kiv_sem_down(p->lock);
    unsigned int free_blocks = p->free_blocks;
    kiv_sem_up(p->lock);
    log_err("smalloc: pool %u, free/total blocks %u/%u\n", i, free_blocks,
            p->nr_blocks * SMALLOC_BPI);
    if (!size || free_blocks < blocks) continue;
    void* ptr = smalloc_pool(p, size);
    if (ptr) {
      sfree_pool(p, ptr);
      // Points the next search at a pool that can serve this size; the last one to succeed wins.
      pools->last_pool.store(i, std::memory_order_relaxed);
      log_err("smalloc: smalloc_pool %u succeeded\n", i);
    } else {
      kiv_sem_down(p->lock);
      unsigned int next_non_full = p->next_non_full;
      kiv_sem_up(p->lock);
      log_err("smalloc: smalloc_pool %u failed\n", i);
      log_err("smalloc: next_non_full=%u, nr_blocks=%u\n", next_non_full, p->nr_blocks);
    }
  }
}

void sinit(void) { smalloc_add_pools(&smalloc_global, smalloc_pool_size); }

void scleanup(void) { smalloc_cleanup_pools(&smalloc_global); }

void* smalloc(size_t size) { return smalloc_from(&smalloc_global, size); }

void* scalloc(size_t nmemb, size_t size) {
  // Dividing first finds a product over 32 bits without computing it. For 1048576 items the limit
  // is 4095 bytes each, so 4096 is refused.
  if (nmemb && size > UINT32_MAX / nmemb) return nullptr;
  return smalloc(nmemb * size);
}

// Copies the string with its terminator; the caller releases the copy with sfree. Null input or a
// failed allocation gives null.
char* smalloc_strdup(const char* str) {
  if (!str) return nullptr;
  size_t len = strlen(str);
  char* copy = static_cast<char*>(smalloc(len + 1));
  if (copy) memcpy(copy, str, len + 1);
  return copy;
}

void sfree(void* ptr) { sfree_from(&smalloc_global, ptr); }

void smalloc_debug(size_t size) { smalloc_debug_pools(&smalloc_global, size); }
