#include "store/registry_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "wire/ascii.h"
#include "wire/base64.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/utf8.h"

namespace tv {

namespace {

// Larger files are taken as unreadable rather than read into memory; real
// registries hold one line-sized signature per template.
constexpr uint64_t kMaxFileBytes = uint64_t{64} << 20;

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

// The whole file, or nothing when it is missing, not a regular file,
// unreadable or oversized.
bool read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= kMaxFileBytes;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a file that shrank under us is judged as read
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return ok;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Temporary names only need to differ between concurrent writers: other
// processes by pid, this one's threads by a counter.
std::atomic<uint64_t> g_temp_counter{0};

// Writes text to path through a temporary file in the same directory and a
// rename, so readers see either the old file or the new one, never a part.
void replace_file(const std::string& path, std::string_view text) {
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows at open()

  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%llu", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(g_temp_counter.fetch_add(1, std::memory_order_relaxed)));
  std::string temp = dir;
  temp += "/.";
  temp.append(path, slash + 1);
  temp += suffix;

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool ok = write_all(fd, text);
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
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
  std::vector<uint32_t> tids;
  tids.reserve(reg.sig_by_tid.size());
  for (const auto& [tid, sig] : reg.sig_by_tid) tids.push_back(tid);
  std::sort(tids.begin(), tids.end());

  std::string out;
  JsonWriter w(out, JsonWriter::Style::kPretty);
  char num[16];
  w.begin_object();
  w.key("aid");
  w.string(std::string_view(num, std::to_chars(num, num + sizeof num, aid).ptr));
  w.key("templates");
  w.begin_object();
  for (uint32_t tid : tids) {
    w.key(std::string_view(num, std::to_chars(num, num + sizeof num, tid).ptr));
    w.begin_object();
    const std::string& sig = reg.sig_by_tid.at(tid);
    w.key("sig");
    w.string(is_valid_utf8(sig) ? std::string_view(sig) : std::string_view());
    w.key("last_vals_bin");
    w.begin_array();
    if (auto it = reg.vals_by_tid.find(tid); it != reg.vals_by_tid.end()) {
      for (const std::string& v : it->second) w.string(b64_encode(v));
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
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

void registry_load(FusionState& state, uint32_t aid, std::string_view root) {
  if (!usable_root(root) || state.find_source(aid) != nullptr) return;
  std::string text;
  if (!read_file(registry_path(root, aid), text)) return;
  Result<SourceRegistry> reg = parse_registry_text(text);
  // A file without templates leaves the source unknown, so the next call
  // tries the file again.
  if (!reg.ok() || reg->sig_by_tid.empty()) return;
  // A file past the state's limits stays on disk but is not taken in (the
  // refusal is counted).
  (void)state.replace_source(aid, std::move(reg).value());
}

void registry_save(FusionState& state, uint32_t aid, std::string_view root) {
  if (!usable_root(root)) return;
  const SourceRegistry* reg = state.find_source(aid);
  if (reg == nullptr) return;
  replace_file(registry_path(root, aid), registry_text(aid, *reg));
}

}  // namespace tv
