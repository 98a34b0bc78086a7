/*
 * Parses binary fact records into a FactRecord, writes them back with append_fact_record, and
 * checks that damaged records are refused. A record is read front to back: device id, device
 * state, time, sensor count, the sensors, then three optional texts. Parsed texts are views into
 * the input, so those bytes must outlive the record. RecordWriter builds the inputs that the two
 * shared example records don't cover.
 */
#include "compress/fact_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/record_writer.h"

namespace tv {
namespace {

using testing::kExampleRecord;
using testing::kMinimalRecord;
using testing::RecordWriter;

TEST(FactRecord, MinimalRecord) {
  auto rec = parse_fact_record(kMinimalRecord);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->device_id, "");
  EXPECT_EQ(rec->device_state, "");
  EXPECT_EQ(rec->timestamp, 0.0);
  EXPECT_TRUE(rec->sensors.empty());
  // The optional texts are absent here, which is a different state from the empty device id and
  // state above.
  EXPECT_FALSE(rec->geohash.has_value());
  EXPECT_FALSE(rec->url.has_value());
  EXPECT_FALSE(rec->msg.has_value());
}

TEST(FactRecord, ExampleRecordIsReadInPlace) {
  auto rec = parse_fact_record(kExampleRecord);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->device_id, "dev7");
  EXPECT_EQ(rec->device_state, "ONLINE");
  EXPECT_EQ(rec->timestamp, 1700000000.0);
  ASSERT_EQ(rec->sensors.size(), 1u);
  const SensorEntry& s = rec->sensors[0];
  EXPECT_EQ(s.sensor_id, "t1");
  EXPECT_EQ(s.sensor_state, "ok");
  EXPECT_EQ(s.value, 21.456);
  EXPECT_EQ(s.unit, "celsius");
  EXPECT_FALSE(rec->geohash || rec->url || rec->msg);
  // Views into the caller's bytes, not copies.
  EXPECT_EQ(rec->device_id.data(), kExampleRecord.data() + 4);
  // Each text has a 4-byte length before it, so device_id starts at 4. The unit's offset adds up
  // as 8 for the id, 10 for the state, 8 for the time, 4 for the count, 6 + 6 for the sensor's id
  // and state, 8 for its value and 4 for the unit's length: 54.
  EXPECT_EQ(s.unit.data(), kExampleRecord.data() + 54);
}

// The writer gives back the bytes the parser read, the worked record's
// included, and appends after what out held.
TEST(FactRecord, WrittenAsRead) {
  for (const std::string_view bytes :
       {std::string_view(kMinimalRecord), std::string_view(kExampleRecord)}) {
    auto rec = parse_fact_record(bytes);
    ASSERT_TRUE(rec.ok());
    // Starts non-empty to show that the writer appends and leaves earlier content alone.
    std::string out = "x";
    ASSERT_TRUE(append_fact_record(out, *rec).ok());
    EXPECT_EQ(out, "x" + std::string(bytes));
  }
  FactRecord r;
  r.device_id = "d";
  r.sensors = {{"a", "", -0.5, ""}, {"b", "ok", 2, "m/s"}};
  // Present but empty, while url is left unset. The two must still differ after the round trip.
  r.geohash = "";
  r.msg = "hi";
  std::string out;
  ASSERT_TRUE(append_fact_record(out, r).ok());
  // The views in back point into out, so out must stay unchanged while back is in use.
  auto back = parse_fact_record(out);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->sensors.size(), 2u);
  EXPECT_EQ(back->sensors[1].unit, "m/s");
  EXPECT_EQ(back->sensors[0].value, -0.5);
  EXPECT_EQ(back->geohash, std::optional<std::string_view>(""));
  EXPECT_FALSE(back->url.has_value());
  EXPECT_EQ(back->msg, std::optional<std::string_view>("hi"));
}

TEST(FactRecord, EveryTruncationAndExtensionFails) {
  for (std::string_view record : {kMinimalRecord, kExampleRecord}) {
    ASSERT_TRUE(parse_fact_record(record).ok());
    // Every strict prefix must fail, even one that ends between two fields, because absent
    // optional texts still take up bytes.
    for (size_t n = 0; n < record.size(); ++n) {
      EXPECT_FALSE(parse_fact_record(record.substr(0, n)).ok()) << n << " of " << record.size();
    }
    for (char extra : {'\0', 'x', '\xFF'}) {
      EXPECT_FALSE(parse_fact_record(std::string(record) + extra).ok()) << record.size();
    }
  }
}

