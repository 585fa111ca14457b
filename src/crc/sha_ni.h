// The block functions behind SHA-1 and SHA-256: a software form and one that
// uses the processor's SHA extensions (SHA-NI). Both forms give identical
// states; the updates pick one once per process. Exposed so that tests can
// compare the two forms.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the processor reports SHA (leaf 7, EBX bit 29), SSSE3 and SSE4.1.
bool kiv_sha_ni_available(void);

// The SHA-256 round constants.
extern const uint32_t sha256_K[64];

// Compress nblocks 64-byte blocks into the state words.
void sha1_blocks_sw(uint32_t* H, const uint8_t* p, size_t nblocks);
void sha256_blocks_sw(uint32_t* state, const uint8_t* p, size_t nblocks);
#if defined(__x86_64__)
// Only call when kiv_sha_ni_available().
void sha1_blocks_ni(uint32_t* H, const uint8_t* p, size_t nblocks);
void sha256_blocks_ni(uint32_t* state, const uint8_t* p, size_t nblocks);
#endif
