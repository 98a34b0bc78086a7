#include "store/registry_files.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "store/registry_disk.h"
#include "wire/ascii.h"
#include "wire/base64.h"
#include "wire/counters.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/mutex.h"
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
  if (!values_whole) reg.vals_by_tid.erase(tid);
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

TemplateRef template_ref(const SourceRegistry& reg, uint32_t tid, const std::string& sig) {
  auto it = reg.vals_by_tid.find(tid);
  return {tid, &sig, it == reg.vals_by_tid.end() ? nullptr : &it->second};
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

// What a save writes: this state's templates that changed since the file
// was last read or written, and those the file lacks; the file's entries
// for everything else, so templates another context or process learned
// stay, and so do their newer values.
std::vector<TemplateRef> union_refs(const SourceRegistry& mine, const SourceRegistry& disk) {
  std::vector<TemplateRef> refs;
  refs.reserve(mine.sig_by_tid.size() + disk.sig_by_tid.size());
  for (const auto& [tid, sig] : mine.sig_by_tid) {
    if (mine.unsaved.contains(tid) || !disk.sig_by_tid.contains(tid)) refs.push_back(template_ref(mine, tid, sig));
  }
  for (const auto& [tid, sig] : disk.sig_by_tid) {
    if (!mine.sig_by_tid.contains(tid) || !mine.unsaved.contains(tid)) refs.push_back(template_ref(disk, tid, sig));
  }
  return refs;
}

bool set_aside(int dir_fd, const std::string& name, FileId id) {
  if (!move_aside(dir_fd, name, id)) return false;
  count(Counter::kRegistryMovedAside);
  return true;
}

// The text a save writes, unless it is larger than a load accepts.
bool merged_text(uint32_t aid, const SourceRegistry& mine, const SourceRegistry& disk, std::string& text) {
  text = write_text(aid, union_refs(mine, disk));
  if (text.size() <= kMaxRegistryFileBytes) return true;
  count(Counter::kRefusedFileBytes);
  return false;
}

// Under the directory's lock: reads the file again (setting aside one that
// does not load), writes the union of it and reg. Anything but a regular
// file at the name stays, and the save fails.
bool save_to_file(uint32_t aid, const SourceRegistry& reg, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the lock
  const DirLock lock(dir);
  if (!lock.ok()) return false;

  std::string text;
  FileId id;
  Result<SourceRegistry> disk = SourceRegistry();
  switch (read_regular_file(lock.dir_fd(), name.c_str(), kMaxRegistryFileBytes, text, id)) {
    case ReadOutcome::kMissing: break;
    case ReadOutcome::kRead:
      disk = parse_registry_text(text);
      if (disk.ok()) break;
      [[fallthrough]];
    case ReadOutcome::kTooLarge:
      if (!set_aside(lock.dir_fd(), name, id)) return false;
      disk = SourceRegistry();
      break;
    case ReadOutcome::kNotAFile:
    case ReadOutcome::kUnreadable: return false;
  }
  return merged_text(aid, reg, *disk, text) && replace_file(lock.dir_fd(), name, text);
}

// The file's registry; kNotFound when there is no file. A regular file that
// does not load is set aside.
Result<SourceRegistry> load_from_file(const std::string& path) {
  std::string text;
  FileId id;
  const ReadOutcome read = read_regular_file(AT_FDCWD, path.c_str(), kMaxRegistryFileBytes, text, id);
  if (read == ReadOutcome::kMissing) return Error::kNotFound;
  Result<SourceRegistry> reg = read == ReadOutcome::kRead ? parse_registry_text(text) : Error::kInvalid;
  if (!reg.ok() && (read == ReadOutcome::kRead || read == ReadOutcome::kTooLarge)) {
    const size_t slash = path.rfind('/');
    const DirLock lock(path.substr(0, slash));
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

// The host store's registry for aid; kNotFound when it holds none.
Result<SourceRegistry> load_from_host(const RegistryStore& store, std::string_view root, uint32_t aid) {
  std::string text(4096, '\0');
  for (int tries = 0; tries < 3; ++tries) {
    const int64_t n = store.load(store.user, root.data(), root.size(), aid, text.data(), text.size());
    if (n == -1) return Error::kNotFound;
    if (n < 0 || static_cast<uint64_t>(n) > kMaxRegistryFileBytes) return Error::kInvalid;
    if (static_cast<uint64_t>(n) <= text.size()) {
      text.resize(static_cast<size_t>(n));
      return parse_registry_text(text);
    }
    text.resize(static_cast<size_t>(n));  // grew since asked: ask again
  }
  return Error::kInvalid;
}

// The union of the host's document and reg. A document that does not load
// is the host's to repair: it is never overwritten.
bool save_to_host(const RegistryStore& store, std::string_view root, uint32_t aid, const SourceRegistry& reg) {
  const Result<SourceRegistry> disk = load_from_host(store, root, aid);
  if (!disk.ok() && disk.error() != Error::kNotFound) return false;
  std::string text;
  if (!merged_text(aid, reg, disk.ok() ? *disk : SourceRegistry(), text)) return false;
  return store.save(store.user, root.data(), root.size(), aid, text.data(), text.size()) == 1;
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
  refs.reserve(reg.sig_by_tid.size());
  for (const auto& [tid, sig] : reg.sig_by_tid) refs.push_back(template_ref(reg, tid, sig));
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

void set_registry_store(const RegistryStore* store) {
  MutexLock lock(g_store_mu);
  const bool whole = store != nullptr && store->load != nullptr && store->save != nullptr;
  g_store = whole ? *store : RegistryStore();
}

void registry_load(FusionState& state, uint32_t aid, std::string_view root) {
  if (!usable_root(root) || state.find_source(aid) != nullptr) return;
  const RegistryStore store = current_store();
  Result<SourceRegistry> reg =
      store.load != nullptr ? load_from_host(store, root, aid) : load_from_file(registry_path(root, aid));
  if (!reg.ok()) {
    if (reg.error() != Error::kNotFound) count(Counter::kRegistryLoadFailures);
    return;
  }
  // A file without templates leaves the source unknown, so the next call
  // tries the file again.
  if (reg->sig_by_tid.empty()) return;
  reg->unsaved.clear();  // what was just read is what the file holds
  state.replace_source(aid, std::move(reg).value());
  count(Counter::kRegistryLoads);
}

void registry_save(FusionState& state, uint32_t aid, std::string_view root) {
  if (!usable_root(root)) return;
  SourceRegistry* reg = state.find_source(aid);
  if (reg == nullptr) return;
  const RegistryStore store = current_store();
  const bool saved = store.save != nullptr ? save_to_host(store, root, aid, *reg)
                                           : save_to_file(aid, *reg, registry_path(root, aid));
  if (saved) reg->unsaved.clear();
  count(saved ? Counter::kRegistrySaves : Counter::kRegistrySaveFailures);
}

}  // namespace tv
