#include "wire/mac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// HMAC-SHA-256 test cases 1 and 2 of RFC 4231, truncated to four bytes; the
// code does not depend on where the frame is cut around it.
TEST(PacketMac, KnownVectorsAtEveryCut) {
  static const struct {
    std::string key, data;
    uint32_t code;
  } kCases[] = {
      {std::string(20, '\x0b'), "Hi There", 0xb0344c61},
      {"Jefe", "what do ya want for nothing?", 0x5bdcc146},
  };
  for (const auto& c : kCases) {
    const std::vector<uint8_t> key = bytes_of(c.key);
    for (size_t cut = 0; cut <= c.data.size(); ++cut) {
      const std::string_view data(c.data);
      const Result<uint32_t> code = packet_mac32(key, data.substr(0, cut), data.substr(cut));
      ASSERT_TRUE(code.ok());
      EXPECT_EQ(*code, c.code) << c.data << " cut at " << cut;
    }
  }
}

// A prepared key gives the same codes, code after code, and follows a new
// key; without one it fails.
TEST(PacketMac, PreparedKeyMatchesTheOneCallForm) {
  PacketMacKey prepared;
  EXPECT_FALSE(prepared.code("a", "b").ok());
  const std::vector<uint8_t> keys[] = {bytes_of(std::string(20, '\x0b')), bytes_of("Jefe"),
                                       std::vector<uint8_t>(32, 0x5A)};
  const std::string_view data = "what do ya want for nothing?";
  for (const auto& key : keys) {
    ASSERT_TRUE(prepared.set(key).ok());
    for (size_t cut = 0; cut <= data.size(); cut += 3) {
      const Result<uint32_t> code = prepared.code(data.substr(0, cut), data.substr(cut));
      ASSERT_TRUE(code.ok());
      EXPECT_EQ(*code, *packet_mac32(key, data, ""));
    }
  }
  EXPECT_EQ(*prepared.code("Hi ", "There"), *packet_mac32(keys[2], "Hi There", ""));
  PacketMacKey moved = std::move(prepared);
  EXPECT_EQ(*moved.code("Hi There", ""), *packet_mac32(keys[2], "", "Hi There"));
}

TEST(PacketMac, CompareAndWipe) {
  EXPECT_TRUE(mac32_equal(0x01020304, 0x01020304));
  EXPECT_FALSE(mac32_equal(0x01020304, 0x01020305));
  EXPECT_FALSE(mac32_equal(0x81020304, 0x01020304));
  uint8_t key[32];
  for (uint8_t& b : key) b = 0xA5;
  secure_wipe(key, sizeof key);
  for (uint8_t b : key) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tv
