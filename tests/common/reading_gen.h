// Seeded random readings (binary fact records) and the ways a source's next
// reading differs from its last one, for round-trip tests and fuzz corpora.
//
// Texts avoid what compact fact text cannot carry back unambiguously: "|"
// and "@" anywhere outside url and msg (they end segments and the main
// part), "." in the device id and in states (header and state.unit
// separators), ">" in sensor ids, a sensor id starting with "&" or "#", and
// the template markers 0x01 and "{". Everything else turns up: ";" (also in
// device ids), ":", ">", quotes, backslashes, control characters and
// multi-byte UTF-8. url and msg may hold any UTF-8 text.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record_writer.h"

namespace tv_test {

struct GenSensor {
  std::string id;
  std::string state;
  double value = 0;
  std::string unit;
};

struct GenReading {
  std::string device_id;
  std::string device_state;
  double timestamp = 0;
  std::vector<GenSensor> sensors;
  std::optional<std::string> geohash;
  std::optional<std::string> url;
  std::optional<std::string> msg;

  // The binary fact record.
  std::string record() const {
    tv::testing::RecordWriter w;
    w.text(device_id).text(device_state).f64(timestamp).u32(static_cast<uint32_t>(sensors.size()));
    for (const GenSensor& s : sensors) w.sensor(s.id, s.state, s.value, s.unit);
    for (const auto* opt : {&geohash, &url, &msg}) {
      if (*opt) {
        w.text(**opt);
      } else {
        w.absent();
      }
    }
    return w.bytes();
  }
};

// Keys of the state and unit tables of gen_compressor_blob, so readings hit
// them (in any letter case) as often as they miss.
inline constexpr std::string_view kGenStateKeys[] = {"online", "offline", "ok", "fault"};
inline constexpr std::string_view kGenUnitKeys[] = {"celsius", "pascal", "km", "percent"};

// Precision 4 (the reader's fixed divisor), seconds normalised to
// milliseconds, and tables whose replacements are safe texts.
inline std::string gen_compressor_blob() {
  return tv::testing::make_blob(
      4, 1, {{"celsius", "Cel"}, {"pascal", "Pa"}, {"km", "KM"}, {"percent", "%"}},
      {{"online", "U"}, {"offline", "D"}, {"ok", "+"}, {"fault", "F!"}});
}

class ReadingGen {
 public:
  explicit ReadingGen(uint64_t seed) : rng_(seed) {}

  std::mt19937_64& engine() { return rng_; }
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(unsigned percent) { return below(100) < percent; }

  GenReading reading() {
    GenReading r;
    r.device_id = text(kDevice, 0, 12);
    r.device_state = state();
    r.timestamp = timestamp();
    const size_t n = below(100) < 5 ? 0 : 1 + below(chance(10) ? 12 : 5);
    for (size_t i = 0; i < n; ++i) r.sensors.push_back(sensor());
    if (chance(50)) r.geohash = text(kGeohash, 0, 12);
    if (chance(30)) r.url = (chance(50) ? "https://" : "") + text(kAny, 0, 24);
    if (chance(40)) r.msg = text(kAny, 0, 20);
    return r;
  }

  // The same reading a little later: same template, same values.
  GenReading repeat(const GenReading& last) {
    GenReading r = last;
    r.timestamp = later(last.timestamp);
    return r;
  }

  // Changes the value text of `count` sensors (a different scaled value, or
  // sometimes a different state or unit, which share one value slot).
  GenReading change_values(const GenReading& last, size_t count) {
    GenReading r = repeat(last);
    if (r.sensors.empty()) return r;
    for (size_t k = 0; k < count; ++k) {
      GenSensor& s = r.sensors[below(r.sensors.size())];
      switch (below(6)) {
        case 0:
          s.state = sensor_state();
          break;
        case 1:
          s.unit = unit();
          break;
        default:
          // At least 1 / 10000 away, so the value text changes.
          s.value =
              s.value + (chance(50) ? 1 : -1) * (0.0001 * static_cast<double>(1 + below(100000)));
          if (!(std::abs(s.value) < 1e12)) s.value = value();
          break;
      }
    }
    return r;
  }

  // A reading whose template differs: another device state, sensor id,
  // sensor count, geohash, url or msg.
  GenReading new_signature(const GenReading& last) {
    GenReading r = repeat(last);
    switch (below(6)) {
      case 0:
        r.device_state = state();
        break;
      case 1:
        if (!r.sensors.empty()) {
          r.sensors[below(r.sensors.size())].id = sensor_id();
          break;
        }
        [[fallthrough]];
      case 2:
        if (r.sensors.size() < 12) {
          r.sensors.push_back(sensor());
        } else {
          r.sensors.pop_back();
        }
        break;
      case 3:
        r.geohash = text(kGeohash, 0, 12);
        break;
      case 4:
        r.url = text(kAny, 0, 24);
        break;
      default:
        r.msg = text(kAny, 0, 20);
        break;
    }
    return r;
  }

