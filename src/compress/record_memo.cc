#include "compress/record_memo.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compress/compact_text.h"
#include "wire/base62.h"
#include "wire/bytes.h"

namespace tv {

namespace {

// The memo, in host order:
//   Header
//   a Slot per sensor
//   the starts of the record's time and values, ascending (2 bytes each):
//     the 8-byte windows a record need not repeat
//   the record as last seen (L bytes)
//   the sensors' state and unit texts, one after the other
// A memo is at most 65535 bytes long, so that every place in it fits in 16
// bits.
struct Header {
  uint64_t serial;  // the compressor's
  // The text's length less the values' bytes (split_text_length's part
  // that does not change while the memo holds).
  uint64_t fixed_text;
  uint16_t record_size;  // L
  uint16_t sensors;
  uint16_t time_at;  // where the record's time is
  uint16_t texts_size;
  uint16_t checked;  // 1: texts and kept values passed the strict checks
  uint16_t unused;
};

// Only ever copied in and out whole, so it need not be aligned: packed, a
// byte less a sensor.
#pragma pack(push, 1)
struct Slot {
  uint16_t value_at;   // where the sensor's value is in the record
  uint16_t text_size;  // its state and unit text's: the texts follow in the sensors' order
  uint8_t digits_size;
  char digits[kBase62MaxChars];  // the value's base62 text
};
#pragma pack(pop)
static_assert(sizeof(Slot) == 2 * sizeof(uint16_t) + 1 + kBase62MaxChars);

constexpr size_t kValueBytes = 8;
// More than a memo of 65535 bytes could hold.
constexpr size_t kMaxWindows = UINT16_MAX / sizeof(Slot) + 1;

// The memo's parts, once its size is known to be theirs.
struct MemoParts {
  Header h;
  char* slots;
  const char* windows;
  char* record;
  const char* texts;
};

uint64_t memo_size(uint64_t sensors, uint64_t record_size, uint64_t texts_size) {
  return sizeof(Header) + sensors * sizeof(Slot) + 2 * (sensors + 1) + record_size + texts_size;
}

bool memo_parts(std::string& memo, MemoParts& p) {
  if (memo.size() < sizeof(Header)) return false;
  std::memcpy(&p.h, memo.data(), sizeof(Header));
  if (memo_size(p.h.sensors, p.h.record_size, p.h.texts_size) != memo.size()) return false;
  p.slots = memo.data() + sizeof(Header);
  p.windows = p.slots + size_t{p.h.sensors} * sizeof(Slot);
  p.record = const_cast<char*>(p.windows) + 2 * (size_t{p.h.sensors} + 1);
  p.texts = p.record + p.h.record_size;
  return true;
}

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether a and b agree over their first n bytes.
bool same_span(const char* a, const char* b, size_t n) {
  if (n < 8) {
    uint64_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
  }
  uint64_t diff = 0;
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    diff |= (load_u64(a + i) ^ load_u64(b + i)) | (load_u64(a + i + 8) ^ load_u64(b + i + 8));
  }
  if (n - i >= 8) {
    diff |= load_u64(a + i) ^ load_u64(b + i);
    i += 8;
  }
  // The last word may cover bytes already compared.
  if (i != n) diff |= load_u64(a + n - 8) ^ load_u64(b + n - 8);
  return diff == 0;
}

// Whether record (as long as the memo's) repeats the memo's record outside
// the windows of its time and values.
bool same_but_windows(const char* record, const MemoParts& p) {
  size_t from = 0;
  for (uint32_t w = 0; w <= p.h.sensors; ++w) {
    uint16_t at;
    std::memcpy(&at, p.windows + 2 * size_t{w}, sizeof at);
    if (!same_span(record + from, p.record + from, at - from)) return false;
    from = size_t{at} + kValueBytes;
  }
  return same_span(record + from, p.record + from, p.h.record_size - from);
}

double load_f64be(const char* p) { return tv::load_f64be(reinterpret_cast<const uint8_t*>(p)); }

size_t offset_in(std::string_view record, std::string_view field) {
  return static_cast<size_t>(field.data() + field.size() - record.data());
}

uint32_t slot_value_at(const MemoParts& p, uint32_t i) {
  uint16_t at;
  std::memcpy(&at, p.slots + size_t{i} * sizeof(Slot) + offsetof(Slot, value_at), sizeof at);
  return at;
}

bool values_repeat(std::string_view record, const MemoParts& p) {
  for (uint32_t i = 0; i < p.h.sensors; ++i) {
    const uint32_t at = slot_value_at(p, i);
    if (load_u64(record.data() + at) != load_u64(p.record + at)) return false;
  }
  return true;
}

// The strict refusal of a record that repeats the memo's checked one but for
// its time and values: only the values that changed, and the time, can
// earn one.
StrictRefusal changed_values_refusal(const Compressor& compressor, std::string_view record,
                                     const MemoParts& p) {
  bool non_finite = false, out_of_range = false;
  for (uint32_t i = 0; i < p.h.sensors; ++i) {
    const uint32_t at = slot_value_at(p, i);
    if (load_u64(record.data() + at) == load_u64(p.record + at)) continue;
    const double v = load_f64be(record.data() + at);
    non_finite |= !strict_value_finite(v);
    out_of_range |= !strict_value_in_range(v, compressor.scale());
  }
  if (non_finite) return StrictRefusal::kNonFiniteValue;
  if (out_of_range) return StrictRefusal::kValueRange;
  if (!strict_timestamp_ok(load_f64be(record.data() + p.h.time_at), compressor.ms_normalize())) {
    return StrictRefusal::kTimestamp;
  }
  return StrictRefusal::kNone;
}

}  // namespace

