/*
 * Extends a CRC-32C over more bytes, eight at a time and then one by one. The exported functions
 * invert the CRC on the way in and again on the way out, so both loops work on the raw register
 * and can stand in for each other behind one function pointer. That pointer is settled at the
 * first call.
 */
#include "wire/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tv {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected

// Slicing by eight: row k holds the contribution of a byte followed by k
// zero bytes; built at compile time.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
    t[0][i] = r;
  }
  for (size_t k = 1; k < 8; ++k) {
    // Pushes the previous row's entry through one more zero byte, so row k needs row k - 1 first.
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = make_tables();

uint32_t portable(uint32_t r, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The register is reflected, so p[0] has to land in the low bits of lo.
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= r;
    // The block's first byte has seven more after it, hence row 7; its last has none, hence row 0.
    r = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) r = (r >> 8) ^ kTables[0][(r ^ *p++) & 0xFF];
  return r;
}

#if defined(__x86_64__)
[[gnu::target("sse4.2")]] uint32_t hardware(uint32_t r, const uint8_t* p, size_t n) {
  uint64_t r64 = r;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    r64 = _mm_crc32_u64(r64, v);
    p += 8;
    n -= 8;
  }
  // The instruction leaves the upper half of its result zero, so narrowing loses nothing.
  r = static_cast<uint32_t>(r64);
  while (n--) r = _mm_crc32_u8(r, *p++);
  return r;
}
#endif

using Step = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Step pick() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2")) return hardware;
#endif
  return portable;
}

}  // namespace

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t len) {
  static const Step step = pick();
  if (len == 0) return crc;
  return ~step(~crc, static_cast<const uint8_t*>(data), len);
}

uint32_t crc32c_extend_portable(uint32_t crc, const void* data, size_t len) {
  if (len == 0) return crc;
  return ~portable(~crc, static_cast<const uint8_t*>(data), len);
}

}  // namespace tv
