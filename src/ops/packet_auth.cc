/*
 * Keeps the per-source keys of a context and decides whether a received packet passes them. A
 * check looks up the source's key, verifies the packet's code and then compares its timestamp with
 * the source's window, without moving it. Once the packet is committed, commit_packet_auth moves
 * the key's window and note_accepted_window tells the source's templates; settle_reply later
 * records whether the same packet may come again. The check, commit and note steps expect state.mu
 * to be held, while settle_reply and the key operations take it themselves.
 */
#include "ops/packet_auth.h"

#include <memory>

#include "fusion/compact_codec.h"
#include "wire/bytes.h"
#include "wire/counters.h"
#include "wire/frame_mac.h"
#include "wire/mutex.h"

namespace tv {

namespace {

// The later of a key's window and the one the source's templates hold.
std::optional<uint64_t> later_window(std::optional<uint64_t> key_window,
                                     const SourceTemplates* reg) {
  // A missing window gives way to a present one, and two missing ones give none. A key window of
  // 100 with a stored one of 250 gives 250.
  if (reg == nullptr || !reg->replay_window) return key_window;
  if (!key_window || *reg->replay_window > *key_window) return reg->replay_window;
  return key_window;
}

}  // namespace

namespace {

// Runs change on the keys of ctx_id's state (created when missing), then
// pins or unpins the context by what its keys hold now.
template <class Change>
auto change_keys(ContextTable& contexts, uint64_t ctx_id, Change&& change) {
  const std::shared_ptr<FusionState> state = contexts.get_or_create(ctx_id);
  // The lambda's scope ends the lock before refresh_pin runs, so the table is not called with
  // state->mu held here.
  const auto result = [&] {
    MutexLock lock(state->mu);
    return change(state->keys);
  }();
  contexts.refresh_pin(ctx_id);
  return result;
}

}  // namespace

bool set_source_key(ContextTable& contexts, uint64_t ctx_id, uint32_t aid, std::string_view key) {
  // Checked first because keys.set receives a bare pointer without a length, and so that a key of
  // the wrong size creates no context.
  if (key.size() != kSourceKeyBytes) return false;
  return change_keys(contexts, ctx_id, [&](SourceKeys& keys) {
    return keys.set(aid, reinterpret_cast<const uint8_t*>(key.data()));
  });
}

bool remove_source_key(ContextTable& contexts, uint64_t ctx_id, uint32_t aid) {
  return change_keys(contexts, ctx_id, [&](SourceKeys& keys) { return keys.remove(aid); });
}

void require_source_keys(ContextTable& contexts, uint64_t ctx_id, bool require) {
  change_keys(contexts, ctx_id, [&](SourceKeys& keys) {
    keys.require_keys = require;
    // change_keys stores and returns what the change gives, so the lambda needs a value even
    // though it is dropped here.
    return true;
  });
}

bool reset_replay_window(ContextTable& contexts, uint64_t ctx_id, uint32_t aid) {
  const std::shared_ptr<FusionState> state = contexts.get_or_create(ctx_id);
  MutexLock lock(state->mu);
  if (!state->keys.reset_window(aid)) return false;
  // The store takes the reset with the source's next save.
  if (SourceTemplates* reg = state->find_source(aid); reg != nullptr && reg->replay_window) {
    // Clearing the key's window alone would not be enough: later_window would go on returning the
    // one held here.
    reg->replay_window.reset();
    reg->window_unsaved = true;
  }
  return true;
}

std::optional<uint64_t> replay_window(const ContextTable& contexts, uint64_t ctx_id, uint32_t aid) {
  // A lookup that creates nothing, so asking about an unknown context leaves the table without a
  // new entry.
  const std::shared_ptr<FusionState> state = contexts.find(ctx_id);
  if (!state) return std::nullopt;
  MutexLock lock(state->mu);
  const SourceKey* key = state->keys.find(aid);
  if (key == nullptr) return std::nullopt;
  return later_window(key->last_timestamp, state->find_source(aid));
}

bool set_replay_window(const ContextTable& contexts, uint64_t ctx_id, uint32_t aid,
                       uint64_t timestamp) {
  const std::shared_ptr<FusionState> state = contexts.find(ctx_id);
  if (!state || timestamp > kMaxFrameTimestamp) return false;
  MutexLock lock(state->mu);
  if (!state->keys.set_window(aid, timestamp)) return false;
  if (SourceTemplates* reg = state->find_source(aid)) reg->note_window(timestamp);
  return true;
}

namespace {

// The replay window's say on a packet whose code holds: the later of the
// key's window and the one the source's templates brought from the store.
AuthResult check_window(const SourceKey& key, const SourceTemplates* reg, const PacketHeader& h,
                        uint32_t code) {
  // With a window of 500, a packet at 501 passes and one at 500 or 400 is a replay. The exception
  // is a repeat, which must match both the key's own last timestamp and the code settle_reply kept
  // for it; a window known only from the templates allows no repeat.
  const std::optional<uint64_t> last = later_window(key.last_timestamp, reg);
  if (last.has_value() && h.timestamp_raw <= *last) {
    const bool repeat = key.last_timestamp == h.timestamp_raw && key.repeatable_code == code;
    if (!repeat) {
      count(Counter::kErrorReplay);
      return {PacketAuth::kReplay};
    }
  }
  return {PacketAuth::kAccepted, code};
}

}  // namespace

AuthResult check_packet_auth(FusionState& state, std::string_view packet, const PacketHeader& h) {
  SourceKey* key = state.keys.find(static_cast<uint32_t>(h.source_aid));
  if (key == nullptr && !state.keys.require_keys) return {PacketAuth::kPlain};
  // A missing key gets this far only when keys are required. The code is verified before the
  // window is consulted, so a packet with a wrong code is counted as unauthenticated even if its
  // timestamp is old.
  if (key == nullptr || !frame_mac_matches(key->mac, packet, h)) {
    count(Counter::kErrorUnauthenticated);
    return {PacketAuth::kUnauthenticated};
  }
  return check_window(
      *key, state.find_source(static_cast<uint32_t>(h.source_aid)), h,
      load_u32be(reinterpret_cast<const uint8_t*>(packet.data()) + kMacRouteOffset));
}

AuthResult check_compact_auth(FusionState& state, const CompactFrame& f, std::string_view text,
                              const PacketHeader& h) {
  SourceKey* key = state.keys.find(static_cast<uint32_t>(h.source_aid));
  if (key == nullptr && !state.keys.require_keys) return {PacketAuth::kPlain};
  if (key == nullptr || !compact_mac_matches(key->mac, f, text)) {
    count(Counter::kErrorUnauthenticated);
    return {PacketAuth::kUnauthenticated};
  }
  // The compact frame already carries its code as a field, so nothing is loaded from packet bytes;
  // the window rule is the same as for a full packet.
  return check_window(*key, state.find_source(static_cast<uint32_t>(h.source_aid)), h, f.mac);
}

void commit_packet_auth(FusionState& state, const PacketHeader& h, const AuthResult& auth) {
  if (auth.outcome != PacketAuth::kAccepted) return;
  SourceKey* key = state.keys.find(static_cast<uint32_t>(h.source_aid));
  // No comparison is needed: check_window accepted either a later timestamp or a repeat of this
  // very one, so the key's window cannot move back while state.mu stays held from check to commit.
  if (key != nullptr) key->last_timestamp = h.timestamp_raw;
}

SourceTemplates* note_accepted_window(FusionState& state, const PacketHeader& h,
                                      const AuthResult& auth) {
  if (auth.outcome != PacketAuth::kAccepted) return nullptr;
  SourceTemplates* reg = state.find_source(static_cast<uint32_t>(h.source_aid));
  if (reg != nullptr) reg->note_window(h.timestamp_raw);
  return reg;
}

void settle_reply(FusionState& state, const PacketHeader& h, const AuthResult& auth,
                  bool delivered) {
  if (auth.outcome != PacketAuth::kAccepted) return;
  MutexLock lock(state.mu);
  SourceKey* key = state.keys.find(static_cast<uint32_t>(h.source_aid));
  // The lock was free since the commit, so the key may be gone or its window changed. If 501 was
  // accepted while the reply to 500 was pending, keeping the code of 500 would pair it with the
  // wrong timestamp.
  if (key == nullptr || key->last_timestamp != h.timestamp_raw) return;  // moved on meanwhile
  if (delivered) {
    key->repeatable_code.reset();
  } else {
    // check_window lets a packet with this code and timestamp through again, until a delivered
    // reply clears the code.
    key->repeatable_code = auth.code;
  }
}

std::string_view AuthResult::error() const {
  switch (outcome) {
    case PacketAuth::kUnauthenticated:
      return "unauthenticated";
    case PacketAuth::kReplay:
      return "replay";
    case PacketAuth::kPlain:
    case PacketAuth::kAccepted:
      break;
  }
  return {};
}

}  // namespace tv
