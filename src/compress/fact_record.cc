#include "compress/fact_record.h"

#include <algorithm>
#include <cstdint>

#include "wire/bytes.h"
#include "wire/utf8.h"

namespace tv {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFF;

bool read_text(ByteReader& in, std::string_view& text) {
  return in.lp_bytes(text) && is_valid_utf8(text);
}

bool read_optional_text(ByteReader& in, std::optional<std::string_view>& text) {
  uint32_t len;
  if (!in.u32(len)) return false;
  if (len == kAbsent) {
    text.reset();
    return true;
  }
  std::string_view bytes;
  if (!in.bytes(len, bytes) || !is_valid_utf8(bytes)) return false;
  text = bytes;
  return true;
}

}  // namespace

Status parse_fact_record(std::string_view bytes, FactRecord& rec) {
  ByteReader in(bytes);
  rec.sensors.clear();
  uint32_t count;
  if (!read_text(in, rec.device_id) || !read_text(in, rec.device_state) || !in.has(12) ||
      !in.f64(rec.timestamp) || !in.u32(count)) {
    return Error::kInvalid;
  }
  rec.sensors.reserve(std::min<uint64_t>(count, in.remaining() / kMinSensorEntryBytes));
  for (uint32_t i = 0; i < count; ++i) {
    SensorEntry e;
    if (!read_text(in, e.sensor_id) || !read_text(in, e.sensor_state) || !in.f64(e.value) ||
        !read_text(in, e.unit)) {
      return Error::kInvalid;
    }
    // Every stored entry took at least 20 bytes, so this stays within the
    // reservation.
    rec.sensors.push_back(e);
  }
  if (!read_optional_text(in, rec.geohash) || !read_optional_text(in, rec.url) ||
      !read_optional_text(in, rec.msg) || !in.at_end()) {
    return Error::kInvalid;
  }
  return Status::Ok();
}

Result<FactRecord> parse_fact_record(std::string_view bytes) {
  FactRecord rec;
  TV_RETURN_IF_ERROR(parse_fact_record(bytes, rec));
  return rec;
}

}  // namespace tv
