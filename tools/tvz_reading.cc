/*
 * Converts readings between JSON lines, the binary record the compressor takes and the library's
 * JSON replies, and checks that a reading survives the round trip. ReadingParser fills a Reading
 * from an input line, check_texts rejects texts that would break the compact form, and
 * append_fact_record writes the record. On the way back ReplyParser fills a Reading that still
 * holds wire states, wire units and unscaled values; append_reading_json can map the texts back,
 * and rescale_value corrects the values. compare_readings applies the same wire conversions to the
 * sent reading before it compares.
 */
#include "tvz_reading.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "tesseravolta_veziza.h"
#include "tvz_json.h"

namespace tvz {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Sets out when the JSON value has the wanted type; leaves it alone otherwise.
template <typename T>
void read_into(simdjson::simdjson_result<T>&& value, T& out) {
  T v{};
  if (std::move(value).get(v) == simdjson::SUCCESS) out = v;
}

bool get_text(element value, std::string_view what, std::string& out, std::string& error) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) {
    error = std::string(what) + " must be a string";
    return false;
  }
  out.assign(s);
  return true;
}

// A JSON null counts as an absent text and is no error, unlike in get_text. An empty string stays
// present, so the two remain distinct in the record and in the comparison.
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

// Integers are accepted too, since simdjson converts them to double: both 3 and 3.5 pass, but the
// string "3" does not.
bool get_number(element value, std::string_view what, double& out, std::string& error) {
  if (value.get_double().get(out) != simdjson::SUCCESS) {
    error = std::string(what) + " must be a number";
    return false;
  }
  return true;
}

// Marks key as seen; false (with a message) when it was seen before.
bool first_time(uint32_t& seen, uint32_t bit, std::string_view key, std::string& error) {
  // Each key has its own power of two in the caller's seen. The check is needed because simdjson
  // keeps repeated keys when an object is iterated, so a second one would silently replace the
  // first.
  if (seen & bit) {
    error = "key " + json_quoted(key) + " appears twice";
    return false;
  }
  seen |= bit;
  return true;
}

// Only "id" and "value" are required; a missing "state" or "unit" leaves what s already holds, so
// s should be freshly made. On failure s may be partly filled.
bool parse_sensor(element value, size_t index, Sensor& s, std::string& error) {
  const std::string where = "sensors[" + std::to_string(index) + "]";
  simdjson::dom::object obj;
  if (value.get_object().get(obj) != simdjson::SUCCESS) {
    error = where + " must be an object";
    return false;
  }
  uint32_t seen = 0;
  bool has_value = false;
  for (auto field : obj) {
    const std::string_view key = field.key;
    if (key == "id") {
      if (!first_time(seen, 1, key, error) || !get_text(field.value, where + ".id", s.id, error))
        return false;
    } else if (key == "state") {
      if (!first_time(seen, 2, key, error) ||
          !get_text(field.value, where + ".state", s.state, error))
        return false;
    } else if (key == "unit") {
      if (!first_time(seen, 4, key, error) ||
          !get_text(field.value, where + ".unit", s.unit, error))
        return false;
    } else if (key == "value") {
      if (!first_time(seen, 8, key, error) ||
          !get_number(field.value, where + ".value", s.value, error))
        return false;
      has_value = true;
    } else {
      error = where + ": unknown key " + json_quoted(key);
      return false;
    }
  }
  if (!(seen & 1)) {
    error = where + " has no \"id\"";
    return false;
  }
  if (!has_value) {
    error = where + " has no \"value\"";
    return false;
  }
  return true;
}

// The first character of text that the compact form reserves, or 0. Every
// text field ends at "|", a message starts at "@", a source prefix ends at
// ";", and the byte 0x01 and "{TS}" are markers of the template.
char reserved_char(std::string_view text, std::string_view extra) {
  // The four fixed characters are reserved in every field; extra adds those reserved only in the
  // field at hand, such as ">" in a sensor id.
  for (const char c : text) {
    if (c == '|' || c == '@' || c == ';' || c == '\x01' || extra.find(c) != std::string_view::npos)
      return c;
  }
  // The result '{' stands for the whole marker: "a{b" passes, while "a{TS}b" is refused.
  // check_text relies on this to choose its message.
  if (text.find("{TS}") != std::string_view::npos) return '{';
  return 0;
}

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

// An absent text is the single word 0xFFFFFFFF in place of a string. compact_text writes the same
// word for its three absent fields.
void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    put_u32(out, 0xFFFFFFFFu);
  }
}

