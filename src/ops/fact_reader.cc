/*
 * Turns a fact text into a Reading whose fields are sorted by key, each key once. The part before
 * the first "@" is cut at every "|": the first segment is the header, later ones are told apart by
 * a leading "#" or "&", and the rest are tried as sensors. The message follows the "@". A piece
 * that does not parse adds no field and does not stop the others, so a caller learns of it only by
 * the missing key.
 */
#include "ops/fact_reader.h"

#include <algorithm>
#include <charconv>

#include "wire/base64.h"
#include "wire/utf8.h"

namespace tv {
namespace {

void add_string(Reading& r, std::string key, std::string_view value) {
  ReadingField f;
  f.key = std::move(key);
  f.text.assign(value);
  r.push_back(std::move(f));
}

// "s" + n + suffix, built without streams.
std::string sensor_key(size_t n, std::string_view suffix) {
  // A 64-bit n has at most 20 digits, so to_chars cannot run out of room.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  std::string key = "s";
  key.append(digits, res.ptr);
  key.append(suffix);
  return key;
}

// Reads one segment of the form id>state.unit:value. As the first sensor, "T1>ok.C:Wx2" gives
// s1_id "T1", s1_s "ok", s1_u "C" and s1_v 22.5. Without a dot the unit is added empty. A segment
// lacking ">" or a later ":" adds nothing and leaves n alone, so the numbering has no gaps.
void read_sensor(Reading& r, std::string_view seg, size_t& n) {
  const size_t gt = seg.find('>');
  if (gt == std::string_view::npos) return;
  const std::string_view after = seg.substr(gt + 1);
  // The last colon, so a state or unit may itself contain colons.
  const size_t colon = after.rfind(':');
  if (colon == std::string_view::npos) return;
  const std::string_view state_unit = after.substr(0, colon);
  const size_t dot = state_unit.find('.');
  const std::string_view state = state_unit.substr(0, dot);
  const std::string_view unit =
      dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1);
  add_string(r, sensor_key(n, "_id"), seg.substr(0, gt));
  add_string(r, sensor_key(n, "_s"), state);
  add_string(r, sensor_key(n, "_u"), unit);
  ReadingField v;
  v.key = sensor_key(n, "_v");
  v.kind = ReadingField::Kind::kNumber;
  v.d = read_value_text(after.substr(colon + 1));
  r.push_back(std::move(v));
  ++n;
}

// Takes up to three dot-separated parts and ignores whatever follows a third dot. A header without
// a dot adds no field at all, not even "id".
void read_header(Reading& r, std::string_view header) {
  std::string_view parts[3];
  size_t count = 0;
  size_t start = 0;
  while (count < 3) {
    const size_t dot = header.find('.', start);
    parts[count++] = header.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count >= 2) {
    add_string(r, "id", parts[0]);
    add_string(r, "s", parts[1]);
  }
  if (count >= 3) {
    auto ts = b64url_decode(parts[2]);
    if (ts.ok() && ts->size() >= 6) {
      uint64_t t = 0;
      // The first six bytes, highest first, form a 48-bit number: 0, 0, 0, 0, 1, 2 gives 258.
      // Further bytes are ignored.
      for (size_t i = 0; i < 6; ++i) t = (t << 8) | static_cast<uint8_t>((*ts)[i]);
      ReadingField f;
      f.key = "t_raw";
      f.kind = ReadingField::Kind::kUnsigned;
      f.u = t;
      r.push_back(std::move(f));
    }
  }
}

}  // namespace

// Reads a base-62 integer (0-9, then a-z, then A-Z) and divides it by 10000. "Wx2" runs through
// 58, 58 * 62 + 33 = 3629 and 3629 * 62 + 2 = 225000, giving 22.5. Empty text, a foreign character
// and a number past the limit give 0.0, which callers cannot tell from a real zero.
double read_value_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Magnitudes up to 2^63 are accepted after a "-" so that -2^63, which the
  // compressor writes, reads back as itself.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 36;
    } else {
      return 0.0;
    }
    // Tested before multiplying, so v * 62 + d stays within limit and cannot wrap.
    if (v > (limit - d) / 62) return 0.0;
    v = v * 62 + d;
  }
  // The sign belongs to the integer, which has no -0: "-" and "-0" read as 0.0.
  const double magnitude = static_cast<double>(v);
  return (negative && v != 0 ? -magnitude : magnitude) / 10000.0;
}

Reading read_fact_text(std::string_view text) {
  Reading r;
  r.reserve(16);

  const size_t at = text.find('@');
  const std::string_view main_part = text.substr(0, at);

  size_t n = 1;
  size_t start = 0;
  bool header = true;
  while (true) {
    const size_t bar = main_part.find('|', start);
    const std::string_view seg =
        main_part.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (header) {
      read_header(r, seg);
      header = false;
    } else if (!seg.empty() && seg[0] == '#') {
      auto url = b64url_decode(seg.substr(1));
      if (url.ok() && is_valid_utf8(*url)) add_string(r, "url", "https://" + *url);
    } else if (!seg.empty() && seg[0] == '&') {
      add_string(r, "geohash", seg.substr(1));
    } else {
      // Empty segments also come here and are dropped for want of a ">".
      read_sensor(r, seg, n);
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }

  if (at != std::string_view::npos) {
    std::string_view msg = text.substr(at + 1);
    // A second "@" ends the message as well.
    msg = msg.substr(0, msg.find('@'));
    // A rebuilt text closes the message segment with "|"; base64url never
    // contains one, so the message ends there.
    msg = msg.substr(0, msg.find('|'));
    auto bytes = b64url_decode(msg);
    if (bytes.ok() && is_valid_utf8(*bytes)) add_string(r, "msg", *bytes);
  }

  // Ascending byte order; of equal keys the later one wins.
  std::stable_sort(r.begin(), r.end(),
                   [](const ReadingField& a, const ReadingField& b) { return a.key < b.key; });
  Reading out;
  out.reserve(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    // The stable sort kept equal keys in the order they were added, so skipping all but the last
    // of a run keeps the latest. In byte order "s10_id" comes before "s1_id", since "0" sorts
    // below "_".
    if (i + 1 < r.size() && r[i + 1].key == r[i].key) continue;
    out.push_back(std::move(r[i]));
  }
  return out;
}

}  // namespace tv
