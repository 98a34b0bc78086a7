// Registry files: one pretty-printed JSON file per source under a directory
// the caller names, so a restarted sender or another receiver can go on from
// the templates a FusionState learned.
//
//   root/DD/DD/<aid>.json   (DD DD: digits 1-2 and 3-4 of aid zero-filled to 10)
//   {"aid": "<aid>", "templates": {"<tid>": {"sig": "...", "last_vals_bin": ["<base64>", ...]}}}
//
// Beside them: root/DD/DD/.lock, whose byte at offset aid is the lock of
// <aid>.json among writers; <aid>.json.bad-<unix time>[-N], a file that did
// not load, set aside; root/.sources, the tally of source files made. The file system steps are in store/registry_disk.h.
//
// Nothing here reports an error to the request: a file that cannot be read
// or written acts as if no registry directory had been named. The process
// counters (wire/counters.h) record every load, save and failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// Larger files are taken as unreadable rather than read into memory (real
// registries hold one line-sized signature per template), and so are never
// written either.
inline constexpr uint64_t kMaxRegistryFileBytes = uint64_t{64} << 20;

// Source files one root may hold, made by every process together (each file
// made is tallied in root/.sources); a save that would make one more fails.
inline constexpr uint64_t kDefaultRegistryFiles = 65536;
// Sets that limit, process-wide; 0 sets the default.
void set_registry_file_limit(uint64_t files);
// Whether root is a directory of files (no host store) whose limit of
// source files is reached: a source that has no file there cannot get one.
bool registry_root_full(std::string_view root);

// root, the two directory levels and the file name joined with "/"; root is
// used unchanged.
std::string registry_path(std::string_view root, uint32_t aid);

// The file's text for a source's registry, templates in ascending id order.
std::string registry_text(uint32_t aid, const SourceRegistry& reg);

// Reads a file's text into a new registry (next_tid derived from the loaded
// ids). Fails when the text is not a readable registry; a readable one may
// still hold no template.
Result<SourceRegistry> parse_registry_text(std::string_view text);

// Where a host keeps registry documents (the text of a registry file) in
// place of the files: the callbacks of tv_registry_store_v1 (public header).
// load copies aid's document into buf when it fits and returns its length,
// -1 when there is none, another negative number on a failure; save
// replaces the document and returns 1, or 0 on a failure.
struct RegistryStore {
  void* user = nullptr;
  int64_t (*load)(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                  size_t cap) = nullptr;
  int32_t (*save)(void* user, const char* root, size_t root_len, uint32_t aid, const char* doc,
                  size_t len) = nullptr;
};

// Sets the process's store; null, or a store lacking a callback, goes back
// to the files. Each load or save uses the store set when it starts.
void set_registry_store(const RegistryStore* store);

// A root that is empty or holds a NUL byte names no directory (the system
// would cut the path at the NUL); both operations then do nothing. With a
// host's store set, they read and write its documents instead of the files,
// by the same rules, except that a document that does not load stays as it
// is (the host's to repair) and the saves for its source fail.
//
// Installs aid's file when the state does not hold aid yet and the file
// yields at least one template. A regular file that does not load (too
// large, not a registry) is renamed aside, "<aid>.json.bad-<unix time>",
// and counted; anything else at the name (a directory, a symbolic link, a
// FIFO) is left alone and loads nothing.
void registry_load(FusionState& state, uint32_t aid, std::string_view root) TV_REQUIRES(state.mu);
// Writes aid's templates, when the state holds aid, merged with the file on
// disk: under the file's lock the file is read again, and the state's
// templates that changed since it last read or wrote the file replace the
// file's entries; templates the state did not change or does not know keep
// what the file holds. A file on disk that does not load is set aside first.
// The text goes to a temporary file beside the target, which is renamed
// over it, so the previous file stays whole until the new one is complete.
// A text larger than a load accepts is not written, nor is anything when
// something other than a regular file holds the name.
//
// A journaled root (root/.journal is there, and no host store is set)
// takes the changed templates in the journal instead, appended and flushed
// before the call returns; a load reads the file and then the journal's
// entries for the source. A source only in the journal counts as having a
// file under the file limit.
void registry_save(FusionState& state, uint32_t aid, std::string_view root) TV_REQUIRES(state.mu);
// registry_save for each of aids (no repeats); to a journaled root, one
// record for them all and one flush.
void registry_save_all(FusionState& state, std::span<const uint32_t> aids, std::string_view root)
    TV_REQUIRES(state.mu);

// The journal's size past which the append that passed it folds the
// journal into the files.
inline constexpr uint64_t kJournalFoldBytes = uint64_t{32} << 20;
// Templates (distinct source and id) past which the append folds the
// journal whatever its size: each costs the process's index of the journal
// about a hundred bytes, and a journal of tiny templates would otherwise
// hold millions of them before its size asks.
inline constexpr uint64_t kJournalFoldTemplates = uint64_t{1} << 18;
// Set those bounds, process-wide; 0 sets the default.
void set_journal_fold_bytes(uint64_t bytes);
void set_journal_fold_templates(uint64_t templates);

// Journals root from now on (creating root and an empty journal); true when
// root is journaled afterwards.
bool registry_journal_start(std::string_view root);
// Merges every source of root's journal into its file and empties the
// journal. A source whose file cannot be written stays in the (then
// smaller) journal, and the fold reports false. True for an unjournaled root.
bool registry_journal_fold(std::string_view root);
// Folds, then removes the journal: root is plain files again. False (the
// journal stays) when the fold does not complete.
bool registry_journal_stop(std::string_view root);

}  // namespace tv
