#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "tesseravolta_veziza.h"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Base62, EncodeTable) {
  static const struct {
    int64_t value;
    const char* text;
  } kCases[] = {
      {0, "0"},
      {61, "Z"},
      {62, "10"},
      {3843, "ZZ"},
      {3844, "100"},
      {-62, "-10"},
      {1234567890, "1ly7vk"},
      {kMax, "aZl8N0y58M7"},
      {kMin, "-aZl8N0y58M8"},
      {-1, "-1"},
  };
  for (const auto& c : kCases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(tv_b62_encode_i64(c.value, buf, sizeof buf), 1) << c.text;
    EXPECT_STREQ(buf, c.text);
    // Exactly text + NUL fits; one byte less does not and writes nothing.
    const size_t need = std::strlen(c.text) + 1;
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(tv_b62_encode_i64(c.value, buf, need), 1);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(tv_b62_encode_i64(c.value, buf, need - 1), 0);
    EXPECT_EQ(buf[0], 'x');
  }
  // Each digit count's first and last value, both signs: 62^k is "1" and k
  // zeros, 62^k - 1 is k times "Z".
  int64_t power = 1;
  for (size_t k = 1; k <= 10; ++k) {
    power *= 62;
    const std::string first = "1" + std::string(k, '0'), last(k, 'Z');
    for (const auto& [value, text] :
         {std::pair{power, first}, std::pair{power - 1, last}, std::pair{-power, "-" + first},
          std::pair{1 - power, "-" + last}}) {
      char out[16];
      ASSERT_EQ(tv_b62_encode_i64(value, out, sizeof out), 1) << value;
      EXPECT_EQ(std::string(out), text) << value;
    }
  }
  char buf[2];
  EXPECT_EQ(tv_b62_encode_i64(0, buf, 1), 0);
  EXPECT_EQ(tv_b62_encode_i64(0, nullptr, 100), 0);
  EXPECT_EQ(tv_b62_encode_i64(-1, buf, 2), 0);
}

TEST(Base62, DecodeTable) {
  static const struct {
    const char* text;
    int64_t value;
    int32_t ok;
  } kCases[] = {
      {"zz", 2205, 1},
      {"Z", 61, 1},
      {"10", 62, 1},
      {"-0", 0, 1},
      {"aZl8N0y58M7", kMax, 1},
      {"-aZl8N0y58M8", kMin, 1},
      {"", 0, 0},
      {"-", 0, 0},
      {"+1", 0, 0},
      {" 1", 0, 0},
      {"1-", 0, 0},
      {"--1", 0, 0},
      {"1 ", 0, 0},
      // 12 digits wrap modulo 2^64 instead of failing.
      {"aZl8N0y58M80", static_cast<int64_t>(uint64_t{9223372036854775808u} * 62), 1},
  };
  for (const auto& c : kCases) {
    int32_t ok = 7;
    EXPECT_EQ(tv_b62_decode_i64(c.text, &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  EXPECT_EQ(tv_b62_decode_i64("zz", nullptr), 2205);
  int32_t ok = 7;
  EXPECT_EQ(tv_b62_decode_i64(nullptr, &ok), 0);
  EXPECT_EQ(ok, 0);
}

TEST(Base62, RoundTripAtTheLimits) {
  for (int64_t v : {kMin, kMin + 1, int64_t{-3844}, int64_t{-1}, int64_t{0}, int64_t{1},
                    int64_t{3843}, kMax - 1, kMax}) {
    char buf[13];
    ASSERT_EQ(tv_b62_encode_i64(v, buf, sizeof buf), 1);
    int32_t ok = 0;
    EXPECT_EQ(tv_b62_decode_i64(buf, &ok), v);
    EXPECT_EQ(ok, 1);
  }
}

// A text without a NUL in the first 256 bytes is refused instead of being
// read on; the read never goes past that bound.
TEST(Base62, OverlongTextIsBounded) {
  int32_t ok = 7;
  tv_b62_decode_i64(std::string(255, '1').c_str(), &ok);
  EXPECT_EQ(ok, 1);
  char* raw = new char[256];  // no NUL anywhere: ASan catches any read past it
  std::memset(raw, '1', 256);
  ok = 7;
  EXPECT_EQ(tv_b62_decode_i64(raw, &ok), 0);
  EXPECT_EQ(ok, 0);
  delete[] raw;
}

}  // namespace