  double value() {
    switch (below(12)) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return static_cast<double>(static_cast<int64_t>(below(2000001)) - 1000000);
      case 3:  // ties at the fourth place
        return (static_cast<double>(below(200001)) - 100000.0) / 10000.0 + 0.00005;
      case 4:
        return std::uniform_real_distribution<double>(-1e12, 1e12)(rng_);
      case 5:  // saturates to the largest or smallest scaled integer
        return chance(50) ? 1e30 : -1e30;
      case 6:
        return chance(50) ? std::numeric_limits<double>::quiet_NaN()
                          : (chance(50) ? 1 : -1) * std::numeric_limits<double>::infinity();
      case 7:
        return std::uniform_real_distribution<double>(-1e-3, 1e-3)(rng_);
      default:
        return std::uniform_real_distribution<double>(-5000, 5000)(rng_);
    }
  }

 private:
  // Character pools; each entry is one character (multi-byte ones too).
  static constexpr std::string_view kCommon[] = {"a",
                                                 "b",
                                                 "c",
                                                 "x",
                                                 "y",
                                                 "z",
                                                 "K",
                                                 "Q",
                                                 "0",
                                                 "1",
                                                 "7",
                                                 "9",
                                                 "-",
                                                 "_",
                                                 " ",
                                                 "~",
                                                 "!",
                                                 "\"",
                                                 "\\",
                                                 "\n",
                                                 "\t",
                                                 "\x1f",
                                                 "\x7f",
                                                 "\xC3\xA9",
                                                 "\xC2\xB5",
                                                 "\xC2\xB0",
                                                 "\xE6\x97\xA5",
                                                 "\xF0\x9F\x98\x80"};
  static constexpr std::string_view kDevice[] = {";", ":", ">", "&", "#", ","};
  static constexpr std::string_view kState[] = {":", ">", ";", "&", "/"};
  static constexpr std::string_view kSensorId[] = {".", ":", ";", "&", "#", "/"};
  static constexpr std::string_view kGeohash[] = {".", ":", ">", ";", "&", "#"};
  static constexpr std::string_view kUnit[] = {".", ":", ">", ";", "/", "/", "/", ",",
                                               "e", "m", "s", "k", "2", "3", "5", "+"};
  static constexpr std::string_view kAny[] = {"|", "@", "{", "}", "\x01", ".", ">", ":",
                                              ";", "&", "#", "/", "=",    "+", "%"};

  template <size_t N>
  std::string text(const std::string_view (&extra)[N], size_t min_len, size_t max_len) {
    const size_t len = min_len + below(max_len - min_len + 1);
    constexpr size_t kCommonCount = std::size(kCommon);
    std::string out;
    for (size_t i = 0; i < len; ++i) {
      const size_t pick = below(kCommonCount + N);
      out += pick < kCommonCount ? kCommon[pick] : extra[pick - kCommonCount];
    }
    return out;
  }

