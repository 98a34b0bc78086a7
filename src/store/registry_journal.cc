#include "store/registry_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <unordered_map>
#include <utility>

#include "store/registry_file.h"
#include "wire/counters.h"
#include "wire/crc32c.h"
#include "wire/mutex.h"
#include "wire/thread_buffers.h"

namespace tv {

namespace {

struct Span {
  uint64_t offset;
  uint32_t size;
  bool old_form;
};

struct RootIndex {
  FileId id;
  JournalTail tail;  // tail.end: how far the journal was read
  // The journal's first bytes (its head): a journal made later may get the
  // inode number of one this index read, never the same first bytes.
  std::string first;
  std::unordered_map<uint32_t, std::unordered_map<uint32_t, Span>> by_aid;
  size_t templates = 0;  // entries of by_aid's maps, all together
  // No valid record starts after tail.end and before this: the bytes that
  // follow the last record were looked through up to here.
  uint64_t clean_to = 0;
  // Stretches of damaged bytes stepped over to reach a later record.
  uint64_t damaged = 0;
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
  if (!(index.id == id)) index = RootIndex{id, {}, {}, {}, 0, 0, 0};
  return index;
}

// The index of root as kept, without starting one; null when it is not
// kept or is of another file.
const RootIndex* kept_index(const std::string& root, const JournalFile& journal)
    TV_REQUIRES(g_index_mu) {
  for (const auto& [name, index] : g_roots) {
    if (name == root) return index.id == journal.id() ? &index : nullptr;
  }
  return nullptr;
}

void index_entry(RootIndex& index, uint32_t aid, uint32_t tid, const Span& span) {
  if (index.by_aid[aid].insert_or_assign(tid, span).second) ++index.templates;
}

void index_record(RootIndex& index, uint64_t offset, std::string_view record, bool old_form) {
  const size_t header = old_form ? kJournalOldHeaderBytes : kJournalHeaderBytes;
  const uint64_t base = offset + header;
  const auto visit = [&](uint32_t aid, uint32_t tid, size_t at, size_t size) {
    index_entry(index, aid, tid, Span{base + at, static_cast<uint32_t>(size), old_form});
  };
  for_each_journal_entry(record.substr(header), old_form, visit);
  index.tail.end = offset + record.size();
}

// The size of the valid record at offset, read into record; 0 when none
// starts there.
uint64_t record_at(const JournalFile& journal, const JournalTail& tail, uint64_t offset,
                   std::string& header, std::string& record, bool& old_form) {
  const uint64_t left = journal.size() - offset;
  if (left < kJournalOldHeaderBytes) return 0;
  const auto n = static_cast<size_t>(std::min<uint64_t>(left, kJournalHeaderBytes));
  if (!journal.read_at(offset, n, header)) return 0;
  const uint64_t size = declared_record_size(header, tail.headed, old_form);
  if (size == 0 || size > left || !journal.read_at(offset, static_cast<size_t>(size), record) ||
      journal_record_size(record, offset, tail, old_form) != size) {
    return 0;
  }
  return size;
}

// Bytes looked through at once for the next record after damage.
constexpr size_t kScanBytes = size_t{1} << 20;

// The offset of the first valid record after from (before the journal's
// end), or 0: a damaged record is stepped over to the next one whose
// checksums hold. A record holds only at the offset it was written at, in
// the journal it was written to (its header says both), so no bytes of a
// record's payload read as one. Looks through what follows from in steps,
// from index.clean_to on when that is further.
uint64_t next_record(const JournalFile& journal, RootIndex& index, uint64_t from,
                     std::string& header, std::string& record) {
  const std::string_view magic = index.tail.headed ? "TVJ2" : "TVJ";
  std::string chunk;
  uint64_t at = std::max(from + 1, index.clean_to);
  while (at < journal.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(journal.size() - at, kScanBytes));
    if (!journal.read_at(at, n, chunk)) return 0;
    for (size_t i = chunk.find(magic); i != std::string::npos; i = chunk.find(magic, i + 1)) {
      bool old_form;
      if (record_at(journal, index.tail, at + i, header, record, old_form) != 0) return at + i;
    }
    // A magic cut at the chunk's end is looked at again with the next one.
    if (n <= magic.size()) break;
    at += n - (n == kScanBytes ? magic.size() : 0);
  }
  index.clean_to = journal.size();
  return 0;
}

// Reads what the journal holds from the start: its head, if it has one.
void read_start(const JournalFile& journal, RootIndex& index, std::string& scratch) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(journal.size(), kJournalHeadBytes));
  if (!journal.read_at(0, n, scratch)) return;
  index.first = scratch;
  if (read_journal_head(scratch, index.tail.nonce)) {
    index.tail.headed = true;
    index.tail.end = kJournalHeadBytes;
    index.tail.identity = journal_identity(index.id, index.tail);
  }
}

