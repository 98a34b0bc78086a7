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

#include "store/journal_index.h"
#include "store/registry_delta.h"
#include "store/registry_file.h"
#include "wire/counters.h"
#include "wire/crc32c.h"
#include "wire/mutex.h"
#include "wire/thread_buffers.h"

namespace tv {

namespace {

std::atomic<uint64_t> g_index_entries{kJournalIndexEntries};

// How far a reader went through a journal: where the next record goes,
// the bytes after it looked through, the damage stepped over.
struct Walk {
  JournalTail tail;  // tail.end: how far the journal was read
  // No valid record starts after tail.end and before this: the bytes that
  // follow the last record were looked through up to here.
  uint64_t clean_to = 0;
  // Stretches of damaged bytes stepped over to reach a later record (or a
  // head copy that did not hold).
  uint64_t damaged = 0;
  // A head neither of whose copies holds: nothing read, nothing written.
  bool lost = false;
  // Whether the damage counter counts what this walk steps over (a walk
  // through bytes another walk already read does not).
  bool counts = true;
};

struct RootIndex {
  FileId id;
  Walk walk;
  // The journal's first bytes (its head): a journal made later may get the
  // inode number of one this index read, never the same first bytes.
  std::string first;
  JournalEntryTable table;
  // The journal holds more templates than the table may: from the record
  // where that happened on, entries are no longer indexed (a load reads
  // its source's entries from the file, a save folds first).
  bool over = false;
  // The journal's end when a save last found it over the bound and could
  // not fold it: later saves are refused at once while it ends there (an
  // explicit fold still tries).
  uint64_t refused_at = 0;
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
  if (!(index.id == id)) {
    index = RootIndex();
    index.id = id;
  }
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
// from walk.clean_to on when that is further.
uint64_t next_record(const JournalFile& journal, Walk& walk, uint64_t from, std::string& header,
                     std::string& record) {
  const std::string_view magic = walk.tail.headed ? "TVJ2" : "TVJ";
  std::string chunk;
  uint64_t at = std::max(from + 1, walk.clean_to);
  while (at < journal.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(journal.size() - at, kScanBytes));
    if (!journal.read_at(at, n, chunk)) return 0;
    for (size_t i = chunk.find(magic); i != std::string::npos; i = chunk.find(magic, i + 1)) {
      bool old_form;
      if (record_at(journal, walk.tail, at + i, header, record, old_form) != 0) return at + i;
    }
    // A magic cut at the chunk's end is looked at again with the next one.
    if (n <= magic.size()) break;
    at += n - (n == kScanBytes ? magic.size() : 0);
  }
  walk.clean_to = journal.size();
  return 0;
}

// Reads what the journal holds from the start: its head, if it has one;
// first gets its first bytes.
Walk walk_start(const JournalFile& journal, const FileId& id, std::string& first,
                bool counts = true) {
  Walk walk;
  walk.counts = counts;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(journal.size(), kJournalHeadBytes));
  if (!journal.read_at(0, n, first)) {
    first.clear();
    return walk;
  }
  JournalStart start = read_journal_start(first);
  if (start.lost) {
    // Unless it is a journal without a head whose first record holds (and
    // whose bytes after it happen to look like a head).
    std::string header, record;
    bool old_form;
    if (record_at(journal, JournalTail(), 0, header, record, old_form) != 0) start = JournalStart();
  }
  walk.tail = start.tail;
  walk.tail.identity = journal_identity(id, walk.tail);
  walk.lost = start.lost;
  if (start.damaged) {
    ++walk.damaged;
    if (counts) count(Counter::kRegistryJournalDamage);
  }
  return walk;
}

struct HeaderBuffer {
  std::string bytes;
};

// Reads the journal's records on from walk's end, each valid one given to
// visit(offset, record, old_form), damaged bytes stepped over (and
// counted), until the end or until visit says false (walk then still
// stands before that record).
template <class Visit>
void walk_on(const JournalFile& journal, Walk& walk, Visit&& visit) {
  if (walk.lost) return;
  // Kept by the thread (wire/thread_buffers.h): every save reads a head and
  // the bytes after the last record. A record is read only when another
  // writer added it.
  std::string& header = thread_buffers<HeaderBuffer>().bytes;
  std::string record;
  while (journal.size() - walk.tail.end >= kJournalOldHeaderBytes) {
    bool old_form;
    if (const uint64_t n = record_at(journal, walk.tail, walk.tail.end, header, record, old_form)) {
      if (!visit(walk.tail.end, std::string_view(record), old_form)) return;
      walk.tail.end += n;
      continue;
    }
    // Not a record: the torn tail of a save that never returned (which the
    // next save writes over), or damaged bytes with records after them.
    const uint64_t next = next_record(journal, walk, walk.tail.end, header, record);
    if (next == 0) break;
    ++walk.damaged;
    if (walk.counts) count(Counter::kRegistryJournalDamage);
    walk.tail.end = next;
  }
}

// Visits the entries of a record (source, id, span), as long as visit says
// true; false when it stopped.
template <class Visit>
bool record_entries(uint64_t offset, std::string_view record, bool old_form, Visit&& visit) {
  const size_t header = old_form ? kJournalOldHeaderBytes : kJournalHeaderBytes;
  const uint64_t base = offset + header;
  bool go = true;
  for_each_journal_entry(
      record.substr(header), old_form, [&](uint32_t aid, uint32_t tid, size_t at, size_t size) {
        if (go) {
          go = visit(aid, tid, JournalSpan{base + at, static_cast<uint32_t>(size), old_form});
        }
      });
  return go;
}

uint64_t index_bound() { return g_index_entries.load(std::memory_order_relaxed); }

// root's index, up to date with journal.
RootIndex& current_index(const std::string& root, const JournalFile& journal)
    TV_REQUIRES(g_index_mu) {
  RootIndex& index = index_of(root, journal.id());
  std::string& header = thread_buffers<HeaderBuffer>().bytes;
  if (index.walk.tail.end > journal.size() ||
      ((index.walk.tail.end > 0 || index.walk.lost) &&
       (!journal.read_at(0, index.first.size(), header) || header != index.first))) {
    index = RootIndex();
    index.id = journal.id();
  }
  if (index.walk.tail.end == 0 && !index.walk.lost) {
    index.walk = walk_start(journal, index.id, index.first);
  }
  const uint64_t bound = index_bound();
  walk_on(journal, index.walk, [&](uint64_t offset, std::string_view record, bool old_form) {
    if (!index.over && !record_entries(offset, record, old_form,
                                       [&](uint32_t aid, uint32_t tid, const JournalSpan& span) {
                                         return index.table.put(aid, tid, span, bound);
                                       })) {
      index.over = true;
      index.table.clear();
    }
    return true;
  });
  return index;
}

// The latest entries of aid in the journal, read from the file (for a
// journal whose index is over its bound); false when aid alone passes it.
bool read_spans(const JournalFile& journal, const FileId& id, uint32_t aid, JournalSpans& spans) {
  std::string first;
  Walk walk = walk_start(journal, id, first, false);
  JournalEntryTable table;
  const uint64_t bound = index_bound();
  bool fits = true;
  walk_on(journal, walk, [&](uint64_t offset, std::string_view record, bool old_form) {
    fits = record_entries(offset, record, old_form,
                          [&](uint32_t a, uint32_t tid, const JournalSpan& span) {
                            return a != aid || table.put(aid, tid, span, bound);
                          });
    return fits;
  });
  spans = table.spans(aid);
  return fits;
}

std::atomic<uint64_t> g_fold_bytes{kJournalFoldBytes};
std::atomic<uint64_t> g_fold_templates{kJournalFoldTemplates};

bool has_entry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sources whose files a fold holds locked at once (two descriptors each),
// and template entries it holds in memory at once.
constexpr size_t kFoldChunk = 128;
constexpr size_t kFoldChunkEntries = size_t{1} << 16;
// Passes a fold makes through a journal holding more templates than an
// index may, each for the sources of one range; a journal that needs more
// is not folded.
constexpr size_t kMaxFoldPasses = 64;

using SourceMap = std::map<uint32_t, SourceTemplates>;

struct Staged {
  uint32_t aid;
  LockedFile file;
  std::string temp;
};

// Regular files named "<n>.json" under root (in R/xx/yy), as a fold counts
// them before it makes new ones.
uint64_t source_files(const std::string& root) {
  namespace fs = std::filesystem;
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() >= 2) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    if (it.depth() == 2 && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 &&
        it->is_regular_file(ec)) {
      ++n;
    }
    ec.clear();
  }
  return n;
}

