#include "compress/reading_form.h"

#include <array>
#include <cstring>

#include "compress/decompose.h"
#include "compress/fact_reader.h"
#include "compress/separators.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/thread_buffers.h"
#include "wire/utf8.h"

namespace tv {
namespace {

// Stands for the time text while a template is read: eight base64url
// characters, like every packet's, so the header splits the same way.
constexpr std::string_view kProbeTime = "AAAAAAAA";

// Bytes a value may not hold to read through the form: "|" and "@" move the
// segments and, in a value text, ":" moves the sensor's last colon. A byte
// above 0x7F sends the value to a check of its own: the template being UTF-8
// and cut only at ASCII bytes, the rebuilt text is UTF-8 (and reads as
// something) when every value is.
constexpr std::array<bool, 256> stops(bool colon) {
  std::array<bool, 256> t{};
  for (size_t c = 0x80; c < t.size(); ++c) t[c] = true;
  t[kSegmentBar] = t[kMessageMark] = true;
  t[kValueColon] = colon;
  return t;
}
constexpr std::array<bool, 256> kStateStops = stops(false);
constexpr std::array<bool, 256> kValueStops = stops(true);

bool fits(std::string_view value, const std::array<bool, 256>& stop) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!stop[c]) continue;
    if (c < 0x80) return false;
    for (const char d : value.substr(i + 1)) {
      const auto u = static_cast<unsigned char>(d);
      if (u < 0x80 && stop[u]) return false;
    }
    return is_valid_utf8(value);
  }
  return true;
}

// Whether the header (the main part's first segment) reads the time text at
// mark as its third dot-separated part.
bool time_is_third_part(std::string_view header, size_t mark) {
  const size_t d1 = header.find(kPartDot);
  if (d1 == std::string_view::npos) return false;
  const size_t d2 = header.find(kPartDot, d1 + 1);
  if (d2 == std::string_view::npos || mark != d2 + 1) return false;
  const size_t after = mark + kTimeMark.size();
  return after == header.size() || (after < header.size() && header[after] == kPartDot);
}

// Whether the slot at i of main starts a ">\x01:\x01|" closing a segment
// that reads as a sensor whatever the pair holds: the id in front of it has
// no ">" and does not start the segment with "#" or "&".
bool is_sensor_pair(std::string_view main, size_t i) {
  if (i == 0 || i + 3 >= main.size() || main[i - 1] != kSensorMark || main[i + 1] != kValueColon ||
      main[i + 2] != kValueSlot || main[i + 3] != kSegmentBar) {
    return false;
  }
  const size_t bar = main.rfind(kSegmentBar, i - 1);
  if (bar == std::string_view::npos) return false;
  const std::string_view id = main.substr(bar + 1, i - 1 - (bar + 1));
  return id.find(kSensorMark) == std::string_view::npos &&
         (id.empty() || (id[0] != kUrlMark && id[0] != kGeohashMark));
}

// The thread's buffers for reading a template's fixed fields.
struct ProbeBuffers {
  std::string probe;
  FactFields fields;
};

}  // namespace

