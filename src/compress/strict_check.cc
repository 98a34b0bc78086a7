/*
 * Compares a record with its written text the way a reader would take it apart, and gives the
 * first reason the two differ. The separators are checked first, on the bytes before the message;
 * values, time and url are then judged from the record alone. Last, units are cut from the text at
 * the layout's marks and states looked up again, and both are mapped back and compared with the
 * record's own.
 */
#include "compress/strict_check.h"

#include <cmath>

#include "compress/separators.h"

namespace tv {
namespace {

bool holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// The separators checked against the written text: every "|" before the
// message is the writer's, no "@" stands before the message's own, and the
// header holds exactly the writer's two ".".
bool separators_ok(const Compressor& compressor, const FactRecord& rec, std::string_view text,
                   const FactLayout& layout) {
  std::string_view main = text.substr(layout.start);
  // The message is base64url, which has no "@", so the last "@" is the writer's mark even when an
  // earlier text holds one; that earlier one then fails the next test.
  if (rec.msg) main = main.substr(0, main.rfind(kMessageMark));
  if (main.find(kMessageMark) != std::string_view::npos) return false;
  size_t bars = 0;
  for (const char c : main) bars += c == kSegmentBar ? 1 : 0;
  if (bars != layout.bars) return false;

  const TextTable& states = compressor.state_table();
  // The state is tested as its table text, since that is what stands in the line; the device id
  // has no table.
  if (holds(rec.device_id, kPartDot) || holds(table_lookup(states, rec.device_state), kPartDot)) {
    return false;
  }
  for (const SensorEntry& s : rec.sensors) {
    if (holds(s.sensor_id, kSensorMark)) return false;
    if (!s.sensor_id.empty() && (s.sensor_id[0] == kUrlMark || s.sensor_id[0] == kGeohashMark)) {
      return false;
    }
    if (holds(table_lookup(states, s.sensor_state), kPartDot)) return false;
  }
  return true;
}

// The unit text of each sensor as written, against what a receiver gives
// back for it: "Z" as no unit, a replacement as its key.
bool units_come_back(const Compressor& compressor, const FactRecord& rec, std::string_view text,
                     const FactLayout& layout) {
  const TextTable& states = compressor.state_table();
  for (size_t i = 0; i < rec.sensors.size(); ++i) {
    const SensorEntry& s = rec.sensors[i];
    // Each sensor has three marks in a row: the first is its ">", the second its ":". With ">" at
    // 10 and the state text "ok", the unit starts at 10 + 1 + 2 + 1 = 14.
    const size_t gt = layout.sensor_marks[3 * i];
    const size_t colon = layout.sensor_marks[3 * i + 1];
    const size_t from = gt + 1 + table_lookup(states, s.sensor_state).size() + 1;
    // Without this, colon - from would wrap around to a huge length.
    if (from > colon) return false;
    const std::string_view unit_text = text.substr(from, colon - from);
    const std::string_view back =
        unit_text == "Z" ? std::string_view() : compressor.units_back().given_back(unit_text);
    if (back != s.unit) return false;
  }
  return true;
}

bool state_comes_back(const Compressor& compressor, std::string_view state) {
  const std::string_view text = table_lookup(compressor.state_table(), state);
  return compressor.states_back().given_back(text) == state;
}

bool states_come_back(const Compressor& compressor, const FactRecord& rec) {
  if (!state_comes_back(compressor, rec.device_state)) return false;
  for (const SensorEntry& s : rec.sensors) {
    if (!state_comes_back(compressor, s.sensor_state)) return false;
  }
  return true;
}

}  // namespace

StrictRefusal strict_refusal(const Compressor& compressor, const FactRecord& rec,
                             std::string_view text, const FactLayout& layout) {
  if (!separators_ok(compressor, rec, text, layout)) return StrictRefusal::kSeparator;
  // NaN and infinity would fail the range test too, so all values pass this loop first: 1e300
  // followed by NaN gives kNonFiniteValue, not kValueRange.
  for (const SensorEntry& s : rec.sensors) {
    if (!strict_value_finite(s.value)) return StrictRefusal::kNonFiniteValue;
  }
  for (const SensorEntry& s : rec.sensors) {
    if (!strict_value_in_range(s.value, compressor.scale())) return StrictRefusal::kValueRange;
  }
  if (!strict_timestamp_ok(rec.timestamp, compressor.ms_normalize()))
    return StrictRefusal::kTimestamp;
  // A url shorter than eight bytes yields a shorter piece and is refused; the match is
  // case-sensitive.
  if (rec.url && rec.url->substr(0, 8) != "https://") return StrictRefusal::kUrl;
  if (!units_come_back(compressor, rec, text, layout)) return StrictRefusal::kUnit;
  if (!states_come_back(compressor, rec)) return StrictRefusal::kState;
  return StrictRefusal::kNone;
}

}  // namespace tv
