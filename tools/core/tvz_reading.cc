/*
 * Turns one JSON line into a checked Reading, then into the binary record that goes into a batch
 * request. ReadingParser::parse walks the object's keys through read_fields and hands each value
 * to a typed getter; the first failure stops the walk, and its message travels up through error.
 * check_texts and check_time then test the filled Reading for what JSON types cannot show, such as
 * reserved characters and the time range. append_fact_record checks nothing itself, so it has to
 * come last.
 */
#include "tvz_reading.h"

#include <array>
#include <cmath>

#include "tvz_json.h"

namespace tvz {
namespace {

using simdjson::dom::element;

bool get_text(element value, std::string_view what, std::string& out, std::string& error) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) {
    error = std::string(what) + " must be a string";
    return false;
  }
  out.assign(s);
  return true;
}

// A JSON null counts as an absent key: "msg":null reads like a line without "msg". An empty string
// is different, it gives a text that is present and empty.
bool get_optional_text(element value, std::string_view what, std::optional<std::string>& out,
                       std::string& error) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!get_text(value, what, s, error)) return false;
  out = std::move(s);
  return true;
}

// get_double also takes JSON integers, so 21 and 21.0 read alike; a number inside quotes is
// refused.
bool get_number(element value, std::string_view what, double& out, std::string& error) {
  if (value.get_double().get(out) != simdjson::SUCCESS) {
    error = std::string(what) + " must be a number";
    return false;
  }
  return true;
}

// Walks the fields of obj, calling read(k, value) with k the place of the
// key in keys. A key that is not in keys or comes twice is refused (an
// unknown one with where before the message). Bit k of seen is set for
// every key read.
template <size_t N, typename Read>
bool read_fields(simdjson::dom::object obj, const std::array<std::string_view, N>& keys,
                 std::string_view where, uint32_t& seen, std::string& error, Read&& read) {
  // With one bit per key, N can be at most 32. Values are stored as the walk meets them, so after
  // a failure the target already holds the fields before the bad one.
  seen = 0;
  for (auto field : obj) {
    const std::string_view key = field.key;
    size_t k = 0;
    while (k < N && keys[k] != key) ++k;
    if (k == N) {
      error = std::string(where) + "unknown key " + json_quoted(key);
      return false;
    }
    if (seen & (1u << k)) {
      error = "key " + json_quoted(key) + " appears twice";
      return false;
    }
    seen |= 1u << k;
    if (!read(k, field.value)) return false;
  }
  return true;
}

// The enumerators are both indexes into kSensorKeys and bit numbers in seen, so the two lists must
// keep the same order.
enum SensorKey { kId, kSensorState, kUnit, kValue };
constexpr std::array<std::string_view, 4> kSensorKeys = {"id", "state", "unit", "value"};

bool parse_sensor(element value, size_t index, Sensor& s, std::string& error) {
  const std::string where = sensor_name(index);
  simdjson::dom::object obj;
  if (value.get_object().get(obj) != simdjson::SUCCESS) {
    error = where + " must be an object";
    return false;
  }
  uint32_t seen = 0;
  const bool ok =
      read_fields(obj, kSensorKeys, where + ": ", seen, error, [&](size_t k, element v) {
        switch (k) {
          case kId:
            return get_text(v, where + ".id", s.id, error);
          case kSensorState:
            return get_text(v, where + ".state", s.state, error);
          case kUnit:
            return get_text(v, where + ".unit", s.unit, error);
          default:
            return get_number(v, where + ".value", s.value, error);
        }
      });
  if (!ok) return false;
  // Presence is tested in seen because the fields cannot tell: an id of "" or a value of 0 looks
  // the same as one that was never read.
  if (!(seen & (1u << kId))) {
    error = where + " has no \"id\"";
    return false;
  }
  if (!(seen & (1u << kValue))) {
    error = where + " has no \"value\"";
    return false;
  }
  return true;
}

