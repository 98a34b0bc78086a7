/*
 * Builds JSON strings and numbers by appending to a caller's string, so a line can be assembled in
 * one buffer; the variants that return a string wrap the appending ones.
 */
#include "tvz_json.h"

#include <charconv>
#include <cmath>

namespace tvz {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 15]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string json_quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

void append_number(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Forces fixed notation in this range, so 0.00001 is not written as 1e-05. The bounds also keep
  // the fixed text well inside the 64 bytes.
  const bool plain = a == 0 || (a >= 1e-7 && a < 1e21);
  const auto end = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr
                         : std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

void append_uint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

}  // namespace tvz
