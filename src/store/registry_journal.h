// The write-ahead journal of a registry root (root/.journal): a call that
// saves sources to a journaled root appends one record holding, for each
// source, the templates the call changed, and flushes it once, instead of
// rewriting one file per source. A load reads the source's file, then the
// journal's entries for it, in order (the later entry of a template wins).
// A fold merges them into the files and empties the journal. The records'
// format is in store/journal_record.h.
//
// Each process keeps an index per root (for a bounded number of roots,
// least recently used first out): for each source, where the latest entry
// of each template is, and how far the journal was read. It follows the
// journal's tail and starts over when the journal is replaced (another
// inode, or other first bytes: another head). It holds at most
// kJournalIndexEntries templates (24 bytes each, and 8 of tables), whatever
// the journal's size: past them it holds none, a load reads its source's
// entries from the file, and the next save folds the journal first, in
// passes of as many templates as an index holds. A journal that still
// cannot be folded then (its sources would pass the root's file limit, or
// it needs too many passes) takes no more records: its saves fail, counted
// as "journal_full".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion_state.h"
#include "store/journal_index.h"
#include "store/journal_record.h"
#include "store/registry_disk.h"

namespace tv {

// Roots whose journal a process indexes at once.
inline constexpr size_t kJournalIndexedRoots = 16;

// The journal's size past which the append that passed it folds the
// journal into the files.
inline constexpr uint64_t kJournalFoldBytes = uint64_t{32} << 20;
// Templates (distinct source and id) past which the append folds the
// journal whatever its size: each costs the process's index of the journal
// about a hundred bytes, and a journal of tiny templates would otherwise
// hold millions of them before its size asks.
inline constexpr uint64_t kJournalFoldTemplates = uint64_t{1} << 18;
// Templates an index of a journal holds at most (about 16 MiB of memory).
inline constexpr uint64_t kJournalIndexEntries = uint64_t{1} << 19;
// Set those bounds, process-wide; 0 sets the default.
void set_journal_fold_bytes(uint64_t bytes);
void set_journal_fold_templates(uint64_t templates);
void set_journal_index_entries(uint64_t templates);

// Journals root from now on (creating root and an empty journal); true when
// root is journaled afterwards.
bool registry_journal_start(std::string_view root);
// Merges every source of root's journal into its file and empties the
// journal. A source whose file cannot be written, or that has no file when
// the root's file limit is reached, stays in the (then smaller) journal,
// and the fold reports false; so does a fold that cannot keep them all (as
// many bytes as fold the journal at most) or read the journal, which then
// stays whole. True for an unjournaled root.
bool registry_journal_fold(std::string_view root);
// Folds, then removes the journal: root is plain files again. False (the
// journal stays) when the fold does not complete.
bool registry_journal_stop(std::string_view root);
// Flushes root's journal now, and the deltas of its large files written
// since their last flush; true when done (or there is nothing to flush).
bool registry_journal_sync(std::string_view root);

// aid's file, then the journal's entries for aid in order, when root is
// journaled (else the file alone). text is the file's text while the
// journal adds nothing, else empty.
Result<SourceTemplates> load_journaled(uint32_t aid, const std::string& root, std::string& text);
// One record for the changed templates of aids (more when they pass what a
// record may carry; a source that alone passes it is not saved, as a file
// that large is not written); false when root is not journaled, so the
// files take them.
bool save_to_journal(FusionState& state, std::span<const uint32_t> aids, const std::string& root)
    TV_REQUIRES(state.mu);

// The next three first bring this process's index of root's journal up to
// what the locked file holds, reading only what it has not read yet.
//
// Where the next record goes (short of the file's size: a torn tail
// follows).
JournalTail catch_up_journal(const std::string& root, const JournalFile& journal);
// Where the latest entry of each of aid's templates is (in file order),
// read from the file when the index is over its bound; false when aid
// alone has more templates than an index may hold.
bool journal_spans(const std::string& root, const JournalFile& journal, uint32_t aid,
                   JournalSpans& spans);
// journal_spans of every source in the journal, by source; false (none)
// when the index is over its bound.
bool all_journal_spans(const std::string& root, const JournalFile& journal,
                       std::map<uint32_t, JournalSpans>& all);

// Installs the template entries at spans into reg in order, as a load does
// (each counts as changed, next_tid follows); false when one cannot be read.
// Signatures read at their place take from ref_bytes, which a caller sets
// to the journal's size for all it applies (each signature is a distinct
// part of the file), and fail past it.
bool apply_journal_spans(const JournalFile& journal, const JournalSpans& spans,
                         SourceTemplates& reg, uint64_t& ref_bytes);

// How many templates (distinct source and id) the index holds as of the
// last catch-up; 0 when root's index is not kept, SIZE_MAX when it is over
// its bound.
size_t journal_templates(const std::string& root, const JournalFile& journal);

// known[i] tells whether aids[i] is in the index as of the last catch-up
// (all false when root's index went out of the process's bounded set
// meanwhile).
void journal_has_sources(const std::string& root, const JournalFile& journal,
                         std::span<const uint32_t> aids, std::vector<bool>& known);
// Adds records just written (as finish gave them) to the index, when it
// still ends where they were started; size_before is the journal's size
// before the write.
void note_journal_records(const std::string& root, const JournalFile& journal,
                          const JournalRecords& records, uint64_t size_before);
// Forgets root's index (its journal was replaced or removed).
void forget_journal_index(const std::string& root);

}  // namespace tv
