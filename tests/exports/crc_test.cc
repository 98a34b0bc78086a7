#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tesseravolta_veziza.h"
#include "wire/command.h"

namespace {

// Straight from the definition, bit by bit, for comparison with the fast paths.
uint16_t reference_crc16(const std::string& s, uint16_t poly, uint16_t r) {
  for (unsigned char b : s) {
    r ^= static_cast<uint16_t>(b << 8);
    for (int k = 0; k < 8; ++k)
      r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ poly) : static_cast<uint16_t>(r << 1);
  }
  return r;
}

uint8_t reference_crc8(const std::string& s, uint8_t poly, uint8_t r) {
  for (unsigned char b : s) {
    r ^= b;
    for (int k = 0; k < 8; ++k)
      r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ poly) : static_cast<uint8_t>(r << 1);
  }
  return r;
}

TEST(Crc, CheckValues) {
  static const struct {
    const char* data;
    uint16_t poly, init, expected;
  } kCrc16[] = {
      {"123456789", 0x1021, 0xFFFF, 0x29B1},
      {"123456789", 0x1021, 0x0000, 0x31C3},
      {"abc", 0x1021, 0xFFFF, 0x514A},
  };
  for (const auto& c : kCrc16) {
    EXPECT_EQ(tv_crc16_ccitt_pub(c.data, std::strlen(c.data), c.poly, c.init), c.expected)
        << c.data;
  }
  EXPECT_EQ(tv_crc8("123456789", 9, 0x07, 0x00), 0xF4);
  EXPECT_EQ(tv_crc8("abc", 3, 0x07, 0x00), 0x5F);
}

TEST(Crc, NullOrEmptyReturnsInit) {
  // A null pointer counts as empty even when the length says 10.
  EXPECT_EQ(tv_crc16_ccitt_pub(nullptr, 10, 0x1021, 0xFFFF), 0xFFFF);
  EXPECT_EQ(tv_crc16_ccitt_pub("abc", 0, 0x8005, 0x1234), 0x1234);
  EXPECT_EQ(tv_crc8(nullptr, 5, 0x07, 0xAB), 0xAB);
  EXPECT_EQ(tv_crc8("abc", 0, 0x31, 0x42), 0x42);
}

// The sliced frame paths and the table/bitwise paths for other polynomials
// must agree with the definition for every length around the block sizes.
TEST(Crc, FastPathsMatchDefinition) {
  std::mt19937 rng(7);
  const uint16_t polys16[] = {0x1021, 0x8005, 0x3D65, 0x0001};
  const uint8_t polys8[] = {0x07, 0x31, 0x9B, 0x01};
  std::vector<size_t> lengths = {63, 64, 65, 200, 4096};
  for (size_t len = 1; len <= 40; ++len) lengths.push_back(len);
  for (size_t len : lengths) {
    std::string data(len, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    for (uint16_t poly : polys16) {
      const uint16_t init = static_cast<uint16_t>(rng());
      EXPECT_EQ(tv_crc16_ccitt_pub(data.data(), len, poly, init), reference_crc16(data, poly, init))
          << "len " << len << " poly " << poly;
    }
    for (uint8_t poly : polys8) {
      const uint8_t init = static_cast<uint8_t>(rng());
      EXPECT_EQ(tv_crc8(data.data(), len, poly, init), reference_crc8(data, poly, init))
          << "len " << len << " poly " << int(poly);
    }
  }
}

TEST(CommandCodes, AllCodes) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    const bool data = c == 63 || c == 64 || c == 127 || c == 128 || c == 170 || c == 171;
    EXPECT_EQ(tv_cmd_is_data(code), data ? 1 : 0) << c;
    // The codes form three pairs, 63/64, 127/128 and 170/171, with the plain code first.
    // Normalizing takes 64 to 63, the secure variant takes 63 to 64, and a code already on the
    // wanted side or outside the pairs comes back as it is.
    const int plain = (c == 64 || c == 128 || c == 171) ? c - 1 : c;
    const int secure = (c == 63 || c == 127 || c == 170) ? c + 1 : c;
    EXPECT_EQ(tv_cmd_normalize_data(code), plain) << c;
    EXPECT_EQ(tv_cmd_secure_variant(code), secure) << c;
  }
  EXPECT_EQ(tv_cmd_normalize_data(200), 200);
  EXPECT_EQ(tv_cmd_secure_variant(200), 200);
}

}  // namespace
