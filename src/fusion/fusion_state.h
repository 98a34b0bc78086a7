// Per-context memory of the fusion codec: for every source id, the learned
// templates (signature, template id, last values), held within limits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fusion/aid_set.h"
#include "fusion/compact_values.h"
#include "fusion/process_budget.h"
#include "fusion/record_memo.h"
#include "fusion/source_keys.h"
#include "fusion/source_table.h"
#include "fusion/tid_set.h"
#include "fusion/value_list.h"
#include "wire/mutex.h"
#include "wire/result.h"

namespace tv {

inline constexpr uint32_t kFirstTemplateId = 24;
// Sources let go that a state remembers (8 to 16 bytes each, beside its
// budget): see FusionState::was_let_go.
inline constexpr size_t kLetGoRemembered = size_t{1} << 22;
inline constexpr uint32_t kMaxTemplateId = 4294967295u;

// What one state may learn. A packet or reading that would pass a limit is
// refused and changes nothing; a context over its byte budget lets go of its
// least recently used sources instead, and refuses only what one source
// alone could not hold.
struct StateLimits {
  uint32_t templates_per_source = 256;
  uint32_t values_per_template = 1024;
  uint32_t signature_bytes = 262144;
  uint64_t context_bytes = uint64_t{2} << 30;
};

// Bytes the state counts for its bookkeeping besides the strings' and the
// value arrays' own heap blocks: a source's entry (its template table, memo
// and place in the use order) in the source table's slab and its share of
// the table's slots, and the registry store's memo
// of its file (when it has a registry root); a template's block, its place in
// the table's array (with the room an array keeps as it grows) and in the
// journal's places. Checked against the sizes they stand for, so that
// resident memory under a flood of new sources stays near the count.
inline constexpr size_t kSourceOverheadBytes = 280;
inline constexpr size_t kTemplateOverheadBytes = 216;

// What a template of this signature and these values will hold, by sizes.
size_t estimate_template_bytes(std::string_view sig, std::span<const std::string_view> values);

class ReaderCache;
class ReaderSlot;

// What the receiving side derives from a template's signature and keeps with
// it (the compiled form its readings are written with). Its bytes must not
// change while it is held; it goes when the signature changes, and a state
// holds only a bounded number of them (ReaderCache): a template whose reader
// was let go compiles it again from its signature.
class TemplateReader {
 public:
  TemplateReader() = default;
  TemplateReader(const TemplateReader&) = delete;
  TemplateReader& operator=(const TemplateReader&) = delete;
  virtual ~TemplateReader();
  virtual size_t bytes() const = 0;

 private:
  friend class ReaderCache;
  friend class ReaderSlot;
  // The cache's use order (null: held outside any cache) and the slot that
  // owns the reader.
  ReaderCache* cache_ = nullptr;
  TemplateReader* older_ = nullptr;
  TemplateReader* newer_ = nullptr;
  ReaderSlot* slot_ = nullptr;
  size_t held_bytes_ = 0;  // bytes() when the cache took it
};

// Holds a template's reader. A copy of a template starts without one.
class ReaderSlot {
 public:
  ReaderSlot() = default;
  ReaderSlot(const ReaderSlot&) noexcept {}
  ReaderSlot& operator=(const ReaderSlot&) noexcept {
    reset();
    return *this;
  }
  ReaderSlot(ReaderSlot&& o) noexcept : p_(std::move(o.p_)) { adopt(); }
  ReaderSlot& operator=(ReaderSlot&& o) noexcept {
    if (this != &o) {
      p_ = std::move(o.p_);
      adopt();
    }
    return *this;
  }

  TemplateReader* get() const { return p_.get(); }
  void reset(std::unique_ptr<TemplateReader> p = nullptr) {
    p_ = std::move(p);
    adopt();
  }
  size_t bytes() const { return p_ != nullptr ? p_->bytes() : 0; }

 private:
  void adopt() {
    if (p_ != nullptr) p_->slot_ = this;
  }
  std::unique_ptr<TemplateReader> p_;
};

// Most readers a state keeps, and the share of its byte budget they may take
// (a reader of the day's shape is about 1.9 KB: 4096 of them take 8 MB).
inline constexpr size_t kMaxHeldReaders = 4096;
inline constexpr size_t kReaderBudgetShare = 16;

// The readers a state holds, least recently used first: at most max_count of
// them in at most max_bytes, counted to the state beside its sources (a
// template's reader is the same for every packet of it, so that a source
// costs its reader only while it is among the busiest). A reader let go
// leaves its slot empty.
class ReaderCache {
 public:
  ReaderCache() = default;
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;
  ~ReaderCache() { clear(); }