// Maps a wire text back to its table key, or returns it unchanged when there is no table or no
// matching key. The view points into the table or into wire, so both must outlive its use.
std::string_view shown(std::string_view wire, const Table* table) {
  if (table == nullptr) return wire;
  const std::string* key = table->key_of(wire);
  return key ? std::string_view(*key) : wire;
}

}  // namespace

// An explicit aid wins; otherwise the id is the 32-bit FNV-1a hash of the device name, so the same
// name gives the same id in every run. The cast to unsigned char keeps bytes above 0x7F from being
// sign-extended, which would change the hash. An empty name gives 2166136261.
uint32_t source_id(const Reading& r) {
  if (r.aid) return *r.aid;
  uint32_t h = 2166136261u;
  for (const char c : r.device) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

bool ReadingParser::parse(std::string_view line, Reading& r, std::string& error) {
  // simdjson reads past the end of its input, and the false passed to parse tells it not to make a
  // padded copy. The line is therefore copied here with the padding added, while the length passed
  // on still excludes it.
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
  // The caller may reuse r from line to line, so the optional parts are cleared first. device and
  // ts need no clearing, because success requires both keys. After a failure r can hold a mix of
  // old and new fields.
  r.aid.reset();
  r.state.clear();
  r.sensors.clear();
  r.geohash.reset();
  r.url.reset();
  r.msg.reset();
  uint32_t seen = 0;
  for (auto field : obj) {
    const std::string_view key = field.key;
    const element value = field.value;
    if (key == "device") {
      if (!first_time(seen, 1, key, error) || !get_text(value, "\"device\"", r.device, error))
        return false;
    } else if (key == "state") {
      if (!first_time(seen, 2, key, error) || !get_text(value, "\"state\"", r.state, error))
        return false;
    } else if (key == "ts") {
      if (!first_time(seen, 4, key, error) || !get_number(value, "\"ts\"", r.ts, error))
        return false;
    } else if (key == "sensors") {
      if (!first_time(seen, 8, key, error)) return false;
      simdjson::dom::array sensors;
      if (value.get_array().get(sensors) != simdjson::SUCCESS) {
        error = "\"sensors\" must be an array";
        return false;
      }
      for (element s : sensors) {
        // The sensor is appended before it is parsed, so its index for messages is size() - 1,
        // counting from 0.
        r.sensors.emplace_back();
        if (!parse_sensor(s, r.sensors.size() - 1, r.sensors.back(), error)) return false;
      }
    } else if (key == "geohash") {
      if (!first_time(seen, 16, key, error) ||
          !get_optional_text(value, "\"geohash\"", r.geohash, error))
        return false;
    } else if (key == "url") {
      if (!first_time(seen, 32, key, error) || !get_optional_text(value, "\"url\"", r.url, error))
        return false;
    } else if (key == "msg") {
      if (!first_time(seen, 64, key, error) || !get_optional_text(value, "\"msg\"", r.msg, error))
        return false;
    } else if (key == "aid") {
      if (!first_time(seen, 128, key, error)) return false;
      uint64_t aid = 0;
      // get_uint64 refuses negative numbers and fractions, even 5.0; the range test then makes the
      // narrowing to 32 bits lossless.
      if (value.get_uint64().get(aid) != simdjson::SUCCESS || aid > 0xFFFFFFFFu) {
        error = "\"aid\" must be an integer from 0 to 4294967295";
        return false;
      }
      r.aid = static_cast<uint32_t>(aid);
    } else {
      error = "unknown key " + json_quoted(key);
      return false;
    }
  }
  if (!(seen & 1)) {
    error = "no \"device\"";
    return false;
  }
  if (!(seen & 4)) {
    error = "no \"ts\"";
    return false;
  }
  return true;
}

// States are checked after the table lookup, because the looked-up text is what gets written: a
// harmless key could map to a text with a separator in it. The first bad field ends the check, and
// error names it.
bool check_texts(const Reading& r, const CodecOptions& options, std::string& error) {
  if (!check_text(r.device, "\"device\"", ".", error)) return false;
  if (!check_text(options.states.lookup(r.state), "\"state\" as written", ".", error))
    return false;
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    const Sensor& s = r.sensors[i];
    const std::string where = "sensors[" + std::to_string(i) + "]";
    if (!check_text(s.id, where + ".id", ">", error)) return false;
    // The characters "&" and "#" are reserved only at the start of an id: "a#1" passes and "#1"
    // does not.
    if (!s.id.empty() && (s.id[0] == '&' || s.id[0] == '#')) {
      error = where + ".id " + json_quoted(s.id) + " begins with " + json_quoted(s.id.substr(0, 1)) +
              ", which marks a geohash or url segment";
      return false;
    }
    if (!check_text(options.states.lookup(s.state), where + ".state as written", ".", error))
      return false;
    if (!check_text(s.unit, where + ".unit", "", error)) return false;
  }
  if (r.geohash && !check_text(*r.geohash, "\"geohash\"", "", error)) return false;
  return true;
}

