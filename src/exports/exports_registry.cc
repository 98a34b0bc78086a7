// The registry store a host may set in place of the registry files.
#include "exports/deliver.h"
#include "store/registry_file.h"
#include "store/registry_host.h"
#include "store/registry_journal.h"
#include "tesseravolta_veziza.h"

// Lets the host put its own load and save callbacks in place of the registry files, and controls
// the file limit and the journal of a root. The journal calls take the root as pointer and length,
// so it needs no NUL, and answer 1 or 0. The assert ties the published file limit to the default
// in use.
static_assert(tv::kDefaultRegistryFiles == TV_LIMIT_REGISTRY_FILES);

extern "C" {

TV_API int32_t tv_registry_store_set_v1(const tv_registry_store_v1* store) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    // Null takes the host's store away again.
    if (store == nullptr) {
      tv::set_registry_store(nullptr);
      return 1;
    }
    // Both callbacks are required; a refused call leaves the current store in place. user is
    // passed on unchecked, so it may be null.
    if (store->load == nullptr || store->save == nullptr) return 0;
    const tv::RegistryStore copy{store->user, store->load, store->save};
    tv::set_registry_store(&copy);
    return 1;
  });
}

TV_API int32_t tv_registry_file_limit_set_v1(uint64_t files) {
  tv::set_registry_file_limit(files);
  return 1;
}

TV_API int32_t tv_registry_journal_start_v1(const char* root, size_t root_len) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    // The null test must come first, before a view is built from root.
    return root != nullptr && tv::registry_journal_start(std::string_view(root, root_len)) ? 1 : 0;
  });
}

TV_API int32_t tv_registry_journal_fold_v1(const char* root, size_t root_len) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    return root != nullptr && tv::registry_journal_fold(std::string_view(root, root_len)) ? 1 : 0;
  });
}

TV_API int32_t tv_registry_journal_stop_v1(const char* root, size_t root_len) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    return root != nullptr && tv::registry_journal_stop(std::string_view(root, root_len)) ? 1 : 0;
  });
}

// Takes no root, so the interval is not set per journal.
TV_API int32_t tv_registry_journal_durability_v1(uint32_t sync_every_ms) {
  tv::set_journal_sync_every(sync_every_ms);
  return 1;
}

TV_API int32_t tv_registry_journal_sync_v1(const char* root, size_t root_len) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    return root != nullptr && tv::registry_journal_sync(std::string_view(root, root_len)) ? 1 : 0;
  });
}

}  // extern "C"