bool parse_sensors(element value, std::vector<Sensor>& sensors, std::string& error) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    error = "\"sensors\" must be an array";
    return false;
  }
  for (element s : array) {
    // Each sensor is parsed in place, so size() - 1 is its index from 0 and an error in the second
    // one names sensors[1]. A sensor that fails stays in the vector, half filled.
    sensors.emplace_back();
    if (!parse_sensor(s, sensors.size() - 1, sensors.back(), error)) return false;
  }
  return true;
}

bool parse_aid(element value, std::optional<uint32_t>& aid, std::string& error) {
  uint64_t v = 0;
  // get_uint64 refuses negative numbers and fractions, and the range test keeps the cast below
  // from dropping high bits: 4294967296 would otherwise become source 0. Unlike the optional
  // texts, null is refused here.
  if (value.get_uint64().get(v) != simdjson::SUCCESS || v > 0xFFFFFFFFu) {
    error = "\"aid\" must be an integer from 0 to 4294967295";
    return false;
  }
  aid = static_cast<uint32_t>(v);
  return true;
}

// Same order as kReadingKeys, as with the sensor keys. The default branch of parse_field takes
// whatever has no case as "aid", so a new key needs a case of its own.
enum ReadingKey { kDevice, kState, kTs, kSensors, kGeohash, kUrl, kMsg, kAid };
constexpr std::array<std::string_view, 8> kReadingKeys = {"device",  "state", "ts",  "sensors",
                                                          "geohash", "url",   "msg", "aid"};

bool parse_field(size_t k, element value, Reading& r, std::string& error) {
  switch (k) {
    case kDevice:
      return get_text(value, "\"device\"", r.device, error);
    case kState:
      return get_text(value, "\"state\"", r.state, error);
    case kTs:
      return get_number(value, "\"ts\"", r.ts, error);
    case kSensors:
      return parse_sensors(value, r.sensors, error);
    case kGeohash:
      return get_optional_text(value, "\"geohash\"", r.geohash, error);
    case kUrl:
      return get_optional_text(value, "\"url\"", r.url, error);
    case kMsg:
      return get_optional_text(value, "\"msg\"", r.msg, error);
    default:
      return parse_aid(value, r.aid, error);
  }
}

// A text that the compact form reserves a character of, with the message.
bool check_text(std::string_view text, std::string_view what, std::string_view extra,
                std::string& error) {
  const char c = reserved_char(text, extra);
  if (c == 0) return true;
  error = std::string(what) + " " + json_quoted(text) + " holds ";
  if (c == '{') {
    error += "\"{TS}\", the template's time marker";
  } else if (c == '\x01') {
    error += "the byte 0x01, the template's value marker";
  } else {
    error += json_quoted(std::string_view(&c, 1)) + ", a separator of the compact text";
  }
  return false;
}

bool check_sensor_texts(const Sensor& s, size_t i, const CodecOptions& options,
                        std::string& error) {
  const std::string where = sensor_name(i);
  if (!check_text(s.id, where + ".id", ">", error)) return false;
  // These two characters matter only in first place: "#1" is refused here, while "a#1" passes this
  // test.
  if (!s.id.empty() && (s.id[0] == '&' || s.id[0] == '#')) {
    error = where + ".id " + json_quoted(s.id) + " begins with " + json_quoted(s.id.substr(0, 1)) +
            ", which marks a geohash or url segment";
    return false;
  }
  // The state is looked up first because the replacement text is what gets written; a separator in
  // the table's text must be caught even when the reading's own state has none.
  if (!check_text(options.states.lookup(s.state), where + ".state as written", ".", error))
    return false;
  return check_text(s.unit, where + ".unit", "", error);
}

void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    // An absent text is marked rather than skipped, since the record has no field names and its
    // reader goes by position.
    put_u32(out, 0xFFFFFFFFu);
  }
}

}  // namespace

