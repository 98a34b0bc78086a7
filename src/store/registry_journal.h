// The write-ahead journal of a registry root (root/.journal): a call that
// saves sources to a journaled root appends one record holding, for each
// source, the templates the call changed, and flushes it once, instead of
// rewriting one file per source. A load reads the source's file, then the
// journal's entries for it, in order (the later entry of a template wins).
//
// Record: "TVJ1", u32 payload length, u16 CRC-16 of the payload, u16 CRC-16
// of the ten bytes before it, then the payload; numbers big-endian. The
// checksums find a record cut short by a crashed writer; such a tail was
// never acknowledged, and the next writer cuts it off before appending.
// Payload: per source u32 aid, u32 template count, then per template u32
// tid, u32 signature length, the signature, u32 value count (0 also for a
// template without a value list, as its file shows it), and per value u32
// length and the bytes.
//
// Each process keeps an index per root (for a bounded number of roots,
// least recently used first out): for each source, where the latest entry
// of each template is, and how far the journal was read. It follows the
// journal's tail and starts over when the journal is replaced (another
// inode, or another first record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion_state.h"
#include "store/registry_disk.h"

namespace tv {

inline constexpr size_t kJournalHeaderBytes = 12;
// Roots whose journal a process indexes at once.
inline constexpr size_t kJournalIndexedRoots = 16;

// Payload bytes a record carries at most, as a registry file holds at most
// 64 MiB: a reader takes a larger one for the end of the journal.
inline constexpr uint64_t kMaxJournalPayloadBytes = uint64_t{64} << 20;
// Sets that bound, process-wide (tests); 0 sets the default.
void set_journal_payload_limit(uint64_t bytes);

// Appends aid's changed templates (reg.unsaved) to payload; returns how
// many there were (none: nothing is appended).
size_t add_journal_source(std::string& payload, uint32_t aid, const SourceRegistry& reg);
// The record that carries payload.
std::string journal_record(std::string_view payload);

// Sources' changed templates gathered into records within the payload
// bound, a source never split between two.
class JournalRecords {
 public:
  // Adds aid's changed templates; false, adding nothing, when they alone
  // pass the bound.
  bool add(uint32_t aid, const SourceRegistry& reg);
  bool empty() const { return records_.empty() && payload_.empty(); }
  // The records, one after the other.
  std::string take();

 private:
  std::string records_;
  std::string payload_;  // of the record not closed yet
};

// The size of the whole, valid record at the start of bytes; 0 when there is
// none (cut short, or not a record).
size_t journal_record_size(std::string_view bytes);

// Where entries are in the journal: file offset and size of each.
using JournalSpans = std::vector<std::pair<uint64_t, uint32_t>>;

// The next three first bring this process's index of root's journal up to
// what the locked file holds, reading only what it has not read yet.
//
// The end of the last valid record (short of the file's size: a torn tail
// follows).
uint64_t catch_up_journal(const std::string& root, const JournalFile& journal);
// Where the latest entry of each of aid's templates is (file offsets and
// sizes, in file order).
JournalSpans journal_spans(const std::string& root, const JournalFile& journal, uint32_t aid);
// journal_spans of every source in the journal, by source.
std::map<uint32_t, JournalSpans> all_journal_spans(const std::string& root, const JournalFile& journal);

// Installs the template entries at spans into reg in order, as a load does
// (each counts as changed, next_tid follows); false when one cannot be read.
bool apply_journal_spans(const JournalFile& journal, const JournalSpans& spans, SourceRegistry& reg);

// How many templates (distinct source and id) the index holds as of the
// last catch-up; 0 when root's index is not kept.
size_t journal_templates(const std::string& root, const JournalFile& journal);

// Whether aid is in the index as of the last catch-up (false when root's
// index went out of the process's bounded set meanwhile).
bool journal_has_source(const std::string& root, const JournalFile& journal, uint32_t aid);
// Adds the records just appended at offset (one or more, as
// JournalRecords::take gives them) to the index.
void note_journal_record(const std::string& root, const JournalFile& journal, uint64_t offset,
                         std::string_view records);
// Forgets root's index (its journal was replaced or removed).
void forget_journal_index(const std::string& root);

}  // namespace tv
