#include "store/pending_saves.h"

#include <algorithm>

#include "store/registry_files.h"

namespace tv {

void PendingSaves::flush(FusionState& state, std::string_view root) {
  std::sort(aids_.begin(), aids_.end());
  const auto end = std::unique(aids_.begin(), aids_.end());
  for (auto it = aids_.begin(); it != end; ++it) registry_save(state, *it, root);
  aids_.clear();
  state.unpin_all();
}

}  // namespace tv
