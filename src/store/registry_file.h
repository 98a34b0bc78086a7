// One source's registry file under a root: where it is, its lock, and its
// load, save and merge.
//
//   root/DD/DD/<aid>.json   (DD DD: digits 1-2 and 3-4 of aid zero-filled to 10)
//
// Beside them: root/DD/DD/.lock, whose byte at offset aid is the lock of
// <aid>.json among writers; <aid>.json.bad-<unix time>[-N], a file that did
// not load, set aside; root/.sources, the tally of source files made. The
// file system steps are in store/registry_disk.h, the text in
// store/registry_text.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "store/registry_disk.h"
#include "wire/result.h"

namespace tv {

// A root that is empty or holds a NUL byte names no directory (the system
// would cut the path at the NUL).
bool usable_registry_root(std::string_view root);

// root, the two directory levels and the file name joined with "/"; root is
// used unchanged.
std::string registry_path(std::string_view root, uint32_t aid);

// Source files one root may hold, made by every process together (each file
// made is tallied in root/.sources); a save that would make one more fails.
inline constexpr uint64_t kDefaultRegistryFiles = 65536;
// Sets that limit, process-wide; 0 sets the default.
void set_registry_file_limit(uint64_t files);
// That limit as set now.
uint64_t registry_file_limit();
// Whether root's limit of source files is reached.
bool registry_files_full(std::string_view root);
// Whether the root may take one more source file; notes it when it may.
bool make_room_for_file(std::string_view root);

// A source's file with its lock taken (ok() tells whether it is held);
// missing directories are made first.
struct LockedFile {
  LockedFile(uint32_t aid, std::string_view root);
  bool ok() const { return lock->ok(); }
  int dir_fd() const { return lock->dir_fd(); }

  std::string dir;
  std::string name;
  std::unique_ptr<DirLock> lock;
};

// Under the file's lock: reads the file again (setting aside one that does
// not load) with its delta (store/registry_delta.h), and makes the text of
// the union of them and reg; whoever writes it removes the delta after. Anything but a
// regular file at the name stays, and the save fails. tallied: the source
// was counted under the file limit already (it entered the root's journal).
bool merged_text(uint32_t aid, const SourceTemplates& reg, std::string_view root, bool tallied,
                 const LockedFile& file, std::string& text, uint64_t& stamp);

// Writes the union of aid's file and reg over the file, or appends reg's
// changes to the file's delta when the file is large; stamp as
// merge_registry_text gives it.
bool save_to_file(uint32_t aid, SourceTemplates& reg, std::string_view root, uint64_t& stamp);

// The file's registry (with its delta) and text (empty when a delta added
// to it); kNotFound when there is no file. A regular file that does not
// load is set aside.
Result<SourceTemplates> load_from_file(uint32_t aid, const std::string& path, std::string& text);

}  // namespace tv
