// UTF-8 validation, with the short all-ASCII texts of the hot paths checked by word loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tv {

bool is_valid_utf8_scan(std::string_view s);

// Whether the n <= 8 bytes at p are all ASCII, with fixed-size loads only:
// two overlapping 4-byte words, or the first, middle and last byte (which
// cover all of 1 to 3).
inline bool short_text_is_ascii(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return ((lo | hi) & 0x80808080u) == 0;
  }
  return n == 0 || ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Short ASCII texts (ids, states, units) are settled inline; everything
// else is scanned.
inline bool is_valid_utf8(std::string_view s) {
  if (s.size() <= 8 && short_text_is_ascii(s.data(), s.size())) return true;
  return is_valid_utf8_scan(s);
}

// s without leading and trailing characters of the Unicode White_Space
// property. A sequence cut off by the end of s counts as a non-space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tv
