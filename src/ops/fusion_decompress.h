// The receiving side's one call: a JSON request naming a context and holding
// one packet in base64 is answered with the packet's reading as JSON, the
// context's fusion state brought up to date on the way.
//
//   request: {"ctx_id": u64, "packet_b64": "<base64>", "registry_root": "dir" | null,
//             "precision": 0..18 (decimals the values are read with; absent or null: 4)}
//            or [ctx_id, packet_b64] / [ctx_id, packet_b64, registry_root]
//   reply:   {"__packet_meta__":{...header...},"geohash":...,"id":...,...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "compress/fact_reader.h"
#include "handles/context_table.h"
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
// or differential packet. Contexts come from the process-wide context table
// unless the caller names another.
//
// room is what the caller can take of the reply: a reply longer than that
// does not reach it, and the same packet of a keyed source may then come
// again for its reply instead of counting as a replay.
void fusion_decompress(std::string_view request, std::string& reply, ContextTable& contexts,
                       size_t room = SIZE_MAX);
void fusion_decompress(std::string_view request, std::string& reply, size_t room = SIZE_MAX);
std::string fusion_decompress(std::string_view request);
// The same reply as a view into the calling thread's buffers (or a fixed
// text), valid until the thread's next request, for a caller that copies it
// out at once and then calls fusion_decompress_trim.
std::string_view fusion_decompress_view(std::string_view request, ContextTable& contexts,
                                        size_t room = SIZE_MAX);
std::string_view fusion_decompress_view(std::string_view request, size_t room = SIZE_MAX);
// Lets go of the thread's buffers that an unusually large request grew.
void fusion_decompress_trim();

}  // namespace tv
