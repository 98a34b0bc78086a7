// Small ASCII text helpers shared by the request readers, the tables and the
// registry files.
#pragma once

#include <cstdint>
#include <string_view>

namespace tv {

// 'A'-'Z' become lower case; all other bytes, UTF-8 ones included, stay.
constexpr char fold_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// a equals b after folding a; b is expected in lower case already.
constexpr bool equals_folded_ascii(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != lower_b[i]) return false;
  }
  return true;
}

// An optional "+" and one or more ASCII digits, at most 4294967295: the form
// of source and template ids in texts and file keys.
constexpr bool parse_u32_decimal(std::string_view text, uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace tv
