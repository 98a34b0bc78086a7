// Checksums, command codes, the frame header reader and base62: pure
// functions with fixed-width results.
#include <cstring>

#include "exports/deliver.h"
#include "tesseravolta_veziza.h"
#include "wire/base62.h"
#include "wire/command.h"
#include "wire/crc.h"
#include "wire/frame.h"

namespace {

// A base62 text longer than this is refused rather than read further: no
// valid value needs more than 12 characters, and the bound keeps a missing
// NUL from walking through the caller's memory.
constexpr size_t kBase62ReadLimit = 256;

}  // namespace

extern "C" {

TV_API uint8_t tv_crc8(const void* data, size_t len, uint8_t poly, uint8_t init) {
  return tv::crc8(data, len, poly, init);
}

TV_API uint16_t tv_crc16_ccitt_pub(const void* data, size_t len, uint16_t poly, uint16_t init) {
  return tv::crc16(data, len, poly, init);
}

TV_API int32_t tv_cmd_is_data(uint8_t cmd) { return tv::cmd_is_data(cmd) ? 1 : 0; }
TV_API uint8_t tv_cmd_normalize_data(uint8_t cmd) { return tv::cmd_normalize(cmd); }
TV_API uint8_t tv_cmd_secure_variant(uint8_t cmd) { return tv::cmd_secure_variant(cmd); }

TV_API int32_t tv_parse_header_min(const void* packet, size_t len, uint64_t* out,
                                   size_t out_count) {
  if (packet == nullptr || out == nullptr || out_count < 9) return 0;
  auto header = tv::parse_header(static_cast<const uint8_t*>(packet), len);
  if (!header.ok()) return 0;
  const tv::PacketHeader& h = *header;
  const uint64_t words[9] = {h.cmd,        h.base_cmd, h.secure,        h.route_count, h.tid_offset,
                             h.source_aid, h.tid,      h.timestamp_raw, h.crc16_ok};
  std::memcpy(out, words, sizeof words);
  return 1;
}

TV_API int32_t tv_b62_encode_i64(int64_t value, char* out, size_t out_cap) {
  if (out == nullptr || out_cap < 2) return 0;
  char buf[tv::kBase62MaxChars];
  const size_t n = tv::base62_encode(value, buf);
  if (n >= out_cap) return 0;
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return 1;
}

TV_API int64_t tv_b62_decode_i64(const char* text, int32_t* ok) {
  if (ok != nullptr) *ok = 0;
  if (text == nullptr || text[0] == '\0') return 0;
  const bool negative = text[0] == '-';
  size_t i = negative ? 1 : 0;
  if (text[i] == '\0') return 0;
  uint64_t v = 0;
  for (;; ++i) {
    if (i >= kBase62ReadLimit) return 0;
    const char c = text[i];
    if (c == '\0') break;
    const int d = tv::base62_digit(c);
    if (d < 0) return 0;
    v = v * 62 + static_cast<unsigned>(d);  // wraps modulo 2^64 by design
  }
  if (ok != nullptr) *ok = 1;
  return static_cast<int64_t>(negative ? 0 - v : v);
}

}  // extern "C"
