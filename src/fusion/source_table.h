// Records by source id: an open-addressing table of small slots (the id and
// the record's place) over a slab of records that never move while they are
// held, so that a reference to one stays valid while others come and go.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tv {

template <class T>
class SourceTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The slots' share of a record at the fewest records a table of its size
  // holds (just past a growth: three eighths full).
  static constexpr size_t kSlotBytesPerRecord = (8 * sizeof(uint64_t) + 2) / 3;

  SourceTable() = default;
  SourceTable(const SourceTable&) = delete;
  SourceTable& operator=(const SourceTable&) = delete;
  ~SourceTable() { clear(); }

  size_t size() const { return size_; }

  // aid's record, or null.
  T* find(uint32_t aid) {
    const size_t i = slot_of(aid);
    return i == kNoSlot ? nullptr : &at(slots_[i].place - 1);
  }
  const T* find(uint32_t aid) const {
    const size_t i = slot_of(aid);
    return i == kNoSlot ? nullptr : &at(slots_[i].place - 1);
  }

  // aid's record, made (value-initialized) when missing; the bool says it was
  // made.
  std::pair<T*, bool> try_emplace(uint32_t aid) {
    if (T* held = find(aid)) return {held, false};
    if (4 * (size_ + 1) > 3 * slots_.size()) grow();
    const uint32_t place = take_place();
    T* const t = std::construct_at(place_ptr(place));
    const size_t mask = slots_.size() - 1;
    size_t i = home(aid, mask);
    while (slots_[i].place != 0) i = (i + 1) & mask;
    slots_[i] = {aid, place + 1};
    ++size_;
    return {t, true};
  }

  // Destroys aid's record; nothing when it holds none. Allocates nothing.
  void erase(uint32_t aid) {
    size_t i = slot_of(aid);
    if (i == kNoSlot) return;
    const uint32_t place = slots_[i].place - 1;
    std::destroy_at(place_ptr(place));
    give_place(place);
    // Moves back the slots after i that their probe passed i to reach.
    const size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; slots_[j].place != 0; j = (j + 1) & mask) {
      const size_t k = home(slots_[j].aid, mask);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = {};
    if (--size_ == 0) clear();
  }

  // Visits every record as visit(aid, record), in no order. visit may not add
  // or erase records.
  template <class F>
  void for_each(F&& visit) {
    for (const Slot& s : slots_) {
      if (s.place != 0) visit(s.aid, at(s.place - 1));
    }
  }
  template <class F>
  void for_each(F&& visit) const {
    for (const Slot& s : slots_) {
      if (s.place != 0) visit(s.aid, static_cast<const T&>(at(s.place - 1)));
    }
  }

  // Destroys every record and lets go of all memory.
  void clear() {
    for (const Slot& s : slots_) {
      if (s.place != 0) std::destroy_at(place_ptr(s.place - 1));
    }
    std::vector<Slot>().swap(slots_);
    std::allocator<T> alloc;
    for (size_t k = 0; k < chunks_.size(); ++k) {
      if (chunks_[k] != nullptr) alloc.deallocate(chunks_[k], chunk_size(k));
      chunks_[k] = nullptr;
    }
    size_ = 0;
    fresh_ = 0;
    free_ = kNone;
  }

 private:
  struct Slot {
    uint32_t aid = 0;
    uint32_t place = 0;  // the record's place + 1; 0: empty
  };
  static_assert(sizeof(Slot) == sizeof(uint64_t));
  // A place that is free holds the next free place in its first bytes.
  static_assert(sizeof(T) >= sizeof(uint32_t));
  static constexpr size_t kNoSlot = SIZE_MAX;
  static constexpr uint32_t kFirstChunk = 16;

  // Sixty-four ids in a row take slots in a row: a fleet's ids are often
  // given out in order, and its batches go through them so, reading the
  // slots as they lie. The runs of 64 are spread by a multiplicative hash.
  static size_t home(uint32_t aid, size_t mask) {
    const uint64_t run = (uint64_t{aid >> 6} * 0x9E3779B97F4A7C15u) >> 32;
    return static_cast<size_t>((run << 6) | (aid & 63)) & mask;
  }
  size_t slot_of(uint32_t aid) const {
    if (slots_.empty()) return kNoSlot;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(aid, mask);; i = (i + 1) & mask) {
      if (slots_[i].place == 0) return kNoSlot;
      if (slots_[i].aid == aid) return i;
    }
  }

  // Chunk 0 holds places [0, 16), chunk k > 0 places [16 << (k - 1), 16 << k):
  // each as large as all before it, so that the slab grows as a vector does
  // but never moves what it holds.
  static size_t chunk_size(size_t k) {
    return k == 0 ? kFirstChunk : size_t{kFirstChunk} << (k - 1);
  }
  static std::pair<size_t, size_t> locate(uint32_t place) {
    if (place < kFirstChunk) return {0, place};
    const size_t k = static_cast<size_t>(std::bit_width(place / kFirstChunk));
    return {k, place - (size_t{kFirstChunk} << (k - 1))};
  }
  T* place_ptr(uint32_t place) const {
    const auto [k, off] = locate(place);
    return chunks_[k] + off;
  }
  T& at(uint32_t place) const { return *std::launder(place_ptr(place)); }

  uint32_t take_place() {
    if (free_ != kNone) {
      const uint32_t place = free_;
      std::memcpy(&free_, static_cast<void*>(place_ptr(place)), sizeof(free_));
      return place;
    }
    const auto [k, off] = locate(fresh_);
    if (off == 0 && chunks_[k] == nullptr) chunks_[k] = std::allocator<T>().allocate(chunk_size(k));
    return fresh_++;
  }
  void give_place(uint32_t place) {
    std::memcpy(static_cast<void*>(place_ptr(place)), &free_, sizeof(free_));
    free_ = place;
  }

  void grow() {
    const size_t n = slots_.empty() ? 16 : 2 * slots_.size();
    std::vector<Slot> old(n);
    old.swap(slots_);
    const size_t mask = n - 1;
    for (const Slot& s : old) {
      if (s.place == 0) continue;
      size_t i = home(s.aid, mask);
      while (slots_[i].place != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // a power of two, or empty
  std::array<T*, 33> chunks_{};
  size_t size_ = 0;
  uint32_t fresh_ = 0;     // the first place never used
  uint32_t free_ = kNone;  // the last place given back
};

}  // namespace tv
