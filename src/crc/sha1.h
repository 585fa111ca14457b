// SHA-1 (FIPS 180). The five state words live in the caller's result area:
// set H before kiv_sha1_init(); after kiv_sha1_final() it holds H0..H4, each a
// host-order 32-bit word. The compression uses the processor's SHA extensions
// when it has them. A context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct kiv_sha1_ctx {
  uint32_t* H;     // 5 words, owned by the caller
  uint32_t W[16];  // bytes of the block not yet compressed
  uint64_t size;   // bytes fed so far
};

void kiv_sha1_init(kiv_sha1_ctx* ctx);
void kiv_sha1_update(kiv_sha1_ctx* ctx, const void* data, size_t len);
void kiv_sha1_final(kiv_sha1_ctx* ctx);