bool ReadingForm::compile(std::string_view sig) {
  text_.clear();
  steps_.clear();
  slots_ = 0;
  kept_ = taken_ = false;
  if (!is_valid_utf8(sig)) return false;
  const std::string_view main = sig.substr(0, sig.find(kMessageMark));
  const size_t bar = main.find(kSegmentBar);
  if (bar == std::string_view::npos) return false;
  const std::string_view header = main.substr(0, bar);
  const size_t mark = sig.find(kTimeMark);
  if (!time_is_third_part(header, mark) || header.find(kValueSlot) != std::string_view::npos) {
    return false;
  }
  size_t pairs = 0;
  for (size_t i = sig.find(kValueSlot); i != std::string_view::npos;
       i = sig.find(kValueSlot, i + 3)) {
    if (!is_sensor_pair(main, i)) return false;
    ++pairs;
  }

  // The fixed fields are what the template reads as with empty values; each
  // pair's segment is then a sensor, and no other segment is one.
  ProbeBuffers& buffers = thread_buffers<ProbeBuffers>();
  std::string& probe = buffers.probe;
  FactFields& f = buffers.fields;
  const ReleaseAtEnd release(probe, f.url, f.msg, f.sensors, f.sensor_order);
  probe.assign(sig.substr(0, mark)).append(kProbeTime);
  for (const char c : sig.substr(mark + kTimeMark.size())) {
    if (c != kValueSlot) probe.push_back(c);
  }
  read_fact_fields(probe, f);
  if (f.sensors.size() != pairs || !f.has_t_raw) return false;

  JsonCursor j(text_);
  auto fill = [&](Fill what, size_t slot) {
    steps_.push_back(
        Step{static_cast<uint32_t>(j.text().size()), what, static_cast<uint32_t>(slot), 0, 0});
  };
  size_t sensor_members = 0;  // _id, _s, _u, _v of each sensor in turn
  for_each_field(f, [&](std::string_view key, const FieldValue& v) {
    j.next_member(key);
    if (key == "t_raw") return fill(Fill::kTime, 0);
    if (key.find('_') == std::string_view::npos) return j.string(v.text);
    const size_t pair = f.sensor_order[sensor_members / 4];
    switch (sensor_members++ % 4) {
      case 0:
        return j.string(v.text);
      case 1:
        return fill(Fill::kState, 2 * pair);
      case 2:
        return fill(Fill::kUnit, 2 * pair);
      default:
        return fill(Fill::kValue, 2 * pair + 1);
    }
  });
  j.raw('}');
  text_.resize(j.text().size());
  text_.shrink_to_fit();
  steps_.shrink_to_fit();
  slots_ = 2 * pairs;
  last_room_ = text_.size() + steps_.size() * kKeptFillBytes;
  last_.reserve(last_room_);
  kept_values_.assign(slots_ * kKeptValueBytes, '\0');
  kept_lens_.assign(slots_, kNotKept);
  same_.assign(slots_, 0);
  return true;
}

void ReadingForm::keep_value(size_t slot, std::string_view v) {
  if (v.size() > kKeptValueBytes) {
    kept_lens_[slot] = kNotKept;
    values_whole_ = false;
    return;
  }
  kept_lens_[slot] = static_cast<uint8_t>(v.size());
  copy_bytes(kept_values_.data() + slot * kKeptValueBytes, v.data(), v.size());
}

namespace {}  // namespace

std::string_view PacketTime::text_in(char (&buf)[8]) const {
  if (bytes == nullptr) return text;
  b64url_encode_to(std::string_view(bytes, 6), buf);
  return {buf, sizeof buf};
}

namespace {

bool read_time(const PacketTime& ts, uint64_t& t_raw) {
  if (ts.raw) {
    t_raw = *ts.raw;
    return true;
  }
  char t[6];
  char buf[8];
  if (!b64url_decode_to(ts.text_in(buf), t, sizeof t)) return false;
  t_raw = 0;
  for (const char c : t) t_raw = (t_raw << 8) | static_cast<uint8_t>(c);
  return true;
}

}  // namespace

bool ReadingForm::accepts(const PacketTime& ts, std::span<const std::string_view> values,
                          uint64_t& t_raw) const {
  if (values.size() != slots_ || !read_time(ts, t_raw)) return false;
  for (size_t i = 0; i < values.size(); i += 2) {
    if (!fits(values[i], kStateStops) || !fits(values[i + 1], kValueStops)) return false;
  }
  return true;
}