// One fold under way: the sources it could not write (a journal of their
// own, with a new head), the files it may still make under the root's
// limit, whether every source was written or kept.
struct Fold {
  Fold(const std::string& r, const JournalFile& j) : root(r), journal(j) {
    left.start(JournalTail(), false);
    const uint64_t limit = registry_file_limit();
    const uint64_t files = source_files(root);
    room = files < limit ? limit - files : 0;
  }

  // Keeps aid's templates in the journal; false when they cannot be, as a
  // fold keeps no more than the journal's size that folds it.
  void keep(uint32_t aid, SourceTemplates& reg) {
    kept = left.add(aid, reg) && left.bytes().size() <= g_fold_bytes.load() && kept;
  }

  const std::string& root;
  const JournalFile& journal;
  JournalRecords left;
  uint64_t room = 0;
  bool kept = true;
};

// Writes the merged files of sources, all under their locks, with one flush
// before and one after the renames. A source that has no file takes one of
// the fold's room; one that finds none, or whose file is not written, stays
// in the journal.
void fold_chunk(Fold& fold, SourceMap& sources) {
  std::vector<Staged> staged;
  std::vector<SourceTemplates*> regs;
  for (auto& [aid, reg] : sources) {
    if (!has_entry(registry_path(fold.root, aid))) {
      if (fold.room == 0) {
        count(Counter::kRefusedRegistryFiles);
        fold.keep(aid, reg);
        continue;
      }
      --fold.room;
    }
    Staged s{aid, LockedFile(aid, fold.root), {}};
    std::string text;
    uint64_t stamp = 0;
    if (s.file.ok() && merged_text(s.aid, reg, fold.root, true, s.file, text, stamp)) {
      s.temp = stage_file(s.file.dir_fd(), s.file.name, text);
    }
    if (s.temp.empty()) {
      fold.keep(aid, reg);
      continue;
    }
    staged.push_back(std::move(s));
    regs.push_back(&reg);
  }
  if (staged.empty()) return;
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
  if (committed && sync_file_system(staged.front().file.dir_fd())) {
    for (const Staged& s : staged) remove_delta(s.file.dir_fd(), s.file.name);
    return;
  }
  for (size_t i = 0; i < staged.size(); ++i) fold.keep(staged[i].aid, *regs[i]);
}

