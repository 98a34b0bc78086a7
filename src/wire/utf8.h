#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tv {

bool is_valid_utf8_scan(std::string_view s);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Short ASCII texts (ids, states, units) are settled inline with two
// overlapping loads; everything else is scanned.
inline bool is_valid_utf8(std::string_view s) {
  const size_t n = s.size();
  if (n >= 4 && n <= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, s.data(), 4);
    std::memcpy(&hi, s.data() + n - 4, 4);
    if (((lo | hi) & 0x80808080u) == 0) return true;
  } else if (n < 4) {
    // The first, middle and last byte cover all of 1 to 3.
    if (n == 0 || ((s[0] | s[n / 2] | s[n - 1]) & 0x80) == 0) return true;
  }
  return is_valid_utf8_scan(s);
}

// s without leading and trailing characters of the Unicode White_Space
// property. A sequence cut off by the end of s counts as a non-space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tv
