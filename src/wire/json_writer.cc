#include "wire/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "wire/utf8.h"

namespace tv {

namespace {

// Escape text for bytes below 0x20, '"' and '\\'; nullptr means "copy as is".
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (!needs_escape(c)) continue;
    out.append(utf8.data() + run, i - run);
    run = i + 1;
    if (const char* esc = short_escape(c)) {
      out.append(esc);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(utf8.data() + run, utf8.size() - run);
  out.push_back('"');
}

void JsonWriter::newline_indent(int level) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(level) * 2, ' ');
}

// Separator and line layout before a member key or an array element.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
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
  if (!is_valid_utf8(name)) {
    ok_ = false;
    name = {};
  }
  append_json_string(out_, name);
  out_.push_back(':');
  if (style_ == Style::kPretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::string(std::string_view utf8) {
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
  // Positional notation of the largest double needs 309 digits and a sign.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, res.ptr);
  if (std::string_view(buf, static_cast<size_t>(res.ptr - buf)).find('.') == std::string_view::npos) {
    out_.append(".0");
  }
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

}  // namespace tv
