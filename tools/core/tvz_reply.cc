/*
 * Reads the library's JSON reply into a Reading and writes a Reading out as one JSON line.
 * ReplyParser::parse first looks for an "error" key, which refusal_message turns into text for the
 * user; otherwise it passes each field to read_reply_field, which gathers the numbered sensor keys
 * into a vector. The Reading then holds values and texts as they came over the wire: rescale_value
 * is a separate step for the caller, and append_reading_json maps states and units back through
 * the tables when it is given options.
 */
#include "tvz_reply.h"

#include <charconv>
#include <cmath>

#include "tvz_json.h"

namespace tvz {
namespace {

using simdjson::dom::element;

// Sets out when the JSON value has the wanted type; leaves it alone otherwise.
template <typename T>
void read_into(simdjson::simdjson_result<T>&& value, T& out) {
  T v{};
  if (std::move(value).get(v) == simdjson::SUCCESS) out = v;
}

void read_meta(element value, PacketMeta& meta) {
  simdjson::dom::object m;
  if (value.get_object().get(m) != simdjson::SUCCESS) return;
  // A missing key gives an error result that passes through get_uint64, so read_into leaves that
  // field at the 0 parse has set.
  read_into(m["cmd"].get_uint64(), meta.cmd);
  read_into(m["source_aid"].get_uint64(), meta.source_aid);
  read_into(m["tid"].get_uint64(), meta.tid);
  read_into(m["timestamp_raw"].get_uint64(), meta.timestamp_raw);
}

// A sensor's field: "s<n>_id", "s<n>_s", "s<n>_u" or "s<n>_v", n counting
// from 1. Other keys that start with "s" and a digit are passed over.
void read_sensor_field(std::string_view key, element value, std::vector<Sensor>& sensors) {
  size_t n = 0;
  // Skips the "s" and reads the number: "s12_id" gives n = 12 with end at the "_", so part becomes
  // "id" and the field goes to sensors[11].
  const auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
  // The end test must come before *end is read. The limit of 1048576 bounds the resize below, so a
  // huge number in a key cannot ask for that much memory. n is at least 1 because the caller lets
  // through only keys with a digit from 1 to 9 after the "s".
  if (ec != std::errc() || end == key.data() + key.size() || *end != '_' || n > (size_t{1} << 20))
    return;
  const std::string_view part(end + 1, key.data() + key.size() - (end + 1));
  // Grows only, since the fields of a sensor may come in any order; a number that is skipped
  // leaves a default Sensor in its place.
  if (sensors.size() < n) sensors.resize(n);
  Sensor& s = sensors[n - 1];
  std::string_view text;
  if (part == "v") {
    read_into(value.get_double(), s.value);
  } else if (value.get_string().get(text) == simdjson::SUCCESS) {
    if (part == "id") s.id.assign(text);
    if (part == "s") s.state.assign(text);
    if (part == "u") s.unit.assign(text);
  }
}

// One field of the reply; has_id and has_time are set when the device id
// and the time are read.
void read_reply_field(std::string_view key, element value, Reading& r, PacketMeta& meta,
                      bool& has_id, bool& has_time) {
  std::string_view text;
  if (key == "__packet_meta__") {
    read_meta(value, meta);
  } else if (key == "id") {
    has_id = value.get_string().get(text) == simdjson::SUCCESS;
    if (has_id) r.device.assign(text);
  } else if (key == "s") {
    if (value.get_string().get(text) == simdjson::SUCCESS) r.state.assign(text);
  } else if (key == "t_raw") {
    uint64_t t = 0;
    has_time = value.get_uint64().get(t) == simdjson::SUCCESS;
    // After a failed read this stores 0, which does no harm because has_time is then false and
    // parse refuses the reply.
    r.ts = static_cast<double>(t);
  } else if (key == "geohash" || key == "url" || key == "msg") {
    if (value.get_string().get(text) != simdjson::SUCCESS) return;
    (key == "geohash" ? r.geohash : key == "url" ? r.url : r.msg) = std::string(text);
  } else if (key.size() > 3 && key[0] == 's' && key[1] >= '1' && key[1] <= '9') {
    read_sensor_field(key, value, r.sensors);
  }
}

// Returns a view into the table or into wire, not a copy, so both must outlive its use. A text
// without a table entry is shown as it came.
std::string_view shown(std::string_view wire, const Table* table) {
  if (table == nullptr) return wire;
  const std::string* key = table->key_of(wire);
  return key ? std::string_view(*key) : wire;
}

// The compact text writes no unit (an empty one, or "unknown") as "Z"; it
// is printed as the empty unit it stands for.
constexpr std::string_view kNoUnitText = "Z";

void append_sensor_json(std::string& out, const Sensor& s, const CodecOptions* options) {
  out += "{\"id\":";
  append_json_string(out, s.id);
  out += ",\"state\":";
  append_json_string(out, shown(s.state, options ? &options->states : nullptr));
  out += ",\"unit\":";
  // "Z" is tested before the table, so it prints as "" even without options.
  append_json_string(out, s.unit == kNoUnitText
                              ? std::string_view()
                              : shown(s.unit, options ? &options->units : nullptr));
  out += ",\"value\":";
  append_number(out, s.value);
  out += '}';
}

// is_auth_refusal recognises a refusal by this prefix alone. Both key refusals below must begin
// with it, and no other message may.
constexpr std::string_view kKeyRefusal = "refused (";

// Why the library refused a packet; the two refusals of a keyed source name
// the source.
std::string refusal_message(simdjson::dom::object obj, std::string_view error) {
  uint64_t aid = 0;
  const bool has_aid =
      obj["__packet_meta__"]["source_aid"].get_uint64().get(aid) == simdjson::SUCCESS;
  // Starts with a space and is empty without a source id, so the sentences below read properly
  // either way.
  const std::string source = has_aid ? " of source " + std::to_string(aid) : "";
  if (error == "unauthenticated") {
    return std::string(kKeyRefusal) + "unauthenticated): the packet" + source +
           " carries no valid integrity code for its key";
  }
  if (error == "replay") {
    return std::string(kKeyRefusal) + "replay): the packet" + source +
           " is not newer than the last one accepted from it";
  }
  if (error == "stale_base") {
    return "stale packet (\"stale_base\"): its check does not match what this receiver would "
           "rebuild (a packet" +
           source +
           " was lost or reordered); the source's next whole "
           "packet puts it right";
  }
  if (error == "source_let_go") {
    return "source let go (\"source_let_go\"): this receiver let the source" + source +
           " go to stay within its memory budget and reads it again from its next whole "
           "packet";
  }
  if (error == "fusion_receive_apply_failed") {
    return "unknown template (\"fusion_receive_apply_failed\"): this receiver has not seen the "
           "whole packet" +
           source +
           " for it (lost, or sent before this run; the sender's "
           "--registry DIR helps)";
  }
  return "the library replied " + json_quoted(error);
}

}  // namespace

bool is_auth_refusal(std::string_view message) { return message.starts_with(kKeyRefusal); }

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
  // Checked before r and meta are cleared, so a refused packet leaves the caller's previous values
  // in place.
  if (obj["error"].get_string().get(text) == simdjson::SUCCESS) {
    error = refusal_message(obj, text);
    return false;
  }
  clear(r);
  meta = PacketMeta{};
  bool has_id = false;
  bool has_time = false;
  for (auto field : obj) read_reply_field(field.key, field.value, r, meta, has_id, has_time);
  // Both flags are needed because an empty device or a time of 0 could also be a field that never
  // came.
  if (!has_id || !has_time) {
    error = "the library's reply has no device id or time";
    return false;
  }
  r.aid = static_cast<uint32_t>(meta.source_aid);
  return true;
}

