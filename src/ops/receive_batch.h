// The receiving side in one call: many packets of one context, frame bytes
// in, each answered with the reply the JSON decompress operation gives it.
//
// Request (big-endian):
//   u64 context id (0 means 1), u32 flags (0 or kReceiveLinkAid), u32
//   precision (0-18, the decimals values are read with), u32 packet count N,
//   u32 root length R, R bytes of registry root, then N items: u32 length L,
//   L bytes of packet; with kReceiveLinkAid each item begins with a u32
//   aid, the source the link named for it.
// Result:
//   u32 M, then M entries: u32 length and that many bytes of JSON reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handles/context_table.h"
#include "wire/result.h"

namespace tv {

// Items carry the source their link named, for compact frames that leave
// their source id out.
inline constexpr uint32_t kReceiveLinkAid = 1u << 0;

// Runs the batch, writing the result into out (cap bytes; out may be null
// when cap is 0). The packets are committed in order; before a packet changes
// anything its reply is built, and when the reply does not fit what is left
// of cap the call stops there, so that packet and the ones after it are
// neither committed nor answered (M < N) and can be sent again. The sources
// whose registry files changed are saved once each before the call returns.
//
// Returns the result's length; minus the length that the count and the
// first reply need when not even they fit (nothing committed); kInvalid for a
// malformed request (a header or item cut short, an unknown flag, a
// precision above 18; nothing is looked up or committed); kTooLong when the
// first reply alone passes 2147483647 bytes. Contexts come from the
// process-wide context table unless the caller names another.
Result<int64_t> receive_batch(std::string_view request, char* out, size_t cap,
                              ContextTable& contexts);
Result<int64_t> receive_batch(std::string_view request, char* out, size_t cap);

}  // namespace tv
