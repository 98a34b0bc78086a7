#include "compress/fact_reader.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "compress/separators.h"
#include "wire/base62.h"
#include "wire/base64.h"
#include "wire/utf8.h"

namespace tv {
namespace {

// base62_digit of every byte, looked up instead of compared.
constexpr std::array<int8_t, 256> kDigitValues = [] {
  std::array<int8_t, 256> t{};
  for (size_t c = 0; c < t.size(); ++c)
    t[c] = static_cast<int8_t>(base62_digit(static_cast<char>(c)));
  return t;
}();

// 62^10 - 1 is below 2^63 - 1, so up to ten digits cannot overflow.
constexpr size_t kDigitsBelowLimit = 10;

}  // namespace

int64_t read_value_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  uint64_t v = 0;
  if (text.size() <= kDigitsBelowLimit) {  // every value a reading holds
    for (const char c : text) {
      const int8_t digit = kDigitValues[static_cast<unsigned char>(c)];
      if (digit < 0) return 0;
      v = v * 62 + static_cast<unsigned>(digit);
    }
  } else {
    // Magnitudes up to 2^63 are accepted after a "-" so that -2^63, which
    // the compressor writes, reads back as itself.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    for (const char c : text) {
      const int8_t digit = kDigitValues[static_cast<unsigned char>(c)];
      if (digit < 0) return 0;
      const auto d = static_cast<unsigned>(digit);
      if (v > (limit - d) / 62) return 0;
      v = v * 62 + d;
    }
  }
  return static_cast<int64_t>(negative ? 0 - v : v);
}

namespace {

void read_sensor(FactFields& f, std::string_view seg) {
  const size_t gt = seg.find(kSensorMark);
  if (gt == std::string_view::npos) return;
  const std::string_view after = seg.substr(gt + 1);
  const size_t colon = after.rfind(kValueColon);
  if (colon == std::string_view::npos) return;
  const std::string_view state_unit = after.substr(0, colon);
  const size_t dot = state_unit.find(kPartDot);
  SensorFields& s = f.sensors.emplace_back();
  s.id = seg.substr(0, gt);
  s.state = state_unit.substr(0, dot);
  s.unit = dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1);
  s.scaled = read_value_integer(after.substr(colon + 1));
}

void read_header(FactFields& f, std::string_view header) {
  std::string_view parts[3];
  size_t count = 0;
  size_t start = 0;
  while (count < 3) {
    const size_t dot = header.find(kPartDot, start);
    parts[count++] =
        header.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count >= 2) {
    f.has_id = true;
    f.id = parts[0];
    f.s = parts[1];
  }
  if (count >= 3) {
    auto ts = b64url_decode(parts[2]);
    if (ts.ok() && ts->size() >= 6) {
      uint64_t t = 0;
      for (size_t i = 0; i < 6; ++i) t = (t << 8) | static_cast<uint8_t>((*ts)[i]);
      f.has_t_raw = true;
      f.t_raw = t;
    }
  }
}

// Sensor keys are "s" + n + "_" ... (n from 1), and "_" follows every digit,
// so in byte order a number comes after all the numbers its digits begin
// (s10_ < s1_): the order of a walk over the decimal digits that visits a
// number's extensions before the number itself. Appends the indices of
// number and its extensions up to n, in that order; linear in n, and at
// most ten calls deep.
void append_key_order(uint32_t number, uint32_t n, std::vector<uint32_t>& order) {
  if (number <= n / 10) {
    for (uint32_t digit = 0; digit < 10; ++digit) {
      const uint32_t next = number * 10 + digit;
      if (next > n) break;
      append_key_order(next, n, order);
    }
  }
  order.push_back(number - 1);
}

}  // namespace

double read_value_text(std::string_view text, uint32_t precision) {
  return scaled_value(read_value_integer(text), precision);
}

void read_fact_fields(std::string_view text, FactFields& f, uint32_t precision) {
  f.has_id = f.has_t_raw = f.has_geohash = f.has_url = f.has_msg = false;
  f.precision = precision;
  f.sensors.clear();

  const size_t at = text.find(kMessageMark);
  const std::string_view main_part = text.substr(0, at);

  size_t start = 0;
  bool header = true;
  while (true) {
    const size_t bar = main_part.find(kSegmentBar, start);
    const std::string_view seg = main_part.substr(
        start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (header) {
      read_header(f, seg);
      header = false;
    } else if (!seg.empty() && seg[0] == kUrlMark) {
      // A later url replaces an earlier one; a bad one leaves it alone.
      auto url = b64url_decode(seg.substr(1));
      if (url.ok() && is_valid_utf8(*url)) {
        f.has_url = true;
        f.url.assign("https://").append(*url);
      }
    } else if (!seg.empty() && seg[0] == kGeohashMark) {
      f.has_geohash = true;
      f.geohash = seg.substr(1);
    } else {
      read_sensor(f, seg);
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }

  if (at != std::string_view::npos) {
    std::string_view msg = text.substr(at + 1);
    msg = msg.substr(0, msg.find(kMessageMark));
    // A rebuilt text closes the message segment with "|"; base64url never
    // contains one, so the message ends there.
    msg = msg.substr(0, msg.find(kSegmentBar));
    auto bytes = b64url_decode(msg);
    if (bytes.ok() && is_valid_utf8(*bytes)) {
      f.has_msg = true;
      f.msg.assign(*bytes);
    }
  }

  const auto n = static_cast<uint32_t>(f.sensors.size());
  f.sensor_order.clear();
  for (uint32_t first = 1; first <= 9 && first <= n; ++first)
    append_key_order(first, n, f.sensor_order);
}

Reading read_fact_text(std::string_view text, uint32_t precision) {
  FactFields f;
  read_fact_fields(text, f, precision);
  Reading r;
  r.reserve(7 + 4 * f.sensors.size());
  for_each_field(f, [&](std::string_view key, const FieldValue& v) {
    ReadingField& out = r.emplace_back();
    out.key.assign(key);
    out.kind = v.kind;
    out.text.assign(v.text);
    out.u = v.u;
    out.d = v.d;
  });
  return r;
}

}  // namespace tv
