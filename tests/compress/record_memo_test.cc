// Record memos: a record is split by the memo of an earlier record exactly when
// it repeats that record's bytes but for its time and values, and the split
// is then the one decompose_record gives, the template included.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "compress/compressor.h"
#include "compress/decompose.h"
#include "compress/fact_record.h"
#include "compress/record_memo.h"

namespace {

struct Fields {
  std::string device = "dev7", state = "online";
  double ts = 1.7e9, value = 21.5;
  std::string id0 = "t1", id1 = "p1", sensor_state = "ok", unit = "celsius";
  bool second_sensor = true;
  std::optional<std::string> geohash = "u4pruyd", url, msg = "hi";

  std::string record() const {
    tv::testing::RecordWriter w;
    w.text(device).text(state).f64(ts).u32(second_sensor ? 2 : 1);
    w.sensor(id0, sensor_state, value, unit);
    if (second_sensor) w.sensor(id1, "ok", 101325.0, "Pa");
    for (const auto* f : {&geohash, &url, &msg}) {
      if (*f) {
        w.text(**f);
      } else {
        w.absent();
      }
    }
    return w.bytes();
  }
};

std::shared_ptr<const tv::Compressor> make() {
  return *tv::make_compressor(tv_test::gen_compressor_blob());
}

std::vector<std::string> owned(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// What decompose_record gives for a record, owned.
struct Whole {
  bool split = false;
  std::string tmpl, ts_text, ts_bytes;
  std::vector<std::string> values;
};

Whole whole_split(const tv::Compressor& compressor, const std::string& record) {
  tv::FactRecord rec;
  EXPECT_TRUE(tv::parse_fact_record(record, rec).ok());
  tv::UnitTexts units;
  tv::RecordSplit split;
  tv::DecomposedFact fact;
  Whole w;
  w.split = tv::decompose_record(compressor, rec, units, split, fact);
  if (!w.split) return w;
  w.tmpl = fact.template_text;
  w.ts_text = std::string(fact.ts_text);
  w.ts_bytes = std::string(fact.ts_bytes, tv::kTimeBytes);
  w.values = owned(fact.values);
  return w;
}

// The memo of record, made as the sending side makes it.
std::string key_of(const tv::Compressor& compressor, const std::string& record,
                   size_t max_bytes = 4096) {
  tv::FactRecord rec;
  EXPECT_TRUE(tv::parse_fact_record(record, rec).ok());
  tv::UnitTexts units;
  tv::RecordSplit split;
  tv::DecomposedFact fact;
  EXPECT_TRUE(tv::decompose_record(compressor, rec, units, split, fact));
  std::string memo;
  tv::make_record_memo(compressor, record, rec, fact.values, fact.template_text.size(), memo,
                       max_bytes);
  return memo;
}

// Splits record with memo and checks the split against decompose_record's.
bool splits_as_whole(const tv::Compressor& compressor, const std::string& record,
                     std::string& memo) {
  tv::RecordSplit split;
  tv::DecomposedFact fact;
  if (!tv::split_by_record_memo(compressor, record, memo, split, fact)) return false;
  const Whole w = whole_split(compressor, record);
  EXPECT_TRUE(w.split);
  EXPECT_EQ(fact.ts_text, w.ts_text);
  EXPECT_EQ(std::string_view(fact.ts_bytes, tv::kTimeBytes), w.ts_bytes);
  EXPECT_EQ(owned(fact.values), w.values);
  return true;
}

struct Case {
  const char* name;
  std::function<void(Fields&)> change;
  bool splits;
};

TEST(RecordMemo, SplitsRecordsThatRepeatAllButTimeAndValues) {
  const auto compressor = make();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"nothing", [](Fields&) {}, true},
      {"time", [](Fields& f) { f.ts += 60; }, true},
      {"value", [](Fields& f) { f.value = -3.25; }, true},
      {"value and time",
       [](Fields& f) {
         f.value = 1e30;
         f.ts = 1.7e12;
       },
       true},
      {"value NaN", [nan](Fields& f) { f.value = nan; }, true},
      {"value -0", [](Fields& f) { f.value = -0.0; }, true},
      {"sensor state", [](Fields& f) { f.sensor_state = "fault"; }, false},
      {"sensor state, same replacement", [](Fields& f) { f.sensor_state = "OK"; }, false},
      {"unit", [](Fields& f) { f.unit = "km"; }, false},
      {"device id, one byte", [](Fields& f) { f.device = "dev8"; }, false},
      {"device id, longer", [](Fields& f) { f.device = "dev77"; }, false},
      {"device state", [](Fields& f) { f.state = "onlinf"; }, false},
      {"first sensor id", [](Fields& f) { f.id0 = "t2"; }, false},
      {"sensor ids moved",
       [](Fields& f) {
         f.id0 = "t1p";
         f.id1 = "1";
       },
       false},
      {"one sensor less", [](Fields& f) { f.second_sensor = false; }, false},
      {"geohash", [](Fields& f) { f.geohash = "u4pruye"; }, false},
      {"no geohash", [](Fields& f) { f.geohash.reset(); }, false},
      {"url added", [](Fields& f) { f.url = "https://x"; }, false},
      {"message as url",
       [](Fields& f) {
         f.url = "hi";
         f.msg.reset();
       },
       false},
      {"empty message", [](Fields& f) { f.msg = ""; }, false},
  };
  const std::string base = Fields().record();
  const Whole base_split = whole_split(*compressor, base);
  ASSERT_TRUE(base_split.split);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f;
    c.change(f);
    const std::string record = f.record();
    std::string memo = key_of(*compressor, base);
    ASSERT_FALSE(memo.empty());
    const std::string before = memo;
    EXPECT_EQ(splits_as_whole(*compressor, record, memo), c.splits);
    if (c.splits) {
      // The memo's promise: the template is the base record's.
      EXPECT_EQ(whole_split(*compressor, record).tmpl, base_split.tmpl);
      // It now describes the new record: the base record's values come
      // back the same way.
      EXPECT_TRUE(splits_as_whole(*compressor, base, memo));
    } else {
      EXPECT_EQ(memo, before);
    }
  }
}

