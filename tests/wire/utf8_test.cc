#include "wire/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tv {
namespace {

// ASCII is checked a word at a time and short rests with overlapping loads,
// so every sequence is tried at every offset within a word and with every
// short rest after it.
TEST(Utf8, StrictAtEveryAlignment) {
  static const struct {
    const char* bytes;
    bool valid;
  } kCases[] = {
      {"", true},
      {"a", true},
      {"\x7F", true},
      {"\xC2\x80", true},           // U+0080
      {"\xDF\xBF", true},           // U+07FF
      {"\xC0\x80", false},          // overlong
      {"\xC1\xBF", false},          // overlong
      {"\xE0\xA0\x80", true},       // U+0800
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xED\xA0\x80", false},      // surrogate
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // cut off
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\x28", false},  // bad continuation
      {"\xE2\x28\xA1", false},
      {"\xF0\x9F\x98\x28", false},
      {"\xFF", false},
  };
  for (const auto& c : kCases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after = 0; after <= 9; ++after) {
        const std::string s = std::string(before, 'x') + c.bytes + std::string(after, 'y');
        EXPECT_EQ(is_valid_utf8(s), c.valid)
            << testing::PrintToString(c.bytes) << " after " << before << " before " << after;
      }
    }
  }
}

TEST(Utf8, MixedRunsOfAsciiAndMultiByte) {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += std::string(static_cast<size_t>(i % 11), 'a') + "\xE2\x82\xAC";
    ASSERT_TRUE(is_valid_utf8(s)) << i;
    // A bad byte anywhere in the last word or rest is still found.
    for (size_t back = 1; back <= 9 && back <= s.size(); ++back) {
      std::string bad = s;
      bad[bad.size() - back] = '\xFF';
      EXPECT_FALSE(is_valid_utf8(bad)) << i << " " << back;
    }
  }
}

TEST(Utf8, TrimUnicodeSpace) {
  static const struct {
    const char* text;
    const char* trimmed;
  } kCases[] = {
      {"", ""},
      {"a", "a"},
      {"a b", "a b"},
      {" a ", "a"},
      {"\t\n\v\f\ra\r", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // no-break and ideographic space
      {"\xC2\x85", ""},                                            // next line
      {"a\xE2\x80\xA8", "a"},                                      // line separator
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // zero width space is no space
      {"x\x7F", "x\x7F"},
      {"\x1F"
       "x",
       "\x1F"
       "x"},
      {"~x!", "~x!"},
      {"x\xE3\x80", "x\xE3\x80"},  // cut off: not a space
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace tv