struct HeaderBuffer {
  std::string bytes;
};

// root's index, up to date with journal.
RootIndex& current_index(const std::string& root, const JournalFile& journal)
    TV_REQUIRES(g_index_mu) {
  RootIndex& index = index_of(root, journal.id());
  // Kept by the thread (wire/thread_buffers.h): every save reads a head and
  // the bytes after the last record. A record is read only when another
  // writer added it.
  std::string& header = thread_buffers<HeaderBuffer>().bytes;
  std::string record;
  if (index.tail.end > journal.size() ||
      (index.tail.end > 0 &&
       (!journal.read_at(0, index.first.size(), header) || header != index.first))) {
    index = RootIndex{journal.id(), {}, {}, {}, 0, 0, 0};
  }
  if (index.tail.end == 0) read_start(journal, index, header);
  while (journal.size() - index.tail.end >= kJournalOldHeaderBytes) {
    bool old_form;
    if (record_at(journal, index.tail, index.tail.end, header, record, old_form) != 0) {
      index_record(index, index.tail.end, record, old_form);
      continue;
    }
    // Not a record: the torn tail of a save that never returned (which the
    // next save writes over), or damaged bytes with records after them.
    const uint64_t next = next_record(journal, index, index.tail.end, header, record);
    if (next == 0) break;
    ++index.damaged;
    count(Counter::kRegistryJournalDamage);
    index.tail.end = next;
  }
  return index;
}

JournalSpans sorted_spans(const std::unordered_map<uint32_t, Span>& by_tid) {
  JournalSpans spans;
  spans.reserve(by_tid.size());
  for (const auto& [tid, span] : by_tid) spans.push_back({span.offset, span.size, span.old_form});
  std::sort(spans.begin(), spans.end());
  return spans;
}

std::atomic<uint64_t> g_fold_bytes{kJournalFoldBytes};
std::atomic<uint64_t> g_fold_templates{kJournalFoldTemplates};

bool has_entry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sources whose files a fold holds locked at once (two descriptors each).
constexpr size_t kFoldChunk = 128;

using SourceMap = std::map<uint32_t, SourceTemplates>;

// Every source of the journal with its latest templates (all counting as
// changed); false when an entry cannot be read.
bool journal_sources(const std::string& root, const JournalFile& journal, SourceMap& sources) {
  uint64_t ref_bytes = journal.size();
  for (const auto& [aid, spans] : all_journal_spans(root, journal)) {
    if (!apply_journal_spans(journal, spans, sources[aid], ref_bytes)) return false;
  }
  return true;
}

struct Staged {
  uint32_t aid;
  LockedFile file;
  std::string temp;
};

// Writes the merged files of sources [from, to), all under their locks, with
// one flush before and one after the renames. The sources not written go to
// left; false when one of them cannot be kept there either.
bool fold_chunk(const std::string& root, SourceMap::iterator from, SourceMap::iterator to,
                JournalRecords& left) {
  std::vector<Staged> staged;
  std::vector<SourceTemplates*> regs;
  bool kept = true;
  for (auto it = from; it != to; ++it) {
    Staged s{it->first, LockedFile(it->first, root), {}};
    std::string text;
    uint64_t stamp = 0;
    if (s.file.ok() && merged_text(s.aid, it->second, root, true, s.file, text, stamp)) {
      s.temp = stage_file(s.file.dir_fd(), s.file.name, text);
    }
    if (s.temp.empty()) {
      kept = left.add(s.aid, it->second) && kept;
      continue;
    }
    staged.push_back(std::move(s));
    regs.push_back(&it->second);
  }
  if (staged.empty()) return kept;
  const bool synced = sync_file_system(staged.front().file.dir_fd());
  bool committed = synced;
  for (Staged& s : staged) {
    if (synced) {
      committed = commit_staged(s.file.dir_fd(), s.temp, s.file.name) && committed;
    } else {
      drop_staged(s.file.dir_fd(), s.temp);
    }
  }
  // Renames not known to be on disk leave the chunk's sources in the journal.
  if (committed && sync_file_system(staged.front().file.dir_fd())) return kept;
  for (size_t i = 0; i < staged.size(); ++i) kept = left.add(staged[i].aid, *regs[i]) && kept;
  return kept;
}

