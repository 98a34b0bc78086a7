// A set of source ids in one flat table (about 8 bytes an id), as a state
// remembers the sources it let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv {

class AidSet {
 public:
  void insert(uint32_t aid);
  void erase(uint32_t aid);
  bool contains(uint32_t aid) const;
  size_t size() const { return size_; }
  void clear();
  // Heap bytes the table holds.
  size_t bytes() const { return slots_.capacity() * sizeof(uint32_t); }

 private:
  // Slots hold aid + 1 (0: empty, kGone: erased); the largest aid, which
  // has no such slot value, is kept apart.
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kGone = UINT32_MAX;

  size_t find(uint32_t key) const;  // its slot, or the table size
  void grow();

  std::vector<uint32_t> slots_;  // a power of two, or empty
  size_t size_ = 0;              // ids held, the largest included
  size_t used_ = 0;              // slots not empty (ids and erased)
  bool has_max_ = false;
};

}  // namespace tv
