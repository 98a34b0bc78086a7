// The index a process keeps of a journal (store/registry_journal.h): the
// latest entry of each template (source and id), in little memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv {

// Where an entry is in the journal, and in which form.
struct JournalSpan {
  uint64_t offset;
  uint32_t size;
  bool old_form;  // of a "TVJ1" record
  bool operator<(const JournalSpan& o) const { return offset < o.offset; }
};
using JournalSpans = std::vector<JournalSpan>;

// Mixes a key with a seed of this process, so that sources and ids a peer
// picks do not pick the slots they fall into.
uint64_t journal_key_mix(uint64_t key);

// The latest entry of each template (source and id) of a journal, in little
// memory: the entries in one array (24 bytes each), found through two
// open-addressed tables of their positions, one by source and id, one by
// source (its first entry; the others are chained through next). Entries
// are added or moved, at most the bound given, and removed only all at
// once (clear) or by source (keep_below, which builds the table again).
class JournalEntryTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Sets aid's tid to span; false, changing nothing, when it is new and
  // the table holds bound entries already.
  bool put(uint32_t aid, uint32_t tid, const JournalSpan& span, uint64_t bound) {
    const uint64_t key = (uint64_t{aid} << 32) | tid;
    if (by_key_.empty()) rehash(16);
    size_t slot = journal_key_mix(key) & (by_key_.size() - 1);
    for (; by_key_[slot] != kNone; slot = (slot + 1) & (by_key_.size() - 1)) {
      Entry& e = entries_[by_key_[slot]];
      if (e.aid == aid && e.tid == tid) {
        e.set(span);
        return true;
      }
    }
    if (entries_.size() >= bound || entries_.size() >= kNone - 1) return false;
    const auto at = static_cast<uint32_t>(entries_.size());
    Entry e{aid, tid, 0, 0, kNone};
    e.set(span);
    by_key_[slot] = at;
    size_t a = aid_slot(aid);
    if (by_aid_[a] == kNone) {
      by_aid_[a] = at;
      ++aids_;
    } else {
      e.next = entries_[by_aid_[a]].next;
      entries_[by_aid_[a]].next = at;
    }
    entries_.push_back(e);
    if (2 * (entries_.size() + 1) > by_key_.size()) rehash(2 * by_key_.size());
    return true;
  }

  bool has(uint32_t aid) const { return !by_aid_.empty() && by_aid_[aid_slot(aid)] != kNone; }

  // aid's entries in file order.
  JournalSpans spans(uint32_t aid) const {
    JournalSpans out;
    if (by_aid_.empty()) return out;
    for (uint32_t i = by_aid_[aid_slot(aid)]; i != kNone; i = entries_[i].next) {
      out.push_back(entries_[i].span());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The sources, in order.
  std::vector<uint32_t> aids() const {
    std::vector<uint32_t> out;
    out.reserve(aids_);
    for (const uint32_t i : by_aid_) {
      if (i != kNone) out.push_back(entries_[i].aid);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Keeps only the sources below aid.
  void keep_below(uint32_t aid) {
    std::vector<Entry> kept;
    for (const Entry& e : entries_) {
      if (e.aid < aid) kept.push_back(e);
    }
    clear();
    for (const Entry& e : kept) put(e.aid, e.tid, e.span(), kNone);
  }

  size_t size() const { return entries_.size(); }
  size_t sources() const { return aids_; }
  void clear() {
    std::vector<Entry>().swap(entries_);
    std::vector<uint32_t>().swap(by_key_);
    std::vector<uint32_t>().swap(by_aid_);
    aids_ = 0;
  }

 private:
  struct Entry {
    uint32_t aid;
    uint32_t tid;
    uint64_t offset;
    uint32_t size_form;  // size * 2, + 1 in the old form
    uint32_t next;       // aid's next entry
    void set(const JournalSpan& s) {
      offset = s.offset;
      size_form = (s.size << 1) | (s.old_form ? 1u : 0u);
    }
    JournalSpan span() const { return {offset, size_form >> 1, (size_form & 1) != 0}; }
  };

  size_t aid_slot(uint32_t aid) const {
    size_t slot = journal_key_mix(aid) & (by_aid_.size() - 1);
    while (by_aid_[slot] != kNone && entries_[by_aid_[slot]].aid != aid) {
      slot = (slot + 1) & (by_aid_.size() - 1);
    }
    return slot;
  }

  void rehash(size_t slots) {
    by_key_.assign(slots, kNone);
    by_aid_.assign(slots, kNone);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      size_t k = journal_key_mix((uint64_t{e.aid} << 32) | e.tid) & (slots - 1);
      while (by_key_[k] != kNone) k = (k + 1) & (slots - 1);
      by_key_[k] = i;
    }
    // Every chain keeps its entries; its first one is found again.
    std::vector<bool> linked(entries_.size(), false);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      for (uint32_t j = entries_[i].next; j != kNone && !linked[j]; j = entries_[j].next) {
        linked[j] = true;
      }
    }
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      if (!linked[i]) by_aid_[aid_slot(entries_[i].aid)] = i;
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> by_key_;
  std::vector<uint32_t> by_aid_;
  size_t aids_ = 0;
};

}  // namespace tv
