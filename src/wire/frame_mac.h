// Sealing a finished frame with a message integrity code, and reading the
// code back. A sealed frame carries a secure data command (64, 128, 171) and
// at least two route AIDs; route 0 holds the code, the last route is still
// the source, so a receiver that knows nothing of codes decodes it as usual.
//
// The code is the first four bytes, big-endian, of
//   HMAC-SHA-256(key, frame[0..2) || frame[6 .. len-2))
// that is every frame byte except the code's own four and the CRC-16
// trailer, which is computed last, over the code too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/frame.h"
#include "wire/mac.h"
#include "wire/result.h"

namespace tv {

// The code's place: route 0, bytes 2 to 5.
inline constexpr size_t kMacRouteOffset = 2;

// Inserts route in front of the routes of the frame that starts at
// frame_at and runs to the end of out, counts it in the route count and
// rewrites the CRC-16. Fails, leaving out as it was, for a frame that is
// shorter than its header says or already has 255 routes.
Status insert_route(std::string& out, size_t frame_at, uint32_t route);

// The code of a frame of at least 12 bytes whose route 0 is the code's place.
Result<uint32_t> frame_mac32(PacketMacKey& key, std::string_view frame);

// Turns a finished frame (out from frame_at on) into a sealed one: secure
// command code, the code's route in front, the code written, the CRC-16
// rewritten. Fails, leaving out as it was, for a frame shorter than 12
// bytes, without a route (no source) or with 255 already, or whose command
// is not a data code.
Status seal_frame(std::string& out, size_t frame_at, PacketMacKey& key);

// Whether h describes a frame that carries a code: a secure data command and
// at least two routes.
bool frame_is_sealed(const PacketHeader& h);

// Whether a sealed frame's code matches key. False for an unsealed frame.
bool frame_mac_matches(PacketMacKey& key, std::string_view frame, const PacketHeader& h);

}  // namespace tv
