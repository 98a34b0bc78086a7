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
    if (!in.text(e.sensor_id) || !in.text(e.sensor_state) || !in.f64(e.value) || !in.text(e.unit)) {
      return Error::kInvalid;
    }
    // Every stored entry took at least 20 bytes, so this stays within the
    // reservation.
    rec.sensors.push_back(e);
  }
  if (!in.optional_text(rec.geohash) || !in.optional_text(rec.url) || !in.optional_text(rec.msg) ||
      !in.at_end()) {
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

// Writes a record's fields at p, which has room for them all.
class RecordPen {
 public:
  explicit RecordPen(char* p) : p_(p) {}
  void u32(uint32_t v) {
    store_u32be(reinterpret_cast<uint8_t*>(p_), v);
    p_ += 4;
  }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(static_cast<uint32_t>(bits >> 32));
    u32(static_cast<uint32_t>(bits));
  }
  void text(std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    if (!t.empty()) std::memcpy(p_, t.data(), t.size());
    p_ += t.size();
  }
  void optional(const std::optional<std::string_view>& t) {
    if (t) {
      text(*t);
    } else {
      u32(kAbsent);
    }
  }

 private:
  char* p_;
};

}  // namespace

Status append_fact_record(std::string& out, const FactRecord& r) {
  // Sized first, so that the record is written in one pass into room made
  // once; a text too long for its length field fails before anything.
  bool fits = r.sensors.size() < kAbsent;
  auto room = [&fits](std::string_view t) {
    fits = fits && t.size() < kAbsent;
    return 4 + t.size();
  };
  size_t size = room(r.device_id) + room(r.device_state) + 12;
  for (const SensorEntry& e : r.sensors) {
    size += room(e.sensor_id) + room(e.sensor_state) + 8 + room(e.unit);
  }
  for (const auto* t : {&r.geohash, &r.url, &r.msg}) size += *t ? room(**t) : 4;
  if (!fits) return Error::kTooLong;

  const size_t at = out.size();
  out.resize(at + size);
  RecordPen pen(out.data() + at);
  pen.text(r.device_id);
  pen.text(r.device_state);
  pen.f64(r.timestamp);
  pen.u32(static_cast<uint32_t>(r.sensors.size()));
  for (const SensorEntry& e : r.sensors) {
    pen.text(e.sensor_id);
    pen.text(e.sensor_state);
    pen.f64(e.value);
    pen.text(e.unit);
  }
  pen.optional(r.geohash);
  pen.optional(r.url);
  pen.optional(r.msg);
  return Status::Ok();
}

}  // namespace tv