  // A table key in random letter case, or a random word.
  template <size_t N>
  std::string key_or(const std::string_view (&keys)[N], std::string other) {
    if (!chance(50)) return other;
    std::string k(keys[below(N)]);
    for (char& c : k) {
      if (chance(30) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return k;
  }

  std::string state() { return key_or(kGenStateKeys, text(kState, 0, 8)); }
  // Now and then longer than a differential record can carry (255 bytes).
  std::string sensor_state() {
    if (chance(2)) return std::string(250 + below(20), 's');
    return key_or(kGenStateKeys, text(kState, 0, 6));
  }
  std::string sensor_id() {
    std::string id = text(kSensorId, 0, 6);
    if (!id.empty() && (id[0] == '&' || id[0] == '#')) id[0] = 's';
    return id;
  }
  std::string unit() {
    static constexpr std::string_view kUnits[] = {"",
                                                  "unknown",
                                                  "Unknown",
                                                  "km/h",
                                                  "m/s2",
                                                  "1/s",
                                                  "1000m",
                                                  "1000km",
                                                  "1500m",
                                                  "100m",
                                                  "1000000000Hz",
                                                  "2500000000B",
                                                  "1e3W",
                                                  "0.5m",
                                                  "-1000m",
                                                  "+7kg",
                                                  "Celsius",
                                                  "inf/s",
                                                  "1,5",
                                                  "\xC2\xB5g/m3",
                                                  "\xC2\xB0"
                                                  "C",
                                                  " m ",
                                                  "nanometer",
                                                  ".9/.9",
                                                  "1e400x",
                                                  "10da"};
    if (chance(60)) return key_or(kGenUnitKeys, std::string(kUnits[below(std::size(kUnits))]));
    return text(kUnit, 0, 8);
  }
  GenSensor sensor() { return GenSensor{sensor_id(), sensor_state(), value(), unit()}; }

  double timestamp() {
    switch (below(10)) {
      case 0:  // milliseconds already
        return 1.7e12 + static_cast<double>(below(1000000000));
      case 1:
        return chance(50) ? std::numeric_limits<double>::quiet_NaN() : -5.0;
      default:  // seconds with a fraction
        return 1.7e9 + static_cast<double>(below(100000000)) / 1000.0;
    }
  }
  double later(double ts) {
    if (!(ts > 0)) return timestamp();
    return ts + (ts >= 1e11 ? 1000.0 : 1.0) * static_cast<double>(1 + below(600));
  }

  std::mt19937_64 rng_;
};

// ---- Pipeline and receive batch requests, and the pipeline batch's results ----

struct BatchItem {
  uint32_t aid = 0;
  uint8_t force = 0;
  std::string record;
};

// The request bytes of either form: the handle, the context, the words the
// form puts after them, the count (the number of items unless given), the
// root and the items.
inline std::string batch_request_words(uint64_t handle, uint64_t ctx_id,
                                       std::initializer_list<uint32_t> form_words,
                                       std::string_view root, const std::vector<BatchItem>& items,
                                       std::optional<uint32_t> count) {
  tv::testing::RecordWriter w;
  w.u32(static_cast<uint32_t>(handle >> 32)).u32(static_cast<uint32_t>(handle));
  w.u32(static_cast<uint32_t>(ctx_id >> 32)).u32(static_cast<uint32_t>(ctx_id));
  for (const uint32_t word : form_words) w.u32(word);
  w.u32(count.value_or(static_cast<uint32_t>(items.size())));
  w.text(root);
  for (const BatchItem& item : items) w.u32(item.aid).u8(item.force).text(item.record);
  return w.bytes();
}

// The first form's request; count defaults to the number of items.
inline std::string batch_request(uint64_t handle, uint64_t ctx_id, std::string_view root,
                                 const std::vector<BatchItem>& items,
                                 std::optional<uint32_t> count = std::nullopt) {
  return batch_request_words(handle, ctx_id, {}, root, items, count);
}

// The second form's: flags and full_every after the context.
inline std::string batch_request_v2(uint64_t handle, uint64_t ctx_id, uint32_t flags,
                                    uint32_t full_every, std::string_view root,
                                    const std::vector<BatchItem>& items,
                                    std::optional<uint32_t> count = std::nullopt) {
  return batch_request_words(handle, ctx_id, {flags, full_every}, root, items, count);
}

// The receive batch request for packets of one context (an empty root
// names no registry); count defaults to the number of packets. With
// link_aids (flags holding TV_RECEIVE_FLAG_LINK_AID) packet i's item begins
// with link_aids[i].
inline std::string receive_batch_request(uint64_t ctx, std::string_view root,
                                         std::span<const std::string> packets,
                                         uint32_t precision = 4, uint32_t flags = 0,
                                         std::optional<uint32_t> count = std::nullopt,
                                         std::span<const uint32_t> link_aids = {}) {
  tv::testing::RecordWriter w;
  w.u32(static_cast<uint32_t>(ctx >> 32)).u32(static_cast<uint32_t>(ctx));
  w.u32(flags).u32(precision).u32(count.value_or(static_cast<uint32_t>(packets.size())));
  w.text(root);
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i < link_aids.size()) w.u32(link_aids[i]);
    w.text(packets[i]);
  }
  return w.bytes();
}

// A result split into its count and entries (empty string: empty entry),
// with the second form's status of each entry in statuses (none in the
// first form's). well_formed is false when an entry runs past the end.
struct BatchResult {
  bool well_formed = false;
  uint32_t count = 0;
  std::vector<std::string> entries;
  std::vector<uint8_t> statuses;
};

// Both forms: u32 count, then per entry (u8 status in the second form) u32
// length and the bytes.
inline BatchResult parse_batch_entries(std::string_view out, bool with_status) {
  BatchResult r;
  const auto u32_at = [&out](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(out[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(out[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(out[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(out[at + 3]));
  };
  const size_t head = with_status ? 5 : 4;
  if (out.size() < 4) return r;
  r.count = u32_at(0);
  size_t at = 4;
  while (at < out.size()) {
    if (out.size() - at < head) return r;
    if (with_status) r.statuses.push_back(static_cast<uint8_t>(out[at]));
    const uint32_t len = u32_at(at + head - 4);
    at += head;
    if (out.size() - at < len) return r;
    r.entries.emplace_back(out.substr(at, len));
    at += len;
  }
  r.well_formed = true;
  return r;
}

inline BatchResult parse_batch_result(std::string_view out) {
  return parse_batch_entries(out, false);
}
inline BatchResult parse_batch_v2_result(std::string_view out) {
  return parse_batch_entries(out, true);
}

}  // namespace tv_test
