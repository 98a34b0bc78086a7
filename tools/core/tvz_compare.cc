/*
 * Compares a sent reading with the received one after putting the sent side through the changes
 * the wire makes: mapped states, compacted units, masked milliseconds and rounded values. Each
 * difference is appended to the caller's list as a field name and two texts. Unit texts come from
 * the library, which is given a tiny probe reading; the answers are cached, so one WireUnits
 * should serve many comparisons.
 */
#include "tvz_compare.h"

#include <cmath>

#include "tesseravolta_veziza.h"
#include "tvz_json.h"
#include "tvz_reply.h"

namespace tvz {
namespace {

// Collects the differences between what was sent and what came back.
class Differences {
 public:
  Differences(const CodecOptions& options, WireUnits& units, std::vector<Mismatch>& out)
      : options_(options), units_(units), out_(out) {}

  void add(std::string field, std::string sent, std::string received) {
    out_.push_back({std::move(field), std::move(sent), std::move(received)});
  }
  void text(std::string field, std::string_view sent, std::string_view received) {
    if (sent != received) add(std::move(field), std::string(sent), std::string(received));
  }
  void optional(std::string field, const std::optional<std::string>& sent,
                const std::optional<std::string>& received) {
    if (sent != received) {
      add(std::move(field), sent.value_or("(none)"), received.value_or("(none)"));
    }
  }
  // The source id, device, state and time.
  void header(const Reading& sent, const Reading& received);
  void sensor(const Sensor& a, const Sensor& b, const std::string& where);
  // The geohash, url and message.
  void extras(const Reading& sent, const Reading& received);

 private:
  const CodecOptions& options_;
  WireUnits& units_;
  std::vector<Mismatch>& out_;
};

void Differences::header(const Reading& sent, const Reading& received) {
  // A received reading without an aid is treated as source 0.
  if (source_id(sent) != received.aid.value_or(0)) {
    add("aid", std::to_string(source_id(sent)), std::to_string(received.aid.value_or(0)));
  }
  text("device", sent.device, received.device);
  text("state", options_.states.lookup(sent.state), received.state);
  const uint64_t ms = wire_milliseconds(sent.ts, options_.ms_normalize);
  // At most 48 bits are set in ms, so the conversion to double is exact and the comparison can be
  // strict.
  if (static_cast<double>(ms) != received.ts) {
    add("ts", std::to_string(ms), number_text(received.ts));
  }
}

void Differences::sensor(const Sensor& a, const Sensor& b, const std::string& where) {
  text(where + "id", a.id, b.id);
  text(where + "state", options_.states.lookup(a.state), b.state);
  const auto unit = units_.text(a.unit);
  // When the library gives no text for the unit, this counts as a difference and the sent side
  // shows as "?".
  if (!unit || *unit != b.unit) add(where + "unit", std::string(unit.value_or("?")), b.unit);
  // Rounded to the nearest step of the last kept decimal (ties within 1e-12
  // of a step go to the even neighbour).
  const double scale = std::pow(10.0, static_cast<double>(options_.precision));
  const double got = rescale_value(b.value, options_.precision);
  // Half a step plus slack for double rounding, which grows with the value. With precision 2 the
  // scale is 100 and the tolerance about 0.005: 21.437 coming back as 21.44 passes, as 21.45 it is
  // reported.
  const double tolerance = (0.5 + 1e-9) / scale + 8 * 2.220446049250313e-16 * std::fabs(a.value);
  // Written as a negated <= so that a NaN on either side is reported; a plain > would let it
  // through.
  if (!(std::fabs(got - a.value) <= tolerance)) {
    add(where + "value", number_text(a.value), number_text(got));
  }
}

void Differences::extras(const Reading& sent, const Reading& received) {
  optional("geohash", sent.geohash, received.geohash);
  std::optional<std::string> url;
  if (sent.url) {
    url = sent.url->starts_with("https://") ? *sent.url : "https://" + *sent.url;
  }
  optional("url", url, received.url);
  optional("msg", sent.msg, received.msg);
}

}  // namespace

uint64_t wire_milliseconds(double ts, bool ms_normalize) {
  const double w = wire_time(ts, ms_normalize);
  uint64_t u = 0;
  // The bound is 2^64. Converting a double outside the range of uint64_t is undefined, so large
  // times are clamped first; negative times and NaN fail both tests and stay 0.
  if (w >= 18446744073709551616.0) {
    u = ~uint64_t{0};
  } else if (w > 0) {
    u = static_cast<uint64_t>(w);
  }
  // Keeps the low 48 bits: 2^48 + 5 becomes 5.
  return u & ((uint64_t{1} << 48) - 1);
}

WireUnits::WireUnits(uint64_t compressor) : compressor_(compressor) {
  // Everything but the unit stays fixed, so the compact texts of two probes differ only in the
  // unit part.
  probe_.sensors.push_back(Sensor{"x", "", "", 0});
}

std::optional<std::string> WireUnits::compact_text(std::string_view unit) {
  probe_.sensors[0].unit.assign(unit);
  record_.clear();
  append_fact_record(record_, probe_);
  std::string text(256 + unit.size(), '\0');
  // Compression changes no state, so asking again is harmless.
  const int32_t n = call_with_room(
      [&] {
        return tv_compress_fact_v1(compressor_, record_.data(), record_.size(), text.data(),
                                   text.size());
      },
      [&](size_t size) { text.resize(size); });
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

std::optional<std::string_view> WireUnits::text(std::string_view unit) {
  // The returned view points into the cached string. unordered_map keeps its elements in place
  // when it rehashes, so the view holds as long as this object does.
  if (auto it = cache_.find(std::string(unit)); it != cache_.end()) return it->second;
  if (!prefix_) {
    // An empty unit is written "Z", so the text ends in "Z:0|".
    auto reference = compact_text("");
    if (!reference || reference->size() < 4) return std::nullopt;
    // Dropping the four characters "Z:0|" leaves what precedes the unit in a probe's text. It is
    // worked out once and reused for later units.
    reference->resize(reference->size() - 4);
    prefix_ = std::move(*reference);
  }
  auto t = compact_text(unit);
  // The text must hold the prefix and the three characters ":0|". With a 10-character prefix, a
  // text of 16 leaves a unit of 3. Failures are not cached, so the same unit is asked about again
  // next time.
  if (!t || t->size() < prefix_->size() + 3 || t->compare(0, prefix_->size(), *prefix_) != 0)
    return std::nullopt;
  std::string u = t->substr(prefix_->size(), t->size() - prefix_->size() - 3);  // drop ":0|"
  return cache_.emplace(std::string(unit), std::move(u)).first->second;
}

void compare_readings(const Reading& sent, const Reading& received, const CodecOptions& options,
                      WireUnits& units, std::vector<Mismatch>& out) {
  Differences d(options, units, out);
  d.header(sent, received);
  // Sensors are paired by position, so with unequal counts one missing sensor would make the rest
  // look different. The count alone is reported, and the extras are skipped too.
  if (sent.sensors.size() != received.sensors.size()) {
    d.add("sensors", std::to_string(sent.sensors.size()) + " sensors",
          std::to_string(received.sensors.size()) + " sensors");
    return;
  }
  for (size_t i = 0; i < sent.sensors.size(); ++i) {
    d.sensor(sent.sensors[i], received.sensors[i], sensor_name(i) + ".");
  }
  d.extras(sent, received);
}

}  // namespace tvz
