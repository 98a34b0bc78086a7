// Source keys of a context, as the host sets them, and the receiving side's
// check of a packet against them: a keyed source's packets must carry a
// valid integrity code (wire/frame_mac.h) and a timestamp later than the
// last one accepted from that source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "handles/context_table.h"
#include "wire/compact_frame.h"
#include "wire/frame.h"

namespace tv {

// The key operations of one context, by id (0 means 1, created when
// missing). set fails for a key that is not kSourceKeyBytes long; remove and
// reset_window report whether aid had a key.
bool set_source_key(ContextTable& contexts, uint64_t ctx_id, uint32_t aid, std::string_view key);
bool remove_source_key(ContextTable& contexts, uint64_t ctx_id, uint32_t aid);
void require_source_keys(ContextTable& contexts, uint64_t ctx_id, bool require);
bool reset_replay_window(ContextTable& contexts, uint64_t ctx_id, uint32_t aid);
// The window of a keyed source: the last accepted timestamp, none when aid
// has no key or has accepted nothing since its window was last reset. Does
// not create a context.
std::optional<uint64_t> replay_window(const ContextTable& contexts, uint64_t ctx_id, uint32_t aid);
// Sets the window of a keyed source; false when aid has no key or timestamp
// does not fit the 48 bits of a frame's timestamp.
bool set_replay_window(const ContextTable& contexts, uint64_t ctx_id, uint32_t aid,
                       uint64_t timestamp);

// The window of a source is the later of its key's and the one its
// registry brought from the store (a receiver started again refuses what
// it accepted before); a reset or a set window changes both.
//
// What the keys say about a packet whose CRC-16 is good.
enum class PacketAuth : uint8_t {
  kPlain,            // the source has no key and none is required
  kAccepted,         // the code holds and the timestamp is new
  kUnauthenticated,  // no valid code where one is needed
  kReplay,           // a valid code, but not later than the last accepted packet
};

struct AuthResult {
  PacketAuth outcome = PacketAuth::kPlain;
  uint32_t code = 0;  // the packet's code, when kAccepted

  bool refused() const {
    return outcome == PacketAuth::kUnauthenticated || outcome == PacketAuth::kReplay;
  }
  // "unauthenticated" or "replay"; empty for a packet that is read.
  std::string_view error() const;
};

// Checks the packet (h its header) against the source's key; counts the
// refusals and changes nothing. A packet equal to the last accepted one is
// let through again only while its reply has not reached the caller (see
// settle_reply).
AuthResult check_packet_auth(FusionState& state, std::string_view packet, const PacketHeader& h)
    TV_REQUIRES(state.mu);
// The same for a compact frame f (h its header, its time known) whose
// reading's text is text (unread for a full frame).
AuthResult check_compact_auth(FusionState& state, const CompactFrame& f, std::string_view text,
                              const PacketHeader& h) TV_REQUIRES(state.mu);
// Moves the source's window up to the timestamp of a packet the key
// accepted (nothing for a plain packet), once the packet is committed.
void commit_packet_auth(FusionState& state, const PacketHeader& h, const AuthResult& auth)
    TV_REQUIRES(state.mu);

// Notes the window of a packet the key accepted in the source's registry,
// which the store keeps; the registry (null when the state holds none for
// the source, or the packet was plain).
SourceTemplates* note_accepted_window(FusionState& state, const PacketHeader& h,
                                      const AuthResult& auth) TV_REQUIRES(state.mu);

// After the reply to a packet accepted under a key: a reply that did not
// reach the caller (delivered false) lets that same packet come again for
// it, so a caller may ask for the reply's size first; a delivered one ends
// that.
void settle_reply(FusionState& state, const PacketHeader& h, const AuthResult& auth, bool delivered)
    TV_EXCLUDES(state.mu);

}  // namespace tv
