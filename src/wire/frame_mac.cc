/*
 * Turns a finished frame into one that carries a message code, and checks such a code. Sealing
 * computes the code first, from the bytes as they will stand afterwards, then changes the command
 * and lets the route insertion place the code and renew the CRC-16. Checking takes the same bytes
 * out of the sealed frame, so both sides must leave out the same ones.
 */
#include "wire/frame_mac.h"

#include "wire/bytes.h"
#include "wire/command.h"
#include "wire/crc.h"

namespace tv {
namespace {

constexpr size_t kRouteBytes = 4;

void rewrite_crc16(uint8_t* frame, size_t len) {
  const uint16_t crc = frame_crc16(frame, len - 2);
  frame[len - 2] = static_cast<uint8_t>(crc >> 8);
  frame[len - 1] = static_cast<uint8_t>(crc);
}

}  // namespace

Status insert_route(std::string& out, size_t frame_at, uint32_t route) {
  // The first test keeps the subtraction from wrapping.
  if (frame_at > out.size() || out.size() - frame_at < kFrameMinBytes) return Error::kInvalid;
  const size_t len = out.size() - frame_at;
  const uint8_t routes = static_cast<uint8_t>(out[frame_at + 1]);
  if (len < frame_size(routes, 0)) return Error::kInvalid;
  if (routes == 255) return Error::kTooLong;

  char aid[kRouteBytes];
  store_u32be(reinterpret_cast<uint8_t*>(aid), route);
  // The old routes and all after them move up by four; the CRC-8 covers only the body and stays
  // valid.
  out.insert(frame_at + kMacRouteOffset, aid, kRouteBytes);
  // Taken after the insertion, which may reallocate.
  auto* p = reinterpret_cast<uint8_t*>(out.data() + frame_at);
  p[1] = static_cast<uint8_t>(routes + 1);
  rewrite_crc16(p, len + kRouteBytes);
  return Status::Ok();
}

Result<uint32_t> frame_mac32(PacketMacKey& key, std::string_view frame) {
  if (frame.size() < kFrameFixedBytes) return Error::kInvalid;
  const size_t after = kMacRouteOffset + kRouteBytes;
  return key.code(frame.substr(0, kMacRouteOffset), frame.substr(after, frame.size() - after - 2));
}

Status seal_frame(std::string& out, size_t frame_at, PacketMacKey& key) {
  if (frame_at > out.size() || out.size() - frame_at < kFrameFixedBytes) return Error::kInvalid;
  auto* p = reinterpret_cast<uint8_t*>(out.data() + frame_at);
  const size_t len = out.size() - frame_at;
  const uint8_t cmd = p[0];
  if (!cmd_is_data(cmd) || p[1] == 0 || p[1] == 255) return Error::kInvalid;

  // The code covers the sealed frame's first two bytes and everything after
  // the code's place up to the trailer: here, every byte after byte 1.
  const char head[2] = {static_cast<char>(cmd_secure_variant(cmd)), static_cast<char>(p[1] + 1)};
  // A 16-byte frame gives 12 bytes here, the ones at 6 to 17 once it is sealed to 20.
  TV_ASSIGN_OR_RETURN(
      const uint32_t code,
      key.code(std::string_view(head, 2), std::string_view(out.data() + frame_at + 2, len - 4)));
  // Set before the insertion, whose CRC-16 has to cover the new command.
  p[0] = static_cast<uint8_t>(head[0]);
  const Status inserted = insert_route(out, frame_at, code);
  // A failed insertion changed nothing, so restoring the command undoes the whole call.
  if (!inserted.ok()) out[frame_at] = static_cast<char>(cmd);
  return inserted;
}

bool frame_is_sealed(const PacketHeader& h) { return h.secure != 0 && h.route_count >= 2; }

bool frame_mac_matches(PacketMacKey& key, std::string_view frame, const PacketHeader& h) {
  // Two routes make at least 20 bytes, so the code's four can be read below.
  if (!frame_is_sealed(h) || frame.size() < frame_size(h.route_count, 0)) return false;
  const Result<uint32_t> code = frame_mac32(key, frame);
  if (!code.ok()) return false;
  return mac32_equal(*code,
                     load_u32be(reinterpret_cast<const uint8_t*>(frame.data()) + kMacRouteOffset));
}

}  // namespace tv
