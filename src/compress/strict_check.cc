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
  if (rec.msg) main = main.substr(0, main.rfind(kMessageMark));
  if (main.find(kMessageMark) != std::string_view::npos) return false;
  size_t bars = 0;
  for (const char c : main) bars += c == kSegmentBar ? 1 : 0;
  if (bars != layout.bars) return false;

  const TextTable& states = compressor.state_table();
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

}  // namespace

StrictRefusal strict_refusal(const Compressor& compressor, const FactRecord& rec,
                             std::string_view text, const FactLayout& layout) {
  if (!separators_ok(compressor, rec, text, layout)) return StrictRefusal::kSeparator;
  for (const SensorEntry& s : rec.sensors) {
    if (!strict_value_finite(s.value)) return StrictRefusal::kNonFiniteValue;
  }
  for (const SensorEntry& s : rec.sensors) {
    if (!strict_value_in_range(s.value, compressor.scale())) return StrictRefusal::kValueRange;
  }
  if (!strict_timestamp_ok(rec.timestamp, compressor.ms_normalize())) return StrictRefusal::kTimestamp;
  if (rec.url && rec.url->substr(0, 8) != "https://") return StrictRefusal::kUrl;
  return StrictRefusal::kNone;
}

}  // namespace tv
