/*
 * Tests and adds ids in three ranges: below 64 in first_, below 256 as bits in the rest block,
 * above that in its sorted list.
 */
#include "fusion/tid_set.h"

#include <algorithm>

namespace tv {

bool TidSet::contains(uint32_t tid) const {
  if (tid < 64) return (first_ >> tid) & 1;
  if (rest_ == nullptr) return false;
  // Word 0 starts at id 64, hence the - 1: id 130 is word 1, bit 2.
  if (tid < kFirstUnsendableTid) return (rest_->low[(tid >> 6) - 1] >> (tid & 63)) & 1;
  return std::binary_search(rest_->high.begin(), rest_->high.end(), tid);
}

void TidSet::insert_rest(uint32_t tid) {
  if (rest_ == nullptr) rest_ = std::make_unique<Rest>();
  if (tid < kFirstUnsendableTid) {
    rest_->low[(tid >> 6) - 1] |= uint64_t{1} << (tid & 63);
    return;
  }
  std::vector<uint32_t>& high = rest_->high;
  const auto at = std::lower_bound(high.begin(), high.end(), tid);
  if (at == high.end() || *at != tid) high.insert(at, tid);
}

}  // namespace tv
