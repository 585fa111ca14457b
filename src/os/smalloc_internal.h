// Pool-level view of the shared allocator, for the allocator itself and its
// tests. Everything else uses smalloc.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lib/compiler.h"
#include "os/kiv_sem.h"

inline constexpr unsigned int SMALLOC_BPB = 32;                         // block size in bytes
inline constexpr unsigned int SMALLOC_BPI = 32;                         // blocks per bitmap word
inline constexpr unsigned int SMALLOC_BPL = SMALLOC_BPB * SMALLOC_BPI;  // data bytes per word
inline constexpr unsigned int SMALLOC_MAX_POOLS = 16;
inline constexpr unsigned int SMALLOC_POOLS_PER_SINIT = 8;
inline constexpr unsigned int SMALLOC_MIN_POOL_SIZE = 16777216;
inline constexpr uint32_t SMALLOC_PRE_RED = 0xdeadbeef;
inline constexpr uint32_t SMALLOC_POST_RED = 0x5aa55aa5;

// One pool. map, bitmap, nr_blocks and mmap_size never change once the pool is
// added; free_blocks and next_non_full are guarded by lock.
struct pool {
  kiv_sem* lock;
  void* map;         // data area first, then the bitmap
  uint32_t* bitmap;  // bit set = block in use
  unsigned int free_blocks;
  unsigned int nr_blocks;      // bitmap words; each covers SMALLOC_BPL data bytes
  unsigned int next_non_full;  // no word before this one has a free bit
  size_t mmap_size;
};

// In front of every allocation; the caller's pointer is just past it.
struct block_hdr {
  size_t size;  // whole allocation: header, data, padding and post red zone
  uint32_t prered;
};
static_assert(sizeof(block_hdr) == 16, "header must keep user pointers 16-byte aligned");

// Header plus post red zone: the bytes every allocation adds to its request.
inline constexpr size_t SMALLOC_REDZONE_SZ = sizeof(block_hdr) + sizeof(uint32_t);

// A set of pools. The program has one (smalloc_global); tests build their own.
// Pools are only added (under add_lock) and published through nr_pools, so
// allocating threads never see a half-built pool.
struct smalloc_pools {
  pool* mp = nullptr;  // array of SMALLOC_MAX_POOLS records, itself a shared mapping
  std::atomic<unsigned int> nr_pools{0};
  // Pool that satisfied the last request; only a hint for where to start.
  std::atomic<unsigned int> last_pool{0};
  std::mutex add_lock;
};

extern KIV_CONSTINIT smalloc_pools smalloc_global;

// Adds pools of pool_size bytes (before rounding) until SMALLOC_POOLS_PER_SINIT were
// added or SMALLOC_MAX_POOLS exist. Returns the number added.
unsigned int smalloc_add_pools(smalloc_pools* pools, unsigned int pool_size);
void smalloc_cleanup_pools(smalloc_pools* pools);
void* smalloc_from(smalloc_pools* pools, size_t size);
void sfree_from(smalloc_pools* pools, void* ptr);
void smalloc_debug_pools(smalloc_pools* pools, size_t size);

// Single pool: build, allocate, release a pointer known to be from it, tear down.
bool add_pool(pool* pool, unsigned int pool_size);
void remove_pool(pool* pool);
void* smalloc_pool(pool* pool, size_t size);
void sfree_pool(pool* pool, void* ptr);
