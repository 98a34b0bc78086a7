/*
 * Serves loads and saves through a host's callbacks in place of the files. The store is kept under
 * a mutex and handed out by copy, so callbacks run without the mutex held, and a call under way
 * keeps the store it began with. A save loads the document again, merges it with the source's
 * templates and hands back the whole text.
 */
#include "store/registry_host.h"

#include "store/registry_disk.h"
#include "store/registry_text.h"
#include "wire/mutex.h"

namespace tv {

namespace {

Mutex g_store_mu;
RegistryStore g_store TV_GUARDED_BY(g_store_mu);  // no callbacks: the files

// The host store's document for aid: kRead, kMissing, kTooLarge or (a
// failure) kUnreadable.
ReadOutcome read_from_host(const RegistryStore& store, std::string_view root, uint32_t aid,
                           std::string& text) {
  text.resize(4096);
  // A document of 10000 bytes does not fit the first 4096: the buffer grows to the length returned
  // and the second try reads it.
  for (int tries = 0; tries < 3; ++tries) {
    const int64_t n =
        store.load(store.user, root.data(), root.size(), aid, text.data(), text.size());
    if (n == -1) return ReadOutcome::kMissing;
    if (n < 0) return ReadOutcome::kUnreadable;
    if (static_cast<uint64_t>(n) > kMaxRegistryFileBytes) return ReadOutcome::kTooLarge;
    // Taken before the resize, after which any length would seem to fit.
    const bool fits = static_cast<uint64_t>(n) <= text.size();
    text.resize(static_cast<size_t>(n));
    if (fits) return ReadOutcome::kRead;
  }
  return ReadOutcome::kUnreadable;  // grew every time it was asked
}

}  // namespace

RegistryStore current_registry_store() {
  MutexLock lock(g_store_mu);
  return g_store;
}

void set_registry_store(const RegistryStore* store) {
  MutexLock lock(g_store_mu);
  // Callers test a single callback to choose between host and files, so a store counts only with
  // both.
  const bool whole = store != nullptr && store->load != nullptr && store->save != nullptr;
  g_store = whole ? *store : RegistryStore();
}

Result<SourceTemplates> load_from_host(const RegistryStore& store, std::string_view root,
                                       uint32_t aid, std::string& text) {
  const ReadOutcome read = read_from_host(store, root, aid, text);
  if (read == ReadOutcome::kMissing) return Error::kNotFound;
  return read == ReadOutcome::kRead ? parse_registry_text(text) : Error::kInvalid;
}

bool save_to_host(const RegistryStore& store, std::string_view root, uint32_t aid,
                  const SourceTemplates& reg, uint64_t& stamp) {
  std::string current, text;
  const ReadOutcome read = read_from_host(store, root, aid, current);
  // After a failed or too large read, saving would replace a document whose entries were not
  // merged.
  if (read != ReadOutcome::kRead && read != ReadOutcome::kMissing) return false;
  return merge_registry_text(aid, reg, read == ReadOutcome::kRead ? &current : nullptr, text,
                             stamp) == MergeOutcome::kOk &&
         store.save(store.user, root.data(), root.size(), aid, text.data(), text.size()) == 1;
}

}  // namespace tv
