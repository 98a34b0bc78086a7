#include "compress/text_table.h"

#include <gtest/gtest.h>

#include <string>

namespace tv {
namespace {

// Filler around the probed byte: lower-case letters and digits, so only the
// probed byte decides the match.
std::string filler(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("q7m3x0"[i % 6]);
  return s;
}

// Case folding is done eight bytes at a time; every byte position of short
// and long texts (first word, last word, the bytes between, split lookups)
// must fold exactly the ASCII letters and nothing next to them.
TEST(TextTable, FoldsOnlyAsciiLettersAtEveryPosition) {
  static const struct {
    const char* key;   // one byte, as stored (folded)
    const char* text;  // one byte, as looked up
    bool hit;
  } kCases[] = {
      {"a", "A", true},        {"z", "Z", true},
      {"a", "a", true},        {"`", "@", false},        // the bytes just outside 'A'-'Z'
      {"{", "[", false},       {"\xE1", "\xC1", false},  // 0xC1 & 0x7F is 'A'
      {"\xFA", "\xDA", false},                           // 0xDA & 0x7F is 'Z'
      {"\xC1", "\xC1", true},  {"b", "a", false},
  };
  for (const auto& c : kCases) {
    for (size_t len = 1; len <= 20; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string key = filler(len), text = filler(len);
        key[at] = c.key[0];
        text[at] = c.text[0];
        TextTable table;
        table.insert_or_assign(key, "v");
        const std::string trace =
            std::string(c.text) + " at " + std::to_string(at) + " of " + std::to_string(len);
        EXPECT_EQ(table.find_value(text) != nullptr, c.hit) << trace;
        for (size_t cut = 0; cut <= len; ++cut) {
          const std::string_view t(text);
          EXPECT_EQ(table.find_value(FoldedText{t.substr(0, cut), t.substr(cut)}) != nullptr, c.hit)
              << trace << " cut " << cut;
        }
      }
    }
  }
}

TEST(TextTable, ManyKeysStayDistinct) {
  TextTable table;
  // Long keys alike in length, first eight and last eight bytes hash alike
  // and must still be told apart.
  const std::string head = "Prefix__", tail = "__Suffix";
  for (int i = 0; i < 300; ++i) {
    table.insert_or_assign(head + std::to_string(1000 + i) + tail, "long" + std::to_string(i));
    table.insert_or_assign("Key" + std::to_string(i), "short" + std::to_string(i));
  }
  ASSERT_EQ(table.size(), 600u);
  EXPECT_EQ(table.find_value(""), nullptr);
  for (int i = 0; i < 300; ++i) {
    const std::string* hit = table.find_value("prefix__" + std::to_string(1000 + i) + "__SUFFIX");
    ASSERT_NE(hit, nullptr) << i;
    EXPECT_EQ(*hit, "long" + std::to_string(i));
    hit = table.find_value("KEY" + std::to_string(i));
    ASSERT_NE(hit, nullptr) << i;
    EXPECT_EQ(*hit, "short" + std::to_string(i));
  }
  EXPECT_EQ(table.find_value("key300"), nullptr);
  // Lengths from 64 bytes on are screened by the longest key only.
  const std::string long_key(100, 'L');
  table.insert_or_assign(long_key, "long");
  ASSERT_NE(table.find_value(std::string(100, 'l')), nullptr);
  EXPECT_EQ(table.find_value(std::string(99, 'l')), nullptr);
  EXPECT_EQ(table.find_value(std::string(101, 'l')), nullptr);
  EXPECT_EQ(table.find_value(std::string(64, 'l')), nullptr);
  EXPECT_EQ(table.find_value(head + "999" + tail), nullptr);
  EXPECT_EQ(table.find_value(head + "10000" + tail), nullptr);

  // A repeated key after folding keeps its place and takes the new value.
  table.insert_or_assign("KEY7", "again");
  EXPECT_EQ(table.size(), 601u);
  EXPECT_EQ(*table.find_value("key7"), "again");
  EXPECT_EQ(table.begin()->first, "prefix__1000__suffix");
}

}  // namespace
}  // namespace tv
