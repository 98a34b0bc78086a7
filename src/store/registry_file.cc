/*
 * Finds, loads and saves the JSON file of one source under a root. A save holds the source's
 * DirLock throughout: it first offers the changes to the delta, and only when the delta is not
 * used builds the union in merged_text and gives it to replace_file. A load reads without the lock
 * and checks afterwards that the name still means the file it read. Both rename a file that does
 * not load aside under that lock.
 */
#include "store/registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "store/registry_delta.h"
#include "store/registry_text.h"
#include "wire/counters.h"

namespace tv {

namespace {

bool set_aside(int dir_fd, const std::string& name, FileId id) {
  if (!move_aside(dir_fd, name, id)) return false;
  count(Counter::kRegistryMovedAside);
  return true;
}

}  // namespace

bool usable_registry_root(std::string_view root) {
  return !root.empty() && root.find('\0') == std::string_view::npos;
}

// For aid 1234567 the padded digits are 0001234567, so the path is root/00/01/1234567.json:
// directories come from the padded form, the file name from the plain one. The largest aid has ten
// digits, which with the NUL fill the digits array exactly.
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

std::atomic<uint64_t> g_file_limit{kDefaultRegistryFiles};

// The limit is tested before the tally grows: with a limit of 3, a call that finds 3 is refused
// and adds nothing.
bool make_room_for_file(std::string_view root) {
  const std::string dir(root);
  if (made_files(dir) >= g_file_limit.load(std::memory_order_relaxed)) {
    count(Counter::kRefusedRegistryFiles);
    return false;
  }
  return note_made_file(dir);
}

void set_registry_file_limit(uint64_t files) {
  g_file_limit.store(files != 0 ? files : kDefaultRegistryFiles, std::memory_order_relaxed);
}

uint64_t registry_file_limit() { return g_file_limit.load(std::memory_order_relaxed); }

bool registry_files_full(std::string_view root) {
  return made_files(std::string(root)) >= g_file_limit.load(std::memory_order_relaxed);
}

LockedFile::LockedFile(uint32_t aid, std::string_view root) {
  const std::string path = registry_path(root, aid);
  const size_t slash = path.rfind('/');
  name = path.substr(slash + 1);
  dir = path.substr(0, slash);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the lock
  // The directory has to exist by now, as the lock file lives in it. The slot is aid, so sources
  // sharing a directory do not wait for each other.
  lock = std::make_unique<DirLock>(dir, aid);
}

bool merged_text(uint32_t aid, const SourceTemplates& reg, std::string_view root, bool tallied,
                 const LockedFile& file, std::string& text, uint64_t& stamp) {
  std::string current;
  FileId id;
  const ReadOutcome read =
      read_regular_file(file.dir_fd(), file.name.c_str(), kMaxRegistryFileBytes, current, id);
  if (read == ReadOutcome::kNotAFile || read == ReadOutcome::kUnreadable) return false;
  if (read == ReadOutcome::kMissing && !tallied && !make_room_for_file(root)) return false;
  // kTooLarge matches none of the branches below and keeps this value, so such a file is set aside
  // like one that does not parse.
  MergeOutcome m = MergeOutcome::kUnloadable;
  if (read == ReadOutcome::kRead && has_delta(file.dir_fd(), file.name)) {
    // With a delta beside it the file alone is not what is on disk.
    Result<SourceTemplates> disk = parse_registry_text(current);
    const DeltaRead delta =
        disk.ok() ? apply_delta(file.dir_fd(), file.name, current, *disk) : DeltaRead::kNone;
    // A union made without the delta's entries would lack them, so the save fails instead.
    if (delta == DeltaRead::kBad) return false;
    m = delta == DeltaRead::kApplied ? merge_registry_templates(aid, reg, &*disk, text, stamp)
                                     : merge_registry_text(aid, reg, &current, text, stamp);
  } else if (read == ReadOutcome::kRead) {
    m = merge_registry_text(aid, reg, &current, text, stamp);
  } else if (read == ReadOutcome::kMissing) {
    m = merge_registry_text(aid, reg, nullptr, text, stamp);
  }
  if (m == MergeOutcome::kUnloadable) {
    // Has to succeed before text is made from reg alone, or the caller would rename that text over
    // the old file.
    if (!set_aside(file.dir_fd(), file.name, id)) return false;
    m = merge_registry_text(aid, reg, nullptr, text, stamp);
  }
  return m == MergeOutcome::kOk;
}

bool save_to_file(uint32_t aid, SourceTemplates& reg, std::string_view root, uint64_t& stamp) {
  const LockedFile file(aid, root);
  if (!file.ok()) return false;
  const DeltaSave delta = save_to_delta(aid, reg, file.dir_fd(), file.dir, file.name, stamp);
  if (delta != DeltaSave::kNotUsed) return delta == DeltaSave::kSaved;
  std::string text;
  return merged_text(aid, reg, root, false, file, text, stamp) &&
         replace_file(file.dir_fd(), file.name, text);
}

namespace {

// Times a load reads a file again that was replaced while it read the
// delta beside it.
constexpr int kLoadTries = 8;

}  // namespace

Result<SourceTemplates> load_from_file(uint32_t aid, const std::string& path, std::string& text) {
  for (int tries = 0; tries < kLoadTries; ++tries) {
    FileId id;
    const ReadOutcome read =
        read_regular_file(AT_FDCWD, path.c_str(), kMaxRegistryFileBytes, text, id);
    if (read == ReadOutcome::kMissing) return Error::kNotFound;
    Result<SourceTemplates> reg =
        read == ReadOutcome::kRead ? parse_registry_text(text) : Error::kInvalid;
    if (!reg.ok() && (read == ReadOutcome::kRead || read == ReadOutcome::kTooLarge)) {
      const size_t slash = path.rfind('/');
      const DirLock lock(path.substr(0, slash), aid);
      // The id is that of the file read before the lock was taken, so a file a writer put there
      // meanwhile is not moved. The load fails either way.
      if (lock.ok()) set_aside(lock.dir_fd(), path.substr(slash + 1), id);
    }
    if (!reg.ok()) return reg;
    const DeltaRead delta = apply_delta(AT_FDCWD, path, text, *reg);
    // The file replaced meanwhile (with the delta in it): the delta found,
    // or missed, may not be the one of the file read.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 ||
        !(FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == id)) {
      continue;
    }
    // Tested only once the file is known to be the same: a delta may seem bad just because the
    // file was replaced between the two reads, and that case is tried again.
    if (delta == DeltaRead::kBad) break;  // the file alone would give older values
    if (delta == DeltaRead::kApplied) text.clear();
    return reg;
  }
  return Error::kInvalid;
}

}  // namespace tv
