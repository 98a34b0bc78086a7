/*
 * Keeps a source's key and replay window in one map entry, so erasing it drops both; window
 * changes never create one.
 */
#include "fusion/source_keys.h"

#include <span>

namespace tv {

bool SourceKeys::set(uint32_t aid, const uint8_t* key) {
  if (keys_[aid].mac.set(std::span<const uint8_t>(key, kSourceKeyBytes)).ok()) return true;
  // Also drops the window, since an entry left here would count as a key.
  keys_.erase(aid);
  return false;
}

bool SourceKeys::remove(uint32_t aid) { return keys_.erase(aid) != 0; }

bool SourceKeys::reset_window(uint32_t aid) {
  SourceKey* k = find(aid);
  if (k == nullptr) return false;
  k->last_timestamp.reset();
  k->repeatable_code.reset();
  return true;
}

bool SourceKeys::set_window(uint32_t aid, uint64_t timestamp) {
  SourceKey* k = find(aid);
  if (k == nullptr) return false;
  k->last_timestamp = timestamp;
  // The code belonged to the packet at the old timestamp.
  k->repeatable_code.reset();
  return true;
}

// The pointer survives other insertions, until aid's entry is erased.
SourceKey* SourceKeys::find(uint32_t aid) {
  if (keys_.empty()) return nullptr;  // most contexts: no hash at all
  auto it = keys_.find(aid);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace tv