// The field order is the record's format and must stay in step with compact_text, which builds the
// same layout by hand. The sensor count comes before the sensors. The aid is not part of the
// record, so it has to travel separately.
void append_fact_record(std::string& out, const Reading& r) {
  put_string(out, r.device);
  put_string(out, r.state);
  put_f64(out, r.ts);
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

// Appends one line with its newline and does not clear out, so lines can be gathered in one
// string. With options null the states and units are printed as r holds them. The keys are those
// ReadingParser accepts, and absent texts are left out instead of written as null.
void append_reading_json(std::string& out, const Reading& r, const CodecOptions* options) {
  const Table* states = options ? &options->states : nullptr;
  const Table* units = options ? &options->units : nullptr;
  out += '{';
  if (r.aid) {
    out += "\"aid\":";
    append_uint(out, *r.aid);
    out += ',';
  }
  out += "\"device\":";
  append_json_string(out, r.device);
  out += ",\"state\":";
  append_json_string(out, shown(r.state, states));
  out += ",\"ts\":";
  append_number(out, r.ts);
  out += ",\"sensors\":[";
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    const Sensor& s = r.sensors[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    append_json_string(out, s.id);
    out += ",\"state\":";
    append_json_string(out, shown(s.state, states));
    out += ",\"unit\":";
    append_json_string(out, shown(s.unit, units));
    out += ",\"value\":";
    append_number(out, s.value);
    out += '}';
  }
  out += ']';
  for (const auto& [key, value] : {std::pair{"geohash", &r.geohash}, std::pair{"url", &r.url},
                                   std::pair{"msg", &r.msg}}) {
    if (!*value) continue;
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, **value);
  }
  out += "}\n";
}

// Parses in place without a copy, so the caller must provide SIMDJSON_PADDING readable bytes after
// len. Unknown keys and most values of the wrong type are skipped; only the device id and the time
// are required.
bool ReplyParser::parse(const char* reply, size_t len, Reading& r, PacketMeta& meta,
                        std::string& error) {
  element doc;
  simdjson::dom::object obj;
  if (parser_.parse(reply, len, false).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(obj) != simdjson::SUCCESS) {
    error = "the library's reply is not a JSON object";
    return false;
  }
  std::string_view text;
  // An error reply is recognised before anything is cleared, so r and meta keep their old contents
  // in that case.
  if (obj["error"].get_string().get(text) == simdjson::SUCCESS) {
    error = "the library replied " + json_quoted(text);
    return false;
  }
  r.aid.reset();
  r.device.clear();
  r.state.clear();
  r.ts = 0;
  r.sensors.clear();
  r.geohash.reset();
  r.url.reset();
  r.msg.reset();
  meta = PacketMeta{};
  bool has_id = false;
  bool has_time = false;
  for (auto field : obj) {
    const std::string_view key = field.key;
    const element value = field.value;
    if (key == "__packet_meta__") {
      simdjson::dom::object m;
      if (value.get_object().get(m) != simdjson::SUCCESS) continue;
      read_into(m["cmd"].get_uint64(), meta.cmd);
      read_into(m["source_aid"].get_uint64(), meta.source_aid);
      read_into(m["tid"].get_uint64(), meta.tid);
      read_into(m["timestamp_raw"].get_uint64(), meta.timestamp_raw);
    } else if (key == "id") {
      has_id = value.get_string().get(text) == simdjson::SUCCESS;
      if (has_id) r.device.assign(text);
    } else if (key == "s") {
      if (value.get_string().get(text) == simdjson::SUCCESS) r.state.assign(text);
    } else if (key == "t_raw") {
      uint64_t t = 0;
      has_time = value.get_uint64().get(t) == simdjson::SUCCESS;
      r.ts = static_cast<double>(t);
    } else if (key == "geohash" || key == "url" || key == "msg") {
      if (value.get_string().get(text) != simdjson::SUCCESS) continue;
      (key == "geohash" ? r.geohash : key == "url" ? r.url : r.msg) = std::string(text);
    } else if (key.size() > 3 && key[0] == 's' && key[1] >= '1' && key[1] <= '9') {
      // "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v"; n counts from 1.
      size_t n = 0;
      // For "s12_u" this gives n = 12 and leaves end at the underscore. The end test must come
      // before *end is read. Numbers above 2^20 are skipped, so a single key cannot make the
      // vector grow without limit.
      const auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
      if (ec != std::errc() || end == key.data() + key.size() || *end != '_' ||
          n > (size_t{1} << 20))
        continue;
      const std::string_view part(end + 1, key.data() + key.size() - (end + 1));
      // Keys may come in any order: "s3_v" arriving first makes three sensors, and later keys fill
      // in the others. The first digit is never 0, so n - 1 cannot wrap.
      if (r.sensors.size() < n) r.sensors.resize(n);
      Sensor& s = r.sensors[n - 1];
      if (part == "v") {
        read_into(value.get_double(), s.value);
      } else if (value.get_string().get(text) == simdjson::SUCCESS) {
        if (part == "id") s.id.assign(text);
        if (part == "s") s.state.assign(text);
        if (part == "u") s.unit.assign(text);
      }
    }
  }
  if (!has_id || !has_time) {
    error = "the library's reply has no device id or time";
    return false;
  }
  // Without packet metadata source_aid keeps its default from the reset of meta, and the aid is
  // still set.
  r.aid = static_cast<uint32_t>(meta.source_aid);
  return true;
}