  // Puts reader into slot as the most recently used, then lets go of the
  // least recently used others while past the limits.
  void hold(ReaderSlot& slot, std::unique_ptr<TemplateReader> reader);
  // Marks r the most recently used.
  void touch(TemplateReader& r) {
    if (r.cache_ != this || &r == newest_) return;
    unlink(r);
    link_newest(r);
  }
  // Lets go of every reader but keep (null: all).
  void clear(const TemplateReader* keep = nullptr);
  // About how many readers the cache holds before it lets go of one: its
  // count limit, or what its byte limit holds of readers of the size of
  // those it holds.
  size_t capacity() const {
    if (count_ == 0 || bytes_ == 0) return max_count_;
    const size_t room = bytes_ < max_bytes_ ? (max_bytes_ - bytes_) / (bytes_ / count_ + 1) : 0;
    return std::min(max_count_, count_ + room);
  }
  void set_limits(size_t max_count, size_t max_bytes);

  size_t bytes() const { return bytes_; }
  size_t count() const { return count_; }

 private:
  friend class TemplateReader;
  void unlink(TemplateReader& r);
  void link_newest(TemplateReader& r);
  void trim(const TemplateReader* keep);

  TemplateReader* oldest_ = nullptr;
  TemplateReader* newest_ = nullptr;
  size_t bytes_ = 0;
  size_t count_ = 0;
  size_t max_count_ = kMaxHeldReaders;
  size_t max_bytes_ = static_cast<size_t>(StateLimits{}.context_bytes / kReaderBudgetShare);
};

// Holds what compact frames keep of a template's values (CompactMemo), made
// on first use. Copies copy it, so that a copy's bytes are its original's.
class CompactMemoSlot {
 public:
  CompactMemoSlot() = default;
  CompactMemoSlot(const CompactMemoSlot& o)
      : p_(o.p_ != nullptr ? std::make_unique<CompactMemo>(*o.p_) : nullptr) {}
  CompactMemoSlot& operator=(const CompactMemoSlot& o) {
    if (this != &o) p_ = o.p_ != nullptr ? std::make_unique<CompactMemo>(*o.p_) : nullptr;
    return *this;
  }
  CompactMemoSlot(CompactMemoSlot&&) noexcept = default;
  CompactMemoSlot& operator=(CompactMemoSlot&&) noexcept = default;

  CompactMemo* get() const { return p_.get(); }
  CompactMemo& make() {
    if (p_ == nullptr) p_ = std::make_unique<CompactMemo>();
    return *p_;
  }
  // The values changed by other means than a compact packet: the memo is
  // read again from them before its next use (its room stays).
  void invalidate() {
    if (p_ != nullptr) p_->valid = false;
  }
  size_t bytes() const { return p_ != nullptr ? p_->bytes() : 0; }

 private:
  std::unique_ptr<CompactMemo> p_;
};

// What the registry store keeps with a source's template table (store/ gives it
// its meaning): it goes with the template table's content, so a copy gets its
// own, and hears of every signature assigned anew.
class StoreMemo {
 public:
  virtual ~StoreMemo() = default;
  virtual std::unique_ptr<StoreMemo> copy() const = 0;
  virtual void signature_changed(uint32_t tid) = 0;
};

// Holds a template table's store memo, and one mark of the store's that belongs
// to the template table's place in the state rather than to its content: a copy
// or a moved template table starts without it, and a template table put in that place
// keeps it.
class StoreSlot {
 public:
  StoreSlot() = default;
  StoreSlot(const StoreSlot& o) : p_(o.p_ != nullptr ? o.p_->copy() : nullptr) {}
  StoreSlot(StoreSlot&& o) noexcept : p_(std::move(o.p_)) {}
  StoreSlot& operator=(const StoreSlot& o) {
    if (this != &o) p_ = o.p_ != nullptr ? o.p_->copy() : nullptr;
    return *this;
  }
  StoreSlot& operator=(StoreSlot&& o) noexcept {
    p_ = std::move(o.p_);
    return *this;
  }

  StoreMemo* get() const { return p_.get(); }
  void reset(std::unique_ptr<StoreMemo> p = nullptr) { p_ = std::move(p); }
  void signature_changed(uint32_t tid) {
    if (p_ != nullptr) p_->signature_changed(tid);
  }

