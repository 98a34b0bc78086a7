#include "compress/decompose.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compress/separators.h"
#include "wire/bytes.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kSlotPair = ">\x01:\x01";

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of every byte of w equal to c, and no other bit (exact: no
// carry runs from one byte into the next).
uint64_t bytes_equal(uint64_t w, char c) {
  const uint64_t t = w ^ (kEachByte01 * static_cast<uint8_t>(c));
  return ~(((t & kLow7) + kLow7) | t | kLow7);
}

// The number of bytes flagged by a bytes_equal mask.
uint64_t flagged(uint64_t mask) { return ((mask >> 7) * kEachByte01) >> 56; }

}  // namespace

// Sixteen bytes at a time on x86-64 (SSE2 is always there), then eight at a
// time.
size_t count_structure(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i bar = _mm_set1_epi8(kSegmentBar), greater = _mm_set1_epi8(kSensorMark);
  const __m128i slot = _mm_set1_epi8(kValueSlot), brace = _mm_set1_epi8(kTimeMark[0]);
  const __m128i zero = _mm_setzero_si128();
  // One for each byte of v that is looked for, zero for the others.
  const auto hits = [&](__m128i v) {
    const __m128i eq =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, bar), _mm_cmpeq_epi8(v, greater)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, slot), _mm_cmpeq_epi8(v, brace)));
    return _mm_sub_epi8(zero, eq);
  };
  __m128i sums = zero;  // two 64-bit lanes
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(hits(v), zero));
  }
  // The last 1 to 15 bytes of a text of 16 or more: the 16 bytes ending
  // with them, those already counted masked out (kTail + rest keeps the
  // last rest bytes).
  if (i != 0 && i != n) {
    alignas(16) static constexpr uint8_t kTail[32] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTail + (n - i)));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(hits(v), keep), zero));
    i = n;
  }
  count = static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
          static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < n; i += 8) {
    uint64_t w = 0;
    if (n - i >= 8) {
      std::memcpy(&w, p + i, 8);
    } else {
      // Zero bytes past the end match none of the bytes looked for; only
      // a count is taken, so byte order does not matter.
      for (size_t k = i; k < n; ++k) w |= uint64_t{static_cast<uint8_t>(p[k])} << (8 * (k - i));
    }
    count += flagged(bytes_equal(w, kSegmentBar) | bytes_equal(w, kSensorMark) |
                     bytes_equal(w, kValueSlot) | bytes_equal(w, kTimeMark[0]));
  }
  return count;
}

Status decompose_fact(std::string_view text, DecomposedFact& out) {
  return decompose_fact(text, out, DecomposeCaps{});
}

Status decompose_fact(std::string_view text, DecomposedFact& out, const DecomposeCaps& caps) {
  out.template_text.clear();
  out.values.clear();

  // The source id in front of the ";" is the caller's business.
  if (size_t semi = text.find(kAidEnd); semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
  }

  // Everything after the cut ends up in the template or the values; a slot
  // byte or a second "{TS}" there would pull values into the wrong places.
  if (text.find(kValueSlot) != std::string_view::npos ||
      text.find(kTimeMark) != std::string_view::npos) {
    return Error::kInvalid;
  }

  const size_t bar = text.find(kSegmentBar);
  if (bar == std::string_view::npos) return Error::kInvalid;
  const std::string_view header = text.substr(0, bar);
  std::string_view rest = text.substr(bar + 1);

  const size_t dot = header.rfind(kPartDot);
  if (dot == std::string_view::npos) return Error::kInvalid;
  out.ts_text = header.substr(dot + 1);
  out.ts_bytes = nullptr;

  // The shortest sensor piece, ">:|", becomes ">\x01:\x01|": the template is
  // never more than twice the text plus a few bytes, so this is the only
  // allocation.
  out.template_text.reserve(std::min(2 * text.size(), caps.max_template_bytes) + 8);
  out.template_text.append(header.substr(0, dot));
  out.template_text.append(".{TS}|");

  // Pieces joined with "|", then one closing "|".
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find(kSegmentBar);
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;
    if (!first) out.template_text.push_back(kSegmentBar);
    first = false;

    // First ">" and last ":" after it: the value text (base62) never holds
    // ":", while a state or unit text may.
    const size_t gt = piece.find(kSensorMark);
    const size_t colon = gt == std::string_view::npos ? gt : piece.rfind(kValueColon);
    if (colon == std::string_view::npos || colon < gt) {
      out.template_text.append(piece);
    } else {
      out.values.push_back(piece.substr(gt + 1, colon - gt - 1));
      out.values.push_back(piece.substr(colon + 1));
      out.template_text.append(piece.substr(0, gt));
      out.template_text.append(kSlotPair);
      if (out.values.size() > caps.max_values) return Error::kLimitValues;
    }
    if (out.template_text.size() > caps.max_template_bytes) return Error::kLimitSignatureBytes;
  }
  out.template_text.push_back(kSegmentBar);
  return Status::Ok();
}

