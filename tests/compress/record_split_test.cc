// decompose_record against writing the compact text and splitting it: the
// template, time text and values built straight from the record must be the
// ones the split of the written text gives, and it must step aside
// whenever that text holds something a split could take for structure.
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
#include "compress/record_splitter.h"

namespace {

const tv::Compressor& compressor() {
  // Table texts holding "|", ">", ":" and non-ASCII bring those in from
  // the tables.
  static const auto c = *tv::make_compressor(
      tv::testing::make_blob(2, 1, {{"celsius", "Cel"}, {"odd", "a>b"}, {"deg", "\xC2\xB0:"}},
                             {{"online", "U"}, {"split", "x|y"}, {"warm", "w\xC3\xA4rm."}}));
  return *c;
}

std::vector<std::string> owned(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// The split today's writer gives behind "12;": from the layout when it can,
// else searched; false when the text does not decompose at all.
bool written_split(const tv::FactRecord& rec, std::string& line, tv::DecomposedFact& fact,
                   size_t max_len) {
  line = "12;";
  tv::FactLayout layout;
  if (!tv::append_compact_fact(compressor(), rec, line, layout, max_len).ok()) return false;
  return tv::decompose_written_fact(line, layout, fact) || tv::decompose_fact(line, fact).ok();
}

// Checks decompose_record against the written split, with units kept from
// earlier calls; returns whether it applied.
bool check(const std::string& record, tv::UnitTexts& units,
           size_t max_len = tv::kMaxFactTextBytes) {
  tv::FactRecord rec;
  EXPECT_TRUE(tv::parse_fact_record(record, rec).ok());
  std::string line;
  tv::DecomposedFact expected, direct;
  const bool written_ok = written_split(rec, line, expected, max_len);
  tv::RecordSplit split;
  if (!tv::decompose_record(compressor(), rec, units, split, direct, max_len)) return false;
  EXPECT_TRUE(written_ok) << line;
  EXPECT_EQ(tv_test::to_hex(direct.template_text), tv_test::to_hex(expected.template_text)) << line;
  EXPECT_EQ(direct.ts_text, expected.ts_text) << line;
  EXPECT_EQ(owned(direct.values), owned(expected.values)) << line;
  return true;
}

struct Case {
  const char* name;
  std::string device_id, device_state, sensor_id, sensor_state, unit;
  int sensors;
  std::optional<std::string> geohash, url, msg;
  bool direct;  // whether the record is split without its text
};

std::string record_of(const Case& c) {
  tv::testing::RecordWriter w;
  w.text(c.device_id).text(c.device_state).f64(1700000000.5).u32(static_cast<uint32_t>(c.sensors));
  for (int i = 0; i < c.sensors; ++i) w.sensor(c.sensor_id, c.sensor_state, -21.456 * i, c.unit);
  for (const auto* opt : {&c.geohash, &c.url, &c.msg}) {
    if (*opt) {
      w.text(**opt);
    } else {
      w.absent();
    }
  }
  return w.bytes();
}

TEST(DecomposeRecord, MatchesTheWrittenSplitOrStepsAside) {
  const std::nullopt_t no = std::nullopt;
  const Case kCases[] = {
      {"worked reading", "dev7", "ONLINE", "t1", "ok", "celsius", 2, "u4pruyd", no, "hi", true},
      {"no sensors, nothing after", "d", "s", "", "", "", 0, no, no, no, true},
      {"no sensors, msg only", "d", "s", "", "", "", 0, no, no, "", true},
      {"no sensors, geohash only", "d", "s", "", "", "", 0, "", no, no, true},
      {"sensors, url last", "d", "s", "t", "ok", "Pa", 1, no, "https://x.example/|>{", no, true},
      {"sensors, geohash last", "d", "s", "t", "ok", "Pa", 2, "g", no, no, true},
      {"empty texts", "", "", "", "", "", 3, "", "", "", true},
      {"dots, colons, semicolons", "a.b;c", "s:t", "i:d", "o.k:", "m:s/k.g", 2, "g:h.", no, "m",
       true},
      {"backslashes and closing braces", "d\\}", "s}", "t\\", "o}k", "P\\a}", 2, "}", no, "\\",
       true},
      {"non-ASCII texts", "g\xC3\xA9r\xC3\xA4t", "\xE2\x9C\x93", "\xF0\x9F\x8C\xA1", "\xC3\xB6k",
       "\xC2\xB5m", 2, "\xC3\xA5", no, "\xE2\x82\xAC", true},
      {"table texts with ':', '.' and non-ASCII", "d", "WARM", "t", "warm", "deg/celsius", 2, no,
       no, no, true},
      {"SI prefix and exponent", "d", "s", "x", "ok", "10kPa/m2", 1, no, no, no, true},
      {"number-like unit", "d", "s", "x", "ok", "1.5e3", 1, no, no, no, true},
      {"unknown unit", "d", "s", "x", "ok", "unknown", 1, no, no, no, true},
      {"| in the device id", "a|b.c", "s", "t", "ok", "Pa", 1, no, no, "m", false},
      {"| from the state table", "d", "SPLIT", "t", "ok", "Pa", 1, no, no, "m", false},
      {"| in a sensor state", "d", "s", "t", "o|k", "Pa", 1, no, no, no, false},
      {"| in a unit", "d", "s", "t", "ok", "P|a", 2, no, no, no, false},
      {"> in a sensor id", "d", "s", "t>u", "ok", "Pa", 1, no, no, no, false},
      {"> in a sensor state", "d", "s", "t", "o>k", "Pa", 1, no, no, no, false},
      {"> from the unit table", "d", "s", "t", "ok", "ODD", 1, no, no, no, false},
      {"> and : in the geohash", "d", "s", "t", "ok", "Pa", 1, "g>h:i", no, no, false},
      {"| in the geohash", "d", "s", "t", "ok", "Pa", 0, "|g|", no, "m", false},
      {"time mark in the device id", "d{TS}", "s", "t", "ok", "Pa", 1, no, no, no, false},
      {"brace in a unit", "d", "s", "t", "ok", "{Pa}", 1, no, no, no, false},
      {"slot byte in a state", "d", "s", "t", std::string("o\x01k"), "Pa", 1, no, no, no, false},
  };
  tv::UnitTexts units;
  for (const Case& c : kCases) {
    const std::string record = record_of(c);
    // Twice: the second time the unit texts come from units.
    EXPECT_EQ(check(record, units), c.direct) << c.name;
    EXPECT_EQ(check(record, units), c.direct) << c.name << " (units kept)";
  }
}

// split_record takes the record straight to its split unless the strict
// checks need the text or the text could hold stray structure; the text
// it writes then is "aid;" and the compact text, and its split is the same.
TEST(SplitRecord, Ways) {
  const std::nullopt_t no = std::nullopt;
  const Case worked = {"worked", "dev7",    "online", "t1", "ok", "celsius",
                       2,        "u4pruyd", no,       "hi", true};
  const Case stray = {"| in the device id", "a|b.c", "s", "t", "ok", "Pa", 1, no, no, "m", false};
  const Case brace = {"brace in a unit", "d", "s", "t", "ok", "{Pa}", 1, no, no, no, false};
  static const struct {
    const Case* c;
    bool strict;
    tv::SplitWay way;
    tv::StrictRefusal refusal;
  } kCases[] = {
      {&worked, false, tv::SplitWay::kDirect, tv::StrictRefusal::kNone},
      {&worked, true, tv::SplitWay::kChecked, tv::StrictRefusal::kNone},
      {&brace, true, tv::SplitWay::kFromText, tv::StrictRefusal::kNone},
      {&brace, false, tv::SplitWay::kFromText, tv::StrictRefusal::kNone},
      {&stray, false, tv::SplitWay::kNotDecomposable, tv::StrictRefusal::kNone},
      {&stray, true, tv::SplitWay::kStrictRefused, tv::StrictRefusal::kSeparator},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.c->name) + (k.strict ? ", strict" : ""));
    const std::string record = record_of(*k.c);  // the parsed record points into it
    tv::RecordSplitter s;
    ASSERT_TRUE(tv::parse_fact_record(record, s.record).ok());
    const tv::SplitResult got = tv::split_record(compressor(), 12, k.strict, s);
    EXPECT_EQ(got.way, k.way);
    EXPECT_EQ(got.refusal, k.refusal);
    if (got.way != tv::SplitWay::kFromText && got.way != tv::SplitWay::kChecked) continue;
    std::string line;
    tv::DecomposedFact expected;
    ASSERT_TRUE(written_split(s.record, line, expected, tv::kMaxFactTextBytes));
    EXPECT_EQ(s.line, line);
    EXPECT_EQ(tv_test::to_hex(s.fact.template_text), tv_test::to_hex(expected.template_text));
    EXPECT_EQ(owned(s.fact.values), owned(expected.values));
  }
}

TEST(DecomposeRecord, StepsAsideForATextPastTheLimit) {
  const std::string record =
      record_of({"", "dev", "s", "t", "ok", "Pa", 3, "u4pruyd", std::nullopt, "message", true});
  tv::FactRecord rec;
  ASSERT_TRUE(tv::parse_fact_record(record, rec).ok());
  std::string line = "";
  ASSERT_TRUE(tv::append_compact_fact(compressor(), rec, line).ok());
  tv::UnitTexts units;
  EXPECT_TRUE(check(record, units, line.size()));
  EXPECT_FALSE(check(record, units, line.size() - 1));
}

TEST(DecomposeRecord, GeneratedReadings) {
  tv_test::ReadingGen gen(20261216);
  tv::UnitTexts units;
  int direct = 0;
  for (int i = 0; i < 2000; ++i) direct += check(gen.reading().record(), units) ? 1 : 0;
  // The generator keeps "|" and ">" out of its texts.
  EXPECT_GT(direct, 1000);
}

}  // namespace
