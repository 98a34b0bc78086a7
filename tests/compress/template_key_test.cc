// Template keys: a record matches the key of an earlier record exactly when
// its template fields are the same bytes under the same compressor, so the
// earlier template serves it; its values, states, units and time may differ.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "compress/compressor.h"
#include "compress/decompose.h"
#include "compress/fact_record.h"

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

struct Case {
  const char* name;
  std::function<void(Fields&)> change;
  bool same_template;
};

TEST(TemplateKey, MatchesExactlyTheTemplateFields) {
  const auto compressor = make();
  const Case cases[] = {
      {"nothing", [](Fields&) {}, true},
      {"time", [](Fields& f) { f.ts += 60; }, true},
      {"value", [](Fields& f) { f.value = -3.25; }, true},
      {"sensor state", [](Fields& f) { f.sensor_state = "fault"; }, true},
      {"unit", [](Fields& f) { f.unit = "km"; }, true},
      {"device id, one byte", [](Fields& f) { f.device = "dev8"; }, false},
      {"device id, longer", [](Fields& f) { f.device = "dev77"; }, false},
      {"device state", [](Fields& f) { f.state = "onlinf"; }, false},
      // Another text that the table maps to the same replacement is another key.
      {"device state, same replacement", [](Fields& f) { f.state = "ONLINE"; }, false},
      {"first sensor id", [](Fields& f) { f.id0 = "t2"; }, false},
      {"last sensor id", [](Fields& f) { f.id1 = "p"; }, false},
      {"sensor ids moved", [](Fields& f) { f.id0 = "t1p"; f.id1 = "1"; }, false},
      {"one sensor less", [](Fields& f) { f.second_sensor = false; }, false},
      {"geohash", [](Fields& f) { f.geohash = "u4pruye"; }, false},
      {"no geohash", [](Fields& f) { f.geohash.reset(); }, false},
      {"url added", [](Fields& f) { f.url = "https://x"; }, false},
      // The message's bytes stand where the url's would: still another key.
      {"message as url", [](Fields& f) { f.url = "hi"; f.msg.reset(); }, false},
      {"empty message", [](Fields& f) { f.msg = ""; }, false},
  };
  const Fields base;
  const std::string base_record = base.record();
  tv::FactRecord rec;
  ASSERT_TRUE(tv::parse_fact_record(base_record, rec).ok());
  std::string key;
  ASSERT_NE(tv::record_template_key(*compressor, rec, key, 4096), 0u);
  std::string base_template;
  ASSERT_TRUE(tv::record_template(*compressor, rec, base_template));

  for (const Case& c : cases) {
    Fields f;
    c.change(f);
    const std::string record = f.record();
    tv::FactRecord other;
    ASSERT_TRUE(tv::parse_fact_record(record, other).ok()) << c.name;
    EXPECT_EQ(tv::same_record_template(*compressor, other, key), c.same_template) << c.name;
    // Equal keys for equal templates, and the key's promise holds.
    std::string other_key, other_template;
    ASSERT_NE(tv::record_template_key(*compressor, other, other_key, 4096), 0u);
    EXPECT_EQ(other_key == key, c.same_template) << c.name;
    ASSERT_TRUE(tv::record_template(*compressor, other, other_template)) << c.name;
    if (c.same_template) {
      EXPECT_EQ(other_template, base_template) << c.name;
    }
  }
}

TEST(TemplateKey, BelongsToItsCompressor) {
  // Two compressors made from the same blob write the same texts, but a key
  // names the one it was made under.
  const auto first = make();
  const auto second = make();
  const std::string record = Fields().record();
  tv::FactRecord rec;
  ASSERT_TRUE(tv::parse_fact_record(record, rec).ok());
  std::string key;
  ASSERT_NE(tv::record_template_key(*first, rec, key, 4096), 0u);
  EXPECT_TRUE(tv::same_record_template(*first, rec, key));
  EXPECT_FALSE(tv::same_record_template(*second, rec, key));
}

TEST(TemplateKey, LongKeysAreNotMade) {
  const auto compressor = make();
  Fields f;
  f.msg = std::string(500, 'm');
  const std::string record = f.record();
  tv::FactRecord rec;
  ASSERT_TRUE(tv::parse_fact_record(record, rec).ok());
  std::string key = "kept";
  EXPECT_EQ(tv::record_template_key(*compressor, rec, key, 400), 0u);
  EXPECT_EQ(key, "kept");
  const size_t size = tv::record_template_key(*compressor, rec, key, 4096);
  EXPECT_EQ(size, key.size());
  EXPECT_GT(size, 500u);
  // A cut key matches nothing.
  EXPECT_FALSE(tv::same_record_template(*compressor, rec, std::string_view(key).substr(0, size - 1)));
  EXPECT_FALSE(tv::same_record_template(*compressor, rec, std::string_view(key).substr(0, 5)));
}

