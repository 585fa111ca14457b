// MurmurHash3, x86 32-bit variant. Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t murmurhash3(const void* key, size_t len, uint32_t seed);
