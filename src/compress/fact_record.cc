#include "compress/fact_record.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "wire/bytes.h"
#include "wire/utf8.h"

namespace tv {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFF;

// Reads the record's fields in order; every read checks that its bytes are
// there and leaves the cursor past them.
class RecordCursor {
 public:
  explicit RecordCursor(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool at_end() const { return p_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = load_u32be(p_);
    p_ += 4;
    return true;
  }
  bool f64(double& v) {
    if (remaining() < 8) return false;
    v = load_f64be(p_);
    p_ += 8;
    return true;
  }
  // A length and that many bytes of UTF-8.
  bool text(std::string_view& t) {
    uint32_t n;
    return u32(n) && utf8_bytes(n, t);
  }
  // The same, or absent for the length 0xFFFFFFFF.
  bool optional_text(std::optional<std::string_view>& t) {
    uint32_t n;
    if (!u32(n)) return false;
    if (n == kAbsent) {
      t.reset();
      return true;
    }
    std::string_view bytes;
    if (!utf8_bytes(n, bytes)) return false;
    t = bytes;
    return true;
  }

 private:
  bool utf8_bytes(uint32_t n, std::string_view& t) {
    if (n > remaining()) return false;
    t = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return is_valid_utf8(t);
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

Status parse_fact_record(std::string_view bytes, FactRecord& rec) {
  RecordCursor in(bytes);
  rec.sensors.clear();
  uint32_t count;
  if (!in.text(rec.device_id) || !in.text(rec.device_state) || !in.f64(rec.timestamp) ||
      !in.u32(count)) {
    return Error::kInvalid;
  }
  rec.sensors.reserve(std::min<uint64_t>(count, in.remaining() / kMinSensorEntryBytes));
  for (uint32_t i = 0; i < count; ++i) {
    SensorEntry e;
    if (!in.text(e.sensor_id) || !in.text(e.sensor_state) || !in.f64(e.value) ||
        !in.text(e.unit)) {
      return Error::kInvalid;
    }
    // Every stored entry took at least 20 bytes, so this stays within the
    // reservation.
    rec.sensors.push_back(e);
  }
  if (!in.optional_text(rec.geohash) || !in.optional_text(rec.url) ||
      !in.optional_text(rec.msg) || !in.at_end()) {
    return Error::kInvalid;
  }
  return Status::Ok();
}

Result<FactRecord> parse_fact_record(std::string_view bytes) {
  FactRecord rec;
  TV_RETURN_IF_ERROR(parse_fact_record(bytes, rec));
  return rec;
}

namespace {

bool append_text(std::string& out, std::string_view t) {
  if (t.size() >= kAbsent) return false;
  append_u32be(out, static_cast<uint32_t>(t.size()));
  out.append(t);
  return true;
}

bool append_optional(std::string& out, const std::optional<std::string_view>& t) {
  if (!t) {
    append_u32be(out, kAbsent);
    return true;
  }
  return append_text(out, *t);
}

void append_f64(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  append_u64be(out, bits);
}

}  // namespace

Status append_fact_record(std::string& out, const FactRecord& r) {
  if (r.sensors.size() >= kAbsent) return Error::kTooLong;
  bool ok = append_text(out, r.device_id) && append_text(out, r.device_state);
  append_f64(out, r.timestamp);
  append_u32be(out, static_cast<uint32_t>(r.sensors.size()));
  for (const SensorEntry& s : r.sensors) {
    ok = ok && append_text(out, s.sensor_id) && append_text(out, s.sensor_state);
    append_f64(out, s.value);
    ok = ok && append_text(out, s.unit);
  }
  ok = ok && append_optional(out, r.geohash) && append_optional(out, r.url) &&
       append_optional(out, r.msg);
  if (!ok) return Error::kTooLong;
  return Status::Ok();
}

}  // namespace tv
