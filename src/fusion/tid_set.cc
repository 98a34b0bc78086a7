#include "fusion/tid_set.h"

#include <algorithm>

namespace tv {

bool TidSet::contains(uint32_t tid) const {
  if (tid < kFirstUnsendableTid) return (low_[tid >> 6] >> (tid & 63)) & 1;
  return std::binary_search(high_.begin(), high_.end(), tid);
}

void TidSet::insert_high(uint32_t tid) {
  const auto at = std::lower_bound(high_.begin(), high_.end(), tid);
  if (at == high_.end() || *at != tid) high_.insert(at, tid);
}

}  // namespace tv
