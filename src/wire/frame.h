// The packet frame: cmd, route count, route AIDs, tid, 48-bit timestamp,
// body, CRC-8 of the body, CRC-16 of everything before the trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/result.h"

namespace tv {

inline constexpr size_t kFrameOverhead = 16;  // one route AID

struct PacketHeader {
  uint64_t cmd;
  uint64_t base_cmd;
  uint64_t secure;
  uint64_t route_count;
  uint64_t tid_offset;
  uint64_t source_aid;
  uint64_t tid;
  uint64_t timestamp_raw;
  uint64_t crc16_ok;
};

// Frame with one route AID. Fails for tid > 255 or a time text that does not
// decode (strict base64url) to at least 6 bytes.
Result<std::string> encode_frame(uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view ts_text,
                                 std::string_view body);
// The same frame appended to out (left as it was on failure), for callers
// that collect many frames in one buffer. body must not point into out.
Status append_frame(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid,
                    std::string_view ts_text, std::string_view body);

// Reads the header of any frame of at least 4R + 12 bytes (R = byte 1) and
// checks its CRC-16. Fails only on those length conditions.
Result<PacketHeader> parse_header(const uint8_t* packet, size_t len);

}  // namespace tv