// A fold in progress is marked by root/.fold; a fold killed midway leaves
// the mark and its temporary files (".<name>.tmp-<hex>" beside the files
// it was writing), which whoever next holds the journal's exclusive lock
// removes: no fold runs then.
constexpr char kFoldMark[] = "/.fold";

bool is_temp_name(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

void sweep_killed_fold(const std::string& root) {
  const std::string mark = root + kFoldMark;
  if (!has_entry(mark)) return;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() >= 2) it.disable_recursion_pending();  // R/xx/yy holds the files
    if (it->is_regular_file(ec) && is_temp_name(it->path().filename().string())) {
      fs::remove(it->path(), ec);
      ec.clear();
    }
  }
  ::unlink(mark.c_str());
}

void mark_fold(const std::string& root) {
  const std::string mark = root + kFoldMark;
  const int fd =
      ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// Under the journal's exclusive lock: merges its sources into their files,
// then replaces the journal by one holding only the sources that could not
// be written (or, with remove and nothing left, removes it).
bool fold_sources(const std::string& root, JournalFile& journal, SourceMap& sources, bool remove);

bool fold_journal(const std::string& root, JournalFile& journal, bool remove) {
  sweep_killed_fold(root);
  SourceMap sources;
  if (!journal_sources(root, journal, sources)) return false;  // the journal stays as it is
  mark_fold(root);
  const bool done = fold_sources(root, journal, sources, remove);
  ::unlink((root + kFoldMark).c_str());
  return done;
}

// fold_journal once the sources are read.
bool fold_sources(const std::string& root, JournalFile& journal, SourceMap& sources, bool remove) {
  const bool damaged = [&] {
    MutexLock lock(g_index_mu);
    const RootIndex* index = kept_index(root, journal);
    return index != nullptr && index->damaged != 0;
  }();
  JournalRecords left;
  left.start(JournalTail());  // a journal of its own, with a new head
  bool kept = true;
  auto from = sources.begin();
  while (from != sources.end()) {
    auto to = from;
    for (size_t n = 0; to != sources.end() && n < kFoldChunk; ++n) ++to;
    kept = fold_chunk(root, from, to, left) && kept;
    from = to;
  }
  forget_journal_index(root);
  // A source neither written nor kept: the journal stays whole (its records
  // are upserts, so reading them again over the files written is harmless).
  if (!kept) return false;
  // Damaged bytes a fold could not read are not cut away: the old journal
  // stays beside the new one.
  if (damaged && journal.keep_aside()) {
    count(Counter::kRegistryMovedAside);
    if (remove && left.empty()) return true;
  }
  if (remove && left.empty()) return journal.remove();
  const bool all_written = left.empty();
  return journal.renew(left.finish()) && all_written;
}

// The size a journal with a head grows to when a record passes its end:
// zeros to the next step, so that the records after it overwrite zeros
// already on disk, but never beyond what the fold lets it hold.
constexpr uint64_t kJournalGrowBytes = uint64_t{1} << 20;

uint64_t grown_journal(uint64_t end) {
  const uint64_t fold = g_fold_bytes.load(std::memory_order_relaxed);
  if (end >= fold) return end;
  return std::min((end / kJournalGrowBytes + 1) * kJournalGrowBytes, fold);
}

// A save's buffers, kept by the thread from call to call
// (wire/thread_buffers.h), as every call of a batch builds its record anew.
struct JournalScratch {
  JournalRecords records;
  std::vector<bool> known;
  std::vector<SourceTemplates*> saved;
};

// Runs op on root's journal under its exclusive lock; true when there is none.
template <class Op>
bool with_journal(std::string_view root, Op op) {
  if (!usable_registry_root(root)) return false;
  const std::string dir(root);
  JournalFile journal(dir, true);
  if (journal.state() == JournalFile::Open::kOff) return true;
  return journal.state() == JournalFile::Open::kHeld && op(dir, journal);
}

}  // namespace

