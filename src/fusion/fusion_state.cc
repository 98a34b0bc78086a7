/*
 * Keeps learned templates per source under a byte budget by letting go of what was used longest
 * ago. Looking a source up or creating it moves it to the newest end of a linked use order.
 * Changes to its templates correct that source's own byte count, and settle then carries the
 * difference into the state's total and evicts, so a change without a settle leaves the total
 * stale. Record memos go first, then readers, then whole sources. Readers have their own use order
 * and count, which their destructors update, so emptying a slot is enough to release one.
 */
#include "fusion/fusion_state.h"

#include <algorithm>

#include "compress/decompose.h"
#include "wire/counters.h"

namespace tv {

size_t estimate_template_bytes(std::string_view sig, std::span<const std::string_view> values) {
  size_t total = 0;
  for (std::string_view v : values) total += v.size();
  // As a ValueList of them takes them.
  size_t b = kTemplateOverheadBytes + heap_bytes_for(sig.size()) +
             ValueList::heap_bytes_for_values(values.size(), total);
  return b;
}

TemplateReader::~TemplateReader() {
  // A reader held outside a cache has nothing to undo. The size noted in hold is subtracted
  // because bytes() is virtual and the derived part is already destroyed here.
  if (cache_ != nullptr) {
    cache_->unlink(*this);
    --cache_->count_;
    cache_->bytes_ -= held_bytes_;
  }
}

// A missing neighbour means r was at that end of the list, so the end pointer moves instead. The
// links of r itself stay stale until link_newest sets them or r is destroyed.
void ReaderCache::unlink(TemplateReader& r) {
  (r.older_ != nullptr ? r.older_->newer_ : oldest_) = r.newer_;
  (r.newer_ != nullptr ? r.newer_->older_ : newest_) = r.older_;
}

void ReaderCache::link_newest(TemplateReader& r) {
  r.older_ = newest_;
  r.newer_ = nullptr;
  (newest_ != nullptr ? newest_->newer_ : oldest_) = &r;
  newest_ = &r;
}

void ReaderCache::hold(ReaderSlot& slot, std::unique_ptr<TemplateReader> reader) {
  TemplateReader& r = *reader;
  // This destroys any reader the slot held before, whose destructor uncounts it, and points the
  // new reader back at the slot. r stays valid because only ownership moves.
  slot.reset(std::move(reader));
  r.cache_ = this;
  r.held_bytes_ = r.bytes();
  link_newest(r);
  ++count_;
  bytes_ += r.held_bytes_;
  trim(&r);
}

void ReaderCache::trim(const TemplateReader* keep) {
  for (TemplateReader* r = oldest_; r != nullptr && (count_ > max_count_ || bytes_ > max_bytes_);) {
    // Read before the reset, which destroys r and its links. A kept reader is stepped over, so the
    // cache can stay past its limits when that reader alone exceeds them.
    TemplateReader* const newer = r->newer_;
    if (r != keep) r->slot_->reset();  // its destructor unlinks it
    r = newer;
  }
}

void ReaderCache::clear(const TemplateReader* keep) {
  for (TemplateReader* r = oldest_; r != nullptr;) {
    TemplateReader* const newer = r->newer_;
    if (r != keep) r->slot_->reset();
    r = newer;
  }
}

// Lower limits take effect at once, and no reader is spared, not even the newest.
void ReaderCache::set_limits(size_t max_count, size_t max_bytes) {
  max_count_ = max_count;
  max_bytes_ = max_bytes;
  trim(nullptr);
}

uint64_t signature_hash(std::string_view sig) { return std::hash<std::string_view>{}(sig); }

TemplateTable& TemplateTable::operator=(const TemplateTable& o) {
  if (this == &o) return *this;
  // The copies are built aside and swapped in, so an exception while copying leaves this table as
  // it was. Copied templates get blocks of their own and start with empty reader slots.
  std::vector<Item> items;
  items.reserve(o.items_.size());
  for (const Item& i : o.items_) {
    items.push_back({i.tid, i.indexed, i.sig_hash, std::make_unique<value_type>(*i.node)});
  }
  items_.swap(items);
  return *this;
}

// Like a map's: a missing tid throws std::out_of_range (for checks).
Template& TemplateTable::at(uint32_t tid) { return items_.at(at_of(tid)).node->second; }
const Template& TemplateTable::at(uint32_t tid) const { return items_.at(at_of(tid)).node->second; }

Template& TemplateTable::operator[](uint32_t tid) {
  const size_t i = at_of(tid);
  if (i != items_.size()) return items_[i].node->second;
  // The new template is not indexed, so find_sig passes over it until index() is called and its
  // hash of 0 is not consulted.
  items_.push_back({tid, false, 0, std::make_unique<value_type>(tid, Template{})});
  return items_.back().node->second;
}

size_t TemplateTable::erase(uint32_t tid) {
  const size_t i = at_of(tid);
  if (i == items_.size()) return 0;
  // Later items shift down, but their templates live in separate blocks, so references to other
  // templates stay valid. Iterators do not.
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  return 1;
}

TemplateTable::const_iterator TemplateTable::find_sig(std::string_view sig, uint64_t hash) const {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    // The flag and hash are in the array and rule out nearly all items without reading a template.
    // The string comparison settles equal hashes of different signatures.
    if (it->indexed && it->sig_hash == hash && it->node->second.sig == sig) {
      return const_iterator(it);
    }
  }
  return end();
}

