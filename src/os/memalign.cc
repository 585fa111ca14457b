#include "os/memalign.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

// Footer kept right after the caller's usable bytes; it need not be aligned, so
// it is always accessed with memcpy.
struct align_footer {
  uint32_t offset;  // bytes from the raw block to the aligned pointer
};

}  // namespace

void* __kiv_memalign(size_t alignment, size_t size, kiv_alloc_fn alloc_fn) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment - 1 > UINT32_MAX) {
    log_err("kiv: __kiv_memalign: alignment %zu is not a power of two\n", alignment);
    abort();
  }
  // alignment - 1 bytes of slack plus the footer.
  size_t extra = alignment - 1 + sizeof(align_footer);
  if (size > SIZE_MAX - extra) return nullptr;
  void* raw = alloc_fn(size + extra);
  if (!raw) return nullptr;
  uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (base + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
  align_footer f{static_cast<uint32_t>(aligned - base)};
  char* ptr = reinterpret_cast<char*>(aligned);
  memcpy(ptr + size, &f, sizeof(f));
  return ptr;
}

void __kiv_memfree(void* ptr, size_t size, kiv_free_fn free_fn) {
  if (!ptr) return;
  align_footer f;
  memcpy(&f, static_cast<char*>(ptr) + size, sizeof(f));
  free_fn(static_cast<char*>(ptr) - f.offset);
}