// Folds the sources aids (ascending) whose entries spans_of gives, a chunk
// at a time; false when an entry cannot be read.
template <class SpansOf>
bool fold_sources(Fold& fold, const std::vector<uint32_t>& aids, SpansOf&& spans_of) {
  SourceMap chunk;
  size_t entries = 0;
  uint64_t ref_bytes = fold.journal.size();
  JournalSpans spans;
  for (const uint32_t aid : aids) {
    if (!spans_of(aid, spans) || !apply_journal_spans(fold.journal, spans, chunk[aid], ref_bytes)) {
      return false;
    }
    entries += spans.size();
    if (chunk.size() >= kFoldChunk || entries >= kFoldChunkEntries) {
      fold_chunk(fold, chunk);
      chunk.clear();
      entries = 0;
    }
  }
  if (!chunk.empty()) fold_chunk(fold, chunk);
  return true;
}

// The sources of a journal whose templates pass the index's bound, folded a
// range of sources at a time: each pass reads the whole journal and holds
// the entries of sources from lo on, as many as the bound lets it (the
// upper half going to a later pass each time it fills up). Files already
// written by the passes before a failure hold the journal's latest
// templates of their sources, which the whole journal, kept, gives again.
bool fold_in_passes(Fold& fold) {
  const uint64_t bound = index_bound();
  uint64_t lo = 0;
  for (size_t pass = 0; lo <= UINT32_MAX; ++pass) {
    if (pass == kMaxFoldPasses) return false;
    uint64_t hi = uint64_t{1} << 32;
    JournalEntryTable table;
    std::string first;
    Walk walk = walk_start(fold.journal, fold.journal.id(), first, false);
    bool fits = true;
    walk_on(fold.journal, walk, [&](uint64_t offset, std::string_view record, bool old_form) {
      fits = record_entries(offset, record, old_form,
                            [&](uint32_t aid, uint32_t tid, const JournalSpan& span) {
                              if (aid < lo || aid >= hi) return true;
                              while (!table.put(aid, tid, span, bound)) {
                                const std::vector<uint32_t> aids = table.aids();
                                const uint32_t mid = aids[aids.size() / 2];
                                if (mid <= lo) return false;  // one source passes it alone
                                hi = mid;
                                table.keep_below(mid);
                                if (aid >= hi) return true;
                              }
                              return true;
                            });
      return fits;
    });
    if (!fits) return false;
    const auto spans_of = [&](uint32_t aid, JournalSpans& spans) {
      spans = table.spans(aid);
      return true;
    };
    if (!fold_sources(fold, table.aids(), spans_of)) return false;
    lo = hi;
  }
  return true;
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

// Journals whose root a save of this process swept already (a few, the
// last first): a fold killed in another process is swept by the first save
// of each process to the journal, and by every fold, rather than looked for
// again at every save.
Mutex g_swept_mu;
std::list<std::pair<std::string, FileId>> g_swept TV_GUARDED_BY(g_swept_mu);

bool first_save_to(const std::string& root, const FileId& journal) {
  MutexLock lock(g_swept_mu);
  for (auto it = g_swept.begin(); it != g_swept.end(); ++it) {
    if (it->first != root) continue;
    const bool same = it->second == journal;
    it->second = journal;
    g_swept.splice(g_swept.begin(), g_swept, it);
    return !same;
  }
  g_swept.emplace_front(root, journal);
  if (g_swept.size() > kJournalIndexedRoots) g_swept.pop_back();
  return true;
}

void mark_fold(const std::string& root) {
  const std::string mark = root + kFoldMark;
  const int fd =
      ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// What the index of a journal says of it as a whole.
struct IndexState {
  JournalTail tail;
  bool over = false;
  bool lost = false;
  bool damaged = false;
  size_t templates = 0;
  uint64_t refused_at = 0;
};

IndexState index_state(const std::string& root, const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  const RootIndex& index = current_index(root, journal);
  return {index.walk.tail,
          index.over,
          index.walk.lost,
          index.walk.damaged != 0,
          index.over ? SIZE_MAX : index.table.size(),
          index.refused_at};
}

void note_refused(const std::string& root, const JournalFile& journal, uint64_t end) {
  MutexLock lock(g_index_mu);
  for (auto& [name, index] : g_roots) {
    if (name == root && index.id == journal.id()) index.refused_at = end;
  }
}

// Under the journal's exclusive lock: merges its sources into their files,
// then replaces the journal by one holding only the sources that could not
// be written (or, with remove and nothing left, removes it). True when
// every source was written; replaced tells whether the journal was
// replaced (or removed): it is left whole when a source could be neither
// written nor kept, or an entry cannot be read.
bool fold_journal(const std::string& root, JournalFile& journal, bool remove, bool& replaced) {
  replaced = false;
  sweep_killed_fold(root);
  const IndexState state = index_state(root, journal);
  mark_fold(root);
  Fold fold(root, journal);
  bool read = true;
  if (state.over) {
    read = fold_in_passes(fold);
  } else if (!state.lost) {
    std::vector<uint32_t> aids;
    {
      MutexLock lock(g_index_mu);
      aids = current_index(root, journal).table.aids();
    }
    // The index as it was read (the journal is locked): gone only when
    // this process let it go meanwhile, and the fold then stops.
    read = fold_sources(fold, aids, [&](uint32_t aid, JournalSpans& spans) {
      MutexLock lock(g_index_mu);
      const RootIndex* index = kept_index(root, journal);
      if (index == nullptr || index->over) return false;
      spans = index->table.spans(aid);
      return true;
    });
  }
  ::unlink((root + kFoldMark).c_str());
  // A source neither written nor kept: the journal stays whole (its records
  // are upserts, so reading them again over the files written is harmless).
  if (!read || !fold.kept) return false;
  forget_journal_index(root);
  // Damaged bytes a fold could not read are not cut away: the old journal
  // stays beside the new one.
  if (state.damaged && journal.keep_aside()) {
    count(Counter::kRegistryMovedAside);
    replaced = true;
    if (remove && fold.left.empty()) return true;
  }
  if (remove && fold.left.empty()) return replaced = journal.remove();
  const bool all_written = fold.left.empty();
  replaced = journal.renew(fold.left.finish()) || replaced;
  return replaced && all_written;
}

bool fold_journal(const std::string& root, JournalFile& journal, bool remove) {
  bool replaced;
  return fold_journal(root, journal, remove, replaced);
}

// The size a journal with a head grows to when a record passes its end:
// zeros to the next step, so that the records after it overwrite zeros
// already on disk, but never beyond what the fold lets it hold. Only for
// flushes before every call returns, which then have no file size to
// record: with interval flushes a record just extends the file (one flush
// records the size of many), and the save after it finds nothing past the
// records to read.
constexpr uint64_t kJournalGrowBytes = uint64_t{1} << 20;

uint64_t grown_journal(uint64_t end) {
  const uint64_t fold = g_fold_bytes.load(std::memory_order_relaxed);
  if (end >= fold || journal_sync_every() != 0) return end;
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
  return current_index(root, journal).walk.tail;
}

size_t journal_templates(const std::string& root, const JournalFile& journal) {
  MutexLock lock(g_index_mu);
  const RootIndex* index = kept_index(root, journal);
  if (index == nullptr) return 0;
  return index->over ? SIZE_MAX : index->table.size();
}

bool journal_spans(const std::string& root, const JournalFile& journal, uint32_t aid,
                   JournalSpans& spans) {
  {
    MutexLock lock(g_index_mu);
    const RootIndex& index = current_index(root, journal);
    if (!index.over) {
      spans = index.table.spans(aid);
      return true;
    }
  }
  return read_spans(journal, journal.id(), aid, spans);
}

bool all_journal_spans(const std::string& root, const JournalFile& journal,
                       std::map<uint32_t, JournalSpans>& all) {
  MutexLock lock(g_index_mu);
  const RootIndex& index = current_index(root, journal);
  all.clear();
  if (index.over) return false;
  for (const uint32_t aid : index.table.aids()) all.emplace(aid, index.table.spans(aid));
  return true;
}

void journal_has_sources(const std::string& root, const JournalFile& journal,
                         std::span<const uint32_t> aids, std::vector<bool>& known) {
  known.assign(aids.size(), false);
  MutexLock lock(g_index_mu);
  const RootIndex* index = kept_index(root, journal);
  if (index == nullptr || index->over) return;
  for (size_t i = 0; i < aids.size(); ++i) known[i] = index->table.has(aids[i]);
}

void note_journal_records(const std::string& root, const JournalFile& journal,
                          const JournalRecords& records, uint64_t size_before) {
  MutexLock lock(g_index_mu);
  RootIndex& index = index_of(root, journal.id());
  const JournalTail& before = records.before();
  if (index.walk.tail.end != before.end)
    return;  // read on by then: the next catch-up reads them from the file
  if (before.end == 0) index.first = records.bytes().substr(0, kJournalHeadBytes);
  // Records this process made: their entries are known without reading them again.
  const uint64_t bound = index_bound();
  for (const JournalEntryAt& e : records.entries()) {
    if (index.over) break;
    if (!index.table.put(e.aid, e.tid, JournalSpan{e.offset, e.size, false}, bound)) {
      index.over = true;
      index.table.clear();
    }
  }
  index.walk.tail = records.after();
  index.walk.tail.identity = journal_identity(index.id, index.walk.tail);
  // After the records: bytes the index had looked through already, then
  // the zeros the write grew the journal by. No record starts there, and
  // the next catch-up need not read them again (a megabyte each time the
  // journal grows).
  if (index.walk.clean_to >= size_before)
    index.walk.clean_to = std::max(index.walk.clean_to, journal.size());
}

void forget_journal_index(const std::string& root) {
  MutexLock lock(g_index_mu);
  // The next call that needs this root's index starts again from offset 0.
  g_roots.remove_if([&](const auto& entry) { return entry.first == root; });
}

Result<SourceTemplates> load_journaled(uint32_t aid, const std::string& root, std::string& text) {
  const JournalFile journal(root, false);
  if (journal.state() == JournalFile::Open::kFailed) return Error::kInvalid;
  Result<SourceTemplates> reg = load_from_file(aid, registry_path(root, aid), text);
  if (journal.state() == JournalFile::Open::kOff) return reg;
  if (!reg.ok() && reg.error() != Error::kNotFound) return reg;
  JournalSpans spans;
  if (!journal_spans(root, journal, aid, spans)) return Error::kInvalid;
  if (spans.empty()) return reg;
  SourceTemplates merged = reg.ok() ? std::move(reg).value() : SourceTemplates();
  uint64_t ref_bytes = journal.size();
  if (!apply_journal_spans(journal, spans, merged, ref_bytes)) return Error::kInvalid;
  text.clear();
  return merged;
}

namespace {

// save_to_journal, folding first (once, when may_fold) a journal that
// cannot take records as it is.
bool save_records(FusionState& state, std::span<const uint32_t> aids, const std::string& root,
                  bool may_fold) TV_REQUIRES(state.mu) {
  JournalFile journal(root, true);
  if (journal.state() == JournalFile::Open::kOff) return false;
  if (journal.state() == JournalFile::Open::kFailed) {
    count(Counter::kRegistrySaveFailures, aids.size());
    return true;
  }
  if (first_save_to(root, journal.id())) sweep_killed_fold(root);
  const IndexState now = index_state(root, journal);
  if (now.over || now.lost) {
    // More templates than an index may hold (the journal would only grow),
    // or a head that no longer holds (a record written there could never
    // be read): folded first, and the records go to the journal it leaves.
    bool replaced = false;
    const bool tried = now.over && now.refused_at == now.tail.end;
    if (may_fold && !tried) fold_journal(root, journal, false, replaced);
    if (replaced) return save_records(state, aids, root, false);
    if (now.over) {
      note_refused(root, journal, now.tail.end);
      count(Counter::kRegistryJournalFull, aids.size());
    }
    count(Counter::kRegistrySaveFailures, aids.size());
    return true;
  }
  const JournalTail& tail = now.tail;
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
    const uint64_t size_before = journal.size();
    if (!journal.write_at(tail.end, bytes,
                          records.after().headed ? grown_journal(records.after().end) : 0)) {
      count(Counter::kRegistrySaveFailures, saved.size());
      records.release_large();
      return true;
    }
    note_journal_records(root, journal, records, size_before);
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

}  // namespace

bool save_to_journal(FusionState& state, std::span<const uint32_t> aids, const std::string& root)
    TV_REQUIRES(state.mu) {
  return save_records(state, aids, root, true);
}

void set_journal_fold_bytes(uint64_t bytes) {
  g_fold_bytes.store(bytes != 0 ? bytes : kJournalFoldBytes, std::memory_order_relaxed);
}

void set_journal_index_entries(uint64_t templates) {
  g_index_entries.store(templates != 0 ? templates : kJournalIndexEntries,
                        std::memory_order_relaxed);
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
  const bool deltas = sync_deltas(root);
  return with_journal(root, [](const std::string&, JournalFile& j) { return j.sync(); }) && deltas;
}

bool registry_journal_stop(std::string_view root) {
  return with_journal(
      root, [](const std::string& dir, JournalFile& j) { return fold_journal(dir, j, true); });
}

}  // namespace tv
