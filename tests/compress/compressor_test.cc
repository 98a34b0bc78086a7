/*
 * Feeds byte blobs to parse_compressor_config and checks the config that comes out, the Compressor
 * built from it and lookups in its two text tables. Well-formed blobs come from shared constants
 * or make_blob, and most malformed ones are written field by field with RecordWriter. A config is
 * moved into a Compressor, so tests that look at config fields do so before the move or skip the
 * Compressor. Later tests go from single fields to table folding, split lookups and, last, blobs
 * that must be refused.
 */
#include "compress/compressor.h"

#include <gtest/gtest.h>

#include <string>

#include "common/record_writer.h"

namespace tv {
namespace {

using testing::kExampleBlob;
using testing::kMinimalBlob;
using testing::make_blob;
using testing::RecordWriter;

TEST(CompressorConfig, MinimalBlob) {
  auto config = parse_compressor_config(kMinimalBlob);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->precision, 0u);
  EXPECT_FALSE(config->ms_normalize);
  EXPECT_TRUE(config->unit_table.empty());
  EXPECT_TRUE(config->state_table.empty());
  // The move empties the config, so this check stands last. Precision 0 gives scale 10^0 = 1.
  EXPECT_EQ(Compressor(std::move(*config)).scale(), 1);
}

TEST(CompressorConfig, ExampleBlob) {
  auto config = parse_compressor_config(kExampleBlob);
  ASSERT_TRUE(config.ok());
  const Compressor c(std::move(*config));
  EXPECT_EQ(c.precision(), 2u);
  EXPECT_EQ(c.scale(), 100);
  EXPECT_TRUE(c.ms_normalize());
  ASSERT_EQ(c.unit_table().size(), 1u);
  EXPECT_EQ(c.unit_table().begin()->first, "celsius");
  EXPECT_EQ(c.unit_table().begin()->second, "Cel");
  ASSERT_EQ(c.state_table().size(), 1u);
  EXPECT_EQ(c.state_table().begin()->first, "online");
  EXPECT_EQ(c.state_table().begin()->second, "U");

  // The query is folded before the search, so any letter case finds "online". The match covers the
  // whole text: one letter more or one less is a miss, and a miss returns the query itself.
  EXPECT_EQ(table_lookup(c.state_table(), "Online"), "U");
  EXPECT_EQ(table_lookup(c.state_table(), "ONLINE"), "U");
  EXPECT_EQ(table_lookup(c.state_table(), "offline"), "offline");
  EXPECT_EQ(table_lookup(c.state_table(), "onlinex"), "onlinex");
  EXPECT_EQ(table_lookup(c.state_table(), "onlin"), "onlin");
  EXPECT_EQ(table_lookup(c.unit_table(), "CELSIUS"), "Cel");
  // A miss gives the text back unfolded.
  EXPECT_EQ(table_lookup(c.unit_table(), "Pa"), "Pa");
}

// The scale is 10^precision held in an int64_t. 10^18 fits, but 10^19 is above the maximum of
// about 9.22 * 10^18, so 19 is the first precision refused. The scale of a refused row is not
// read.
TEST(CompressorConfig, PrecisionAndScale) {
  static const struct {
    uint32_t precision;
    bool ok;
    int64_t scale;
  } kCases[] = {
      {0, true, 1},   {4, true, 10000},       {18, true, 1000000000000000000},
      {19, false, 0}, {0xFFFFFFFF, false, 0},
  };
  for (const auto& c : kCases) {
    auto config = parse_compressor_config(make_blob(c.precision, 0, {}, {}));
    ASSERT_EQ(config.ok(), c.ok) << c.precision;
    if (c.ok) {
      EXPECT_EQ(Compressor(std::move(*config)).scale(), c.scale) << c.precision;
    }
  }
}

TEST(CompressorConfig, AnyNonzeroFlagTurnsMillisecondsOn) {
  // 2 and 0x80 have the lowest bit clear, so a test of that bit alone would fail here.
  for (uint8_t flag : {1, 2, 0x80, 0xFF}) {
    auto config = parse_compressor_config(make_blob(0, flag, {}, {}));
    ASSERT_TRUE(config.ok());
    EXPECT_TRUE(config->ms_normalize) << int{flag};
  }
}

TEST(CompressorConfig, TablesFoldKeysAndKeepValues) {
  auto config = parse_compressor_config(
      make_blob(0, 0, {{"KM", "a"}, {"km", "b"}, {"", ""}, {"\xC3\x84", "Big"}, {"Hz", "HZ"}},
                {{"Online", "On"}, {"ONLINE", "U"}}));
  ASSERT_TRUE(config.ok());
  const TextTable& units = config->unit_table;
  // Five pairs give four entries because "KM" and "km" fold to the same key.
  EXPECT_EQ(units.size(), 4u);
  ASSERT_EQ(units.count("km"), 1u);
  EXPECT_EQ(units.find("km")->first, "km");
  EXPECT_EQ(units.find("km")->second, "b");  // the later pair wins
  EXPECT_EQ(units.find("hz")->first, "hz");
  // A miss would also give back "HZ", so the find of "hz" above is what shows that the entry
  // exists. The value keeps its capitals.
  EXPECT_EQ(table_lookup(units, "HZ"), "HZ");
  // Only ASCII letters fold: "Ä" is stored as it stands, "ä" is not it.
  EXPECT_EQ(table_lookup(units, "\xC3\x84"), "Big");
  EXPECT_EQ(table_lookup(units, "\xC3\xA4"), "\xC3\xA4");
  EXPECT_EQ(table_lookup(units, ""), "");
  // A lookup of "" returns "" for a hit and a miss alike. Only the pointer tells that the empty
  // key is really stored.
  ASSERT_NE(table_find(units, ""), nullptr);

  ASSERT_EQ(config->state_table.size(), 1u);
  EXPECT_EQ(table_lookup(config->state_table, "online"), "U");
}

TEST(CompressorConfig, SplitLookupMatchesJoinedText) {
  auto config = parse_compressor_config(make_blob(0, 0, {{"mhz", "X"}, {"km", "K"}}, {}));
  ASSERT_TRUE(config.ok());
  const TextTable& units = config->unit_table;
  static const struct {
    const char* head;
    const char* tail;
    const char* found;  // null: miss
  } kCases[] = {
      {"M", "Hz", "X"},     {"", "MHZ", "X"},     {"MHz", "", "X"},  {"k", "m", "K"},
      {"k", "mm", nullptr}, {"da", "m", nullptr}, {"", "", nullptr}, {"mh", "", nullptr},
  };
  for (const auto& c : kCases) {
    // The two halves are matched as one folded text, so "M" + "Hz" finds the key "mhz" wherever
    // the cut falls, even with one half empty.
    const std::string* hit = table_find(units, FoldedText{c.head, c.tail});
    if (c.found == nullptr) {
      EXPECT_EQ(hit, nullptr) << c.head << "+" << c.tail;
    } else {
      ASSERT_NE(hit, nullptr) << c.head << "+" << c.tail;
      EXPECT_EQ(*hit, c.found);
    }
  }
}

TEST(CompressorConfig, RejectsMalformedBlobs) {
  RecordWriter bad_key_utf8, bad_value_utf8, huge_key, huge_count, huge_state_count;
  // The layout is u32 precision, u8 flag, u32 unit count with its key and value texts, then u32
  // state count with its own. With no pairs that is 4 + 1 + 4 + 4 = 13 bytes, so the 12-byte case
  // below ends inside the state count. Here C3 opens a two-byte sequence that 28 cannot continue.
  bad_key_utf8.u32(0).u8(0).u32(1).text("\xC3\x28").text("x").u32(0);
  bad_value_utf8.u32(0).u8(0).u32(0).u32(1).text("a").text("\xED\xA0\x80");  // a surrogate
  huge_key.u32(0).u8(0).u32(1).u32(0xFFFFFFFF).u32(0);
  // One pair follows a count of 0xFFFFFFFF, so the parser has to fail when the bytes run out.
  huge_count.u32(0).u8(0).u32(0xFFFFFFFF).text("a").text("b").u32(0);
  huge_state_count.u32(0).u8(0).u32(0).u32(0xFFFFFFFF);
  static const struct {
    const char* name;
    std::string blob;
  } kCases[] = {
      {"empty", ""},
      {"5 bytes", std::string(5, '\0')},
      {"8 bytes", std::string(8, '\0')},
      {"9 bytes, no state count", std::string(9, '\0')},
      {"12 bytes, no state count", std::string(12, '\0')},
      {"one byte too many", std::string(kMinimalBlob) + '\0'},
      {"bad key utf-8", bad_key_utf8.bytes()},
      {"bad value utf-8", bad_value_utf8.bytes()},
      {"key length 0xFFFFFFFF", huge_key.bytes()},
      {"unit count 0xFFFFFFFF", huge_count.bytes()},
      {"state count 0xFFFFFFFF", huge_state_count.bytes()},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(parse_compressor_config(c.blob).ok()) << c.name;
  }
}

TEST(CompressorConfig, EveryTruncationAndExtensionFails) {
  for (std::string_view blob : {kMinimalBlob, kExampleBlob}) {
    ASSERT_TRUE(parse_compressor_config(blob).ok());
    // Stops short of the full size, since the whole blob is valid. No strict prefix may pass,
    // which means no trailing field can be left out.
    for (size_t n = 0; n < blob.size(); ++n) {
      EXPECT_FALSE(parse_compressor_config(blob.substr(0, n)).ok()) << n << " of " << blob.size();
    }
    for (char extra : {'\0', 'x', '\xFF'}) {
      EXPECT_FALSE(parse_compressor_config(std::string(blob) + extra).ok()) << blob.size();
    }
  }
}

}  // namespace
}  // namespace tv
