// Hex helpers for byte-exact expectations: from_hex("AA 00 1f") ignores spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv_test {

inline std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    const int v = nibble(c);
    // Skips every non-hex character, not just spaces, even inside a pair: "A A" gives the one byte
    // 0xAA.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // A last digit without a partner is dropped: "AA1" gives one byte.
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so a byte above 0x7F shifts to an index from 8 to 15 and not a negative one.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Writes "◇" (as in the documentation of templates) as the value slot 0x01.
inline std::string slots(std::string_view text) {
  constexpr std::string_view kDiamond = "\xE2\x97\x87";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Near the end substr returns a shorter piece, which cannot match, so no bounds check is
    // needed.
    if (text.substr(i, kDiamond.size()) == kDiamond) {
      out.push_back('\x01');
      i += kDiamond.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace tv_test
