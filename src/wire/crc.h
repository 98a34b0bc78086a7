// CRC-8 and CRC-16, most significant bit first, no reflection, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

inline constexpr uint8_t kFrameCrc8Poly = 0x07;      // init 0x00 (CRC-8/SMBUS)
inline constexpr uint16_t kFrameCrc16Poly = 0x1021;  // init 0xFFFF (CRC-16/IBM-3740)
inline constexpr uint16_t kFrameCrc16Init = 0xFFFF;

uint8_t crc8(const void* data, size_t len, uint8_t poly, uint8_t init);
uint16_t crc16(const void* data, size_t len, uint16_t poly, uint16_t init);

// The two frame checksums, table driven (tables built once, thread-safely).
uint8_t frame_crc8(const void* data, size_t len);
uint16_t frame_crc16(const void* data, size_t len);

}  // namespace tv
