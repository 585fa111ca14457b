// CRC-64/REDIS: polynomial 0xAD93D23594C935A9 reflected (0x95AC9329AC4BC9B5),
// initial value 0, no final XOR.
// Pure function of its arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t kiv_crc64(const void* buf, size_t len);
