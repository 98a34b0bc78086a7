// Registry saves gathered over one batch call and written at its end, so a
// source whose readings change its file many times in a call is written once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "fusion/fusion_state.h"
#include "store/store_memo.h"
#include "wire/utf8.h"

namespace tv {

// The registry root of a binary batch request: bytes that are not UTF-8 name
// no directory, like an empty root.
inline std::string_view batch_registry_root(std::string_view bytes) {
  return is_valid_utf8(bytes) ? bytes : std::string_view();
}

class PendingSaves {
 public:
  // Marks the file of aid (whose template table reg is) as due, and keeps the
  // state from letting go of aid before it is written (what a call learns
  // is bounded by its request). Only the first note of a source in a call
  // does anything.
  void note(FusionState& state, SourceTemplates& reg, uint32_t aid) TV_REQUIRES(state.mu) {
    if (save_due(reg)) return;
    save_due(reg) = true;
    due_.push_back(&reg);
    aids_.push_back(aid);
    state.pin(aid);
  }

  // Saves every marked source once, under the lock the call held for its
  // changes, and forgets them; the state may let go of them again.
  // Nothing is written without a root.
  void flush(FusionState& state, std::string_view root) TV_REQUIRES(state.mu);

 private:
  std::vector<uint32_t> aids_;  // in the order noted
  // Their registries: pinned sources stay where they are until flush.
  std::vector<SourceTemplates*> due_;
};

}  // namespace tv
