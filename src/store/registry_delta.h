// A large registry file's delta: the changes saved since the file was last
// written whole, appended beside it instead of rewriting it,
//
//   root/DD/DD/<aid>.json.delta
//
// so that a source with a file of megabytes and a template that changes with
// every packet writes about that template's entry per save, not the file.
// A save to a file of at least kDeltaFromBytes, or one that has a delta
// already, appends there; once the delta outgrows the file, the save writes
// the union of both as the new file and removes the delta.
//
// The delta begins with its binding to the file's text:
//
//   "TVDB", u64 the file's size, u32 CRC-32C of the file's bytes, u32
//   CRC-32C of the 16 bytes before it (numbers big-endian)
//
// then holds a journal of its own (the head and records of
// store/journal_record.h, offsets counted from the end of the binding) with
// the source's changed templates, one record per save. A load reads the
// file, then the delta's entries in order. A delta whose binding does not
// match the file is stale: a writer replaced the file with the delta in it
// and stopped before removing the delta. It is ignored, and removed by the
// next save. The binding is to the text, not to the inode, so a copy of the
// directory reads as the original does.
//
// Appends follow the journal's durability setting (set_journal_sync_every):
// flushed before the save returns, or written before it returns and flushed
// within the interval, by a later save or by registry_journal_sync.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"

namespace tv {

// Files from this size on take their saves in a delta.
inline constexpr uint64_t kDeltaFromBytes = uint64_t{64} << 10;
// A delta passing this is not read (nor appended to), as a file too large.
inline constexpr uint64_t kMaxDeltaBytes = uint64_t{128} << 20;

inline constexpr std::string_view kDeltaSuffix = ".delta";

enum class DeltaRead : uint8_t {
  kNone,     // no delta, or a stale one: the file alone holds the source
  kApplied,  // its entries were installed
  kBad,      // a delta that cannot be read: the source cannot be loaded whole
};

// Installs the entries of the delta beside name (under dir_fd; AT_FDCWD
// with a path) into reg, which holds file (the file's text) already.
DeltaRead apply_delta(int dir_fd, const std::string& name, std::string_view file,
                      SourceTemplates& reg);

// apply_delta on a delta's bytes, read already.
DeltaRead apply_delta_bytes(std::string_view delta, std::string_view file, SourceTemplates& reg);

enum class DeltaSave : uint8_t {
  kNotUsed,  // no delta and a small file (or none): the caller writes it whole
  kSaved,
  kFailed,
};

// Under the file's lock: appends aid's changed templates to the delta beside
// name (in directory dir, open as dir_fd), when the file takes its saves
// there, and writes the file whole when the delta outgrew it. stamp: as
// merge_registry_text gives it for a file written whole, else 0.
DeltaSave save_to_delta(uint32_t aid, SourceTemplates& reg, int dir_fd, const std::string& dir,
                        const std::string& name, uint64_t& stamp);

// Whether something stands at the delta's name beside name.
bool has_delta(int dir_fd, const std::string& name);

// Removes the delta beside name (after its file was written whole with it).
void remove_delta(int dir_fd, const std::string& name);

// Flushes the deltas under root written since their last flush; true when
// all of them are on disk.
bool sync_deltas(std::string_view root);

}  // namespace tv
