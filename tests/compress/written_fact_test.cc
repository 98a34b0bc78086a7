// decompose_written_fact against decompose_fact: built from the writer's
// layout, the decomposition must be the one a search of the text finds, and
// it must step aside whenever a field holds something that looks like
// structure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/reading_gen.h"
#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "compress/decompose.h"
#include "compress/fact_record.h"

namespace {

struct Field {
  std::optional<std::string> value;  // nullopt: absent
};

const tv::Compressor& compressor() {
  // A state replacement holding "|" lets a table text bring in a stray one.
  static const auto c = *tv::make_compressor(tv::testing::make_blob(
      2, 1, {{"celsius", "Cel"}, {"odd", "a>b"}}, {{"online", "U"}, {"split", "x|y"}}));
  return *c;
}

// Writes the record behind "12;" and checks both decompositions; returns
// whether the layout was used.
bool check(const std::string& record) {
  tv::FactRecord rec;
  EXPECT_TRUE(tv::parse_fact_record(record, rec).ok());
  std::string line = "12;";
  tv::FactLayout layout;
  EXPECT_TRUE(tv::append_compact_fact(compressor(), rec, line, layout).ok());

  tv::DecomposedFact searched, written;
  const bool searched_ok = tv::decompose_fact(line, searched).ok();
  if (!tv::decompose_written_fact(line, layout, written)) return false;
  EXPECT_TRUE(searched_ok) << line;
  EXPECT_EQ(tv_test::to_hex(written.template_text), tv_test::to_hex(searched.template_text))
      << line;
  EXPECT_EQ(written.ts_text, searched.ts_text) << line;
  EXPECT_EQ(std::vector<std::string>(written.values.begin(), written.values.end()),
            std::vector<std::string>(searched.values.begin(), searched.values.end()))
      << line;
  return true;
}

TEST(DecomposeWrittenFact, AgreesWithTheSearchOrStepsAside) {
  static const struct {
    const char* name;
    std::string device_id, device_state, sensor_id, sensor_state, unit;
    int sensors;
    std::optional<std::string> geohash, url, msg;
    bool from_layout;
  } kCases[] = {
      {"worked reading", "dev7", "ONLINE", "t1", "ok", "celsius", 2, "u4pruyd", std::nullopt, "hi",
       true},
      {"no sensors, nothing after", "d", "s", "", "", "", 0, std::nullopt, std::nullopt,
       std::nullopt, true},
      {"no sensors, msg only", "d", "s", "", "", "", 0, std::nullopt, std::nullopt, "", true},
      {"no sensors, geohash only", "d", "s", "", "", "", 0, "", std::nullopt, std::nullopt, true},
      {"url without msg", "d", "s", "t", "ok", "Pa", 1, std::nullopt, "https://x.example/|>{",
       std::nullopt, true},
      {"empty texts", "", "", "", "", "", 3, "", "", "", true},
      {"dots, colons and semicolons", "a.b;c", "s:t", "i:d", "o.k:", "m:s/k.g", 2, "g:h.",
       std::nullopt, "m", true},
      {"SI prefix and exponent", "d", "s", "x", "ok", "10kPa/m2", 1, std::nullopt, std::nullopt,
       std::nullopt, true},
      {"| in the device id", "a|b.c", "s", "t", "ok", "Pa", 1, std::nullopt, std::nullopt, "m",
       false},
      {"| in the device state", "d", "x|y", "t", "ok", "Pa", 1, std::nullopt, std::nullopt, "m",
       false},
      {"| from the state table", "d", "SPLIT", "t", "ok", "Pa", 1, std::nullopt, std::nullopt, "m",
       false},
      {"| in a sensor id", "d", "s", "t|u", "ok", "Pa", 1, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"|| in a unit", "d", "s", "t", "ok", "P||a", 2, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"> in a sensor id", "d", "s", "t>u", "ok", "Pa", 1, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"> in a sensor state", "d", "s", "t", "o>k", "Pa", 1, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"> from the unit table", "d", "s", "t", "ok", "ODD", 1, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"> and : in the geohash", "d", "s", "t", "ok", "Pa", 1, "g>h:i", std::nullopt, std::nullopt,
       false},
      {"| in the geohash", "d", "s", "t", "ok", "Pa", 0, "|g|", std::nullopt, "m", false},
      {"time mark", "d{TS}", "s", "t", "ok", "Pa", 1, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"lone brace", "d", "s", "{", "ok", "Pa", 1, std::nullopt, std::nullopt, std::nullopt, false},
      {"slot byte", "d", "s", "t", std::string("o\x01k"), "Pa", 1, std::nullopt, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : kCases) {
    tv::testing::RecordWriter w;
    w.text(c.device_id)
        .text(c.device_state)
        .f64(1700000000.5)
        .u32(static_cast<uint32_t>(c.sensors));
    for (int i = 0; i < c.sensors; ++i) w.sensor(c.sensor_id, c.sensor_state, 21.456 * i, c.unit);
    for (const auto* opt : {&c.geohash, &c.url, &c.msg}) {
      if (*opt) {
        w.text(**opt);
      } else {
        w.absent();
      }
    }
    EXPECT_EQ(check(w.bytes()), c.from_layout) << c.name;
  }
}

// A stray structure byte is seen wherever it falls in the text: texts of
// every length across several 16-byte blocks, the byte last in the device
// id (near the start) or last in the geohash (near the end).
TEST(DecomposeWrittenFact, StepsAsideForAStrayByteAtAnyOffset) {
  for (size_t len = 0; len <= 40; ++len) {
    for (const char stray : {'\0', '|', '>', '{', '\x01'}) {
      for (const bool in_geohash : {false, true}) {
        std::string text(len, 'g');
        if (stray != '\0') text.push_back(stray);
        tv::testing::RecordWriter w;
        w.text(in_geohash ? "d" : text).text("s").f64(1700000000.5).u32(1);
        w.sensor("t", "ok", 2.5, "Pa");
        w.text(in_geohash ? text : "h").absent().absent();
        EXPECT_EQ(check(w.bytes()), stray == '\0')
            << len << " " << static_cast<int>(stray) << (in_geohash ? " geohash" : " device id");
      }
    }
  }
}

TEST(DecomposeWrittenFact, GeneratedReadings) {
  tv_test::ReadingGen gen(20261215);
  int from_layout = 0;
  for (int i = 0; i < 2000; ++i) from_layout += check(gen.reading().record()) ? 1 : 0;
  // The generator keeps "|" and ">" out of its texts, so nearly all of them
  // go by the layout (a "{" in a text sends the rest to the search).
  EXPECT_GT(from_layout, 1000);
}

}  // namespace