  bool mark = false;

 private:
  std::unique_ptr<StoreMemo> p_;
};

// One learned template: its signature, its last values, the encoder's last
// use of it and what the receiving side keeps with it.
struct Template {
  std::string sig;
  // None for a template whose values were not read whole from a file: a
  // packet that builds on them finds nothing until a full one arrives.
  std::optional<ValueList> values;
  // On SourceTemplates::use_clock, so that a source out of sendable ids gives
  // its least recently used template to a new signature.
  uint64_t used = 0;
  ReaderSlot reader;
  // What compact frames keep of the template (its last packet's time and
  // the memo of its values), made on the first compact packet.
  CompactMemoSlot compact;
  // Of sig, kept with it by SourceTemplates::assign_signature: its value
  // slots, and whether it holds the time mark.
  size_t slots = 0;
  bool has_time_mark = false;
  // When the receiving side last wrote a reading of the template, on
  // FusionState::note_reader_use's clock (0: never): a template read again
  // sooner than the state's readers are let go gets a reader.
  uint32_t last_read = 0;

  // Whether n values fill sig: it holds the time mark and n slots or more.
  bool fillable(size_t n) const { return has_time_mark && slots >= n; }
};

// A source's templates by id, each in a block of its own (a template stays
// where it is while others come and go), found by a linear search of a small
// array: most sources hold one or two templates, none more than its limit
// (256 by default). The array also holds each template's signature hash and
// whether its signature is the one the source's readings of that signature
// go out under (SourceTemplates::find_tid), so that a search by signature
// reads no template but the one it finds.
class TemplateTable {
 public:
  using value_type = std::pair<const uint32_t, Template>;

 private:
  struct Item {
    uint32_t tid;
    bool indexed;  // find_sig finds this template by its signature
    uint64_t sig_hash;
    std::unique_ptr<value_type> node;
  };
  template <class Node, class It>
  class Iter {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    explicit Iter(It it) : it_(it) {}
    Node& operator*() const { return *it_->node; }
    Node* operator->() const { return it_->node.get(); }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++it_;
      return was;
    }
    bool operator==(const Iter& o) const { return it_ == o.it_; }

   private:
    friend class TemplateTable;
    It it_{};
  };

 public:
  using iterator = Iter<value_type, std::vector<Item>::iterator>;
  using const_iterator = Iter<const value_type, std::vector<Item>::const_iterator>;

  TemplateTable() = default;
  TemplateTable(const TemplateTable& o) { *this = o; }
  TemplateTable& operator=(const TemplateTable& o);
  TemplateTable(TemplateTable&&) noexcept = default;
  TemplateTable& operator=(TemplateTable&&) noexcept = default;

  iterator begin() { return iterator(items_.begin()); }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  iterator find(uint32_t tid) { return iterator(items_.begin() + at_of(tid)); }
  const_iterator find(uint32_t tid) const { return const_iterator(items_.begin() + at_of(tid)); }
  bool contains(uint32_t tid) const { return at_of(tid) != items_.size(); }
  Template& at(uint32_t tid);
  const Template& at(uint32_t tid) const;
  // The template tid, made empty when missing.
  Template& operator[](uint32_t tid);
  size_t erase(uint32_t tid);
  void clear() { items_.clear(); }

  // The template indexed under sig (hash: signature_hash(sig)), or end().
  const_iterator find_sig(std::string_view sig, uint64_t hash) const;
  // Indexes tid under its signature (hash given), and no other template of
  // the same signature; or takes tid out of the index.
  void index(uint32_t tid, uint64_t hash);
  void unindex(uint32_t tid);
  template <class F>
  void for_each_indexed(F&& visit) const {
    for (const Item& i : items_) {
      if (i.indexed) visit(i.node->second.sig, i.tid);
    }
  }

  // Heap bytes of the array, for the state's count.
  size_t array_bytes() const { return items_.capacity() * sizeof(Item); }

 private:
  size_t at_of(uint32_t tid) const {
    size_t i = 0;
    while (i < items_.size() && items_[i].tid != tid) ++i;
    return i;
  }
  std::vector<Item> items_;
};

uint64_t signature_hash(std::string_view sig);

