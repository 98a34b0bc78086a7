// The host's registry store: documents (the text of a registry file) a host
// keeps in place of the files, through the callbacks it sets with
// tv_registry_store_set_v1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// The callbacks of tv_registry_store_v1 (public header). load copies aid's
// document into buf when it fits and returns its length, -1 when there is
// none, another negative number on a failure; save replaces the document
// and returns 1, or 0 on a failure.
struct RegistryStore {
  void* user = nullptr;
  int64_t (*load)(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                  size_t cap) = nullptr;
  int32_t (*save)(void* user, const char* root, size_t root_len, uint32_t aid, const char* doc,
                  size_t len) = nullptr;
};

// Sets the process's store; null, or a store lacking a callback, goes back
// to the files. Each load or save uses the store set when it starts.
void set_registry_store(const RegistryStore* store);
// The store set now (no callbacks: the files).
RegistryStore current_registry_store();

// The host's document for aid read into a template table, and its text;
// kNotFound when there is none.
Result<SourceTemplates> load_from_host(const RegistryStore& store, std::string_view root,
                                       uint32_t aid, std::string& text);
// The union of the host's document and reg, handed to the host; stamp as
// merge_registry_text gives it. A document that does not load is the
// host's to repair: it is never overwritten.
bool save_to_host(const RegistryStore& store, std::string_view root, uint32_t aid,
                  const SourceTemplates& reg, uint64_t& stamp);

}  // namespace tv
