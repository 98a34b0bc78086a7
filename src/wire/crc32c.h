// CRC-32C (Castagnoli: reflected polynomial 0x82F63B78, initial value and
// final XOR 0xFFFFFFFF), the checksum of stored records: with the SSE 4.2
// instruction where the processor has it (chosen once, at the first call),
// else table driven.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// The CRC of the bytes that crc (0 for none) was the CRC of, followed by
// data: crc32c_extend(crc32c(a), b) is crc32c(a followed by b).
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t len);
inline uint32_t crc32c(const void* data, size_t len) { return crc32c_extend(0, data, len); }

// The table-driven form alone, whatever the processor (tests).
uint32_t crc32c_extend_portable(uint32_t crc, const void* data, size_t len);

}  // namespace tv