struct SourceTemplates {
  TemplateTable templates;
  uint64_t use_clock = 0;
  uint32_t next_tid = kFirstTemplateId;
  // Packets sent for this source since its last full one (saturating); the
  // keyframe rule of the sending side reads it. Not kept in registry files.
  uint32_t sent_since_full = 0;
  // Templates whose signature or values changed since the registry file was
  // last read or written: a save writes these over the file's entries and
  // keeps what the file holds for the others.
  TidSet unsaved;
  // What the registry store knows of this template table's file and journal.
  StoreSlot store;

  // The replay window of the source's key (the last timestamp accepted from
  // it), kept with the templates so that a receiver that starts again from
  // the store refuses what it accepted before; window_unsaved: moved since
  // the store last took it. Sources without a key have none.
  std::optional<uint64_t> replay_window;
  bool window_unsaved = false;
  void note_window(uint64_t timestamp) {
    replay_window = timestamp;
    window_unsaved = true;
  }
  // Whether a save has anything to write.
  bool has_unsaved() const { return window_unsaved || !unsaved.empty(); }
  void clear_unsaved() {
    unsaved.clear();
    window_unsaved = false;
  }

  // What the template table holds, kept up to date by change_template (and by the
  // state for record_memo).
  size_t bytes = kSourceOverheadBytes;

  // Moves on whenever a signature is assigned to a tid.
  uint64_t sig_epoch = 0;
  // Kept by FusionState::keep_record_memo.
  RecordMemo record_memo;

  // The record memo kept with keep_record_memo, while it holds; null otherwise.
  RecordMemo* held_record_memo() {
    return record_memo.text.empty() || record_memo.epoch != sig_epoch ? nullptr : &record_memo;
  }

  // The template the readings of sig go out under, if any: the one sig was
  // last assigned to, while it holds sig.
  std::optional<uint32_t> find_tid(std::string_view sig) const {
    const auto it = templates.find_sig(sig, signature_hash(sig));
    if (it == templates.end()) return std::nullopt;
    return it->first;
  }
  // The signatures find_tid finds and their templates, in ascending order of
  // signature. For checks.
  std::vector<std::pair<std::string, uint32_t>> signature_index() const;

  Template* find_template(uint32_t tid) {
    auto it = templates.find(tid);
    return it == templates.end() ? nullptr : &it->second;
  }
  const Template* find_template(uint32_t tid) const {
    auto it = templates.find(tid);
    return it == templates.end() ? nullptr : &it->second;
  }

  // What template tid holds: its signature copies, value strings and entries.
  size_t template_bytes(uint32_t tid) const;

  // Runs change() on template tid and brings bytes up to date with it.
  template <class F>
  void change_template(uint32_t tid, F&& change) {
    const size_t before = template_bytes(tid);
    change();
    bytes = bytes - before + template_bytes(tid);
  }

  // templates[tid].sig = sig, and find_tid(sig) finds tid; the signature tid
  // held before is forgotten (find_tid no longer finds it). Nothing on the
  // receiving path reads such an entry, and keeping it would let a peer grow
  // the state by one signature per full packet under a single tid; a sender
  // sharing the state meets the signature as new again. Leaves the values
  // alone.
  void assign_signature(uint32_t tid, std::string_view sig);

  // assign_signature, then templates[tid].values = values; the template counts
  // as changed. The caller adjusts next_tid by its own rule.
  void install_template(uint32_t tid, std::string sig, ValueList values);
  void note_changed(uint32_t tid) { unsaved.insert(tid); }

  // next_tid after a full packet installed tid: at least tid + 1, where the
  // largest id wraps to 0 and so changes nothing.
  void note_full_packet_tid(uint32_t tid) {
    const uint32_t after = tid + 1;  // wraps on purpose
    if (after > next_tid) next_tid = after;
  }
  // next_tid after tid was loaded from a file or seeded: at least tid + 1,
  // stopping at the largest id.
  void note_loaded_tid(uint32_t tid) {
    const uint32_t after = tid == kMaxTemplateId ? tid : tid + 1;
    if (after > next_tid) next_tid = after;
  }
};

// A refusal by limit e, counted under its limit. Returns e.
Error refuse(Error e);

// Refuses a signature or value count past the limits.
Status check_template_shape(const StateLimits& limits, std::string_view sig, size_t value_count);

class FusionState {
 public:
  // Held by every operation for the whole state-changing part of its work.
  Mutex mu;