// The library's reply divides the sent integer by 10^4 whatever the precision, so this recovers
// the integer and divides it by the right power of ten. With precision 2, 21.57 travels as 2157
// and arrives as 0.2157; times 10^4 and rounded that is 2157 again, and divided by 100 it is
// 21.57. Rounding first removes the error of the earlier division.
double rescale_value(double received, uint32_t precision) {
  if (precision == 4) return received;
  const double n = std::nearbyint(received * 1e4);
  // From 2^53 on, a double no longer holds every integer, so rounding recovers nothing and the
  // value is only scaled, by 10^(4 - precision).
  if (std::fabs(n) >= 9007199254740992.0) return received * std::pow(10.0, 4.0 - precision);
  return n / std::pow(10.0, static_cast<double>(precision));
}

// Gives the time as it is expected back from the wire. With ms_normalize, values below 1e11 count
// as seconds: 1700000000.5 becomes 1700000000500, while 1700000000500 stays as it is. Negative
// times and NaN give 0, and the result keeps only the low 48 bits.
uint64_t wire_milliseconds(double ts, bool ms_normalize) {
  double w = ts;
  if (ms_normalize && w < 1e11) w *= 1000;
  w = std::trunc(w);
  uint64_t u = 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so such values are set to all
  // ones first.
  if (w >= 18446744073709551616.0) {
    u = ~uint64_t{0};
  } else if (w > 0) {
    u = static_cast<uint64_t>(w);
  }
  return u & ((uint64_t{1} << 48) - 1);
}

