#include "store/registry_journal.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

#include "wire/bytes.h"
#include "wire/crc.h"
#include "wire/mutex.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kMagic = "TVJ1";

void append_u16be(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

uint16_t load_u16be(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

void append_bytes(std::string& out, std::string_view bytes) {
  append_u32be(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Reads big-endian numbers and sized byte strings from a payload.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool u32(uint32_t& v) {
    if (bytes_.size() - pos_ < 4) return false;
    v = load_u32be(reinterpret_cast<const uint8_t*>(bytes_.data() + pos_));
    pos_ += 4;
    return true;
  }
  bool bytes(std::string_view& v) {
    uint32_t n;
    if (!u32(n) || bytes_.size() - pos_ < n) return false;
    v = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// One template entry of a record.
struct JournalEntry {
  uint32_t aid;
  uint32_t tid;
  size_t offset;  // in the payload
  size_t size;
};

// Steps over one template entry; its tid, signature and values when given.
bool read_entry(Cursor& c, uint32_t& tid, std::string_view* sig, ValueList* values) {
  std::string_view s;
  uint32_t count;
  if (!c.u32(tid) || !c.bytes(s) || !c.u32(count)) return false;
  if (sig != nullptr) *sig = s;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view v;
    if (!c.bytes(v)) return false;  // a count past the bytes ends here, at once
    if (values != nullptr) values->emplace_back(v);
  }
  return true;
}

// Visits every entry of a payload in order; false (after visiting the
// entries before it) when the payload is malformed.
template <class F>
bool for_each_journal_entry(std::string_view payload, F&& visit) {
  Cursor c(payload);
  while (!c.done()) {
    uint32_t aid, count;
    if (!c.u32(aid) || !c.u32(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t start = c.pos();
      uint32_t tid;
      if (!read_entry(c, tid, nullptr, nullptr)) return false;
      visit(JournalEntry{aid, tid, start, c.pos() - start});
    }
  }
  return true;
}

struct Span {
  uint64_t offset;
  uint32_t size;
};

struct RootIndex {
  FileId id;
  uint64_t scanned = 0;
  // The header of the journal's first record: a journal made later may get
  // the inode number of one this index read, never the same first record.
  std::string first;
  std::unordered_map<uint32_t, std::unordered_map<uint32_t, Span>> by_aid;
  size_t templates = 0;  // entries of by_aid's maps, all together
};

Mutex g_index_mu;
// Front: the root used last.
std::list<std::pair<std::string, RootIndex>> g_roots TV_GUARDED_BY(g_index_mu);

RootIndex& index_of(const std::string& root, const FileId& id) TV_REQUIRES(g_index_mu) {
  auto it = g_roots.begin();
  while (it != g_roots.end() && it->first != root) ++it;
  if (it == g_roots.end()) {
    g_roots.emplace_front(root, RootIndex());
    if (g_roots.size() > kJournalIndexedRoots) g_roots.pop_back();
  } else {
    g_roots.splice(g_roots.begin(), g_roots, it);
  }
  RootIndex& index = g_roots.front().second;
  if (!(index.id == id)) index = RootIndex{id, 0, {}, {}};
  return index;
}

void index_record(RootIndex& index, uint64_t offset, std::string_view record) {
  if (offset == 0) index.first = record.substr(0, kJournalHeaderBytes);
  const uint64_t base = offset + kJournalHeaderBytes;
  for_each_journal_entry(record.substr(kJournalHeaderBytes), [&](const JournalEntry& e) {
    const Span span{base + e.offset, static_cast<uint32_t>(e.size)};
    if (index.by_aid[e.aid].insert_or_assign(e.tid, span).second) ++index.templates;
  });
  index.scanned = offset + record.size();
}

}  // namespace

size_t add_journal_source(std::string& payload, uint32_t aid, const SourceRegistry& reg) {
  const size_t head = payload.size();
  append_u32be(payload, aid);
  append_u32be(payload, 0);
  uint32_t count = 0;
  reg.unsaved.for_each([&](uint32_t tid) {
    const Template* t = reg.find_template(tid);
    if (t == nullptr) return;
    append_u32be(payload, tid);
    // As a file writes it, so a load finds the same before and after a fold.
    append_bytes(payload, is_valid_utf8(t->sig) ? std::string_view(t->sig) : std::string_view());
    // A template without a value list is written with none, as in a file.
    append_u32be(payload, t->values ? static_cast<uint32_t>(t->values->size()) : 0);
    if (t->values) {
      for (const std::string& v : *t->values) append_bytes(payload, v);
    }
    ++count;
  });
  if (count == 0) {
    payload.resize(head);
    return 0;
  }
  store_u32be(reinterpret_cast<uint8_t*>(payload.data() + head + 4), count);
  return count;
}

std::string journal_record(std::string_view payload) {
  std::string record;
  record.reserve(kJournalHeaderBytes + payload.size());
  record.append(kMagic);
  append_u32be(record, static_cast<uint32_t>(payload.size()));
  append_u16be(record, frame_crc16(payload.data(), payload.size()));
  append_u16be(record, frame_crc16(record.data(), record.size()));
  record.append(payload);
  return record;
}

namespace {

std::atomic<uint64_t> g_payload_limit{kMaxJournalPayloadBytes};

uint64_t payload_limit() { return g_payload_limit.load(std::memory_order_relaxed); }

// The payload size a record's header declares.
uint64_t declared_payload(const char* header) {
  return load_u32be(reinterpret_cast<const uint8_t*>(header + 4));
}

}  // namespace

void set_journal_payload_limit(uint64_t bytes) {
  g_payload_limit.store(bytes != 0 ? bytes : kMaxJournalPayloadBytes, std::memory_order_relaxed);
}

bool JournalRecords::add(uint32_t aid, const SourceRegistry& reg) {
  const size_t mark = payload_.size();
  add_journal_source(payload_, aid, reg);
  if (payload_.size() <= payload_limit()) return true;
  // Past the bound with the sources before it: it goes to a record of its
  // own, if it fits one.
  std::string own = payload_.substr(mark);
  payload_.resize(mark);
  if (own.size() > payload_limit()) return false;
  if (!payload_.empty()) records_ += journal_record(payload_);
  payload_ = std::move(own);
  return true;
}

std::string JournalRecords::take() {
  if (!payload_.empty()) records_ += journal_record(payload_);
  payload_.clear();
  return std::move(records_);
}

size_t journal_record_size(std::string_view bytes) {
  if (bytes.size() < kJournalHeaderBytes || bytes.substr(0, 4) != kMagic) return 0;
  if (load_u16be(bytes.data() + 10) != frame_crc16(bytes.data(), 10)) return 0;
  const uint64_t size = declared_payload(bytes.data());
  if (size > payload_limit() || size > bytes.size() - kJournalHeaderBytes) return 0;
  const std::string_view payload = bytes.substr(kJournalHeaderBytes, static_cast<size_t>(size));
  if (load_u16be(bytes.data() + 8) != frame_crc16(payload.data(), payload.size())) return 0;
  return kJournalHeaderBytes + payload.size();
}

bool apply_journal_spans(const JournalFile& journal, const JournalSpans& spans, SourceRegistry& reg) {
  std::string entry;
  for (const auto& [offset, size] : spans) {
    if (!journal.read_at(offset, size, entry)) return false;
    Cursor c(entry);
    uint32_t tid;
    std::string_view sig;
    ValueList values;
    if (!read_entry(c, tid, &sig, &values) || !c.done()) return false;
    reg.install_template(tid, std::string(sig), std::move(values));
    reg.note_loaded_tid(tid);
  }
  return true;
}

namespace {

// root's index, up to date with journal.
RootIndex& current_index(const std::string& root, const JournalFile& journal) TV_REQUIRES(g_index_mu) {
  RootIndex& index = index_of(root, journal.id());
  std::string header, record;
  if (index.scanned > journal.size() ||
      (index.scanned > 0 && (!journal.read_at(0, kJournalHeaderBytes, header) || header != index.first))) {
    index = RootIndex{journal.id(), 0, {}, {}};
  }
  while (journal.size() - index.scanned >= kJournalHeaderBytes) {
    if (!journal.read_at(index.scanned, kJournalHeaderBytes, header)) break;
    const uint64_t size = declared_payload(header.data());
    if (header.substr(0, 4) != kMagic || size > payload_limit() ||
        size > journal.size() - index.scanned - kJournalHeaderBytes) {
      break;
    }
    if (!journal.read_at(index.scanned, kJournalHeaderBytes + static_cast<size_t>(size), record) ||
        journal_record_size(record) != record.size()) {
      break;
    }
    index_record(index, index.scanned, record);
  }
  return index;
}

}  // namespace

uint64_t catch_up_journal(const std::string& root, const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  return current_index(root, journal).scanned;
}

size_t journal_templates(const std::string& root, const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  for (const auto& [name, index] : g_roots) {
    if (name == root) return index.id == journal.id() ? index.templates : 0;
  }
  return 0;
}

namespace {

JournalSpans sorted_spans(const std::unordered_map<uint32_t, Span>& by_tid) {
  JournalSpans spans;
  spans.reserve(by_tid.size());
  for (const auto& [tid, span] : by_tid) spans.emplace_back(span.offset, span.size);
  std::sort(spans.begin(), spans.end());
  return spans;
}

}  // namespace

JournalSpans journal_spans(const std::string& root, const JournalFile& journal,
                                                         uint32_t aid) {
  MutexLock lock(g_index_mu);
  const RootIndex& index = current_index(root, journal);
  const auto it = index.by_aid.find(aid);
  return it == index.by_aid.end() ? JournalSpans() : sorted_spans(it->second);
}

std::map<uint32_t, JournalSpans> all_journal_spans(const std::string& root,
                                                                                const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  std::map<uint32_t, JournalSpans> all;
  for (const auto& [aid, by_tid] : current_index(root, journal).by_aid) all.emplace(aid, sorted_spans(by_tid));
  return all;
}

bool journal_has_source(const std::string& root, const JournalFile& journal, uint32_t aid) {
  MutexLock lock(g_index_mu);
  for (const auto& [name, index] : g_roots) {
    if (name == root) return index.id == journal.id() && index.by_aid.contains(aid);
  }
  return false;
}

void note_journal_record(const std::string& root, const JournalFile& journal, uint64_t offset,
                         std::string_view records) {
  MutexLock lock(g_index_mu);
  RootIndex& index = index_of(root, journal.id());
  // Records this process made: their headers are read without checking them again.
  while (index.scanned == offset && records.size() >= kJournalHeaderBytes) {
    const size_t size = kJournalHeaderBytes + static_cast<size_t>(declared_payload(records.data()));
    if (size > records.size()) break;
    index_record(index, offset, records.substr(0, size));
    offset += size;
    records.remove_prefix(size);
  }
}

void forget_journal_index(const std::string& root) {
  MutexLock lock(g_index_mu);
  g_roots.remove_if([&](const auto& entry) { return entry.first == root; });
}

}  // namespace tv
