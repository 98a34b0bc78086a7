#include "wire/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wire/utf8.h"

namespace tv {

namespace {

// Escape text for bytes below 0x20, '"' and '\\'; nullptr means "copy as is".
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Texts up to this length made of printable ASCII other than '"' and '\\'
// need neither a UTF-8 check nor an escape: keys and most values.
constexpr size_t kShortPlain = 60;

bool is_short_plain(std::string_view s) {
  if (s.size() > kShortPlain) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// '"', s, '"' and then tail when it is not NUL, written in place in one
// step (a copy staged on the stack would be read back before its stores
// complete).
void append_short_plain(std::string& out, std::string_view s, char tail) {
  const size_t at = out.size();
  out.resize(at + s.size() + (tail ? 3 : 2));
  char* d = out.data() + at;
  d[0] = '"';
  if (!s.empty()) std::memcpy(d + 1, s.data(), s.size());
  d[s.size() + 1] = '"';
  if (tail) d[s.size() + 2] = tail;
}

// Writes v when it is a whole number of ten-thousandths below 2^39 in
// magnitude (every value of a reading): the digits of that number with the
// point put back are then exactly the shortest text that reads back to v,
// because doubles there lie closer together than 0.0001, so no text with
// fewer decimals can name v. Much cheaper than the general shortest search.
// Returns the end of the text, or nullptr (nothing written) for any other v.
char* put_ten_thousandths(char* p, double v) {
  constexpr double kLimit = 549755813888.0;  // 2^39
  if (!(v > -kLimit && v < kLimit)) return nullptr;
  const double scaled = v * 10000.0;
  const auto k = static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  if (static_cast<double>(k) / 10000.0 != v || (k == 0 && std::signbit(v))) return nullptr;

  return put_json_ten_thousandths(p, k);
}

}  // namespace

char* put_json_ten_thousandths(char* p, int64_t k) {
  const uint64_t mag = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
  if (k < 0) *p++ = '-';
  p = std::to_chars(p, p + 24, mag / 10000).ptr;
  *p++ = '.';
  uint64_t frac = mag % 10000;
  int digits = 4;
  while (digits > 1 && frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return p + digits;
}

namespace {

// Whether any of the 8 bytes in w needs an escape: below 0x20, '"' or '\\'
// (the classic "has a byte less than n" and "has a zero byte" tests).
bool word_needs_escape(uint64_t w) {
  const uint64_t quote = w ^ (kEachByte01 * '"'), backslash = w ^ (kEachByte01 * '\\');
  const uint64_t low = (w - kEachByte01 * 0x20) & ~w;
  const uint64_t q = (quote - kEachByte01) & ~quote;
  const uint64_t b = (backslash - kEachByte01) & ~backslash;
  return ((low | q | b) & kEachByte80) != 0;
}

// Whether no byte of s needs an escape, tested a word at a time: the last
// word overlaps the one before it, and a text under 8 bytes fills a word
// from overlapping pieces padded with 'a'.
bool is_plain(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    uint64_t w;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (word_needs_escape(w)) return false;
    }
    std::memcpy(&w, p + n - 8, 8);
    return !word_needs_escape(w);
  }
  uint64_t w = 0x6161616161616161ULL;
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = a | uint64_t{b} << 32;
  } else if (n != 0) {
    w = (w << 24) | static_cast<unsigned char>(p[0]) |
        uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
  }
  return !word_needs_escape(w);
}

// The escaped bytes of utf8, without quotes.
char* put_escaped(char* d, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (is_plain(utf8)) {  // most texts
    copy_bytes(d, utf8.data(), utf8.size());
    return d + utf8.size();
  }
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  for (; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (!needs_escape(c)) continue;
    copy_bytes(d, utf8.data() + run, i - run);
    d += i - run;
    run = i + 1;
    if (const char* esc = short_escape(c)) {
      d[0] = esc[0];
      d[1] = esc[1];
      d += 2;
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(d, u, sizeof u);
      d += sizeof u;
    }
  }
  copy_bytes(d, utf8.data() + run, utf8.size() - run);
  return d + (utf8.size() - run);
}

}  // namespace

char* put_json_string(char* d, std::string_view utf8) {
  *d++ = '"';
  d = put_escaped(d, utf8);
  *d++ = '"';
  return d;
}

char* put_json_number(char* d, double v) {
  if (char* end = put_ten_thousandths(d, v)) return end;
  const auto res = std::to_chars(d, d + kJsonNumberRoom - 2, v, std::chars_format::fixed);
  if (std::memchr(d, '.', static_cast<size_t>(res.ptr - d)) != nullptr) return res.ptr;
  res.ptr[0] = '.';
  res.ptr[1] = '0';
  return res.ptr + 2;
}

void append_json_string(std::string& out, std::string_view utf8) {
  // Escaped a piece at a time through a buffer of the worst case's size.
  constexpr size_t kPiece = 256;
  char buf[6 * kPiece];
  out.push_back('"');
  while (!utf8.empty()) {
    const std::string_view piece = utf8.substr(0, kPiece);
    out.append(buf, put_escaped(buf, piece));
    utf8.remove_prefix(piece.size());
  }
  out.push_back('"');
}

void JsonWriter::newline_indent(int level) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(level) * 2, ' ');
}

// The separator of a value that is not the first in its container.
void JsonWriter::separate() {
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (nonempty_ & bit) out_.push_back(',');
  nonempty_ |= bit;
  if (style_ == Style::kPretty) newline_indent(depth_);
}

void JsonWriter::open(char bracket) {
  before_value();
  // Our own callers nest a handful of levels; more is a programming error.
  if (depth_ >= kMaxDepth) std::abort();
  out_.push_back(bracket);
  ++depth_;
  nonempty_ &= ~(uint64_t{1} << (depth_ - 1));
}

void JsonWriter::close(char bracket) {
  if (depth_ <= 0) std::abort();
  const bool had_members = (nonempty_ >> (depth_ - 1)) & 1;
  --depth_;
  if (style_ == Style::kPretty && had_members) newline_indent(depth_);
  out_.push_back(bracket);
}

void JsonWriter::key(std::string_view name) {
  before_value();
  if (is_short_plain(name)) {
    append_short_plain(out_, name, ':');
  } else {
    if (!is_valid_utf8(name)) {
      ok_ = false;
      name = {};
    }
    append_json_string(out_, name);
    out_.push_back(':');
  }
  if (style_ == Style::kPretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::string(std::string_view utf8) {
  if (is_short_plain(utf8)) {
    before_value();
    append_short_plain(out_, utf8, '\0');
    return;
  }
  if (!is_valid_utf8(utf8)) {
    ok_ = false;
    null();
    return;
  }
  before_value();
  append_json_string(out_, utf8);
}

void JsonWriter::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::i64(int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::number(double v) {
  if (!std::isfinite(v)) {
    ok_ = false;
    null();
    return;
  }
  before_value();
  char buf[kJsonNumberRoom];
  out_.append(buf, put_json_number(buf, v));
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonCursor::u64(uint64_t v) {
  char* d = room(20);
  if (v < 10) {  // flags, commands and small ids
    *d = static_cast<char>('0' + v);
    ++len_;
    return;
  }
  advance(std::to_chars(d, d + 20, v).ptr);
}

void JsonCursor::grow(size_t n) {
  out_.resize(std::max({out_.size() * 2, len_ + n, size_t{1024}}));
}

}  // namespace tv
