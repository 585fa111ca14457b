// The process-wide shared allocator: a few large anonymous shared mappings
// ("pools"), a use bitmap of 32-byte blocks per pool, red zones around every
// allocation. Safe for concurrent use from any thread; each pool has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of one pool in bytes; "--alloc-size" sets it (KiB × 1024) before sinit().
extern unsigned int smalloc_pool_size;

void sinit(void);
void scleanup(void);
void* smalloc(size_t size);
void* scalloc(size_t nmemb, size_t size);
char* smalloc_strdup(const char* str);
void sfree(void* ptr);
void smalloc_debug(size_t size);
