// The "sha512" verify checksum: SHA-512 initial values and compression run on
// every complete 128-byte block, and no final step. The stored value is the
// caller's 128-byte block buffer after the updates: for one update of L >= 128
// bytes it holds the last L mod 128 data bytes followed by the rest of the
// first block; shorter data are followed by whatever the area held, so writer
// and checker zero it first. The internal state is never output.
//
// Set buf before use (init does not touch it). A context belongs to one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#define KIV_SHA512_AREA 128

struct kiv_sha512_ctx {
  uint64_t state[8];
  uint32_t count[4];  // bits fed so far, least significant word first
  uint8_t* buf;       // KIV_SHA512_AREA bytes, owned by the caller
  uint64_t W[80];     // message schedule, cleared after every update
};

extern const uint64_t sha512_K[80];

void kiv_sha512_init(kiv_sha512_ctx* ctx);
void kiv_sha512_update(kiv_sha512_ctx* ctx, const void* data, size_t len);
