// Source keys of a context, as the host sets them, and the receiving side's
// check of a packet against them: a keyed source's packets must carry a
// valid integrity code (wire/frame_mac.h) and a timestamp later than the
// last one accepted from that source.
#pragma once

#include <cstdint>
#include <string_view>

#include "fusion/fusion_state.h"
#include "handles/context_registry.h"
#include "wire/frame.h"

namespace tv {

// The key operations of one context, by id (0 means 1, created when
// missing). set fails for a key that is not kSourceKeyBytes long; remove and
// reset_window report whether aid had a key.
bool set_source_key(ContextRegistry& contexts, uint64_t ctx_id, uint32_t aid,
                    std::string_view key);
bool remove_source_key(ContextRegistry& contexts, uint64_t ctx_id, uint32_t aid);
void require_source_keys(ContextRegistry& contexts, uint64_t ctx_id, bool require);
bool reset_replay_window(ContextRegistry& contexts, uint64_t ctx_id, uint32_t aid);

// What the keys say about a packet whose CRC-16 is good, h its header.
enum class PacketAuth : uint8_t {
  kAccepted,         // the source has no key and none is required, or the code holds
  kUnauthenticated,  // no valid code where one is needed
  kReplay,           // a valid code, but not later than the last accepted packet
};

// Checks the packet and, when it is accepted under a key, moves the source's
// window up to its timestamp, both under the state's lock, so of two equal
// packets only one passes. Counts the refusals. Changes nothing else.
PacketAuth authenticate_packet(FusionState& state, std::string_view packet, const PacketHeader& h)
    TV_EXCLUDES(state.mu);

// "unauthenticated" or "replay"; empty for an accepted packet.
std::string_view refusal_error(PacketAuth auth);

}  // namespace tv