  // Registry of aid, created empty (next_tid 24) when missing. Marks aid as
  // the most recently used source.
  SourceTemplates& source(uint32_t aid) TV_REQUIRES(mu);
  // Registry of aid, or null; never creates one. Marks a found aid as the
  // most recently used source.
  SourceTemplates* find_source(uint32_t aid) TV_REQUIRES(mu);
  // Asks the memory system for what the sending side will read of aid (its
  // template table, its memo of the last record and the template that
  // names), so that it arrives while another reading is worked on. Changes
  // nothing.
  void prefetch_source(uint32_t aid) const TV_REQUIRES(mu);
  // Replaces the whole template table of aid (seed, registry file load). Refuses a
  // template table past the limits, leaving the state as it was.
  Status replace_source(uint32_t aid, SourceTemplates templates) TV_REQUIRES(mu);
  // Lets go of aid's template table, so that its next use loads it from the
  // registry store again; its key and replay window stay. False when the
  // state does not hold aid, or holds it pinned (then it stays).
  bool forget_source(uint32_t aid) TV_REQUIRES(mu);

  // Refuses growing aid's template table (null: not held yet) from its present
  // size by `more` bytes less `less` when that alone passes the budget.
  Status check_room(const SourceTemplates* reg, size_t less, size_t more) const TV_REQUIRES(mu);
  // After aid's template table changed: counts its bytes again, then lets go of the
  // least recently used other sources while the context is over its budget.
  void settle(uint32_t aid) TV_REQUIRES(mu);

  // A pinned source is not let go (its changes wait to be written) until
  // unpin_all, which then brings the context back within its budget.
  void pin(uint32_t aid) TV_REQUIRES(mu);
  void unpin_all() TV_REQUIRES(mu);

  const StateLimits& limits() const TV_REQUIRES(mu) { return limits_; }
  // New limits apply to what is learned from now on; the byte budget also
  // lets go of sources at once until the context fits it.
  void set_limits(const StateLimits& limits) TV_REQUIRES(mu);

  // Keeps memo as aid's record memo, naming template tid, when tid holds sig
  // (the signature written from memo) and sig is mapped to tid, and the
  // context has room for the memo as it is; otherwise aid keeps none. A
  // memo is the first thing let go when the context is over its budget,
  // before any source, so memos never change what is kept. Does nothing while memos are off or aid
  // is not held.
  void keep_record_memo(uint32_t aid, std::string_view memo, uint32_t tid, std::string_view sig)
      TV_REQUIRES(mu);
  // Off, no memo is kept and those kept are let go (the sending side then
  // writes and looks up every template, as it would without them).
  void use_record_memos(bool on) TV_REQUIRES(mu);
  bool record_memos_on() const TV_REQUIRES(mu) { return record_memos_on_; }

  // Whether aid was let go to stay within the budget and has not been held
  // since: its next unchanged or differential packet finds nothing to build
  // on, and its sender should be told. Up to kLetGoRemembered sources are
  // remembered, in at most a quarter of the byte budget beside it; past
  // that the memory starts over.
  bool was_let_go(uint32_t aid) const TV_REQUIRES(mu) {
    return let_go_.size() != 0 && let_go_.contains(aid);
  }

  // Keeps reader in slot (of a template of source aid's, or of one outside
  // the state), among the readers the state holds, and lets go of other
  // readers while past their limits, and of other readers and sources while
  // the context is over its budget; touch_reader marks a reader held the
  // most recently used.
  void hold_reader(uint32_t aid, ReaderSlot& slot, std::unique_ptr<TemplateReader> reader)
      TV_REQUIRES(mu);
  void touch_reader(TemplateReader& reader) TV_REQUIRES(mu) { readers_.touch(reader); }
  // Notes a reading of template t written on the receiving side, and says
  // whether t should be given a reader when it has none: while the readers
  // held have room, or when t was read before, fewer readings ago than the
  // readers held would last (a reader compiled for a template read more
  // rarely would be let go before it is used again).
  bool note_reader_use(Template& t) TV_REQUIRES(mu) {
    const uint32_t now = static_cast<uint32_t>(++reads_) | 1;  // never 0
    const uint32_t last = t.last_read;
    t.last_read = now;
    const size_t capacity = readers_.capacity();
    return readers_.count() < capacity || (last != 0 && now - last <= capacity);
  }
  size_t reader_count() const TV_REQUIRES(mu) { return readers_.count(); }
  size_t reader_bytes() const TV_REQUIRES(mu) { return readers_.bytes(); }