std::vector<std::string> owned(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// The two halves give what decompose_record gives, whichever record the
// template half was written for last, and so do the values written with
// the value texts kept in the last record's key (states and units changing
// now and then).
TEST(TemplateKey, HalvesAreTheWholeSplit) {
  const auto compressor = make();
  tv_test::ReadingGen gen(31);
  tv::UnitTexts units_a, units_b;
  tv::RecordSplit split_a, split_b;
  tv::DecomposedFact whole, halves;
  tv_test::GenReading r = gen.reading();
  std::string last_key;
  int applied = 0, kept = 0;
  for (int i = 0; i < 300; ++i) {
    r = i % 3 == 0 ? gen.change_values(r, 1 + i % 2) : gen.repeat(r);
    if (i % 17 == 0) r = gen.reading();
    const std::string record = r.record();
    tv::FactRecord rec;
    ASSERT_TRUE(tv::parse_fact_record(record, rec).ok());
    const bool split = tv::decompose_record(*compressor, rec, units_a, split_a, whole);
    std::string tmpl;
    const bool by_halves = tv::record_template(*compressor, rec, tmpl) &&
                           tv::record_values(*compressor, rec, tmpl.size(), units_b, split_b, halves);
    ASSERT_EQ(split, by_halves) << i;
    if (!split) continue;
    ++applied;
    EXPECT_EQ(tmpl, whole.template_text);
    EXPECT_EQ(halves.ts_text, whole.ts_text);
    EXPECT_EQ(owned(halves.values), owned(whole.values));

    if (tv::same_record_template(*compressor, rec, last_key)) {
      ++kept;
      tv::DecomposedFact with_texts;
      ASSERT_TRUE(tv::record_values(*compressor, rec, tmpl.size(), units_b, split_b, with_texts,
                                    tv::kMaxFactTextBytes, tv::key_value_texts(last_key)));
      EXPECT_EQ(owned(with_texts.values), owned(whole.values)) << i;
    }
    ASSERT_NE(tv::record_template_key(*compressor, rec, last_key, 1 << 16), 0u);
    const size_t template_part = last_key.size();
    ASSERT_TRUE(tv::add_value_texts(rec, whole.values, last_key, 1 << 16));
    EXPECT_EQ(tv::key_value_texts(last_key).size(), last_key.size() - template_part);
    EXPECT_TRUE(tv::same_record_template(*compressor, rec, last_key));
  }
  EXPECT_GT(applied, 100);
  EXPECT_GT(kept, 50);
}

// Value texts that do not fit, or that hold structure (a kept text is taken
// later without a search), leave the template key as it was.
TEST(TemplateKey, ValueTextsWithinTheLimit) {
  const auto compressor = make();
  const std::string record = Fields().record();
  tv::FactRecord rec;
  ASSERT_TRUE(tv::parse_fact_record(record, rec).ok());
  tv::UnitTexts units;
  tv::RecordSplit split;
  tv::DecomposedFact fact;
  ASSERT_TRUE(tv::decompose_record(*compressor, rec, units, split, fact));
  ASSERT_FALSE(fact.values.empty());
  struct Case {
    const char* name;
    std::string_view first_text;  // empty: the split's own
    size_t room;                  // over the template part
  };
  for (const Case& c : {Case{"too long", {}, 10}, Case{"bar", "ok.C|", 4096},
                        Case{"greater", "a>b.C", 4096}, Case{"brace", "{.C", 4096},
                        Case{"slot", "\x01.C", 4096}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> values = fact.values;
    if (!c.first_text.empty()) values[0] = c.first_text;
    std::string key;
    const size_t size = tv::record_template_key(*compressor, rec, key, 4096);
    EXPECT_FALSE(tv::add_value_texts(rec, values, key, size + c.room));
    EXPECT_EQ(key.size(), size);
    EXPECT_TRUE(tv::key_value_texts(key).empty());
    EXPECT_TRUE(tv::same_record_template(*compressor, rec, key));
  }
}

}  // namespace
