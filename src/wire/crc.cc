#include "wire/crc.h"

#include <array>
#include <cstring>

namespace tv {
namespace {

// Slicing tables: row k holds the contribution of a byte followed by k zero
// bytes. Built at compile time, so no run-time initialisation at all. CRC-16
// slices 16 bytes per step, CRC-8 eight.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 16>;
using Crc8Tables = std::array<std::array<uint8_t, 256>, 8>;

constexpr uint16_t crc16_byte_entry(uint16_t poly, unsigned i) {
  uint16_t r = static_cast<uint16_t>(i << 8);
  for (int k = 0; k < 8; ++k)
    r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ poly) : static_cast<uint16_t>(r << 1);
  return r;
}

constexpr uint8_t crc8_byte_entry(uint8_t poly, unsigned i) {
  uint8_t r = static_cast<uint8_t>(i);
  for (int k = 0; k < 8; ++k)
    r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ poly) : static_cast<uint8_t>(r << 1);
  return r;
}

constexpr Crc16Tables make_crc16_tables(uint16_t poly) {
  Crc16Tables t{};
  for (unsigned i = 0; i < 256; ++i) t[0][i] = crc16_byte_entry(poly, i);
  for (unsigned k = 1; k < 16; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      // Feeds one more zero byte to the previous row's remainder: its high byte leaves and comes
      // back through row 0.
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr Crc8Tables make_crc8_tables(uint8_t poly) {
  Crc8Tables t{};
  for (unsigned i = 0; i < 256; ++i) t[0][i] = crc8_byte_entry(poly, i);
  for (unsigned k = 1; k < 8; ++k) {
    // An 8-bit remainder leaves nothing behind when shifted by a byte, so the lookup alone is the
    // step.
    for (unsigned i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i]];
  }
  return t;
}

constexpr Crc16Tables kFrameCrc16Tables = make_crc16_tables(kFrameCrc16Poly);
constexpr Crc8Tables kFrameCrc8Tables = make_crc8_tables(kFrameCrc8Poly);

// One step over the next K bytes: the CRC register goes into the first
// bytes, and each byte takes the row of the bytes that follow it.
template <size_t K>
uint16_t crc16_step(const Crc16Tables& t, const uint8_t* p, uint16_t r) {
  uint16_t x =
      static_cast<uint16_t>(t[K - 1][(p[0] ^ (r >> 8)) & 0xFF] ^ t[K - 2][(p[1] ^ r) & 0xFF]);
  for (size_t i = 2; i < K; ++i) x = static_cast<uint16_t>(x ^ t[K - 1 - i][p[i]]);
  return x;
}

template <size_t K>
uint8_t crc8_step(const Crc8Tables& t, const uint8_t* p, uint8_t r) {
  uint8_t x = t[K - 1][p[0] ^ r];
  for (size_t i = 1; i < K; ++i) x = static_cast<uint8_t>(x ^ t[K - 1 - i][p[i]]);
  return x;
}

uint16_t crc16_sliced(const Crc16Tables& t, const uint8_t* p, size_t n, uint16_t r) {
  for (; n >= 16; p += 16, n -= 16) r = crc16_step<16>(t, p, r);
  // A frame's last few bytes: eight and four at a time, with the same rows.
  if (n >= 8) {
    r = crc16_step<8>(t, p, r);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    r = crc16_step<4>(t, p, r);
    p += 4;
    n -= 4;
  }
  while (n--) r = static_cast<uint16_t>((r << 8) ^ t[0][((r >> 8) ^ *p++) & 0xFF]);
  return r;
}

uint8_t crc8_sliced(const Crc8Tables& t, const uint8_t* p, size_t n, uint8_t r) {
  for (; n >= 8; p += 8, n -= 8) r = crc8_step<8>(t, p, r);
  if (n >= 4) {
    r = crc8_step<4>(t, p, r);
    p += 4;
    n -= 4;
  }
  while (n--) r = t[0][r ^ *p++];
  return r;
}

// Other polynomials: a byte table costs 256 steps to build, so short inputs
// go bit by bit.
constexpr size_t kTableWorthwhile = 64;

}  // namespace

uint8_t crc8(const void* data, size_t len, uint8_t poly, uint8_t init) {
  if (data == nullptr || len == 0) return init;
  const auto* p = static_cast<const uint8_t*>(data);
  if (poly == kFrameCrc8Poly) return crc8_sliced(kFrameCrc8Tables, p, len, init);
  uint8_t r = init;
  if (len >= kTableWorthwhile) {
    uint8_t table[256];
    for (unsigned i = 0; i < 256; ++i) table[i] = crc8_byte_entry(poly, i);
    for (size_t i = 0; i < len; ++i) r = table[r ^ p[i]];
    return r;
  }
  for (size_t i = 0; i < len; ++i) {
    r ^= p[i];
    for (int k = 0; k < 8; ++k)
      r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ poly) : static_cast<uint8_t>(r << 1);
  }
  return r;
}

uint16_t crc16(const void* data, size_t len, uint16_t poly, uint16_t init) {
  if (data == nullptr || len == 0) return init;
  const auto* p = static_cast<const uint8_t*>(data);
  if (poly == kFrameCrc16Poly) return crc16_sliced(kFrameCrc16Tables, p, len, init);
  uint16_t r = init;
  if (len >= kTableWorthwhile) {
    uint16_t table[256];
    for (unsigned i = 0; i < 256; ++i) table[i] = crc16_byte_entry(poly, i);
    for (size_t i = 0; i < len; ++i)
      r = static_cast<uint16_t>((r << 8) ^ table[((r >> 8) ^ p[i]) & 0xFF]);
    return r;
  }
  for (size_t i = 0; i < len; ++i) {
    r ^= static_cast<uint16_t>(p[i] << 8);
    for (int k = 0; k < 8; ++k)
      r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ poly) : static_cast<uint16_t>(r << 1);
  }
  return r;
}

uint8_t frame_crc8(const void* data, size_t len) { return crc8(data, len, kFrameCrc8Poly, 0x00); }

uint16_t frame_crc16(const void* data, size_t len) {
  return crc16(data, len, kFrameCrc16Poly, kFrameCrc16Init);
}

}  // namespace tv