  // Bytes accounted to all sources and the readers held, and the number of
  // sources.
  size_t bytes() const TV_REQUIRES(mu) { return bytes_ + readers_.bytes(); }
  size_t source_count() const TV_REQUIRES(mu) { return sources_.size(); }
  // The same bytes counted afresh from every template: equal to bytes() when
  // every change was accounted. For checks; linear in the whole state.
  size_t recount_bytes() const TV_REQUIRES(mu);

  // Keys of the sources whose packets carry an integrity code.
  SourceKeys keys TV_GUARDED_BY(mu);

 private:
  struct Entry {
    SourceTemplates reg;
    // The use order, through the entries themselves (the table's records
    // stay put), so that marking a use touches no block of its own.
    Entry* older = nullptr;
    Entry* newer = nullptr;
    size_t counted = 0;  // reg.bytes as bytes_ holds it
    uint32_t aid = 0;
    bool pinned = false;
  };

  void unlink(Entry& e) TV_REQUIRES(mu) {
    (e.older != nullptr ? e.older->newer : oldest_) = e.newer;
    (e.newer != nullptr ? e.newer->older : newest_) = e.older;
  }
  void link_newest(Entry& e) TV_REQUIRES(mu) {
    e.older = newest_;
    e.newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = &e;
    newest_ = &e;
  }
  void touch(Entry& e) TV_REQUIRES(mu) {
    if (&e == newest_) return;
    unlink(e);
    link_newest(e);
  }
  // aid's entry or null, without touching it. The entry found or made last
  // is kept at hand, so the look-ups one operation makes for one source cost
  // one hash.
  Entry* find_entry(uint32_t aid) TV_REQUIRES(mu) {
    if (last_ != nullptr && last_aid_ == aid) return last_;
    Entry* e = sources_.find(aid);
    if (e == nullptr) return nullptr;
    return keep_at_hand(aid, *e);
  }
  Entry* keep_at_hand(uint32_t aid, Entry& e) TV_REQUIRES(mu) {
    last_aid_ = aid;
    last_ = &e;
    return &e;
  }
  void erase(Entry& e) TV_REQUIRES(mu);
  // erase, counted as an eviction.
  void evict(Entry& e) TV_REQUIRES(mu);
  // Lets go of least recently used sources other than keep until the
  // context fits its budget (or only keep is left).
  void evict_over_budget(const Entry* keep, const TemplateReader* keep_reader = nullptr)
      TV_REQUIRES(mu);
  // Brings the context's byte count up to e's template table.
  void count_entry(Entry& e) TV_REQUIRES(mu);
  // The bytes the state may hold now: its context budget, or less when the
  // process budget does not grant it that much. Grows or shrinks the grant
  // towards what the state holds.
  size_t room() TV_REQUIRES(mu);
  // Lets go of e's record memo, counted.
  void drop_record_memo(Entry& e) TV_REQUIRES(mu);
  // Lets go of every record memo.
  void drop_record_memos() TV_REQUIRES(mu);
  // memoed_ with only the sources that hold a memo, each once.
  void relist_record_memos() TV_REQUIRES(mu);

  ReaderCache readers_ TV_GUARDED_BY(mu);
  uint64_t reads_ TV_GUARDED_BY(mu) = 0;  // see note_reader_use
  SourceTable<Entry> sources_ TV_GUARDED_BY(mu);
  Entry* last_ TV_GUARDED_BY(mu) = nullptr;  // see find_entry
  uint32_t last_aid_ TV_GUARDED_BY(mu) = 0;
  Entry* oldest_ TV_GUARDED_BY(mu) = nullptr;  // the least recently used source
  Entry* newest_ TV_GUARDED_BY(mu) = nullptr;
  size_t bytes_ TV_GUARDED_BY(mu) = 0;  // of the sources alone
  std::vector<uint32_t> pinned_ TV_GUARDED_BY(mu);
  // Sources that may hold a record memo (some listed twice or gone since).
  std::vector<uint32_t> memoed_ TV_GUARDED_BY(mu);
  bool record_memos_on_ TV_GUARDED_BY(mu) = true;
  StateLimits limits_ TV_GUARDED_BY(mu);
  AidSet let_go_ TV_GUARDED_BY(mu);  // see was_let_go
  // What the state holds of the process budget (fusion/process_budget.h).
  BudgetGrant grant_ TV_GUARDED_BY(mu);
};

}  // namespace tv
