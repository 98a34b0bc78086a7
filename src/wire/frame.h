// The packet frame: cmd, route count, route AIDs, tid, 48-bit timestamp,
// body, CRC-8 of the body, CRC-16 of everything before the trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wire/result.h"

namespace tv {

// Where everything sits in a frame with R route AIDs:
//   0 cmd, 1 R, 2 the AIDs (4 bytes each, the source last), then tid,
//   6 timestamp bytes, the body, CRC-8 of the body, CRC-16 (big-endian) of
//   everything before it.
inline constexpr size_t kFrameTimestampBytes = 6;
// The largest timestamp those bytes carry.
inline constexpr uint64_t kMaxFrameTimestamp = (uint64_t{1} << (8 * kFrameTimestampBytes)) - 1;
// Every byte but the route AIDs and the body.
inline constexpr size_t kFrameFixedBytes = 12;
// The shortest input whose route count and trailer can be read at all.
inline constexpr size_t kFrameMinBytes = 5;
constexpr size_t frame_tid_offset(size_t routes) { return 2 + 4 * routes; }
constexpr size_t frame_body_offset(size_t routes) {
  return frame_tid_offset(routes) + 1 + kFrameTimestampBytes;
}
constexpr size_t frame_size(size_t routes, size_t body) {
  return kFrameFixedBytes + 4 * routes + body;
}
// What a frame with the single source route adds to its body.
inline constexpr size_t kFrameOverhead = frame_size(1, 0);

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
// The same with the routes front (wire/routes.h) in front of the source:
// R = front.size() + 1 (at most 255).
Status append_frame(std::string& out, uint8_t cmd, std::span<const uint32_t> front, uint32_t aid,
                    uint32_t tid, std::string_view ts_text, std::string_view body);

// The same with the timestamp's 6 bytes given instead of its text.
Status append_frame_ts_bytes(std::string& out, uint8_t cmd, std::span<const uint32_t> front,
                             uint32_t aid, uint32_t tid,
                             std::span<const char, kFrameTimestampBytes> ts, std::string_view body);
// The same with the frame's last 3 bytes (its CRC-8 and CRC-16) left to
// sum_frame, which the caller runs over the frame before it is read: a
// sender holding a lock can sum its frames after letting it go.
Status append_unsummed_frame(std::string& out, uint8_t cmd, std::span<const uint32_t> front,
                             uint32_t aid, uint32_t tid,
                             std::span<const char, kFrameTimestampBytes> ts, std::string_view body);
// Writes the checksums of the frame of size bytes at frame, one that
// append_unsummed_frame made.
void sum_frame(uint8_t* frame, size_t size);

// Reads the header of any frame of at least 4R + 12 bytes (R = byte 1) and
// checks its CRC-16. Fails only on those length conditions.
Result<PacketHeader> parse_header(const uint8_t* packet, size_t len);

}  // namespace tv