TEST(RecordMemo, BelongsToItsCompressor) {
  // Two compressors made from the same blob write the same texts, but a memo
  // names the one it was made under.
  const auto first = make();
  const auto second = make();
  const std::string record = Fields().record();
  std::string memo = key_of(*first, record);
  EXPECT_FALSE(splits_as_whole(*second, record, memo));
  EXPECT_TRUE(splits_as_whole(*first, record, memo));
}

TEST(RecordMemo, WithinItsBounds) {
  const auto compressor = make();
  Fields f;
  f.msg = std::string(1000, 'm');
  const std::string record = f.record();
  EXPECT_TRUE(key_of(*compressor, record, 1000).empty());
  std::string memo = key_of(*compressor, record);
  ASSERT_GT(memo.size(), 1000u);
  // A cut memo splits nothing; nor does a memo for a longer or shorter record.
  for (size_t cut : {memo.size() - 1, size_t{40}, size_t{5}, size_t{0}}) {
    std::string shorter = memo.substr(0, cut);
    EXPECT_FALSE(splits_as_whole(*compressor, record, shorter)) << cut;
  }
  EXPECT_FALSE(splits_as_whole(*compressor, record + "x", memo));
  EXPECT_FALSE(splits_as_whole(*compressor, record.substr(0, record.size() - 1), memo));
  // A text past max_len is not split.
  tv::RecordSplit split;
  tv::DecomposedFact fact;
  EXPECT_FALSE(tv::split_by_record_memo(*compressor, record, memo, split, fact, 100));
  EXPECT_TRUE(tv::split_by_record_memo(*compressor, record, memo, split, fact, 2000));
}

// State and unit texts that hold structure are not kept (a kept text is
// taken later without a search), nor are values that are not the record's.
TEST(RecordMemo, RefusesTextsItCannotKeep) {
  const auto compressor = make();
  const std::string record = Fields().record();
  tv::FactRecord rec;
  ASSERT_TRUE(tv::parse_fact_record(record, rec).ok());
  tv::UnitTexts units;
  tv::RecordSplit split;
  tv::DecomposedFact fact;
  ASSERT_TRUE(tv::decompose_record(*compressor, rec, units, split, fact));
  const size_t tmpl = fact.template_text.size();
  for (std::string_view text : {"ok.C|", "a>b.C", "{.C", "\x01.C"}) {
    std::vector<std::string_view> values = fact.values;
    values[0] = text;
    std::string memo = "kept";
    EXPECT_EQ(tv::make_record_memo(*compressor, record, rec, values, tmpl, memo, 4096), 0u) << text;
    EXPECT_EQ(memo, "kept");
  }
  std::vector<std::string_view> fewer(fact.values.begin(), fact.values.end() - 1);
  std::string memo;
  EXPECT_EQ(tv::make_record_memo(*compressor, record, rec, fewer, tmpl, memo, 4096), 0u);
  EXPECT_NE(tv::make_record_memo(*compressor, record, rec, fact.values, tmpl, memo, 4096), 0u);
}

// A source's records in turn, the memo kept from split to split and made
// again whenever a record is not split by it: every split it makes is the
// one decompose_record gives, and the template halves give it too.
TEST(RecordMemo, SplitsReadingsInTurn) {
  const auto compressor = make();
  tv_test::ReadingGen gen(31);
  tv_test::GenReading r = gen.reading();
  std::string memo;
  int by_memo = 0, made = 0;
  for (int i = 0; i < 600; ++i) {
    r = i % 3 == 0 ? gen.change_values(r, 1 + i % 2) : gen.repeat(r);
    if (i % 17 == 0) r = gen.new_signature(r);
    if (i % 61 == 0) r = gen.reading();
    const std::string record = r.record();
    if (splits_as_whole(*compressor, record, memo)) {
      ++by_memo;
      continue;
    }
    const Whole w = whole_split(*compressor, record);
    if (!w.split) continue;
    tv::FactRecord rec;
    ASSERT_TRUE(tv::parse_fact_record(record, rec).ok());
    std::string tmpl;
    tv::UnitTexts units;
    tv::RecordSplit split;
    tv::DecomposedFact halves;
    ASSERT_TRUE(tv::record_template(*compressor, rec, tmpl) &&
                tv::record_values(*compressor, rec, tmpl.size(), units, split, halves));
    EXPECT_EQ(tmpl, w.tmpl);
    EXPECT_EQ(owned(halves.values), w.values);
    memo = key_of(*compressor, record, 1 << 16);
    if (!memo.empty()) ++made;
  }
  EXPECT_GT(by_memo, 200);
  EXPECT_GT(made, 30);
}

}  // namespace
