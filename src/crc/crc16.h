// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial value 0, no final
// XOR. Protects the client/server command headers and payloads.
// Pure function of its arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint16_t kiv_crc16(const void* buf, size_t len);
