/*
 * Keeps signature places in a vector sorted by template id, where lookup, insert and removal share
 * one binary search that relies on that order, and creates a registry's memo on first need.
 */
#include "store/store_memo.h"

#include <algorithm>

namespace tv {

namespace {

// Where tid's place is, or would go, in a list sorted by id.
template <class Places>
auto place_of(Places& places, uint32_t tid) {
  return std::lower_bound(places.begin(), places.end(), tid,
                          [](const auto& e, uint32_t t) { return e.first < t; });
}

}  // namespace

const JournalSigs::At* JournalSigs::find(uint64_t journal, uint32_t tid) const {
  // Journal 0 stands for none, so it finds nothing even while journal_ still has its initial 0.
  if (journal == 0 || journal != journal_) return nullptr;
  const auto it = place_of(by_tid_, tid);
  return it != by_tid_.end() && it->first == tid ? &it->second : nullptr;
}

void JournalSigs::set(uint64_t journal, uint32_t tid, const At& at) {
  if (journal != journal_) {
    by_tid_.clear();
    journal_ = journal;
  }
  // Searched after the clear above, which would invalidate an earlier iterator.
  const auto it = place_of(by_tid_, tid);
  if (it != by_tid_.end() && it->first == tid) {
    it->second = at;
  } else {
    // Inserting at the lower bound keeps the order: 5 goes between 3 and 8.
    by_tid_.insert(it, {tid, at});
  }
}

void JournalSigs::drop(uint32_t tid) {
  const auto it = place_of(by_tid_, tid);
  if (it != by_tid_.end() && it->first == tid) by_tid_.erase(it);
}

FileMemo& file_memo(SourceTemplates& reg) {
  if (reg.store.get() == nullptr) reg.store.reset(std::make_unique<FileMemo>());
  return static_cast<FileMemo&>(*reg.store.get());
}

void set_file_stamp(SourceTemplates& reg, uint64_t stamp) {
  // A missing memo already reads as stamp 0, so none is allocated for it.
  if (stamp == 0 && reg.store.get() == nullptr) return;
  file_memo(reg).file_stamp = stamp;
}

}  // namespace tv
