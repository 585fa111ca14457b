// MD5 (RFC 1321). The four state words live in the caller's result area
// (usually the checksum area of a verify header): set hash before
// kiv_md5_init(); after kiv_md5_final() the area holds the digest as four
// host-order words (the standard digest bytes on a little-endian host).
// A context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct kiv_md5_ctx {
  uint32_t* hash;  // 4 words, owned by the caller
  uint32_t block[16];
  uint64_t byte_count;
};

void kiv_md5_init(kiv_md5_ctx* ctx);
void kiv_md5_update(kiv_md5_ctx* ctx, const void* data, size_t len);
void kiv_md5_final(kiv_md5_ctx* ctx);
