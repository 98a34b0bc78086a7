// The one JSON writer of the library: every JSON text it produces (request
// replies, registry files) goes through here, so escaping and layout agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "wire/bytes.h"

namespace tv {

// Appends the JSON string literal of utf8 (quotes included): \" \\ \b \f \n
// \r \t, \u00xx in lower-case hex for the other bytes below 0x20, everything
// else copied as is. The caller guarantees valid UTF-8.
void append_json_string(std::string& out, std::string_view utf8);

// Room put_json_string needs for a text of n bytes (each byte may become
// \u00xx, plus the quotes) and put_json_number for any finite double.
constexpr size_t json_string_room(size_t n) { return 6 * n + 2; }
inline constexpr size_t kJsonNumberRoom = 400;

// Writes the string literal of utf8 (which the caller guarantees is valid
// UTF-8), escaped as append_json_string does, at d; returns its end.
char* put_json_string(char* d, std::string_view utf8);
// Writes finite v as JsonWriter::number does at d; returns its end.
char* put_json_number(char* d, double v);
// Writes k / 10000 as put_json_number writes that quotient when |k| is
// below kExactTenThousandths (within that range the quotient's digits are
// k's, so the text comes without floating point); returns its end.
inline constexpr uint64_t kExactTenThousandths = uint64_t{1} << 50;
char* put_json_ten_thousandths(char* d, int64_t k);

// Streaming writer appending to a caller string. Members are written in the
// order the caller gives them. The caller pairs every begin with its end and
// puts exactly one key before each value inside an object; nesting is
// limited to kMaxDepth levels.
//
// Compact: no white space between tokens.
// Pretty: one member or element per line, two spaces per level, "key": value,
// {} and [] for empty containers, no line break after the last token.
//
// A string that is not valid UTF-8 or a number that is not finite cannot be
// written as JSON: the writer then marks itself failed (ok() is false) and
// writes null in its place so the text stays well formed.
class JsonWriter {
 public:
  enum class Style : uint8_t { kCompact, kPretty };
  static constexpr int kMaxDepth = 64;

  explicit JsonWriter(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void string(std::string_view utf8);
  void u64(uint64_t v);
  void i64(int64_t v);
  // Shortest decimal text that reads back to v, in positional notation and
  // with at least one digit after the point (3.0, 0.0125, -21.5).
  void number(double v);
  void boolean(bool v);
  void null();

  bool ok() const { return ok_; }

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator and line layout before a member key or an array element.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ != 0) separate();
  }
  void separate();
  void newline_indent(int level);

  std::string& out_;
  Style style_;
  bool ok_ = true;
  bool after_key_ = false;
  int depth_ = 0;
  // Bit d: the container at depth d + 1 already holds a member or element.
  uint64_t nonempty_ = 0;
};

// The fast path for a text written in one go from parts that are known to
// be writable: member names the caller spells with their punctuation, valid
// UTF-8 strings and finite numbers. No layout is added: commas, colons and
// brackets are the caller's.
//
// It writes through a pointer from the start of buffer, whose whole size
// counts as room (grown when a part needs more, never shrunk), checking room
// once per part; text() is what was written. A buffer reused from call to
// call (thread_local, say) makes writing free of allocations and fills.
class JsonCursor {
 public:
  explicit JsonCursor(std::string& buffer) : out_(buffer) {}
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  // Text copied as is: punctuation and member names that need no escape.
  void raw(std::string_view text) {
    copy_bytes(room(text.size()), text.data(), text.size());
    len_ += text.size();
  }
  void raw(char c) {
    *room(1) = c;
    ++len_;
  }
  // ,"name": for a member after the first, name needing no escape.
  void next_member(std::string_view name) {
    const size_t n = name.size();
    char* d = room(n + 4);
    d[0] = ',';
    d[1] = '"';
    copy_bytes(d + 2, name.data(), n);
    d[n + 2] = '"';
    d[n + 3] = ':';
    len_ += n + 4;
  }
  void string(std::string_view utf8) {
    advance(put_json_string(room(json_string_room(utf8.size())), utf8));
  }
  void number(double finite) { advance(put_json_number(room(kJsonNumberRoom), finite)); }
  void ten_thousandths(int64_t k) { advance(put_json_ten_thousandths(room(24), k)); }
  void u64(uint64_t v);

  std::string_view text() const { return std::string_view(out_.data(), len_); }

 private:
  // A pointer to at least n writable bytes at the end of the text.
  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(size_t n);
  void advance(char* end) { len_ = static_cast<size_t>(end - out_.data()); }

  std::string& out_;
  size_t len_ = 0;
};

}  // namespace tv
