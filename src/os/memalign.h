// Aligned allocation on top of any allocation function; the distance to the raw
// block is kept in a 4-byte footer just past the usable bytes.
#pragma once

#include <cstddef>

using kiv_alloc_fn = void* (*)(size_t);
using kiv_free_fn = void (*)(void*);

void* __kiv_memalign(size_t alignment, size_t size, kiv_alloc_fn alloc_fn);
void __kiv_memfree(void* ptr, size_t size, kiv_free_fn free_fn);