void TemplateTable::index(uint32_t tid, uint64_t hash) {
  const size_t at = at_of(tid);
  if (at == items_.size()) return;
  const std::string& sig = items_[at].node->second.sig;
  // At most one template may be indexed per signature. If 24 and 25 both hold the same one,
  // indexing 25 takes 24 out but leaves its template in place.
  for (Item& i : items_) {
    if (i.indexed && i.tid != tid && i.sig_hash == hash && i.node->second.sig == sig) {
      i.indexed = false;
    }
  }
  items_[at].indexed = true;
  items_[at].sig_hash = hash;
}

void TemplateTable::unindex(uint32_t tid) {
  if (const size_t at = at_of(tid); at != items_.size()) items_[at].indexed = false;
}

std::vector<std::pair<std::string, uint32_t>> SourceTemplates::signature_index() const {
  std::vector<std::pair<std::string, uint32_t>> out;
  templates.for_each_indexed(
      [&out](const std::string& sig, uint32_t tid) { out.emplace_back(sig, tid); });
  // The table is in order of insertion, which depends on history, so sorting makes two indexes
  // comparable.
  std::sort(out.begin(), out.end());
  return out;
}

size_t SourceTemplates::template_bytes(uint32_t tid) const {
  const Template* t = find_template(tid);
  // Zero for a missing template lets change_template measure one being created or erased. A held
  // reader is left out here because the reader cache counts it.
  if (t == nullptr) return 0;
  size_t b = kTemplateOverheadBytes + heap_bytes(t->sig) + t->compact.bytes();
  if (t->values) {
    b += t->values->heap_bytes();
  }
  return b;
}

void SourceTemplates::assign_signature(uint32_t tid, std::string_view sig) {
  // Moves on even when the text is the same, so held_record_memo stops returning a memo kept
  // before this call.
  ++sig_epoch;
  Template& t = templates[tid];
  if (t.sig != sig) {
    t.sig.assign(sig);
    // What was derived from the old signature goes with it: the store is told, the reader is
    // dropped, and the slot count and time mark are worked out again.
    store.signature_changed(tid);
    t.reader.reset();
    t.compact.invalidate();
    t.slots = static_cast<size_t>(std::count(sig.begin(), sig.end(), kValueSlot));
    t.has_time_mark = sig.find(kTimeMark) != std::string_view::npos;
  }
  // Needed for an unchanged signature too, since another template may have been indexed under it
  // in the meantime.
  templates.index(tid, signature_hash(sig));
}

void SourceTemplates::install_template(uint32_t tid, std::string sig, ValueList values) {
  change_template(tid, [&] {
    assign_signature(tid, sig);
    Template& t = templates[tid];
    t.values = std::move(values);
    // assign_signature invalidates the memo only when the signature changed, but here the values
    // are new in either case.
    t.compact.invalidate();
  });
  note_changed(tid);
}