TEST(FactRecord, CountMustMatchTheEntries) {
  std::string record(kExampleRecord);
  // The count follows the id (4 + 4), the state (4 + 6) and the time (8), which puts it at 26. The
  // check below guards this offset against a change to the example record.
  constexpr size_t kCountAt = 26;
  // The explicit length is needed because the literal begins with a zero byte and would otherwise
  // make an empty string.
  ASSERT_EQ(record.substr(kCountAt, 4), std::string("\0\0\0\1", 4));
  for (char count : {'\0', '\2'}) {
    // The count is big-endian, so its last byte holds the small numbers. With 0 the sensor's bytes
    // are read as the optional texts; with 2 the first absent mark is read as the length of a
    // second sensor's id.
    record[kCountAt + 3] = count;
    EXPECT_FALSE(parse_fact_record(record).ok()) << int{count};
  }
  // A count no record could hold fails without sizing anything by it.
  record.replace(kCountAt, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_FALSE(parse_fact_record(record).ok());
}

TEST(FactRecord, OptionalTexts) {
  RecordWriter w;
  w.text("d").text("s").f64(1).u32(0).text("").absent().text("hi");
  auto rec = parse_fact_record(w.bytes());
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(rec->geohash.has_value());
  EXPECT_EQ(*rec->geohash, "");  // present and empty is not absent
  EXPECT_FALSE(rec->url.has_value());
  ASSERT_TRUE(rec->msg.has_value());
  EXPECT_EQ(*rec->msg, "hi");
}

// The parser passes numbers through without a range check, so NaN, infinities and huge values
// reach the caller as they are.
TEST(FactRecord, UnvalidatedNumbers) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  RecordWriter w;
  w.text("")
      .text("")
      .f64(kNaN)
      .u32(2)
      .sensor("a", "", -kInf, "")
      .sensor("b", "", 1e300, "")
      .absent()
      .absent()
      .absent();
  auto rec = parse_fact_record(w.bytes());
  ASSERT_TRUE(rec.ok());
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(rec->timestamp));
  ASSERT_EQ(rec->sensors.size(), 2u);
  EXPECT_EQ(rec->sensors[0].value, -kInf);
  EXPECT_EQ(rec->sensors[1].value, 1e300);
}

TEST(FactRecord, RejectsBadTextsAndLengths) {
  const std::string_view kBad("\xC3\x28", 2);
  // Each builder writes one whole record with one bad field.
  static const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the text under test
    // comes in as the argument.
    RecordWriter (*build)(std::string_view bad);
  } kCases[] = {
      {"device_id",
       [](std::string_view b) {
         RecordWriter w;
         w.text(b).text("").f64(0).u32(0).absent().absent().absent();
         return w;
       }},
      {"device_state",
       [](std::string_view b) {
         RecordWriter w;
         w.text("").text(b).f64(0).u32(0).absent().absent().absent();
         return w;
       }},
      {"sensor_id",
       [](std::string_view b) {
         RecordWriter w;
         // The sensor count has to be 1 here, or the entry's bytes would be read as the optional
         // texts.
         w.text("").text("").f64(0).u32(1).sensor(b, "", 0, "").absent().absent().absent();
         return w;
       }},
      {"sensor unit",
       [](std::string_view b) {
         RecordWriter w;
         w.text("").text("").f64(0).u32(1).sensor("", "", 0, b).absent().absent().absent();
         return w;
       }},
      {"geohash",
       [](std::string_view b) {
         RecordWriter w;
         w.text("").text("").f64(0).u32(0).text(b).absent().absent();
         return w;
       }},
      {"url",
       [](std::string_view b) {
         RecordWriter w;
         w.text("").text("").f64(0).u32(0).absent().text(b).absent();
         return w;
       }},
      {"msg",
       [](std::string_view b) {
         RecordWriter w;
         w.text("").text("").f64(0).u32(0).absent().absent().text(b);
         return w;
       }},
  };
  for (const auto& c : kCases) {
    // The same record with "ok" in the field must parse, which shows that the failure on the next
    // line comes from the bad text and not from the record's shape.
    EXPECT_TRUE(parse_fact_record(c.build("ok").bytes()).ok()) << c.name;
    EXPECT_FALSE(parse_fact_record(c.build(kBad).bytes()).ok()) << c.name;
  }

  // A required text cannot be absent: FF FF FF FF is read as a length.
  RecordWriter absent_id;
  absent_id.absent().text("").f64(0).u32(0).absent().absent().absent();
  EXPECT_FALSE(parse_fact_record(absent_id.bytes()).ok());
  // Lengths that claim nearly 4 GiB in a short record.
  RecordWriter huge_msg, huge_unit;
  // 0xFFFFFFFE is one below the absent mark, so even in an optional text it counts as a length.
  huge_msg.text("").text("").f64(0).u32(0).absent().absent().u32(0xFFFFFFFE).text("tail");
  huge_unit.text("").text("").f64(0).u32(1).text("").text("").f64(0).u32(0xFFFFFFFE);
  EXPECT_FALSE(parse_fact_record(huge_msg.bytes()).ok());
  EXPECT_FALSE(parse_fact_record(huge_unit.bytes()).ok());
}

}  // namespace
}  // namespace tv
