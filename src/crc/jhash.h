// Bob Jenkins' lookup3 mixing as this program uses it: the three words start at
// 0x61C88647 + length + initval (not lookup3's 0xdeadbeef), so
// jhash(k, n, v) == hashlittle(k, n, v + 0x61C88647 - 0xdeadbeef).
// Used for the file hash, the file locks and the random seeds of file names.
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define JHASH_GOLDEN_RATIO 0x61C88647U

uint32_t jhash(const void* key, uint32_t length, uint32_t initval);
