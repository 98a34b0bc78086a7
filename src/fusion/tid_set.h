// A set of template ids, as a template table notes the templates changed since its
// file was last read or written.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tv {

// The first id a frame cannot carry (its template id is one byte).
inline constexpr uint32_t kFirstUnsendableTid = 256;

// A set of template ids: the ids a frame can carry (nearly all there are)
// as bits, any others in a sorted list. The first 64 ids (a source's first
// forty templates) are held inline; the rest, which few sources reach, in a
// block of their own made at the first such id and kept when the set is
// cleared, so that noting and clearing cost no allocation after it. Visited
// in ascending order.
class TidSet {
 public:
  TidSet() = default;
  TidSet(const TidSet& o)
      : first_(o.first_), rest_(o.rest_ ? std::make_unique<Rest>(*o.rest_) : nullptr) {}
  TidSet& operator=(const TidSet& o) {
    if (this != &o) *this = TidSet(o);
    return *this;
  }
  TidSet(TidSet&&) noexcept = default;
  TidSet& operator=(TidSet&&) noexcept = default;

  void insert(uint32_t tid) {
    if (tid < 64) {
      first_ |= uint64_t{1} << tid;
    } else {
      insert_rest(tid);
    }
  }
  bool contains(uint32_t tid) const;
  bool empty() const { return first_ == 0 && (rest_ == nullptr || rest_->empty()); }
  void clear() {
    first_ = 0;
    if (rest_ != nullptr) {
      rest_->low = {};
      rest_->high.clear();
    }
  }
  template <class F>
  void for_each(F&& visit) const {
    for (uint64_t bits = first_; bits != 0; bits &= bits - 1) {
      visit(static_cast<uint32_t>(std::countr_zero(bits)));
    }
    if (rest_ == nullptr) return;
    for (size_t w = 0; w < rest_->low.size(); ++w) {
      for (uint64_t bits = rest_->low[w]; bits != 0; bits &= bits - 1) {
        visit(static_cast<uint32_t>(64 + w * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
    for (uint32_t tid : rest_->high) visit(tid);
  }

 private:
  struct Rest {
    std::array<uint64_t, kFirstUnsendableTid / 64 - 1> low{};  // ids 64 and up
    std::vector<uint32_t> high;                                // sorted
    bool empty() const {
      for (const uint64_t w : low) {
        if (w != 0) return false;
      }
      return high.empty();
    }
  };
  void insert_rest(uint32_t tid);

  uint64_t first_ = 0;
  std::unique_ptr<Rest> rest_;
};

}  // namespace tv