bool decompose_written_fact(std::string_view out, const FactLayout& layout, DecomposedFact& fact) {
  const std::string_view text = out.substr(layout.start);
  const std::vector<size_t>& marks = layout.sensor_marks;
  const size_t sensors = marks.size() / 3;

  // The writer put in layout.bars "|" and a ">" per sensor, and never a slot
  // byte or "{"; the time text, values and base64url texts hold none of
  // them. So an equal count means no other text does either.
  if (count_structure(text) != layout.bars + sensors) return false;

  // The first "|" is the one after the time text, and the last "." before
  // it the one in front: the time text is base64url.
  fact.ts_text = out.substr(layout.time_dot + 1, layout.time_bar - layout.time_dot - 1);
  fact.ts_bytes = nullptr;
  const std::string_view head = out.substr(layout.start, layout.time_dot - layout.start);
  constexpr std::string_view kTimePart = ".{TS}|";

  // Each sensor piece splits at its only ">" and its last ":" (base62 holds
  // no ":"), and keeps its id. The rest ("&", "#" and "@" pieces, none
  // empty and none with a ">") goes whole into the template, where every
  // piece ends in "|". The size is known first, so the template is written
  // in place (in steady state without growing).
  size_t size = head.size() + kTimePart.size();
  size_t piece = layout.time_bar + 1;
  for (size_t k = 0; k < sensors; ++k) {
    size += marks[3 * k] - piece + kSlotPair.size() + 1;
    piece = marks[3 * k + 2] + 1;
  }
  const std::string_view rest = out.substr(piece);
  const bool close = rest.empty() ? sensors == 0 : rest.back() != kSegmentBar;
  size += rest.size() + (close ? 1 : 0);

  fact.template_text.resize(size);
  char* o = fact.template_text.data();
  const auto put = [&o](std::string_view s) {
    copy_bytes(o, s.data(), s.size());
    o += s.size();
  };
  put(head);
  put(kTimePart);
  fact.values.clear();
  piece = layout.time_bar + 1;
  for (size_t k = 0; k < sensors; ++k) {
    const size_t gt = marks[3 * k], colon = marks[3 * k + 1], bar = marks[3 * k + 2];
    fact.values.push_back(out.substr(gt + 1, colon - gt - 1));
    fact.values.push_back(out.substr(colon + 1, bar - colon - 1));
    put(out.substr(piece, gt - piece));
    put(kSlotPair);
    *o++ = kSegmentBar;
    piece = bar + 1;
  }
  put(rest);
  if (close) *o++ = kSegmentBar;
  return true;
}

namespace {

// The "|" that close a written text's template: one after the time text
// and one after each piece, plus a closing one when the text's last piece
// is unclosed (a message) or there is no piece at all.
size_t template_bars(const FactRecord& rec, bool& close) {
  const bool tail = rec.geohash || rec.url || rec.msg;
  close = tail ? rec.msg.has_value() : rec.sensors.empty();
  return 1 + rec.sensors.size() + (rec.geohash ? 1 : 0) + (rec.url ? 1 : 0) + (close ? 1 : 0);
}

// The template cap of a text of at most max_len bytes: the text's length
// plus 2 for each sensor (its two slots, the values possibly empty), the
// time mark and a closing "|".
size_t template_cap(size_t max_len, size_t sensors) {
  return max_len > SIZE_MAX / 2 - 8 ? max_len : max_len + 2 * sensors + 8;
}

}  // namespace

bool record_template(const Compressor& compressor, const FactRecord& rec, std::string& out,
                     size_t max_len) {
  const size_t sensors = rec.sensors.size();
  bool close;
  const size_t bars = template_bars(rec, close);
  {
    // Written over from the start: in steady state the template is as long
    // as the last reading's.
    BoundedText t(out, 0, template_cap(max_len, sensors));
    t.put(rec.device_id);
    t.put(kPartDot);
    t.put(table_lookup(compressor.state_table(), rec.device_state));
    t.put(".{TS}|");
    for (const SensorEntry& s : rec.sensors) {
      if (t.failed()) return false;
      t.put(s.sensor_id);
      t.put(kSlotPair);
      t.put(kSegmentBar);
    }
    put_record_tail(t, rec);
    if (close) t.put(kSegmentBar);
    if (t.failed()) return false;
  }
  // The template's own structure is its bars, a ">" and two slot bytes per
  // sensor and the "{" of the time mark. Any more would be read as
  // structure from the text.
  return count_structure(out) == bars + 3 * sensors + 1;
}

