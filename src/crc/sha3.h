// SHA3-224, SHA3-256, SHA3-384 and SHA3-512 (FIPS 202: Keccak-f[1600], rate
// 200 - 2 * digest bytes, domain padding 0x06 and final bit 0x80).
// Set sha to the caller's result area (md_len bytes) before kiv_sha3_final();
// init does not touch it. A context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct kiv_sha3_ctx {
  uint64_t st[25];
  unsigned int md_len;   // digest bytes
  unsigned int rsiz;     // rate in bytes
  unsigned int rsizw;    // rate in 64-bit lanes
  unsigned int partial;  // bytes waiting in buf
  uint8_t buf[144];      // the largest rate (SHA3-224)
  uint8_t* sha;          // md_len bytes, owned by the caller
};

extern const uint64_t keccakf_rndc[24];
extern const int keccakf_rotc[24];
extern const int keccakf_piln[24];

void kiv_sha3_224_init(kiv_sha3_ctx* ctx);
void kiv_sha3_256_init(kiv_sha3_ctx* ctx);
void kiv_sha3_384_init(kiv_sha3_ctx* ctx);
void kiv_sha3_512_init(kiv_sha3_ctx* ctx);
void kiv_sha3_update(kiv_sha3_ctx* ctx, const void* data, size_t len);
void kiv_sha3_final(kiv_sha3_ctx* ctx);