bool apply_journal_spans(const JournalFile& journal, const JournalSpans& spans,
                         SourceTemplates& reg, uint64_t& ref_bytes) {
  std::string entry, placed;
  for (const JournalSpan& span : spans) {
    if (!journal.read_at(span.offset, span.size, entry)) return false;
    JournalCursor c(entry, span.old_form);
    uint32_t tid;
    JournalEntrySig sig;
    ValueList values;
    if (!read_journal_entry(c, tid, &sig, &values) || !c.done()) return false;
    if (tid == kJournalWindowTid) {
      if (!read_journal_window(values, reg.replay_window)) return false;
      reg.window_unsaved = true;  // as a template entry counts as changed
      continue;
    }
    if (sig.placed) {
      // Before the entry, within what a record carries and what the file
      // can justify, and still the bytes that were written there.
      const JournalSigs::At& at = sig.at;
      if (at.size > journal_payload_limit() || at.size > ref_bytes || at.offset > span.offset ||
          span.offset - at.offset < at.size || !journal.read_at(at.offset, at.size, placed) ||
          crc32c(placed.data(), placed.size()) != at.crc) {
        return false;
      }
      ref_bytes -= at.size;
      sig.bytes = placed;
    }
    reg.install_template(tid, std::string(sig.bytes), std::move(values));
    reg.note_loaded_tid(tid);
  }
  return true;
}

JournalTail catch_up_journal(const std::string& root, const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  return current_index(root, journal).tail;
}

size_t journal_templates(const std::string& root, const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  const RootIndex* index = kept_index(root, journal);
  return index != nullptr ? index->templates : 0;
}

JournalSpans journal_spans(const std::string& root, const JournalFile& journal, uint32_t aid) {
  MutexLock lock(g_index_mu);
  const RootIndex& index = current_index(root, journal);
  const auto it = index.by_aid.find(aid);
  return it == index.by_aid.end() ? JournalSpans() : sorted_spans(it->second);
}

std::map<uint32_t, JournalSpans> all_journal_spans(const std::string& root,
                                                   const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  std::map<uint32_t, JournalSpans> all;
  for (const auto& [aid, by_tid] : current_index(root, journal).by_aid)
    all.emplace(aid, sorted_spans(by_tid));
  return all;
}

void journal_has_sources(const std::string& root, const JournalFile& journal,
                         std::span<const uint32_t> aids, std::vector<bool>& known) {
  known.assign(aids.size(), false);
  MutexLock lock(g_index_mu);
  const RootIndex* index = kept_index(root, journal);
  if (index == nullptr) return;
  for (size_t i = 0; i < aids.size(); ++i) known[i] = index->by_aid.contains(aids[i]);
}

void note_journal_records(const std::string& root, const JournalFile& journal,
                          const JournalRecords& records) {
  MutexLock lock(g_index_mu);
  RootIndex& index = index_of(root, journal.id());
  const JournalTail& before = records.before();
  if (index.tail.end != before.end)
    return;  // read on by then: the next catch-up reads them from the file
  if (before.end == 0) index.first = records.bytes().substr(0, kJournalHeadBytes);
  // Records this process made: their entries are known without reading them again.
  for (const JournalEntryAt& e : records.entries()) {
    index_entry(index, e.aid, e.tid, Span{e.offset, e.size, false});
  }
  index.tail = records.after();
  index.tail.identity = journal_identity(index.id, index.tail);
}

void forget_journal_index(const std::string& root) {
  MutexLock lock(g_index_mu);
  g_roots.remove_if([&](const auto& entry) { return entry.first == root; });
}

