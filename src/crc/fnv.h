// This program's word-wise FNV-1: for each little-endian 8-byte word,
// hval = hval * 0x100000001B3 (mod 2^64), then hval ^= word; a tail of 1 to 7
// bytes is taken as one word with its first byte most significant.
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define KIV_FNV_PRIME 0x100000001B3ULL

uint64_t fnv(const void* buf, size_t len, uint64_t hval);
