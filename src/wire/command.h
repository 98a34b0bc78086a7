// The data command codes (full, unchanged, differential and their secure forms) and how they fold.
#pragma once

#include <cstdint>

namespace tv {

inline constexpr uint8_t kCmdFull = 63;
inline constexpr uint8_t kCmdFullSecure = 64;
inline constexpr uint8_t kCmdUnchanged = 127;
inline constexpr uint8_t kCmdUnchangedSecure = 128;
inline constexpr uint8_t kCmdDiff = 170;
inline constexpr uint8_t kCmdDiffSecure = 171;

constexpr bool cmd_is_data(uint8_t c) {
  return c == kCmdFull || c == kCmdFullSecure || c == kCmdUnchanged || c == kCmdUnchangedSecure ||
         c == kCmdDiff || c == kCmdDiffSecure;
}
// 171 gives 170; a plain or unknown code comes back unchanged.
constexpr uint8_t cmd_normalize(uint8_t c) {
  return (c == kCmdFullSecure || c == kCmdUnchangedSecure || c == kCmdDiffSecure) ? c - 1 : c;
}
constexpr uint8_t cmd_secure_variant(uint8_t c) {
  return (c == kCmdFull || c == kCmdUnchanged || c == kCmdDiff) ? c + 1 : c;
}

}  // namespace tv
