#include "store/registry_files.h"

#include "store/registry_file.h"
#include "store/registry_host.h"
#include "store/registry_journal.h"
#include "store/registry_text.h"
#include "store/store_memo.h"
#include "wire/counters.h"

namespace tv {

namespace {

// registry_save for one source, to the store or the files.
void save_one(FusionState& state, uint32_t aid, std::string_view root, const RegistryStore& store)
    TV_REQUIRES(state.mu) {
  SourceTemplates* reg = state.find_source(aid);
  if (reg == nullptr) return;
  uint64_t stamp = 0;
  const bool saved = store.save != nullptr ? save_to_host(store, root, aid, *reg, stamp)
                                           : save_to_file(aid, *reg, root, stamp);
  set_file_stamp(*reg, saved ? stamp : 0);
  if (saved) reg->clear_unsaved();
  count(saved ? Counter::kRegistrySaves : Counter::kRegistrySaveFailures);
}

}  // namespace

bool registry_root_full(std::string_view root) {
  return usable_registry_root(root) && current_registry_store().save == nullptr &&
         registry_files_full(root);
}

void registry_load(FusionState& state, uint32_t aid, std::string_view root) {
  if (!usable_registry_root(root) || state.find_source(aid) != nullptr) return;
  const RegistryStore store = current_registry_store();
  std::string text;
  Result<SourceTemplates> reg = Error::kNotFound;
  if (store.load != nullptr) {
    reg = load_from_host(store, root, aid, text);
  } else {
    reg = load_journaled(aid, std::string(root), text);
  }
  if (!reg.ok()) {
    if (reg.error() != Error::kNotFound) count(Counter::kRegistryLoadFailures);
    return;
  }
  // A file without templates leaves the source unknown, so the next call
  // tries the file again.
  if (reg->templates.empty()) return;
  reg->clear_unsaved();  // what was just read is what the file holds
  set_file_stamp(*reg, text.empty() ? 0 : text_stamp(text));
  // A file past the state's limits stays on disk but is not taken in (the
  // refusal is counted).
  if (!state.replace_source(aid, std::move(reg).value()).ok()) return;
  count(Counter::kRegistryLoads);
}

void registry_save(FusionState& state, uint32_t aid, std::string_view root) {
  registry_save_all(state, std::span<const uint32_t>(&aid, 1), root);
}

void registry_save_all(FusionState& state, std::span<const uint32_t> aids, std::string_view root) {
  if (!usable_registry_root(root)) return;
  const RegistryStore store = current_registry_store();
  if (store.save == nullptr) {
    if (save_to_journal(state, aids, std::string(root))) return;
  }
  for (uint32_t aid : aids) save_one(state, aid, root, store);
}

}  // namespace tv
