// The receiving side's one call: a JSON request naming a context and holding
// one packet in base64 is answered with the packet's reading as JSON, the
// context's fusion state brought up to date on the way.
//
//   request: {"ctx_id": u64, "packet_b64": "<base64>", "registry_root": "dir" | null}
//            or [ctx_id, packet_b64] / [ctx_id, packet_b64, registry_root]
//   reply:   {"__packet_meta__":{...header...},"geohash":...,"id":...,...}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "handles/context_registry.h"
#include "wire/frame.h"
#include "ops/replies.h"

namespace tv {

// Runs one request and leaves its reply in reply (previous content replaced,
// capacity kept, so a caller reusing one string allocates only while it
// grows). Every request gets a reply: the reading, the CRC mismatch object
// or one of the fixed texts of ops/replies.h.
//
// A packet with a bad CRC-16 touches no context. From the context lookup on,
// a full packet teaches its template (when its body decomposes), an
// unchanged or differential one is rebuilt from the stored template; with a
// registry root the source's file is loaded first and written after a full
// or differential packet. Contexts come from the process-wide registry
// unless the caller names another.
//
// room is what the caller can take of the reply: a reply longer than that
// does not reach it, and the same packet of a keyed source may then come
// again for its reply instead of counting as a replay.
void fusion_decompress(std::string_view request, std::string& reply, ContextRegistry& contexts,
                       size_t room = SIZE_MAX);
void fusion_decompress(std::string_view request, std::string& reply, size_t room = SIZE_MAX);
std::string fusion_decompress(std::string_view request);

// The reply for a packet whose reading has the compact fact text text (UTF-8):
// the header object, then the reading's fields in key order.
void write_reading_reply(std::string& reply, const PacketHeader& h, std::string_view text);

}  // namespace tv