// Only limit errors have a counter; others pass through uncounted.
Error refuse(Error e) {
  switch (e) {
    case Error::kLimitTemplates:
      count(Counter::kRefusedTemplates);
      break;
    case Error::kLimitValues:
      count(Counter::kRefusedValues);
      break;
    case Error::kLimitSignatureBytes:
      count(Counter::kRefusedSignatureBytes);
      break;
    case Error::kLimitContextBytes:
      count(Counter::kRefusedContextBytes);
      break;
    case Error::kLimitRegistryFiles:
      count(Counter::kRefusedRegistryFiles);
      break;
    default:
      break;
  }
  return e;
}

Status check_template_shape(const StateLimits& limits, std::string_view sig, size_t value_count) {
  if (value_count > limits.values_per_template) return refuse(Error::kLimitValues);
  if (sig.size() > limits.signature_bytes) return refuse(Error::kLimitSignatureBytes);
  return Status::Ok();
}

// A template's block, and its place in the array (24 bytes, 40 with the room
// an array keeps) and in the store's journal places (24, 32 with room).
static_assert(kTemplateOverheadBytes >= malloc_block(sizeof(TemplateTable::value_type)) + 40 + 32);

SourceTemplates& FusionState::source(uint32_t aid) {
  // The entry in the table's slab, its slots' share, and the store's memo
  // of the source's file (64 bytes as allocated).
  static_assert(kSourceOverheadBytes >=
                sizeof(Entry) + SourceTable<Entry>::kSlotBytesPerRecord + 64);
  if (Entry* e = find_entry(aid)) {
    touch(*e);
    return e->reg;
  }
  // The entry starts with counted at 0, so the state's total does not include this source until
  // settle runs.
  Entry& e = *sources_.try_emplace(aid).first;
  e.aid = aid;
  link_newest(e);
  // Held again, the source must no longer be reported by was_let_go.
  if (let_go_.size() != 0) let_go_.erase(aid);
  return keep_at_hand(aid, e)->reg;
}

void FusionState::prefetch_source(uint32_t aid) const {
  // Looks in the table directly, leaving both the use order and the entry at hand unchanged.
  const Entry* e = sources_.find(aid);
  if (e == nullptr) return;
  const SourceTemplates& reg = e->reg;
  const std::string& key = reg.record_memo.text;
  // The memo is read whole from its start; a few lines cover most.
  const size_t lines = std::min<size_t>(key.size(), 512) / 64;
  // The bound is inclusive because the text may start in the middle of a cache line. A memo of 100
  // bytes gives lines = 1 and two prefetches; 512 bytes or more give nine.
  for (size_t i = 0; i <= lines; ++i) __builtin_prefetch(key.data() + 64 * i);
  if (auto t = reg.templates.find(reg.record_memo.tid); t != reg.templates.end()) {
    __builtin_prefetch(&t->second);
    if (t->second.values && !t->second.values->empty()) {
      t->second.values->prefetch();
    }
  }
}

SourceTemplates* FusionState::find_source(uint32_t aid) {
  Entry* e = find_entry(aid);
  if (e == nullptr) return nullptr;
  touch(*e);
  return &e->reg;
}

namespace {

Status check_templates(const StateLimits& limits, const SourceTemplates& reg) {
  if (reg.templates.size() > limits.templates_per_source) return refuse(Error::kLimitTemplates);
  // Signatures are checked in a pass of their own, so a table that breaks both limits is refused
  // for its signatures, whichever template comes first.
  for (const auto& [tid, t] : reg.templates) {
    if (t.sig.size() > limits.signature_bytes) return refuse(Error::kLimitSignatureBytes);
  }
  for (const auto& [tid, t] : reg.templates) {
    if (t.values && t.values->size() > limits.values_per_template)
      return refuse(Error::kLimitValues);
  }
  if (reg.bytes > limits.context_bytes) return refuse(Error::kLimitContextBytes);
  return Status::Ok();
}

}  // namespace

