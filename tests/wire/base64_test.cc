#include <gtest/gtest.h>

#include <random>
#include <string>

#include "wire/base64.h"

namespace {

using tv::b64_decode;
using tv::b64_encode;
using tv::b64url_decode;
using tv::b64url_encode;

TEST(Base64Url, EncodeExamples) {
  EXPECT_EQ(b64url_encode("\xFB\xFF\xFE"), "-__-");
  EXPECT_EQ(b64url_encode("abc"), "YWJj");
  EXPECT_EQ(b64url_encode(std::string("\x01\x8B\xCF\xE5\x68\x00", 6)), "AYvP5WgA");
  EXPECT_EQ(b64url_encode(""), "");
  EXPECT_EQ(b64url_encode("a"), "YQ");
  EXPECT_EQ(b64url_encode("ab"), "YWI");
  EXPECT_EQ(b64url_encode("hi"), "aGk");
}

TEST(Base64Url, StrictDecode) {
  static const struct {
    std::string text;
    bool ok;
    std::string bytes;
  } kCases[] = {
      {"YWJj", true, "abc"},
      {"YQ", true, "a"},
      {"", true, ""},
      {"-__-", true, "\xFB\xFF\xFE"},
      {"YWI", true, "ab"},
      {"YWJ", false, ""},    // nonzero unused bits
      {"YWJj=", false, ""},  // padding is never accepted
      {"YQ==", false, ""},
      {"YWJ ", false, ""},   // white space
      {"YWJjZ", false, ""},  // 4k + 1 characters
      {"YR", false, ""},     // nonzero unused bits
      {"YWK", false, ""},    // nonzero unused bits (2 bytes)
      {"YW+j", false, ""},   // standard alphabet character
      {"YW/j", false, ""},
      {std::string("YW\0j", 4), false, ""},
      {"AYvP5WgA", true, std::string("\x01\x8B\xCF\xE5\x68\x00", 6)},
      {"AYvP5Wg=", false, ""},
      {"AYvP5W.A", false, ""},
      {"AYvP5WgAY.", false, ""},  // outside the alphabet in a short last group
      {"AYvP5WgAYW\x80", false, ""},
  };
  for (const auto& c : kCases) {
    auto r = b64url_decode(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
    // Into a caller buffer: only the exact decoded length is accepted.
    char out[8];
    const size_t len = c.ok ? c.bytes.size() : 6;
    EXPECT_EQ(tv::b64url_decode_to(c.text, out, len), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(out, len), c.bytes) << c.text;
      EXPECT_FALSE(tv::b64url_decode_to(c.text, out, len + 1)) << c.text;
      if (len > 0) {
        EXPECT_FALSE(tv::b64url_decode_to(c.text, out, len - 1)) << c.text;
      }
    }
  }
}

TEST(Base64, StrictStandardDecode) {
  static const struct {
    std::string text;
    bool ok;
    std::string bytes;
  } kCases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"+/+/", true, "\xFB\xFF\xBF"},
      {"YQ", false, ""},  // missing padding
      {"YQ=", false, ""},
      {"YR==", false, ""},  // nonzero unused bits
      {"YWJ=", false, ""},
      {"YWJ=YWJj", false, ""},  // padding inside
      {"====", false, ""},
      {"Y===", false, ""},
      {"YQ=a", false, ""},
      {"-_-_", false, ""},  // URL-safe characters
      {"YWJj\n", false, ""},
      {"YW Jj", false, ""},
  };
  for (const auto& c : kCases) {
    auto r = b64_decode(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(3);
  for (size_t len = 0; len < 70; ++len) {
    std::string bytes(len, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    const std::string url = b64url_encode(bytes);
    EXPECT_EQ(url.size(), (4 * len + 2) / 3);
    auto back = b64url_decode(url);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    const std::string std64 = b64_encode(bytes);
    EXPECT_EQ(std64.size() % 4, 0u);
    auto back2 = b64_decode(std64);
    ASSERT_TRUE(back2.ok());
    EXPECT_EQ(*back2, bytes);
  }
}

// A character outside the alphabet in any place of a text of any length is
// refused, by both decoders, whichever way the text is read in groups.
TEST(Base64, RefusesAStrayCharacterInEveryPlace) {
  std::mt19937 rng(5);
  for (size_t len = 1; len < 40; ++len) {
    std::string bytes(len, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    const std::string std64 = b64_encode(bytes);
    const std::string url = b64url_encode(bytes);
    const size_t data_chars = (4 * len + 2) / 3;  // the characters before any padding
    for (size_t at = 0; at < data_chars; ++at) {
      for (const char stray : {'-', '\n', '=', '\xC3'}) {
        // "=" in the last group can make other canonical padding.
        if (stray == '=' && at + 4 >= std64.size()) continue;
        std::string bad = std64;
        bad[at] = stray;
        EXPECT_FALSE(b64_decode(bad).ok()) << bad;
      }
      for (const char stray : {'+', '\n', '=', '\xC3'}) {
        std::string bad = url;
        bad[at] = stray;
        EXPECT_FALSE(b64url_decode(bad).ok()) << bad;
      }
    }
  }
}

}  // namespace
