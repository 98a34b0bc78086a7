#include "fusion/source_keys.h"

#include "wire/mac.h"

namespace tv {

SourceKeys::~SourceKeys() {
  for (auto& [aid, k] : keys_) secure_wipe(k.key.data(), k.key.size());
}

void SourceKeys::set(uint32_t aid, const uint8_t* key) {
  SourceKey& k = keys_[aid];
  secure_wipe(k.key.data(), k.key.size());
  for (size_t i = 0; i < kSourceKeyBytes; ++i) k.key[i] = key[i];
}

bool SourceKeys::remove(uint32_t aid) {
  auto it = keys_.find(aid);
  if (it == keys_.end()) return false;
  secure_wipe(it->second.key.data(), it->second.key.size());
  keys_.erase(it);
  return true;
}

bool SourceKeys::reset_window(uint32_t aid) {
  SourceKey* k = find(aid);
  if (k == nullptr) return false;
  k->last_timestamp.reset();
  k->repeatable_code.reset();
  return true;
}

SourceKey* SourceKeys::find(uint32_t aid) {
  auto it = keys_.find(aid);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace tv
