/*
 * Builds packet frames at the end of a caller's string and reads their headers back. The append
 * calls narrow down to one that lays out the bytes: the text form decodes the time, the next adds
 * the checksums, and the innermost writes the rest. Limits are checked before the buffer grows, so
 * a refused frame leaves it untouched.
 */
#include "wire/frame.h"

#include <cstring>

#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/command.h"
#include "wire/crc.h"

namespace tv {
namespace {

// The first 6 bytes the time text decodes to; false when it does not decode
// or gives fewer. The usual 8-character text decodes on the stack.
bool decode_time(std::string_view ts_text, char* ts) {
  if (ts_text.size() == 8) return b64url_decode_to(ts_text, ts, 6);
  const Result<std::string> decoded = b64url_decode(ts_text);
  if (!decoded.ok() || decoded->size() < 6) return false;
  decoded->copy(ts, 6);
  return true;
}

}  // namespace

Status append_frame(std::string& out, uint8_t cmd, std::span<const uint32_t> front, uint32_t aid,
                    uint32_t tid, std::string_view ts_text, std::string_view body) {
  // Both must fit in one byte: 254 routes in front plus the source make 255.
  if (tid > 255 || front.size() > 254) return Error::kUnsupported;
  char ts[kFrameTimestampBytes];
  if (!decode_time(ts_text, ts)) return Error::kInvalid;
  return append_frame_ts_bytes(out, cmd, front, aid, tid, ts, body);
}

Status append_frame_ts_bytes(std::string& out, uint8_t cmd, std::span<const uint32_t> front,
                             uint32_t aid, uint32_t tid,
                             std::span<const char, kFrameTimestampBytes> ts,
                             std::string_view body) {
  const size_t start = out.size();
  TV_RETURN_IF_ERROR(append_unsummed_frame(out, cmd, front, aid, tid, ts, body));
  // The address is taken only now, since the append may have moved the buffer.
  sum_frame(reinterpret_cast<uint8_t*>(out.data() + start), out.size() - start);
  return Status::Ok();
}

Status append_unsummed_frame(std::string& out, uint8_t cmd, std::span<const uint32_t> front,
                             uint32_t aid, uint32_t tid,
                             std::span<const char, kFrameTimestampBytes> ts,
                             std::string_view body) {
  if (tid > 255 || front.size() > 254) return Error::kUnsupported;
  const size_t routes = front.size() + 1;
  const size_t start = out.size();
  // Growing zero-fills the new bytes, so the three checksum bytes stay zero until sum_frame runs.
  out.resize(start + frame_size(routes, body.size()));
  auto* p = reinterpret_cast<uint8_t*>(out.data() + start);
  const size_t tid_at = frame_tid_offset(routes);
  const size_t body_at = frame_body_offset(routes);
  p[0] = cmd;
  p[1] = static_cast<uint8_t>(routes);
  for (size_t i = 0; i < front.size(); ++i) store_u32be(p + 2 + 4 * i, front[i]);
  // The source sits right before the tid: with one route the tid is at 6 and the source at 2.
  store_u32be(p + tid_at - 4, aid);
  p[tid_at] = static_cast<uint8_t>(tid);
  std::memcpy(p + tid_at + 1, ts.data(), kFrameTimestampBytes);
  if (!body.empty()) std::memcpy(p + body_at, body.data(), body.size());
  return Status::Ok();
}

// The CRC-8 goes first because the CRC-16 covers it. One route and a 3-byte body make 19 bytes:
// the CRC-8 of bytes 13 to 15 goes to 16, the CRC-16 of bytes 0 to 16 to 17 and 18.
void sum_frame(uint8_t* frame, size_t size) {
  const size_t body_at = frame_body_offset(frame[1]);
  const size_t end = size - 3;
  frame[end] = frame_crc8(frame + body_at, end - body_at);
  const uint16_t crc = frame_crc16(frame, end + 1);
  frame[end + 1] = static_cast<uint8_t>(crc >> 8);
  frame[end + 2] = static_cast<uint8_t>(crc);
}

Status append_frame(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid,
                    std::string_view ts_text, std::string_view body) {
  return append_frame(out, cmd, {}, aid, tid, ts_text, body);
}

Result<std::string> encode_frame(uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view ts_text,
                                 std::string_view body) {
  std::string frame;
  TV_RETURN_IF_ERROR(append_frame(frame, cmd, aid, tid, ts_text, body));
  return frame;
}

Result<PacketHeader> parse_header(const uint8_t* packet, size_t len) {
  if (packet == nullptr || len < kFrameMinBytes) return Error::kInvalid;
  const uint64_t routes = packet[1];
  // From here the tid, the timestamp and the trailer are known to lie inside the packet, so the
  // reads below need no checks.
  if (len < frame_size(routes, 0)) return Error::kInvalid;
  PacketHeader h;
  h.cmd = packet[0];
  h.base_cmd = cmd_normalize(packet[0]);
  h.secure = h.base_cmd != h.cmd ? 1 : 0;
  h.route_count = routes;
  h.tid_offset = frame_tid_offset(routes);
  // The last route starts at 2 + 4 * (R - 1) = 4R - 2; without routes the source is reported as 0.
  h.source_aid = routes ? load_u32be(packet + 4 * routes - 2) : 0;
  h.tid = packet[h.tid_offset];
  uint64_t ts = 0;
  for (size_t i = 0; i < kFrameTimestampBytes; ++i) ts = (ts << 8) | packet[h.tid_offset + 1 + i];
  h.timestamp_raw = ts;
  const uint16_t trailer = static_cast<uint16_t>((packet[len - 2] << 8) | packet[len - 1]);
  // A mismatch is only reported in the header and the call still succeeds; the body's CRC-8 is not
  // looked at.
  h.crc16_ok = frame_crc16(packet, len - 2) == trailer ? 1 : 0;
  return h;
}

}  // namespace tv
