#include "store/registry_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "store/registry_disk.h"
#include "store/registry_journal.h"
#include "store/store_memo.h"
#include "wire/ascii.h"
#include "wire/base64.h"
#include "wire/counters.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/mutex.h"
#include "wire/thread_buffers.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kFileFields[] = {"aid", "templates"};
constexpr RecordShape kFileShape{kFileFields, 0};
constexpr std::string_view kTemplateFields[] = {"sig", "last_vals_bin"};
constexpr RecordShape kTemplateShape{kTemplateFields, 1};

bool usable_root(std::string_view root) {
  return !root.empty() && root.find('\0') == std::string_view::npos;
}

// Reads one template record into reg. Values: all elements decode, that
// list (even empty); any element fails, no values at all, so no value lands
// in another value's slot.
JsonError read_template(JsonValue v, uint32_t tid, SourceRegistry& reg) {
  RecordReader rec(v, kTemplateShape);
  rec.require(0);
  std::string_view sig;
  rec.get_string(0, sig);
  ValueList values;
  bool values_whole = true;
  if (rec.has(1)) {
    JsonArrayIter items;
    if (JsonError e = rec.value(1).get_array(items); e != JsonError::kNone) return e;
    values.reserve(items.size());
    JsonValue item;
    while (items.next(item)) {
      std::string_view text;
      if (JsonError e = item.get_string(text); e != JsonError::kNone) return e;
      if (!values_whole) continue;  // later elements are still type-checked
      Result<std::string> bytes = b64_decode(text);
      if (!bytes.ok()) {
        values_whole = false;
        continue;
      }
      values.push_back(std::move(bytes).value());
    }
  }
  if (rec.error() != JsonError::kNone) return rec.error();

  reg.install_template(tid, std::string(sig), values_whole ? std::move(values) : ValueList());
  if (!values_whole) reg.templates[tid].values.reset();
  reg.note_loaded_tid(tid);
  return JsonError::kNone;
}

// One template as a file shows it, from this state's registry or from the
// file on disk.
struct TemplateRef {
  uint32_t tid;
  const std::string* sig;
  const ValueList* vals;  // null: the template has no value list
};

TemplateRef template_ref(uint32_t tid, const Template& t) {
  return {tid, &t.sig, t.values ? &*t.values : nullptr};
}