size_t make_record_memo(const Compressor& compressor, std::string_view record,
                        const FactRecord& rec, std::span<const std::string_view> values,
                        size_t template_size, std::string& memo, size_t max_bytes, bool checked) {
  const size_t sensors = rec.sensors.size();
  if (values.size() != 2 * sensors || record.size() > UINT32_MAX) return 0;
  uint64_t texts_size = 0;
  for (size_t i = 0; i < sensors; ++i) {
    // The split takes a kept text as it is, unsearched.
    if (values[2 * i + 1].size() > kBase62MaxChars || count_structure(values[2 * i]) != 0) return 0;
    texts_size += values[2 * i].size();
  }
  const uint64_t size = memo_size(sensors, record.size(), texts_size);
  if (size > max_bytes || size > UINT16_MAX) return 0;

  Header h;
  h.serial = compressor.serial();
  h.fixed_text = split_text_length(rec, template_size, 0);
  h.record_size = static_cast<uint16_t>(record.size());
  h.sensors = static_cast<uint16_t>(sensors);
  h.time_at = static_cast<uint16_t>(offset_in(record, rec.device_state));
  h.texts_size = static_cast<uint16_t>(texts_size);
  h.checked = checked ? 1 : 0;
  h.unused = 0;
  uint16_t windows[kMaxWindows];
  windows[0] = h.time_at;
  for (size_t i = 0; i < sensors; ++i) {
    windows[i + 1] = static_cast<uint16_t>(offset_in(record, rec.sensors[i].sensor_state));
  }
  std::sort(windows, windows + sensors + 1);
  // The time and values are 8-byte fields of their own in a record.
  for (size_t w = 0; w <= sensors; ++w) {
    if (size_t{windows[w]} + kValueBytes > record.size() ||
        (w != 0 && size_t{windows[w - 1]} + kValueBytes > windows[w])) {
      return 0;
    }
  }
  memo.resize(static_cast<size_t>(size));
  std::memcpy(memo.data(), &h, sizeof h);
  MemoParts p{};
  memo_parts(memo, p);
  std::memcpy(const_cast<char*>(p.windows), windows, 2 * (sensors + 1));
  std::memcpy(p.record, record.data(), record.size());
  char* texts = p.record + record.size();
  size_t text_from = 0;
  for (size_t i = 0; i < sensors; ++i) {
    Slot slot{};
    slot.value_at = static_cast<uint16_t>(offset_in(record, rec.sensors[i].sensor_state));
    const std::string_view text = values[2 * i], digits = values[2 * i + 1];
    slot.text_size = static_cast<uint16_t>(text.size());
    std::memcpy(texts + text_from, text.data(), text.size());
    text_from += text.size();
    slot.digits_size = static_cast<uint8_t>(digits.size());
    std::memcpy(slot.digits, digits.data(), digits.size());
    std::memcpy(p.slots + i * sizeof(Slot), &slot, sizeof slot);
  }
  return static_cast<size_t>(size);
}

bool split_by_record_memo(const Compressor& compressor, std::string_view record, std::string& memo,
                          RecordSplit& split, DecomposedFact& fact, size_t max_len,
                          StrictRefusal* strict) {
  MemoParts p{};
  if (!memo_parts(memo, p) || p.h.serial != compressor.serial() ||
      p.h.record_size != record.size() || record.size() < kValueBytes ||
      (strict != nullptr && p.h.checked == 0) || !same_but_windows(record.data(), p)) {
    return false;
  }
  if (strict != nullptr) {
    *strict = changed_values_refusal(compressor, record, p);
    if (*strict != StrictRefusal::kNone) return true;
  } else if (p.h.checked != 0 && !values_repeat(record, p)) {
    p.h.checked = 0;
    std::memcpy(memo.data(), &p.h, sizeof p.h);
  }

  // The values whose bytes changed are written again, into the memo, which
  // keeps each value's text with the bytes it was made from.
  size_t value_bytes = 0;
  for (uint32_t i = 0; i < p.h.sensors; ++i) {
    char* at = p.slots + size_t{i} * sizeof(Slot);
    Slot slot;
    std::memcpy(&slot, at, sizeof slot);
    const char* now = record.data() + slot.value_at;
    char* kept = p.record + slot.value_at;
    if (load_u64(now) != load_u64(kept)) {
      std::memcpy(kept, now, kValueBytes);
      const int64_t v = scaled_integer(load_f64be(now), compressor.scale());
      slot.digits_size = static_cast<uint8_t>(base62_length(v));
      base62_write(v, slot.digits, slot.digits_size);
      std::memcpy(at, &slot, sizeof slot);
    }
    value_bytes += slot.text_size + slot.digits_size;
  }
  if (p.h.fixed_text + value_bytes > max_len) return false;

  std::string& bytes = split.value_bytes;
  bytes.resize(value_bytes);
  char* o = bytes.data();
  fact.values.clear();
  const char* text = p.texts;
  for (uint32_t i = 0; i < p.h.sensors; ++i) {
    Slot slot;
    std::memcpy(&slot, p.slots + size_t{i} * sizeof(Slot), sizeof slot);
    copy_bytes(o, text, slot.text_size);
    text += slot.text_size;
    fact.values.emplace_back(o, slot.text_size);
    o += slot.text_size;
    copy_bytes(o, slot.digits, slot.digits_size);
    fact.values.emplace_back(o, slot.digits_size);
    o += slot.digits_size;
  }
  split_time(load_f64be(record.data() + p.h.time_at), compressor.ms_normalize(), split, fact);
  return true;
}

}  // namespace tv