// Compresses a record in which only the unit varies, so that text can find the unit by its
// position. Returns nothing when the library fails or writes no text.
std::optional<std::string> WireUnits::compact_text(std::string_view unit) {
  // One sensor with the given unit, everything else empty.
  record_.clear();
  put_string(record_, "");
  put_string(record_, "");
  put_f64(record_, 0);
  put_u32(record_, 1);
  put_string(record_, "x");
  put_string(record_, "");
  put_f64(record_, 0);
  put_string(record_, unit);
  for (int i = 0; i < 3; ++i) put_u32(record_, 0xFFFFFFFFu);
  std::string text(256 + unit.size(), '\0');
  int32_t n = tv_compress_fact_v1(compressor_, record_.data(), record_.size(), text.data(),
                                  text.size());
  if (n < 0) {  // compression changes no state, so asking again is harmless
    // A negative result is taken as the needed size with its sign turned: -300 makes a buffer of
    // 300 bytes for the second call. Widening to 64 bits first keeps the negation from
    // overflowing.
    text.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
    n = tv_compress_fact_v1(compressor_, record_.data(), record_.size(), text.data(),
                            text.size());
  }
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// Learns how the library writes a unit by comparing two compact texts. The one for an empty unit,
// less its last four characters, gives the prefix, which is kept for later calls. The view
// returned points into cache_. Failures are not cached, so the same unit is tried again next time.
std::optional<std::string_view> WireUnits::text(std::string_view unit) {
  if (auto it = cache_.find(std::string(unit)); it != cache_.end()) return it->second;
  if (!prefix_) {
    // An empty unit is written "Z", so the text ends in "Z:0|".
    auto reference = compact_text("");
    if (!reference || reference->size() < 4) return std::nullopt;
    reference->resize(reference->size() - 4);
    prefix_ = std::move(*reference);
  }
  auto t = compact_text(unit);
  // The size test keeps the subtraction below from wrapping, and the prefix test makes sure the
  // cut falls where the unit begins.
  if (!t || t->size() < prefix_->size() + 3 || t->compare(0, prefix_->size(), *prefix_) != 0)
    return std::nullopt;
  std::string u = t->substr(prefix_->size(), t->size() - prefix_->size() - 3);  // drop ":0|"
  return cache_.emplace(std::string(unit), std::move(u)).first->second;
}

// Appends one Mismatch for each field that differs and leaves out as it was when all agree.
// received must be as ReplyParser filled it, with wire states and unscaled values, since the
// conversions are done here on the sent side and on the values.
void compare_readings(const Reading& sent, const Reading& received, const CodecOptions& options,
                      WireUnits& units, std::vector<Mismatch>& out) {
  auto differ = [&](std::string field, std::string a, std::string b) {
    out.push_back({std::move(field), std::move(a), std::move(b)});
  };
  if (source_id(sent) != received.aid.value_or(0)) {
    differ("aid", std::to_string(source_id(sent)), std::to_string(received.aid.value_or(0)));
  }
  if (sent.device != received.device) differ("device", sent.device, received.device);
  if (options.states.lookup(sent.state) != received.state) {
    differ("state", std::string(options.states.lookup(sent.state)), received.state);
  }
  const uint64_t ms = wire_milliseconds(sent.ts, options.ms_normalize);
  if (static_cast<double>(ms) != received.ts) {
    differ("ts", std::to_string(ms), number_text(received.ts));
  }
  if (sent.sensors.size() != received.sensors.size()) {
    differ("sensors", std::to_string(sent.sensors.size()) + " sensors",
           std::to_string(received.sensors.size()) + " sensors");
    // Without equal counts the sensors cannot be paired by index, so the comparison ends here,
    // before geohash, url and msg.
    return;
  }
  const double scale = std::pow(10.0, static_cast<double>(options.precision));
  for (size_t i = 0; i < sent.sensors.size(); ++i) {
    const Sensor& a = sent.sensors[i];
    const Sensor& b = received.sensors[i];
    const std::string where = "sensors[" + std::to_string(i) + "].";
    if (a.id != b.id) differ(where + "id", a.id, b.id);
    if (options.states.lookup(a.state) != b.state) {
      differ(where + "state", std::string(options.states.lookup(a.state)), b.state);
    }
    const auto unit = units.text(a.unit);
    if (!unit || *unit != b.unit) differ(where + "unit", std::string(unit.value_or("?")), b.unit);
    // Rounded to the nearest step of the last kept decimal (ties within 1e-12
    // of a step go to the even neighbour).
    const double got = rescale_value(b.value, options.precision);
    // Half a step of the last kept decimal, plus a little for floating-point error that grows with
    // the value. With precision 2 the limit is about 0.005: 21.567 received as 21.57 is off by
    // 0.003 and passes.
    const double tolerance = (0.5 + 1e-9) / scale + 8 * 2.220446049250313e-16 * std::fabs(a.value);
    // Written as a negated <= so that a NaN on either side counts as a mismatch.
    if (!(std::fabs(got - a.value) <= tolerance)) {
      differ(where + "value", number_text(a.value), number_text(got));
    }
  }
  if (sent.geohash != received.geohash) {
    differ("geohash", sent.geohash.value_or("(none)"), received.geohash.value_or("(none)"));
  }
  std::optional<std::string> url;
  if (sent.url) {
    // The received url carries the scheme even when the sent one had none, so it is added before
    // comparing.
    url = sent.url->starts_with("https://") ? *sent.url : "https://" + *sent.url;
  }
  if (url != received.url) differ("url", url.value_or("(none)"), received.url.value_or("(none)"));
  if (sent.msg != received.msg) {
    differ("msg", sent.msg.value_or("(none)"), received.msg.value_or("(none)"));
  }
}

}  // namespace tvz
