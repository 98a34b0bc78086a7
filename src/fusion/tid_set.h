// A set of template ids, as a template table notes the templates changed since its
// file was last read or written.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv {

// The first id a frame cannot carry (its template id is one byte).
inline constexpr uint32_t kFirstUnsendableTid = 256;

// A set of template ids: the ids a frame can carry (nearly all there are)
// as bits, any others in a sorted list, so that noting and clearing cost no
// allocation. Visited in ascending order.
class TidSet {
 public:
  void insert(uint32_t tid) {
    if (tid < kFirstUnsendableTid) {
      low_[tid >> 6] |= uint64_t{1} << (tid & 63);
    } else {
      insert_high(tid);
    }
  }
  bool contains(uint32_t tid) const;
  bool empty() const { return (low_[0] | low_[1] | low_[2] | low_[3]) == 0 && high_.empty(); }
  void clear() {
    low_ = {};
    high_.clear();
  }
  template <class F>
  void for_each(F&& visit) const {
    for (size_t w = 0; w < low_.size(); ++w) {
      for (uint64_t bits = low_[w]; bits != 0; bits &= bits - 1) {
        visit(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
    for (uint32_t tid : high_) visit(tid);
  }

 private:
  void insert_high(uint32_t tid);

  std::array<uint64_t, kFirstUnsendableTid / 64> low_{};
  std::vector<uint32_t> high_;  // sorted
};

}  // namespace tv