// The values that differ from the kept ones are kept at once, so the kept
// text no longer matches them until write keeps the reply it writes.
bool ReadingForm::takes(const PacketTime& ts, std::span<const std::string_view> values,
                        uint64_t& t_raw) {
  taken_ = false;
  if (values.size() != slots_ || !read_time(ts, t_raw)) return false;
  const bool kept = kept_;
  taken_kept_ = kept;
  kept_ = false;
  values_whole_ = true;
  // Through locals: a byte stored may be any member, which would otherwise
  // be read again after each.
  uint8_t* const same = same_.data();
  const uint8_t* const lens = kept_lens_.data();
  const char* const kept_values = kept_values_.data();
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string_view v = values[i];
    const bool held = kept && same_kept(kept_values + i * kKeptValueBytes, lens[i], v);
    same[i] = held ? 1 : 0;
    if (held) continue;
    if (!fits(v, i % 2 == 0 ? kStateStops : kValueStops)) return false;
    keep_value(i, v);
  }
  taken_ = true;
  return true;
}

// A sensor's unit comes right after its state, from the same value: the
// state fill leaves where it found the value's first ".".
void ReadingForm::write_fill(JsonCursor& j, const Step& s, std::string_view t_digits,
                             std::span<const std::string_view> values, uint32_t precision,
                             Dot& dot) const {
  if (s.fill == Fill::kTime) return j.raw(t_digits);
  const std::string_view v = values[s.slot];
  switch (s.fill) {
    case Fill::kState:
      dot = Dot{s.slot, v.find(kPartDot)};
      return j.string(v.substr(0, dot.at));
    case Fill::kUnit:
      if (dot.slot != s.slot) dot = Dot{s.slot, v.find(kPartDot)};
      return j.string(dot.at == std::string_view::npos ? std::string_view() : v.substr(dot.at + 1));
    default:
      return write_number(j, sensor_value(read_value_integer(v), precision));
  }
}

void ReadingForm::write_all(JsonCursor& j, size_t start, std::string_view t_digits,
                            std::span<const std::string_view> values, uint32_t precision) {
  const std::string_view text = text_;
  size_t from = 0;
  Dot dot;
  for (Step& s : steps_) {
    j.raw(text.substr(from, s.end - from));
    from = s.end;
    s.at = static_cast<uint32_t>(j.text().size() - start);
    write_fill(j, s, t_digits, values, precision, dot);
    s.len = static_cast<uint32_t>(j.text().size() - start - s.at);
  }
  j.raw(text.substr(from));
}

// The kept text with the fills of the time and of the values takes found
// changed written anew, and the steps moved to where their fills now lie.
void ReadingForm::write_changed(JsonCursor& j, size_t start, std::string_view t_digits,
                                std::span<const std::string_view> values) {
  const std::string_view last = last_;
  const uint8_t* const same = same_.data();
  const uint32_t precision = kept_precision_;
  size_t from = 0;    // kept text up to here is written
  int64_t moved = 0;  // how far the kept text past from moves in the reply
  Dot dot;
  for (Step& s : steps_) {
    if (s.fill != Fill::kTime && same[s.slot] != 0) {
      s.at = static_cast<uint32_t>(s.at + moved);
      continue;
    }
    j.raw(last.substr(from, s.at - from));
    from = size_t{s.at} + s.len;
    s.at = static_cast<uint32_t>(j.text().size() - start);
    write_fill(j, s, t_digits, values, precision, dot);
    s.len = static_cast<uint32_t>(j.text().size() - start - s.at);
    moved = static_cast<int64_t>(s.at + s.len) - static_cast<int64_t>(from);
  }
  j.raw(last.substr(from));
}

void ReadingForm::write(JsonCursor& j, std::string_view t_digits,
                        std::span<const std::string_view> values, uint32_t precision) {
  const size_t start = j.text().size();
  if (taken_ && taken_kept_ && precision == kept_precision_) {
    write_changed(j, start, t_digits, values);
  } else {
    write_all(j, start, t_digits, values, precision);
    kept_precision_ = precision;
  }
  // Kept when takes kept every value and the text fits its room.
  const std::string_view reply = j.text().substr(start);
  kept_ = taken_ && values_whole_ && reply.size() <= last_room_;
  if (kept_) last_.assign(reply);
  taken_ = false;
}

}  // namespace tv
