// CRC-32C (Castagnoli, 0x82F63B78 reflected) started from 0xFFFFFFFF and
// without the final inversion: the result is the bitwise complement of the
// published CRC-32C. The software and the SSE4.2 forms give identical results
// for every length and alignment.
//
// crc32c_intel_probe() may be called from any thread any number of times; the
// processor is asked once. The checksum functions are pure and safe from any
// thread. kiv_crc32c() uses the software form until a probe has found the
// instruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/compiler.h"

// Set by the first crc32c_intel_probe(); read without locks by every caller.
extern shared_word<bool> crc32c_intel_available;
extern shared_word<bool> crc32c_probed;

// Asks the processor (leaf 1, ECX bit 20) whether it has the CRC32 instruction.
void crc32c_intel_probe(void);

uint32_t crc32c_sw(const void* buf, size_t len);
// The processor's CRC32 instruction; only call when crc32c_intel_available
// (on other processors it falls back to crc32c_sw).
uint32_t crc32c_intel(const void* buf, size_t len);

static inline uint32_t kiv_crc32c(const void* buf, size_t len) {
  if (crc32c_intel_available) return crc32c_intel(buf, len);
  return crc32c_sw(buf, len);
}
