/*
 * Clears the due marks, then saves the noted sources in ascending aid order.
 */
#include "store/pending_saves.h"

#include <algorithm>

#include "store/registry_files.h"

namespace tv {

void PendingSaves::flush(FusionState& state, std::string_view root) {
  for (SourceTemplates* reg : due_) save_due(*reg) = false;
  due_.clear();
  std::sort(aids_.begin(), aids_.end());
  registry_save_all(state, aids_, root);
  aids_.clear();
  // Comes last, as the pins keep the sources in the state until they are saved.
  state.unpin_all();
}

}  // namespace tv
