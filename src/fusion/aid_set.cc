/*
 * Keeps 32-bit ids in an open-addressed table, probing linearly from a multiplicative hash.
 * Lookup, insertion and erasure share find, which must meet an empty slot to stop on a missing
 * key, so insert calls grow before it takes a slot. Erasure leaves a marker so that probe chains
 * running past it stay whole; grow and clear drop the markers.
 */
#include "fusion/aid_set.h"

namespace tv {
namespace {

size_t slot_of(uint32_t key, size_t mask) {
  return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15u) >> 32) & mask;
}

}  // namespace

size_t AidSet::find(uint32_t key) const {
  // Zero is also the size of an empty table, so callers read it as not found.
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i] == key) return i;
    if (slots_[i] == kEmpty) return slots_.size();
  }
}

bool AidSet::contains(uint32_t aid) const {
  if (aid == UINT32_MAX) return has_max_;
  return find(aid + 1) < slots_.size();
}

void AidSet::insert(uint32_t aid) {
  if (aid == UINT32_MAX) {
    size_ += has_max_ ? 0 : 1;
    has_max_ = true;
    return;
  }
  const uint32_t key = aid + 1;
  if (find(key) < slots_.size()) return;
  // At most half the slots used, so a probe always meets an empty one.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = slot_of(key, mask);
  while (slots_[i] != kEmpty && slots_[i] != kGone) i = (i + 1) & mask;
  // A reused erased slot was counted in used_ already.
  if (slots_[i] == kEmpty) ++used_;
  slots_[i] = key;
  ++size_;
}

void AidSet::erase(uint32_t aid) {
  if (aid == UINT32_MAX) {
    size_ -= has_max_ ? 1 : 0;
    has_max_ = false;
    return;
  }
  const size_t i = find(aid + 1);
  if (i >= slots_.size()) return;
  slots_[i] = kGone;
  --size_;
  if (size_ == 0) clear();
}

void AidSet::clear() {
  std::vector<uint32_t>().swap(slots_);
  size_ = used_ = 0;
  has_max_ = false;
}

void AidSet::grow() {
  // Erased slots are dropped on the way: the new table is sized by the ids
  // alone, a quarter full.
  const size_t held = size_ - (has_max_ ? 1 : 0);
  // With 8 of 16 slots used, 8 live ids lead to 64 slots, but 3 live ones to 16 again.
  size_t n = 16;
  while (4 * (held + 1) > n) n *= 2;
  std::vector<uint32_t> old;
  old.swap(slots_);
  slots_.assign(n, kEmpty);
  used_ = 0;
  const size_t mask = n - 1;
  for (const uint32_t key : old) {
    if (key == kEmpty || key == kGone) continue;
    size_t i = slot_of(key, mask);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = key;
    ++used_;
  }
}

}  // namespace tv