Status FusionState::replace_source(uint32_t aid, SourceTemplates templates) {
  // Checked before source(), which would create an entry or change the use order even for a
  // refused table.
  TV_RETURN_IF_ERROR(check_templates(limits_, templates));
  source(aid) = std::move(templates);
  settle(aid);
  return Status::Ok();
}

Status FusionState::check_room(const SourceTemplates* reg, size_t less, size_t more) const {
  // A record memo would go before the source itself.
  const size_t now = reg != nullptr ? reg->bytes - reg->record_memo.bytes() : kSourceOverheadBytes;
  // Other sources are left out of the sum because they can be evicted. For a source not held yet,
  // adding 500 bytes compares 280 + 500 = 780 with the budget.
  if (now - less + more > limits_.context_bytes) return refuse(Error::kLimitContextBytes);
  return Status::Ok();
}

void FusionState::count_entry(Entry& e) {
  // Replaces this entry's earlier share rather than adding to it, so calling it twice changes
  // nothing.
  bytes_ = bytes_ - e.counted + e.reg.bytes;
  e.counted = e.reg.bytes;
}

void FusionState::settle(uint32_t aid) {
  Entry* e = find_entry(aid);
  if (e == nullptr) return;
  count_entry(*e);
  evict_over_budget(e);
}

size_t FusionState::recount_bytes() const {
  size_t total = 0;
  sources_.for_each([&total](uint32_t, const Entry& e) {
    total += kSourceOverheadBytes;
    for (const auto& [tid, t] : e.reg.templates) total += e.reg.template_bytes(tid);
    total += e.reg.record_memo.bytes();
  });
  return total + readers_.bytes();
}

void FusionState::keep_record_memo(uint32_t aid, std::string_view memo, uint32_t tid,
                                   std::string_view sig) {
  Entry* found = find_entry(aid);
  if (found == nullptr || !record_memos_on_) return;
  Entry& e = *found;
  RecordMemo& k = e.reg.record_memo;
  const Template* t = e.reg.find_template(tid);
  if (t == nullptr || t->sig != sig || e.reg.find_tid(sig) != tid || memo.empty() ||
      memo.size() > kMaxRecordMemoBytes ||
      bytes() - k.bytes() + heap_bytes_for(memo.size()) > room()) {
    drop_record_memo(e);
    return;
  }
  const size_t before = k.bytes();
  k.text.assign(memo);
  k.tid = tid;
  // Ties the memo to the present signatures; any later assign_signature makes the epochs differ.
  k.epoch = e.reg.sig_epoch;
  e.reg.bytes = e.reg.bytes - before + k.bytes();
  count_entry(e);
  // The string may have kept more room than the memo needs.
  if (bytes() > room()) {
    drop_record_memo(e);
    return;
  }
  if (k.listed) return;
  // Entries of sources gone or listed again after their template table was
  // replaced are cleared out once they outnumber the sources.
  if (memoed_.size() >= 2 * sources_.size() + 16) relist_record_memos();
  memoed_.push_back(aid);
  k.listed = true;
}

void FusionState::relist_record_memos() {
  // After a rebuild the list has at most one place per source. With 10 sources the next one comes
  // at 2 * 10 + 16 = 36 places, so the cost is spread over many additions.
  std::vector<uint32_t> listed;
  // Marks are cleared in a first pass so that the second can use them to skip an aid listed twice.
  for (const uint32_t aid : memoed_) {
    if (Entry* e = sources_.find(aid)) e->reg.record_memo.listed = false;
  }
  for (const uint32_t aid : memoed_) {
    Entry* e = sources_.find(aid);
    if (e == nullptr) continue;
    RecordMemo& k = e->reg.record_memo;
    if (k.text.empty() || k.listed) continue;
    k.listed = true;
    listed.push_back(aid);
  }
  memoed_.swap(listed);
}

void FusionState::use_record_memos(bool on) {
  record_memos_on_ = on;
  if (!on) drop_record_memos();
}

void FusionState::drop_record_memo(Entry& e) {
  RecordMemo& k = e.reg.record_memo;
  const size_t held = k.bytes();
  // Swapping with an empty string gives the heap block back, which clear() need not do. The size
  // held was read before this. The listed mark stays, as the aid is still in memoed_.
  std::string().swap(k.text);
  e.reg.bytes -= held;
  count_entry(e);
}