// The file's text for these templates, in ascending id order.
std::string write_text(uint32_t aid, std::vector<TemplateRef> refs) {
  std::sort(refs.begin(), refs.end(), [](const TemplateRef& a, const TemplateRef& b) { return a.tid < b.tid; });
  std::string out;
  JsonWriter w(out, JsonWriter::Style::kPretty);
  char num[16];
  w.begin_object();
  w.key("aid");
  w.string(std::string_view(num, std::to_chars(num, num + sizeof num, aid).ptr));
  w.key("templates");
  w.begin_object();
  for (const TemplateRef& t : refs) {
    w.key(std::string_view(num, std::to_chars(num, num + sizeof num, t.tid).ptr));
    w.begin_object();
    w.key("sig");
    w.string(is_valid_utf8(*t.sig) ? std::string_view(*t.sig) : std::string_view());
    w.key("last_vals_bin");
    w.begin_array();
    if (t.vals != nullptr) {
      for (const std::string& v : *t.vals) w.string(b64_encode(v));
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

bool same_template(const SourceRegistry& a, const SourceRegistry& b, uint32_t tid) {
  const Template* ta = a.find_template(tid);
  const Template* tb = b.find_template(tid);
  return ta != nullptr && tb != nullptr && ta->sig == tb->sig && ta->values == tb->values;
}

// What a save writes: this state's templates that changed since the file
// was last read or written, and those the file lacks; the file's entries
// for everything else, so templates another context or process learned
// stay, and so do their newer values. whole tells whether mine holds every
// entry as written.
std::vector<TemplateRef> union_refs(const SourceRegistry& mine, const SourceRegistry& disk, bool& whole) {
  std::vector<TemplateRef> refs;
  refs.reserve(mine.templates.size() + disk.templates.size());
  for (const auto& [tid, t] : mine.templates) {
    if (mine.unsaved.contains(tid) || !disk.templates.contains(tid)) refs.push_back(template_ref(tid, t));
  }
  whole = true;
  for (const auto& [tid, t] : disk.templates) {
    if (mine.unsaved.contains(tid) && mine.templates.contains(tid)) continue;
    refs.push_back(template_ref(tid, t));
    whole = whole && same_template(mine, disk, tid);
  }
  return refs;
}

uint64_t text_stamp(std::string_view text) {
  const uint64_t h = std::hash<std::string_view>{}(text);
  return h == 0 ? 1 : h;
}

enum class Merge : uint8_t { kOk, kUnloadable, kTooLarge };

// The text a save writes over the document current (null: none), the union
// of it and mine, into out. A current text that mine holds whole (its stamp
// matches) is not parsed again. stamp becomes out's stamp when mine holds
// all of out, else 0.
Merge merge(uint32_t aid, const SourceRegistry& mine, const std::string* current, std::string& out,
            uint64_t& stamp) {
  Result<SourceRegistry> disk = SourceRegistry();
  if (current != nullptr && (file_stamp(mine) == 0 || text_stamp(*current) != file_stamp(mine))) {
    disk = parse_registry_text(*current);
    if (!disk.ok()) return Merge::kUnloadable;
  }
  bool whole = true;
  out = write_text(aid, union_refs(mine, *disk, whole));
  if (out.size() > kMaxRegistryFileBytes) {
    count(Counter::kRefusedFileBytes);
    return Merge::kTooLarge;
  }
  stamp = whole ? text_stamp(out) : 0;
  return Merge::kOk;
}

bool set_aside(int dir_fd, const std::string& name, FileId id) {
  if (!move_aside(dir_fd, name, id)) return false;
  count(Counter::kRegistryMovedAside);
  return true;
}

std::atomic<uint64_t> g_file_limit{kDefaultRegistryFiles};

// Whether the root may take one more source file; notes it when it may.
bool make_room_for_file(std::string_view root) {
  const std::string dir(root);
  if (made_files(dir) >= g_file_limit.load(std::memory_order_relaxed)) {
    count(Counter::kRefusedRegistryFiles);
    return false;
  }
  return note_made_file(dir);
}

// A source's file with its lock taken (ok() tells whether it is held);
// missing directories are made first.
struct LockedFile {
  LockedFile(uint32_t aid, std::string_view root) {
    const std::string path = registry_path(root, aid);
    const size_t slash = path.rfind('/');
    name = path.substr(slash + 1);
    const std::string dir = path.substr(0, slash);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows in the lock
    lock = std::make_unique<DirLock>(dir, aid);
  }
  bool ok() const { return lock->ok(); }
  int dir_fd() const { return lock->dir_fd(); }

  std::string name;
  std::unique_ptr<DirLock> lock;
};

// Under the file's lock: reads the file again (setting aside one that does
// not load) and makes the text of the union of it and reg. Anything but a
// regular file at the name stays, and the save fails. tallied: the source
// was counted under the file limit already (it entered the root's journal).
bool merged_text(uint32_t aid, const SourceRegistry& reg, std::string_view root, bool tallied,
                 const LockedFile& file, std::string& text, uint64_t& stamp) {
  std::string current;
  FileId id;
  const ReadOutcome read =
      read_regular_file(file.dir_fd(), file.name.c_str(), kMaxRegistryFileBytes, current, id);
  if (read == ReadOutcome::kNotAFile || read == ReadOutcome::kUnreadable) return false;
  if (read == ReadOutcome::kMissing && !tallied && !make_room_for_file(root)) return false;
  Merge m = read == ReadOutcome::kTooLarge
                ? Merge::kUnloadable
                : merge(aid, reg, read == ReadOutcome::kRead ? &current : nullptr, text, stamp);
  if (m == Merge::kUnloadable) {
    if (!set_aside(file.dir_fd(), file.name, id)) return false;
    m = merge(aid, reg, nullptr, text, stamp);
  }
  return m == Merge::kOk;
}

bool save_to_file(uint32_t aid, const SourceRegistry& reg, std::string_view root, uint64_t& stamp) {
  const LockedFile file(aid, root);
  std::string text;
  return file.ok() && merged_text(aid, reg, root, false, file, text, stamp) &&
         replace_file(file.dir_fd(), file.name, text);
}

// The file's registry and text; kNotFound when there is no file. A regular
// file that does not load is set aside.
Result<SourceRegistry> load_from_file(uint32_t aid, const std::string& path, std::string& text) {
  FileId id;
  const ReadOutcome read = read_regular_file(AT_FDCWD, path.c_str(), kMaxRegistryFileBytes, text, id);
  if (read == ReadOutcome::kMissing) return Error::kNotFound;
  Result<SourceRegistry> reg = read == ReadOutcome::kRead ? parse_registry_text(text) : Error::kInvalid;
  if (!reg.ok() && (read == ReadOutcome::kRead || read == ReadOutcome::kTooLarge)) {
    const size_t slash = path.rfind('/');
    const DirLock lock(path.substr(0, slash), aid);
    if (lock.ok()) set_aside(lock.dir_fd(), path.substr(slash + 1), id);
  }
  return reg;
}

Mutex g_store_mu;
RegistryStore g_store TV_GUARDED_BY(g_store_mu);  // no callbacks: the files

RegistryStore current_store() {
  MutexLock lock(g_store_mu);
  return g_store;
}

// The host store's document for aid: kRead, kMissing, kTooLarge or (a
// failure) kUnreadable.
ReadOutcome read_from_host(const RegistryStore& store, std::string_view root, uint32_t aid, std::string& text) {
  text.resize(4096);
  for (int tries = 0; tries < 3; ++tries) {
    const int64_t n = store.load(store.user, root.data(), root.size(), aid, text.data(), text.size());
    if (n == -1) return ReadOutcome::kMissing;
    if (n < 0) return ReadOutcome::kUnreadable;
    if (static_cast<uint64_t>(n) > kMaxRegistryFileBytes) return ReadOutcome::kTooLarge;
    const bool fits = static_cast<uint64_t>(n) <= text.size();
    text.resize(static_cast<size_t>(n));
    if (fits) return ReadOutcome::kRead;
  }
  return ReadOutcome::kUnreadable;  // grew every time it was asked
}

Result<SourceRegistry> load_from_host(const RegistryStore& store, std::string_view root, uint32_t aid,
                                      std::string& text) {
  const ReadOutcome read = read_from_host(store, root, aid, text);
  if (read == ReadOutcome::kMissing) return Error::kNotFound;
  return read == ReadOutcome::kRead ? parse_registry_text(text) : Error::kInvalid;
}

// The union of the host's document and reg. A document that does not load
// is the host's to repair: it is never overwritten.
bool save_to_host(const RegistryStore& store, std::string_view root, uint32_t aid, const SourceRegistry& reg,
                  uint64_t& stamp) {
  std::string current, text;
  const ReadOutcome read = read_from_host(store, root, aid, current);
  if (read != ReadOutcome::kRead && read != ReadOutcome::kMissing) return false;
  return merge(aid, reg, read == ReadOutcome::kRead ? &current : nullptr, text, stamp) == Merge::kOk &&
         store.save(store.user, root.data(), root.size(), aid, text.data(), text.size()) == 1;
}

std::atomic<uint64_t> g_fold_bytes{kJournalFoldBytes};
std::atomic<uint64_t> g_fold_templates{kJournalFoldTemplates};

bool has_entry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// aid's file, then the journal's entries for aid in order. text is the
// file's text while the journal adds nothing, else empty.
Result<SourceRegistry> load_journaled(uint32_t aid, const std::string& root, std::string& text) {
  const JournalFile journal(root, false);
  if (journal.state() == JournalFile::Open::kFailed) return Error::kInvalid;
  Result<SourceRegistry> reg = load_from_file(aid, registry_path(root, aid), text);
  if (journal.state() == JournalFile::Open::kOff) return reg;
  if (!reg.ok() && reg.error() != Error::kNotFound) return reg;
  const JournalSpans spans = journal_spans(root, journal, aid);
  if (spans.empty()) return reg;
  SourceRegistry merged = reg.ok() ? std::move(reg).value() : SourceRegistry();
  uint64_t ref_bytes = journal.size();
  if (!apply_journal_spans(journal, spans, merged, ref_bytes)) return Error::kInvalid;
  text.clear();
  return merged;
}

// Sources whose files a fold holds locked at once (two descriptors each).
constexpr size_t kFoldChunk = 128;

using SourceMap = std::map<uint32_t, SourceRegistry>;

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
  std::vector<SourceRegistry*> regs;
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

// Under the journal's exclusive lock: merges its sources into their files,
// then replaces the journal by one holding only the sources that could not
// be written (or, with remove and nothing left, removes it).
bool fold_journal(const std::string& root, JournalFile& journal, bool remove) {
  SourceMap sources;
  if (!journal_sources(root, journal, sources)) return false;  // the journal stays as it is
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
  std::vector<SourceRegistry*> saved;
};

// One record for the changed templates of aids (more when they pass what a
// record may carry; a source that alone passes it is not saved, as a file
// that large is not written); false when root is not journaled, so the
// files take them.
bool save_to_journal(FusionState& state, std::span<const uint32_t> aids, const std::string& root)
    TV_REQUIRES(state.mu) {
  JournalFile journal(root, true);
  if (journal.state() == JournalFile::Open::kOff) return false;
  if (journal.state() == JournalFile::Open::kFailed) {
    count(Counter::kRegistrySaveFailures, aids.size());
    return true;
  }
  const JournalTail tail = catch_up_journal(root, journal);
  JournalScratch& scratch = thread_buffers<JournalScratch>();
  JournalRecords& records = scratch.records;
  std::vector<bool>& known = scratch.known;
  std::vector<SourceRegistry*>& saved = scratch.saved;
  const ReleaseAtEnd release(known, saved);
  records.start(tail);
  journal_has_sources(root, journal, aids, known);
  saved.clear();
  size_t refused = 0;
  for (size_t i = 0; i < aids.size(); ++i) {
    SourceRegistry* reg = state.find_source(aids[i]);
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
    if (!journal.write_at(tail.end, bytes, records.after().headed ? grown_journal(records.after().end) : 0)) {
      count(Counter::kRegistrySaveFailures, saved.size());
      records.release_large();
      return true;
    }
    note_journal_records(root, journal, records);
    records.mark_written(journal_identity(journal.id(), records.after()));
    end = records.after().end;
  }
  records.release_large();
  for (SourceRegistry* reg : saved) {
    reg->unsaved.clear();
    set_file_stamp(*reg, 0);
  }
  count(Counter::kRegistrySaves, saved.size());
  if (end > g_fold_bytes.load(std::memory_order_relaxed) ||
      journal_templates(root, journal) > g_fold_templates.load(std::memory_order_relaxed)) {
    fold_journal(root, journal, false);
  }
  return true;
}

// registry_save for one source, to the store or the files.
void save_one(FusionState& state, uint32_t aid, std::string_view root, const RegistryStore& store)
    TV_REQUIRES(state.mu) {
  SourceRegistry* reg = state.find_source(aid);
  if (reg == nullptr) return;
  uint64_t stamp = 0;
  const bool saved = store.save != nullptr ? save_to_host(store, root, aid, *reg, stamp)
                                           : save_to_file(aid, *reg, root, stamp);
  set_file_stamp(*reg, saved ? stamp : 0);
  if (saved) reg->unsaved.clear();
  count(saved ? Counter::kRegistrySaves : Counter::kRegistrySaveFailures);
}

// Runs op on root's journal under its exclusive lock; true when there is none.
template <class Op>
bool with_journal(std::string_view root, Op op) {
  if (!usable_root(root)) return false;
  const std::string dir(root);
  JournalFile journal(dir, true);
  if (journal.state() == JournalFile::Open::kOff) return true;
  return journal.state() == JournalFile::Open::kHeld && op(dir, journal);
}

}  // namespace

std::string registry_path(std::string_view root, uint32_t aid) {
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(aid));
  char name[16];
  const auto end = std::to_chars(name, name + sizeof name, aid).ptr;
  std::string path;
  path.reserve(root.size() + 24);
  path.append(root);
  path += '/';
  path.append(digits, 2);
  path += '/';
  path.append(digits + 2, 2);
  path += '/';
  path.append(name, end);
  path += ".json";
  return path;
}

std::string registry_text(uint32_t aid, const SourceRegistry& reg) {
  std::vector<TemplateRef> refs;
  refs.reserve(reg.templates.size());
  for (const auto& [tid, t] : reg.templates) refs.push_back(template_ref(tid, t));
  return write_text(aid, refs);
}

Result<SourceRegistry> parse_registry_text(std::string_view text) {
  JsonDoc doc;
  if (doc.parse(text) != JsonError::kNone) return Error::kInvalid;
  RecordReader file(doc.root(), kFileShape);
  std::string_view aid;
  file.get_string(0, aid);  // type-checked only; the file name decides the source
  if (file.error() != JsonError::kNone) return Error::kInvalid;

  SourceRegistry reg;
  if (!file.has(1)) return reg;
  JsonMemberIter members;
  if (file.value(1).get_object(members) != JsonError::kNone) return Error::kInvalid;

  // Members with template-id keys, in text order; when an id comes twice the
  // later member replaces the earlier one whole, before anything is entered.
  std::vector<std::pair<uint32_t, JsonValue>> picked;
  std::string_view key;
  JsonValue value;
  while (members.next(key, value)) {
    uint32_t tid;
    if (parse_u32_decimal(key, tid)) picked.emplace_back(tid, value);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < picked.size(); ++i) {
    if (i + 1 < picked.size() && picked[i + 1].first == picked[i].first) continue;
    if (read_template(picked[i].second, picked[i].first, reg) != JsonError::kNone) {
      return Error::kInvalid;
    }
  }
  return reg;
}

void set_registry_file_limit(uint64_t files) {
  g_file_limit.store(files != 0 ? files : kDefaultRegistryFiles, std::memory_order_relaxed);
}

bool registry_root_full(std::string_view root) {
  return usable_root(root) && current_store().save == nullptr &&
         made_files(std::string(root)) >= g_file_limit.load(std::memory_order_relaxed);
}

void set_registry_store(const RegistryStore* store) {
  MutexLock lock(g_store_mu);
  const bool whole = store != nullptr && store->load != nullptr && store->save != nullptr;
  g_store = whole ? *store : RegistryStore();
}

void registry_load(FusionState& state, uint32_t aid, std::string_view root) {
  if (!usable_root(root) || state.find_source(aid) != nullptr) return;
  const RegistryStore store = current_store();
  std::string text;
  Result<SourceRegistry> reg = Error::kNotFound;
  if (store.load != nullptr) {
    reg = load_from_host(store, root, aid, text);
  } else {
    reg = load_journaled(aid, std::string(root), text);
  }
  if (!reg.ok()) {
    if (reg.error() != Error::kNotFound) count(Counter::kRegistryLoadFailures);
    return;
  }
  // A file without templates leaves the source unknown, so the next call
  // tries the file again.
  if (reg->templates.empty()) return;
  reg->unsaved.clear();  // what was just read is what the file holds
  set_file_stamp(*reg, text.empty() ? 0 : text_stamp(text));
  // A file past the state's limits stays on disk but is not taken in (the
  // refusal is counted).
  if (!state.replace_source(aid, std::move(reg).value()).ok()) return;
  count(Counter::kRegistryLoads);
}

void registry_save(FusionState& state, uint32_t aid, std::string_view root) {
  registry_save_all(state, std::span<const uint32_t>(&aid, 1), root);
}

void registry_save_all(FusionState& state, std::span<const uint32_t> aids, std::string_view root) {
  if (!usable_root(root)) return;
  const RegistryStore store = current_store();
  if (store.save == nullptr) {
    if (save_to_journal(state, aids, std::string(root))) return;
  }
  for (uint32_t aid : aids) save_one(state, aid, root, store);
}

void set_journal_fold_bytes(uint64_t bytes) {
  g_fold_bytes.store(bytes != 0 ? bytes : kJournalFoldBytes, std::memory_order_relaxed);
}

void set_journal_fold_templates(uint64_t templates) {
  g_fold_templates.store(templates != 0 ? templates : kJournalFoldTemplates, std::memory_order_relaxed);
}

bool registry_journal_start(std::string_view root) { return usable_root(root) && create_journal(std::string(root)); }

bool registry_journal_fold(std::string_view root) {
  return with_journal(root, [](const std::string& dir, JournalFile& j) { return fold_journal(dir, j, false); });
}

bool registry_journal_stop(std::string_view root) {
  return with_journal(root, [](const std::string& dir, JournalFile& j) { return fold_journal(dir, j, true); });
}

}  // namespace tv