Result<SourceTemplates> load_journaled(uint32_t aid, const std::string& root, std::string& text) {
  const JournalFile journal(root, false);
  if (journal.state() == JournalFile::Open::kFailed) return Error::kInvalid;
  Result<SourceTemplates> reg = load_from_file(aid, registry_path(root, aid), text);
  if (journal.state() == JournalFile::Open::kOff) return reg;
  if (!reg.ok() && reg.error() != Error::kNotFound) return reg;
  const JournalSpans spans = journal_spans(root, journal, aid);
  if (spans.empty()) return reg;
  SourceTemplates merged = reg.ok() ? std::move(reg).value() : SourceTemplates();
  uint64_t ref_bytes = journal.size();
  if (!apply_journal_spans(journal, spans, merged, ref_bytes)) return Error::kInvalid;
  text.clear();
  return merged;
}

bool save_to_journal(FusionState& state, std::span<const uint32_t> aids, const std::string& root)
    TV_REQUIRES(state.mu) {
  JournalFile journal(root, true);
  if (journal.state() == JournalFile::Open::kOff) return false;
  if (journal.state() == JournalFile::Open::kFailed) {
    count(Counter::kRegistrySaveFailures, aids.size());
    return true;
  }
  sweep_killed_fold(root);
  const JournalTail tail = catch_up_journal(root, journal);
  JournalScratch& scratch = thread_buffers<JournalScratch>();
  JournalRecords& records = scratch.records;
  std::vector<bool>& known = scratch.known;
  std::vector<SourceTemplates*>& saved = scratch.saved;
  const ReleaseAtEnd release(known, saved);
  records.start(tail);
  journal_has_sources(root, journal, aids, known);
  saved.clear();
  size_t refused = 0;
  for (size_t i = 0; i < aids.size(); ++i) {
    SourceTemplates* reg = state.find_source(aids[i]);
    if (reg == nullptr) continue;
    if (!known[i] && !reg->unsaved.empty() && !has_entry(registry_path(root, aids[i])) &&
        !make_room_for_file(root)) {
      ++refused;
      continue;
    }
    if (!records.add(aids[i], *reg)) {  // more than a record may carry
      ++refused;
      continue;
    }
    saved.push_back(reg);
  }
  count(Counter::kRegistrySaveFailures, refused);
  uint64_t end = tail.end;
  if (!records.empty()) {
    const std::string_view bytes = records.finish();
    if (!journal.write_at(tail.end, bytes,
                          records.after().headed ? grown_journal(records.after().end) : 0)) {
      count(Counter::kRegistrySaveFailures, saved.size());
      records.release_large();
      return true;
    }
    note_journal_records(root, journal, records);
    records.mark_written(journal_identity(journal.id(), records.after()));
    end = records.after().end;
  }
  records.release_large();
  for (SourceTemplates* reg : saved) {
    reg->clear_unsaved();
    set_file_stamp(*reg, 0);
  }
  count(Counter::kRegistrySaves, saved.size());
  if (end > g_fold_bytes.load(std::memory_order_relaxed) ||
      journal_templates(root, journal) > g_fold_templates.load(std::memory_order_relaxed)) {
    fold_journal(root, journal, false);
  }
  return true;
}

void set_journal_fold_bytes(uint64_t bytes) {
  g_fold_bytes.store(bytes != 0 ? bytes : kJournalFoldBytes, std::memory_order_relaxed);
}

void set_journal_fold_templates(uint64_t templates) {
  g_fold_templates.store(templates != 0 ? templates : kJournalFoldTemplates,
                         std::memory_order_relaxed);
}

bool registry_journal_start(std::string_view root) {
  return usable_registry_root(root) && create_journal(std::string(root));
}

bool registry_journal_fold(std::string_view root) {
  return with_journal(
      root, [](const std::string& dir, JournalFile& j) { return fold_journal(dir, j, false); });
}

bool registry_journal_sync(std::string_view root) {
  return with_journal(root, [](const std::string&, JournalFile& j) { return j.sync(); });
}

bool registry_journal_stop(std::string_view root) {
  return with_journal(
      root, [](const std::string& dir, JournalFile& j) { return fold_journal(dir, j, true); });
}

}  // namespace tv
