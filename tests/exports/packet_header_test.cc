/*
 * Checks the packet frame layout from both sides: tv::encode_frame must produce exact bytes, and
 * tv_parse_header_min must turn frames into nine 64-bit words or return 0. The worked frame is
 * shared, so the encoder is held to the same bytes that the parser tests read whole, corrupted and
 * truncated. Other parser inputs are written out by hand and then closed with a computed CRC,
 * which keeps them independent of the encoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tesseravolta_veziza.h"
#include "wire/crc.h"
#include "wire/frame.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Command 63, one route, source 42 in four bytes, tid 24, six timestamp bytes (1700000000000 ms),
// body "abc", then crc8 5F and crc16 26 EB: 2 + 4 + 1 + 6 + 3 + 1 + 2 = 19 bytes.
const std::string kExampleFrame = bytes({0x3F, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x18, 0x01, 0x8B, 0xCF,
                                         0xE5, 0x68, 0x00, 0x61, 0x62, 0x63, 0x5F, 0x26, 0xEB});

TEST(Frame, WorkedExample) {
  auto frame = tv::encode_frame(63, 42, 24, "AYvP5WgA", "abc");
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, kExampleFrame);

  uint64_t h[10];
  // Marks the tenth word: the parser may write nine even when told there is room for ten.
  h[9] = 0xDEAD;
  ASSERT_EQ(tv_parse_header_min(kExampleFrame.data(), kExampleFrame.size(), h, 10), 1);
  const uint64_t expected[9] = {63, 63, 0, 1, 6, 42, 24, 1700000000000ULL, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(h[i], expected[i]) << "word " << i;
  EXPECT_EQ(h[9], 0xDEADu);
}

TEST(Frame, EncodeFailures) {
  // The tid has one byte in the frame, so 256 is refused while 255 below is accepted.
  EXPECT_FALSE(tv::encode_frame(63, 1, 256, "AYvP5WgA", "").ok());
  EXPECT_FALSE(tv::encode_frame(63, 1, 1, "AYvP5Wg", "").ok());   // 5 bytes
  EXPECT_FALSE(tv::encode_frame(63, 1, 1, "AYvP5Wg=", "").ok());  // padding
  EXPECT_FALSE(tv::encode_frame(63, 1, 1, "", "").ok());
  // 10 characters decode to 7 bytes: the first 6 are used.
  auto f = tv::encode_frame(63, 1, 255, "AYvP5WgAAQ", "");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), 16u);
  EXPECT_EQ(f->substr(7, 6), bytes({0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}));
}

// Covers every byte passed in and appends the CRC high byte first, so the frame must be complete
// up to its crc8.
std::string with_crc16(std::string frame) {
  const uint16_t crc = tv::frame_crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc >> 8));
  frame.push_back(static_cast<char>(crc));
  return frame;
}

TEST(Frame, ParseHeaderCases) {
  // 12 bytes, no route: tid at 2, timestamp 3..8, crc8 at 9, crc16 10..11.
  const std::string no_route = with_crc16(bytes({0x7F, 0x00, 0x09, 0, 0, 0, 0, 1, 2, 0x00}));
  // Three routes: source is the third AID at offsets 10..13, tid at 14.
  const std::string three = with_crc16(
      bytes({0xAB, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 5, 0x61, 0x00}));
  static const struct {
    std::string frame;
    // Word 4 is the tid's offset, 2 + 4 * routes, so three routes give 14. Commands 64 and 171
    // come back as 63 and 170 with word 2 set to 1.
    uint64_t expected[9];
  } kCases[] = {
      {no_route, {127, 127, 0, 0, 2, 0, 9, 0x0102, 1}},
      {three, {171, 170, 1, 3, 14, 3, 7, 5, 1}},
      {with_crc16(bytes({0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x00})), {5, 5, 0, 0, 2, 0, 1, 0, 1}},
      {with_crc16(bytes({0xAA, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x00})),
       {170, 170, 0, 0, 2, 0, 1, 0, 1}},
      {with_crc16(bytes({0x40, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x00})),
       {64, 63, 1, 0, 2, 0, 1, 0, 1}},
  };
  for (const auto& c : kCases) {
    uint64_t h[9];
    ASSERT_EQ(tv_parse_header_min(c.frame.data(), c.frame.size(), h, 9), 1);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(h[i], c.expected[i]) << "word " << i;
  }

  // A flipped body byte: still parses, crc16_ok 0.
  std::string bad = kExampleFrame;
  bad[13] ^= 1;
  uint64_t h[9];
  ASSERT_EQ(tv_parse_header_min(bad.data(), bad.size(), h, 9), 1);
  EXPECT_EQ(h[8], 0u);
}

TEST(Frame, ParseHeaderRefusals) {
  // Starts at zero so the last loop can show that no refused call wrote a word.
  uint64_t h[9] = {};
  const std::string route1_15 = kExampleFrame.substr(0, 15);
  EXPECT_EQ(tv_parse_header_min(std::string(11, '\0').data(), 11, h, 9), 0);  // route 0 needs 12
  EXPECT_EQ(tv_parse_header_min(route1_15.data(), 15, h, 9), 0);              // route 1 needs 16
  EXPECT_EQ(tv_parse_header_min(kExampleFrame.data(), 4, h, 9), 0);
  EXPECT_EQ(tv_parse_header_min(kExampleFrame.data(), kExampleFrame.size(), h, 8), 0);
  EXPECT_EQ(tv_parse_header_min(nullptr, 19, h, 9), 0);
  EXPECT_EQ(tv_parse_header_min(kExampleFrame.data(), 19, nullptr, 9), 0);
  // A route count claiming more than is present, and every truncation.
  std::string big_routes = kExampleFrame;
  // 255 routes would need 12 + 4 * 255 = 1032 bytes, and the frame has 19.
  big_routes[1] = static_cast<char>(0xFF);
  EXPECT_EQ(tv_parse_header_min(big_routes.data(), big_routes.size(), h, 9), 0);
  for (size_t n = 0; n < 16; ++n) {
    // A copy of exactly n bytes lets a memory checker notice reads past the given length.
    std::vector<uint8_t> exact(kExampleFrame.begin(), kExampleFrame.begin() + n);
    EXPECT_EQ(tv_parse_header_min(exact.data(), n, h, 9), 0) << n;
  }
  for (uint64_t v : h) EXPECT_EQ(v, 0u);
}

}  // namespace
