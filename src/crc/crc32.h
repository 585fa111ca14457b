// 32-bit CRC with polynomial 0x04C11DB7, most significant bit first, initial
// value 0 and no final XOR (CRC-32/MPEG-2 started from 0).
// Pure function of its arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t kiv_crc32(const void* buf, size_t len);