double rescale_value(double received, uint32_t precision) {
  if (precision == 4) return received;
  const double n = std::nearbyint(received * 1e4);
  // From 2^53 up a double no longer holds every integer, so rounding cannot recover the sent
  // number and the value is simply scaled.
  if (std::fabs(n) >= 9007199254740992.0) return received * std::pow(10.0, 4.0 - precision);
  return n / std::pow(10.0, static_cast<double>(precision));
}

void append_reading_json(std::string& out, const Reading& r, const CodecOptions* options) {
  out += '{';
  if (r.aid) {
    out += "\"aid\":";
    append_uint(out, *r.aid);
    out += ',';
  }
  out += "\"device\":";
  append_json_string(out, r.device);
  out += ",\"state\":";
  append_json_string(out, shown(r.state, options ? &options->states : nullptr));
  out += ",\"ts\":";
  append_number(out, r.ts);
  out += ",\"sensors\":[";
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    if (i) out += ',';
    append_sensor_json(out, r.sensors[i], options);
  }
  out += ']';
  for (const auto& [key, value] :
       {std::pair{"geohash", &r.geohash}, std::pair{"url", &r.url}, std::pair{"msg", &r.msg}}) {
    // value points to an optional: one star tests whether the text is there, two give the text. An
    // absent text is left out, while an empty one is printed as "".
    if (!*value) continue;
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, **value);
  }
  out += "}\n";
}

}  // namespace tvz