void clear(Reading& r) {
  // Every field has to be reset here: parse touches only the keys a line has, and Sender reuses
  // its Reading objects, so a field left out would carry over from an earlier line.
  r.aid.reset();
  r.device.clear();
  r.state.clear();
  r.ts = 0;
  r.sensors.clear();
  r.geohash.reset();
  r.url.reset();
  r.msg.reset();
}

std::string sensor_name(size_t i) { return "sensors[" + std::to_string(i) + "]"; }

uint32_t source_id(const Reading& r) {
  if (r.aid) return *r.aid;
  uint32_t h = 2166136261u;
  for (const char c : r.device) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // flip the upper 24 bits of h and give other ids on other platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

bool ReadingParser::parse(std::string_view line, Reading& r, std::string& error) {
  // simdjson may read past the end of its input, and the false passed to parse tells it not to
  // make a padded copy itself. The padding is therefore added here, while line.size() keeps it out
  // of the parsed text.
  padded_.assign(line);
  padded_.append(simdjson::SIMDJSON_PADDING, '\0');
  element doc;
  if (auto err = parser_.parse(padded_.data(), line.size(), false).get(doc)) {
    error = std::string("not valid JSON (") + simdjson::error_message(err) + ")";
    return false;
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    error = "a reading must be a JSON object";
    return false;
  }
  // Cleared only once the line is known to be an object, so bad JSON leaves r as it was. A bad
  // field found later leaves it partly filled.
  clear(r);
  uint32_t seen = 0;
  if (!read_fields(obj, kReadingKeys, "", seen, error,
                   [&](size_t k, element v) { return parse_field(k, v, r, error); }))
    return false;
  if (!(seen & (1u << kDevice))) {
    error = "no \"device\"";
    return false;
  }
  if (!(seen & (1u << kTs))) {
    error = "no \"ts\"";
    return false;
  }
  return true;
}

bool check_texts(const Reading& r, const CodecOptions& options, std::string& error) {
  if (!check_text(r.device, "\"device\"", ".", error)) return false;
  if (!check_text(options.states.lookup(r.state), "\"state\" as written", ".", error)) return false;
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    if (!check_sensor_texts(r.sensors[i], i, options, error)) return false;
  }
  if (r.geohash && !check_text(*r.geohash, "\"geohash\"", "", error)) return false;
  return true;
}

double wire_time(double ts, bool ms_normalize) {
  // With ms_normalize, 1718236800 is below 1e11 and becomes 1718236800000, while 1718236800000 is
  // kept. Without it the value is only truncated.
  return std::trunc(ms_normalize && ts < 1e11 ? ts * 1000 : ts);
}

bool check_time(const Reading& r, const CodecOptions& options, std::string& error) {
  const double ms = wire_time(r.ts, options.ms_normalize);
  // The test runs on the truncated time, so a fraction above the largest whole millisecond still
  // passes.
  if (ms >= 0 && ms <= kMaxWireTime) return true;
  error = "\"ts\" " + number_text(r.ts) +
          (ms < 0 ? " is before 1970" : " is past the year 10889 (microseconds?)") +
          ": a packet carries 0 to 281474976710655 milliseconds";
  return false;
}

void append_fact_record(std::string& out, const Reading& r) {
  // The order of these writes is the record's layout. The source id is not part of it; Sender
  // gives that to begin_item. The time goes in as read, not as wire_time gives it.
  put_string(out, r.device);
  put_string(out, r.state);
  put_f64(out, r.ts);
  // The count comes before the sensors so that a reader knows where they end and the optional
  // texts begin.
  put_u32(out, static_cast<uint32_t>(r.sensors.size()));
  for (const Sensor& s : r.sensors) {
    put_string(out, s.id);
    put_string(out, s.state);
    put_f64(out, s.value);
    put_string(out, s.unit);
  }
  put_optional(out, r.geohash);
  put_optional(out, r.url);
  put_optional(out, r.msg);
}

}  // namespace tvz
