// The "sha256" verify checksum: the SHA-256 compression function, initial
// values and constants (message words loaded big-endian), with this program's
// own final step, which stored data depend on: the bit count is appended
// little-endian, and the stored value is the caller's whole 64-byte area, whose
// bytes 0..7 are the low bytes of state words 0..7 and whose bytes 8..63 keep
// the last compressed (padded) block.
//
// buf is both the block buffer and the result; set it before use (init does
// not touch it). The compression uses the processor's SHA extensions when it
// has them. A context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#define KIV_SHA256_AREA 64

struct kiv_sha256_ctx {
  uint32_t count;  // bytes fed so far
  uint32_t state[8];
  uint8_t* buf;  // KIV_SHA256_AREA bytes, owned by the caller
};

void kiv_sha256_init(kiv_sha256_ctx* ctx);
void kiv_sha256_update(kiv_sha256_ctx* ctx, const void* data, size_t len);
void kiv_sha256_final(kiv_sha256_ctx* ctx);