void FusionState::drop_record_memos() {
  for (const uint32_t aid : memoed_) {
    Entry* e = sources_.find(aid);
    if (e == nullptr) continue;
    drop_record_memo(*e);
    e->reg.record_memo.listed = false;
  }
  memoed_.clear();
}

void FusionState::set_limits(const StateLimits& limits) {
  limits_ = limits;
  // Readers may take a sixteenth of the budget: 128 MiB of the default 2 GiB.
  readers_.set_limits(kMaxHeldReaders, static_cast<size_t>(std::min<uint64_t>(
                                           limits_.context_bytes / kReaderBudgetShare, SIZE_MAX)));
  evict_over_budget(nullptr);
}

void FusionState::pin(uint32_t aid) {
  Entry* e = find_entry(aid);
  if (e == nullptr || e->pinned) return;
  e->pinned = true;
  pinned_.push_back(aid);
}

void FusionState::unpin_all() {
  for (uint32_t aid : pinned_) {
    // The flags are cleared before evict_over_budget runs, so that these sources can be let go as
    // well.
    if (Entry* e = sources_.find(aid)) e->pinned = false;
  }
  pinned_.clear();
  evict_over_budget(nullptr);
}

bool FusionState::forget_source(uint32_t aid) {
  Entry* e = sources_.find(aid);
  if (e == nullptr || e->pinned) return false;
  // Goes past evict, so the source is neither counted as evicted nor remembered in let_go_.
  erase(*e);
  return true;
}

void FusionState::erase(Entry& e) {
  // Otherwise find_entry would return a pointer to the erased entry for the same aid.
  if (last_ == &e) last_ = nullptr;
  bytes_ -= e.counted;
  unlink(e);
  sources_.erase(e.aid);
}

void FusionState::evict(Entry& e) {
  // What is remembered of sources let go takes at most a quarter of the
  // budget beside it; past that, or past kLetGoRemembered, the memory
  // starts over.
  if (let_go_.size() >= kLetGoRemembered || let_go_.bytes() > limits_.context_bytes / 4) {
    let_go_.clear();
  }
  // The aid is noted while the entry still exists; erase ends its life.
  let_go_.insert(e.aid);
  erase(e);
  count(Counter::kEvictedSources);
}

size_t FusionState::room() {
  const size_t budget =
      limits_.context_bytes < SIZE_MAX ? static_cast<size_t>(limits_.context_bytes) : SIZE_MAX;
  // The grant is asked to fit no more than the context budget, even while the state is over it,
  // and the smaller of the two bounds applies.
  return std::min(budget, grant_.fit(std::min(bytes(), budget)));
}

void FusionState::hold_reader(uint32_t aid, ReaderSlot& slot,
                              std::unique_ptr<TemplateReader> reader) {
  // Taken before the move, so that the reader just stored can be spared below. For an aid not
  // held, find_entry gives null and no source is spared.
  const TemplateReader* r = reader.get();
  readers_.set_limits(kMaxHeldReaders, static_cast<size_t>(std::min<uint64_t>(
                                           limits_.context_bytes / kReaderBudgetShare, SIZE_MAX)));
  readers_.hold(slot, std::move(reader));
  evict_over_budget(find_entry(aid), r);
}

void FusionState::evict_over_budget(const Entry* keep, const TemplateReader* keep_reader) {
  // Measured once, so every step below works towards the same limit. Each step runs only if the
  // one before did not free enough.
  const size_t limit = room();
  if (bytes() <= limit) return;
  drop_record_memos();
  if (bytes() > limit) readers_.clear(keep_reader);
  for (Entry* e = oldest_; bytes() > limit && e != nullptr;) {
    // Read first because evict destroys e. Kept and pinned sources are passed over, so the state
    // can still be over the limit when the loop ends.
    Entry* const newer = e->newer;
    if (e != keep && !e->pinned) evict(*e);
    e = newer;
  }
  // Fits the grant again to what is left after the eviction.
  grant_.fit(bytes());
}

}  // namespace tv
