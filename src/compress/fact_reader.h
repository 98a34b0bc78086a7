// Reads compact fact text back into the named fields of a reading.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_writer.h"

namespace tv {

struct ReadingField {
  enum class Kind : uint8_t { kString, kUnsigned, kNumber };
  std::string key;
  Kind kind = Kind::kString;
  std::string text;  // kString
  uint64_t u = 0;    // kUnsigned
  double d = 0;      // kNumber
};

// Fields sorted by key in ascending byte order, each key once (a key met
// twice keeps its later value). Unreadable parts are skipped, never failed.
using Reading = std::vector<ReadingField>;

// Decimals a reading's values are read with unless the caller names others
// (the sender's precision; 0 to kMaxValuePrecision).
inline constexpr uint32_t kDefaultValuePrecision = 4;
inline constexpr uint32_t kMaxValuePrecision = 18;

Reading read_fact_text(std::string_view text, uint32_t precision = kDefaultValuePrecision);

// 10^p for every precision: each is exact in a double, so a quotient is the
// correctly rounded value of the scaled integer.
inline constexpr double kPowersOfTen[kMaxValuePrecision + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// A value's integer divided by 10^precision (at most kMaxValuePrecision; a
// larger one reads as kMaxValuePrecision). The integer has no -0, so "-"
// and "-0" read as 0.0.
inline double scaled_value(int64_t scaled, uint32_t precision) {
  return static_cast<double>(scaled) /
         kPowersOfTen[precision < kMaxValuePrecision ? precision : kMaxValuePrecision];
}

// A value text: optional "-", base62 digits; empty, "-", any other
// character or overflow give 0. Divided by 10^precision (at most
// kMaxValuePrecision; a larger one reads as kMaxValuePrecision).
double read_value_text(std::string_view text, uint32_t precision = kDefaultValuePrecision);
// The same text's integer, before the division.
int64_t read_value_integer(std::string_view text);

// The same reading without a string per field, for callers that write it
// out at once: views into the text read, except url and msg, which are
// decoded into buffers of their own. Reading into the same object again
// allocates only while its buffers grow.
struct SensorFields {
  std::string_view id, state, unit;
  int64_t scaled = 0;  // the value's integer, before the division by 10^precision
};

struct FactFields {
  bool has_id = false;  // id and s
  std::string_view id, s;
  bool has_t_raw = false;
  uint64_t t_raw = 0;
  bool has_geohash = false;
  std::string_view geohash;
  bool has_url = false;
  std::string url;  // "https://" and the decoded address
  bool has_msg = false;
  std::string msg;
  std::vector<SensorFields> sensors;            // s1, s2, ... in text order
  std::vector<uint32_t> sensor_order;           // indices into sensors, in key byte order
  uint32_t precision = kDefaultValuePrecision;  // what the values were read with
};

void read_fact_fields(std::string_view text, FactFields& out,
                      uint32_t precision = kDefaultValuePrecision);

struct FieldValue {
  ReadingField::Kind kind = ReadingField::Kind::kString;
  std::string_view text;
  uint64_t u = 0;
  double d = 0;
  // A number that is exactly scaled ten-thousandths, for a writer that can
  // write it without floating point (put_json_ten_thousandths).
  bool exact_ten_thousandths = false;
  int64_t scaled = 0;
};

// Whether d of a sensor read with precision is scaled / 10^4 in the range
// where put_json_ten_thousandths writes what put_json_number writes for it.
inline bool is_exact_ten_thousandths(const SensorFields& s, uint32_t precision) {
  const uint64_t magnitude =
      s.scaled < 0 ? 0 - static_cast<uint64_t>(s.scaled) : static_cast<uint64_t>(s.scaled);
  return precision == 4 && magnitude < kExactTenThousandths;
}

// A sensor's value field: its integer read with precision decimals.
inline FieldValue sensor_value(int64_t scaled, uint32_t precision) {
  const bool exact = is_exact_ten_thousandths(SensorFields{{}, {}, {}, scaled}, precision);
  return FieldValue{ReadingField::Kind::kNumber,     {},    0,
                    scaled_value(scaled, precision), exact, scaled};
}

// Writes a number field as the reply spells it.
inline void write_number(JsonCursor& j, const FieldValue& v) {
  if (v.exact_ten_thousandths) {
    j.ten_thousandths(v.scaled);
  } else {
    j.number(v.d);
  }
}

// Calls visit(std::string_view key, const FieldValue&) for every field, in
// ascending byte order of the keys: geohash, id, msg, s, the sensors
// ("s10_id" before "s1_id"), t_raw, url.
template <class Visit>
void for_each_field(const FactFields& f, Visit&& visit) {
  using Kind = ReadingField::Kind;
  auto text = [](std::string_view t) { return FieldValue{Kind::kString, t, 0, 0}; };
  if (f.has_geohash) visit(std::string_view("geohash"), text(f.geohash));
  if (f.has_id) visit(std::string_view("id"), text(f.id));
  if (f.has_msg) visit(std::string_view("msg"), text(f.msg));
  if (f.has_id) visit(std::string_view("s"), text(f.s));
  char key[32] = {'s'};
  for (const uint32_t i : f.sensor_order) {
    const SensorFields& s = f.sensors[i];
    char* const end = std::to_chars(key + 1, key + 24, size_t{i} + 1).ptr;
    auto with = [&](std::string_view suffix) {
      for (size_t k = 0; k < suffix.size(); ++k) end[k] = suffix[k];
      return std::string_view(key, static_cast<size_t>(end - key) + suffix.size());
    };
    visit(with("_id"), text(s.id));
    visit(with("_s"), text(s.state));
    visit(with("_u"), text(s.unit));
    visit(with("_v"), sensor_value(s.scaled, f.precision));
  }
  if (f.has_t_raw) visit(std::string_view("t_raw"), FieldValue{Kind::kUnsigned, {}, f.t_raw, 0});
  if (f.has_url) visit(std::string_view("url"), text(f.url));
}

}  // namespace tv