bool record_values(const Compressor& compressor, const FactRecord& rec, size_t template_size,
                   UnitTexts& units, RecordSplit& split, DecomposedFact& fact, size_t max_len) {
  const TextTable& states = compressor.state_table();
  split.value_ends.clear();
  {
    // Written over from the start, like the template.
    BoundedText v(split.value_bytes, 0, max_len);
    for (const SensorEntry& s : rec.sensors) {
      if (v.failed()) return false;
      v.put(units.state_text(states, s.sensor_state));
      v.put(kPartDot);
      put_unit_text(v, split.value_bytes, compressor, s.unit, units);
      split.value_ends.push_back(v.pos());
      v.put_base62(scaled_integer(s.value, compressor.scale()));
      split.value_ends.push_back(v.pos());
    }
    if (v.failed()) return false;
  }

  if (split_text_length(rec, template_size, split.value_bytes.size()) > max_len) return false;
  // The values (state and unit texts, base62) hold no structure.
  if (count_structure(split.value_bytes) != 0) return false;
  fact.values.clear();
  const std::string_view bytes = split.value_bytes;
  size_t from = 0;
  for (const size_t end : split.value_ends) {
    fact.values.push_back(bytes.substr(from, end - from));
    from = end;
  }
  split_time(rec.timestamp, compressor.ms_normalize(), split, fact);
  return true;
}

void split_time(double timestamp, bool ms_normalize, RecordSplit& split, DecomposedFact& fact) {
  time_bytes(timestamp, ms_normalize, split.ts_bytes);
  time_text(split.ts_bytes, split.ts_text);
  fact.ts_text = std::string_view(split.ts_text, kTimeTextChars);
  fact.ts_bytes = split.ts_bytes;
}

uint64_t split_text_length(const FactRecord& rec, size_t template_size, size_t value_bytes) {
  // The template less its time mark and slots, and without the closing "|"
  // when it has one.
  bool close;
  template_bars(rec, close);
  return uint64_t{template_size} - kTimeMark.size() - 2 * rec.sensors.size() - (close ? 1 : 0) +
         kTimeTextChars + value_bytes;
}

bool decompose_record(const Compressor& compressor, const FactRecord& rec, UnitTexts& units,
                      RecordSplit& split, DecomposedFact& fact, size_t max_len) {
  return record_template(compressor, rec, fact.template_text, max_len) &&
         record_values(compressor, rec, fact.template_text.size(), units, split, fact, max_len);
}

Result<DecomposedFact> decompose_fact(std::string_view text) {
  DecomposedFact fact;
  TV_RETURN_IF_ERROR(decompose_fact(text, fact));
  return fact;
}

Result<std::string> encode_decompose_reply(const DecomposedFact& fact) {
  constexpr uint64_t kU32Max = 0xFFFFFFFFu;
  uint64_t size = 12 + uint64_t{fact.ts_text.size()} + fact.template_text.size();
  if (fact.ts_text.size() > kU32Max || fact.template_text.size() > kU32Max ||
      fact.values.size() > kU32Max) {
    return Error::kTooLong;
  }
  for (std::string_view v : fact.values) {
    if (v.size() > kU32Max) return Error::kTooLong;
    size += 4 + uint64_t{v.size()};
  }

  std::string reply;
  reply.reserve(static_cast<size_t>(size));
  append_u32be(reply, static_cast<uint32_t>(fact.ts_text.size()));
  append_u32be(reply, static_cast<uint32_t>(fact.template_text.size()));
  append_u32be(reply, static_cast<uint32_t>(fact.values.size()));
  reply.append(fact.ts_text);
  reply.append(fact.template_text);
  for (std::string_view v : fact.values) {
    append_u32be(reply, static_cast<uint32_t>(v.size()));
    reply.append(v);
  }
  return reply;
}

Result<std::string> auto_decompose_input(std::string_view text) {
  if (!is_valid_utf8(text)) return Error::kInvalid;
  TV_ASSIGN_OR_RETURN(DecomposedFact fact, decompose_fact(text));
  return encode_decompose_reply(fact);
}

}  // namespace tv
