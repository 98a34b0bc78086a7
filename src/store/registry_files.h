// The registry store's door: loads and saves of a FusionState's sources, so
// a restarted sender or another receiver can go on from the templates it
// learned. They go to one file per source under a directory the caller
// names (store/registry_file.h, its text in store/registry_text.h), to that
// root's journal when it has one (store/registry_journal.h), or to the
// host's store when one is set (store/registry_host.h).
//
// Nothing here reports an error to the request: a file that cannot be read
// or written acts as if no registry directory had been named. The process
// counters (wire/counters.h) record every load, save and failure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// Whether root is a directory of files (no host store) whose limit of
// source files is reached: a source that has no file there cannot get one.
bool registry_root_full(std::string_view root);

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

}  // namespace tv
