/*
 * Turns a parsed fact record into compact text: device id, state and time, then a segment per
 * sensor, then the optional geohash, url and message. The pieces go through a BoundedText, which
 * grows the caller's string up to a limit and remembers a failure; the loops test that flag only
 * to stop early, and the writer tests it once at the end and cuts the string back if the text did
 * not fit. Units and sensor values share the same rounding helpers, so a change there alters the
 * text of both.
 */
#include "compress/compact_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "compress/separators.h"
#include "wire/ascii.h"
#include "wire/base62.h"
#include "wire/base64.h"
#include "wire/utf8.h"

// Every number here must come out the same on every compiler and at every
// optimisation level: plain binary64 operations, one rounding each (the
// layer is built with -ffp-contract=off, and never with -ffast-math).

namespace tv {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr uint64_t kLow48Bits = 0xFFFFFFFFFFFFULL;
// Fractions between these two count as one half.
constexpr double kBelowHalf = 0.499999999999;
constexpr double kAboveHalf = 0.500000000001;
constexpr double kWholeTolerance = 1e-12;

// Casting a double outside the int64 range is undefined, so the ends are tested first. The upper
// test is >= because 2^63 itself does not fit, while the lower is < because -2^63 does.
int64_t saturate_i64(double f) {
  if (std::isnan(f)) return 0;
  if (f >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (f < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Case-insensitive match of a lower-case ASCII word at s[at].
bool word_at(std::string_view s, size_t at, std::string_view word) {
  // Needs at <= s.size(), or the unsigned subtraction wraps.
  return s.size() - at >= word.size() && equals_folded_ascii(s.substr(at, word.size()), word);
}

// from_chars reports a decimal beyond the binary64 range as out of range
// without a value; round-to-nearest makes it infinity when the magnitude is
// at least 1 and zero otherwise. text is an unsigned, grammar-checked decimal.
double out_of_range_value(std::string_view text) {
  size_t int_digits = 0;
  while (int_digits < text.size() && is_digit(text[int_digits])) ++int_digits;
  // Decimal exponent of the leading nonzero digit.
  int64_t lead = 0;
  size_t position = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') continue;
    if (text[i] != '0') {
      // Zeros before the leading digit count in position, the point does not: "0.001" has
      // int_digits 1 and position 3, so lead is 1 - 1 - 3 = -3. For "123e400" lead is 2, the sum
      // is 402 and the result is infinity.
      lead = static_cast<int64_t>(int_digits) - 1 - static_cast<int64_t>(position);
      break;
    }
    ++position;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Past a billion the exact figure no longer matters.
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

double decimal_value(std::string_view text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)ptr;
  if (ec == std::errc()) return v;
  return out_of_range_value(text);
}

struct SiPrefix {
  std::string_view name;
  double factor;
};
// Largest factor first, because the search stops at the first one that divides evenly.
constexpr SiPrefix kSiPrefixes[] = {{"G", 1e9}, {"M", 1e6}, {"k", 1e3}, {"da", 10}};

// Writes one slash-free piece of a unit. Trailing digits are split off first as the exponent and
// copied unchanged, so "1000m3" is read as "1000m" and "3". The number then takes the largest
// prefix that leaves it whole, giving 1 in base 62, a comma, the text for "km", and "3". A piece
// without a leading number is just looked up.
void put_unit_piece(BoundedText& text, const Compressor& compressor, std::string_view part) {
  const TextTable& units = compressor.unit_table();
  part = trim_unicode_space(part);
  size_t head_len = part.size();
  while (head_len > 0 && is_digit(part[head_len - 1])) --head_len;
  const std::string_view head = part.substr(0, head_len);
  const std::string_view exponent = part.substr(head_len);

  double v;
  const size_t d = head.empty() ? 0 : number_prefix(head, v);
  if (d == 0) {
    text.put(table_lookup(units, head));
    text.put(exponent);
    return;
  }

  const std::string_view name = head.substr(d);
  std::string_view prefix;
  // 1500 is not whole in thousands (1.5), so it falls through to "da" with 150. Negative numbers
  // and NaN fail every v >= factor test, and infinity fails the tolerance test because inf - inf
  // is NaN; these keep an empty prefix.
  for (const SiPrefix& p : kSiPrefixes) {
    if (v >= p.factor) {
      const double q = v / p.factor;
      if (std::fabs(q - std::round(q)) <= kWholeTolerance) {
        prefix = p.name;
        v = q;
        break;
      }
    }
  }
  // Whole numbers are written unscaled; fractions, and anything below 1 in magnitude, are
  // multiplied by the compressor's scale. NaN and infinity also take the second branch, where
  // scaled_integer makes them 0.
  if (std::fabs(v) >= 1 && std::fabs(v - std::trunc(v)) <= kWholeTolerance) {
    text.put_base62(truncated_integer(v));
  } else {
    text.put_base62(scaled_integer(v, compressor.scale()));
  }
  text.put(',');
  // The table is asked for prefix and name as one word; on a miss both are written as they stand.
  if (const std::string* hit = table_find(units, FoldedText{prefix, name})) {
    text.put(*hit);
  } else {
    text.put(prefix);
    text.put(name);
  }
  text.put(exponent);
}

}  // namespace

void BoundedText::put_base62(int64_t v) {
  const size_t n = base62_length(v);
  if (char* p = room(n)) base62_write(v, p, n);
}

// The length is 4n/3 rounded up, without padding: 1, 2 and 3 bytes take 2, 3 and 4 characters.
void BoundedText::put_b64url(std::string_view bytes) {
  // (4n + 2) / 3 cannot wrap: n is at most a record's length.
  if (char* p = room((4 * static_cast<uint64_t>(bytes.size()) + 2) / 3)) b64url_encode_to(bytes, p);
}

// Makes room for n more characters and returns where to write them, or null once the limit would
// be passed. A failure is permanent: later calls here fail too, even for a piece short enough to
// fit. The string is resized ahead of the text, so its size is not the text length while writing
// goes on; pos_ is.
char* BoundedText::room_slow(size_t n) {
  if (failed_ || n > end_ - pos_) {
    failed_ = true;
    ready_ = pos_;
    return nullptr;
  }
  // At least what is asked for, ahead by the size so far, never past the
  // limit (pos_ + n is within it).
  const size_t ahead = 2 * out_.size() + 64;
  out_.resize(std::min(end_, std::max(pos_ + n, ahead)));
  // The resize may move the buffer, so pointers from earlier calls must not be kept.
  data_ = out_.data();
  ready_ = out_.size();
  char* p = data_ + pos_;
  pos_ += n;
  return p;
}

uint64_t time_millis(double timestamp, bool ms_normalize) {
  double w = timestamp;
  // The product is taken before truncation so that fractions of a second survive: 1700000000.25
  // becomes 1700000000250.
  if (ms_normalize && w < 1e11) w *= 1000;
  w = std::trunc(w);
  uint64_t ms;
  if (!(w > 0)) {
    ms = 0;  // NaN, zero and negatives
  } else if (w >= kTwoTo64) {
    ms = std::numeric_limits<uint64_t>::max();
  } else {
    ms = static_cast<uint64_t>(w);
  }
  // Larger values wrap modulo 2^48 rather than saturate: 2^48 itself gives 0.
  return ms & kLow48Bits;
}

void time_bytes(double timestamp, bool ms_normalize, char (&out)[kTimeBytes]) {
  const uint64_t ms = time_millis(timestamp, ms_normalize);
  // Highest byte first, so comparing the bytes as unsigned values orders them like the times.
  for (size_t i = 0; i < kTimeBytes; ++i) out[i] = static_cast<char>(ms >> (40 - 8 * i));
}

void time_text(const char (&bytes)[kTimeBytes], char (&out)[kTimeTextChars]) {
  b64url_encode_to(std::string_view(bytes, kTimeBytes), out);
}

void time_text(double timestamp, bool ms_normalize, char (&out)[kTimeTextChars]) {
  char bytes[kTimeBytes];
  time_bytes(timestamp, ms_normalize, bytes);
  time_text(bytes, out);
}

void put_time_text(BoundedText& text, double timestamp, bool ms_normalize) {
  char chars[kTimeTextChars];
  time_text(timestamp, ms_normalize, chars);
  text.put(std::string_view(chars, sizeof chars));
}

// Rounds v * scale to the nearest integer, with near-halves going to the even neighbour. At scale
// 1, 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3 and remainder 0.5, so the odd -3 moves up to
// -2. A product that is not finite gives 0.
int64_t scaled_integer(double v, int64_t scale) {
  const double x = v * static_cast<double>(scale);
  if (!std::isfinite(x)) return 0;
  const double f = std::floor(x);
  const int64_t c = saturate_i64(f);
  const double r = x - f;
  if (r < kBelowHalf) return c;
  // A nonzero fraction means |x| < 2^52, far from the saturation ends, so
  // c + 1 cannot overflow.
  if (r > kAboveHalf) return c + 1;
  return (c & 1) == 0 ? c : c + 1;
}

int64_t truncated_integer(double v) { return saturate_i64(std::trunc(v)); }

// One left-to-right pass; the grammar is deterministic, so the longest
// accepted prefix is the last accepting position met.
size_t number_prefix(std::string_view head, double& value) {
  const size_t n = head.size();
  size_t i = 0;
  bool negative = false;
  // Returns the length of the number, or 0 when there is none; value is set only on success, so
  // callers must test the length first.
  if (i < n && (head[i] == '+' || head[i] == '-')) negative = head[i++] == '-';

  const auto word_ends = [&](size_t len) {
    return i + len == n || !is_ascii_letter(head[i + len]);
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The word must not run on into letters, so that a unit such as "nanometre" is taken as a name
  // and not as NaN.
  if (word_at(head, i, "nan")) {
    if (!word_ends(3)) return 0;
    value = std::numeric_limits<double>::quiet_NaN();
    return i + 3;
  }
  if (word_at(head, i, "inf")) {
    // "infinity" and "inf" cannot both end at a non-letter.
    const size_t len = word_at(head, i, "infinity") && word_ends(8) ? 8 : 3;
    if (!word_ends(len)) return 0;
    value = negative ? -inf : inf;
    return i + len;
  }

  size_t j = i;
  size_t digits = 0;
  for (; j < n && is_digit(head[j]); ++j) ++digits;
  if (j < n && head[j] == '.') {
    for (++j; j < n && is_digit(head[j]); ++j) ++digits;
  }
  // Digits are needed on at least one side of the point: "5." and ".5" pass, "." does not.
  if (digits == 0) return 0;
  size_t end = j;
  // An exponent counts only if it has digits. In "5eV" end stays after the 5, and "eV" is left as
  // the unit name.
  if (j < n && (head[j] == 'e' || head[j] == 'E')) {
    size_t k = j + 1;
    if (k < n && (head[k] == '+' || head[k] == '-')) ++k;
    const size_t exp_start = k;
    while (k < n && is_digit(head[k])) ++k;
    if (k > exp_start) end = k;
  }
  // The sign is left out because from_chars rejects a leading plus and out_of_range_value expects
  // unsigned text.
  const double magnitude = decimal_value(head.substr(i, end - i));
  value = negative ? -magnitude : magnitude;
  return end;
}

void put_unit_text(BoundedText& text, const Compressor& compressor, std::string_view unit) {
  if (unit.empty() || unit == "unknown") {
    text.put('Z');
    return;
  }
  // Empty pieces, as in "a//b" or after a final slash, are still handed on, so the number of
  // slashes is kept.
  for (size_t start = 0;;) {
    const size_t slash = unit.find('/', start);
    put_unit_piece(text, compressor,
                   unit.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos || text.failed()) return;
    text.put('/');
    start = slash + 1;
  }
}

// Geohash and url each close with a bar, while the message comes last and has none. Url and
// message are base64url encoded; the geohash is copied raw.
void put_record_tail(BoundedText& text, const FactRecord& rec) {
  if (rec.geohash) {
    text.put(kGeohashMark);
    text.put(*rec.geohash);
    text.put(kSegmentBar);
  }
  if (rec.url) {
    text.put(kUrlMark);
    text.put_b64url(url_text_part(*rec.url));
    text.put(kSegmentBar);
  }
  if (rec.msg) {
    text.put(kMessageMark);
    text.put_b64url(*rec.msg);
  }
}

namespace {

// The unit text, from units when they are given.
void put_unit(BoundedText& text, const std::string& out, const Compressor& compressor,
              std::string_view unit, UnitTexts* units) {
  if (units == nullptr) {
    put_unit_text(text, compressor, unit);
  } else {
    put_unit_text(text, out, compressor, unit, *units);
  }
}

// The writer behind the append_compact_fact forms; layout and units may be
// null.
Status write_compact_fact(const Compressor& compressor, const FactRecord& rec, std::string& out,
                          FactLayout* layout, UnitTexts* units, size_t max_len) {
  const size_t start = out.size();
  const TextTable& states = compressor.state_table();
  if (layout != nullptr) {
    layout->start = start;
    layout->sensor_marks.clear();
  }
  // Copied out of the block because text must be gone before out is resized below: while it lives,
  // it holds a pointer into the string and its own idea of the size.
  bool failed;
  {
    BoundedText text(out, max_len);
    text.put(rec.device_id);
    text.put(kPartDot);
    text.put(table_lookup(states, rec.device_state));
    // Positions are taken before the put, so each one names the separator itself. Every sensor
    // adds three marks in order: sensor mark, colon, closing bar.
    if (layout != nullptr) layout->time_dot = text.pos();
    text.put(kPartDot);
    put_time_text(text, rec.timestamp, compressor.ms_normalize());
    if (layout != nullptr) layout->time_bar = text.pos();
    text.put(kSegmentBar);
    for (const SensorEntry& s : rec.sensors) {
      if (text.failed()) break;
      text.put(s.sensor_id);
      if (layout != nullptr) layout->sensor_marks.push_back(text.pos());
      text.put(kSensorMark);
      text.put(table_lookup(states, s.sensor_state));
      text.put(kPartDot);
      put_unit(text, out, compressor, s.unit, units);
      if (layout != nullptr) layout->sensor_marks.push_back(text.pos());
      text.put(kValueColon);
      text.put_base62(scaled_integer(s.value, compressor.scale()));
      if (layout != nullptr) layout->sensor_marks.push_back(text.pos());
      text.put(kSegmentBar);
    }
    put_record_tail(text, rec);
    failed = text.failed();
  }
  // The caller's earlier content is restored, but a layout may be partly filled and its bars not
  // set, so it is meaningful only after success.
  if (failed) {
    out.resize(start);
    return Error::kTooLong;
  }
  if (layout != nullptr) {
    // One bar follows the time, one each sensor, and one the geohash and url if present: two
    // sensors and a geohash give 1 + 2 + 1 = 4.
    layout->bars = 1 + rec.sensors.size() + (rec.geohash ? 1 : 0) + (rec.url ? 1 : 0);
  }
  return Status::Ok();
}

}  // namespace

Status append_compact_fact(const Compressor& compressor, const FactRecord& rec, std::string& out,
                           size_t max_len) {
  return write_compact_fact(compressor, rec, out, nullptr, nullptr, max_len);
}

Status append_compact_fact(const Compressor& compressor, const FactRecord& rec, std::string& out,
                           FactLayout& layout, size_t max_len) {
  return write_compact_fact(compressor, rec, out, &layout, nullptr, max_len);
}

Status append_compact_fact(const Compressor& compressor, const FactRecord& rec, std::string& out,
                           FactLayout& layout, UnitTexts& units, size_t max_len) {
  return write_compact_fact(compressor, rec, out, &layout, &units, max_len);
}

Result<std::string> compress_fact(const Compressor& compressor, std::string_view record,
                                  size_t max_len) {
  TV_ASSIGN_OR_RETURN(const FactRecord rec, parse_fact_record(record));
  std::string out;
  // The sensor count is bounded by the record length, so this is too.
  out.reserve(std::min(max_len, 256 + 24 * rec.sensors.size()));
  TV_RETURN_IF_ERROR(append_compact_fact(compressor, rec, out, max_len));
  return out;
}

}  // namespace tv
