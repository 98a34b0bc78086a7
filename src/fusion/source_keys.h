// Keys of a context's sources, set by the host at run time and kept only in
// memory: never written to a registry file, wiped when removed, replaced or
// when the context goes. With each key, the replay window: the timestamp of
// the last packet accepted from that source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "wire/mac.h"

namespace tv {

inline constexpr size_t kSourceKeyBytes = 32;

struct SourceKey {
  // The key, prepared for computing codes; its state is wiped with it.
  PacketMacKey mac;
  // The last timestamp accepted under any key of the source; a packet must
  // carry a later one.
  std::optional<uint64_t> last_timestamp;
  // The code of the packet at last_timestamp while its reply has not reached
  // the caller (a buffer too small): that packet alone may come again.
  std::optional<uint32_t> repeatable_code;
};

class SourceKeys {
 public:
  SourceKeys() = default;
  SourceKeys(const SourceKeys&) = delete;
  SourceKeys& operator=(const SourceKeys&) = delete;

  // Sets or replaces aid's key (kSourceKeyBytes at key); a replaced key is
  // wiped, the replay window stays (rotating a key does not make old packets
  // new). False, and aid without a key, only when libcrypto fails.
  bool set(uint32_t aid, const uint8_t* key);
  // Wipes and forgets aid's key and window; false when aid had none.
  bool remove(uint32_t aid);
  // Forgets aid's window, for a device whose clock went back; false when
  // aid has no key.
  bool reset_window(uint32_t aid);
  // Sets aid's window to timestamp (as if a packet of that time had just
  // been accepted and its reply delivered), for a host that keeps windows
  // beside its template table documents; false when aid has no key.
  bool set_window(uint32_t aid, uint64_t timestamp);
  SourceKey* find(uint32_t aid);

  // Every source of the context must have a key.
  bool require_keys = false;

  // Whether the context holds what only its host can give back (a key, or
  // the rule that keys are required): such a context must not be let go.
  bool holds_any() const { return require_keys || !keys_.empty(); }

 private:
  std::unordered_map<uint32_t, SourceKey> keys_;
};

}  // namespace tv
