// The one JSON writer of the library: every JSON text it produces (request
// replies, registry files) goes through here, so escaping and layout agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

// Appends the JSON string literal of utf8 (quotes included): \" \\ \b \f \n
// \r \t, \u00xx in lower-case hex for the other bytes below 0x20, everything
// else copied as is. The caller guarantees valid UTF-8.
void append_json_string(std::string& out, std::string_view utf8);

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

}  // namespace tv
