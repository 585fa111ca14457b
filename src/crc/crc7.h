// CRC-7/MMC: polynomial 0x09, most significant bit first, initial value 0,
// no final XOR. The 7-bit result is returned in the low bits of a byte.
// Pure function of its arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t kiv_crc7(const void* buf, size_t len);
