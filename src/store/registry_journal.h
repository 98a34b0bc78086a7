// The write-ahead journal of a registry root (root/.journal): a call that
// saves sources to a journaled root appends one record holding, for each
// source, the templates the call changed, and flushes it once, instead of
// rewriting one file per source. A load reads the source's file, then the
// journal's entries for it, in order (the later entry of a template wins).
//
// A journal this version starts (or replaces, when it folds) begins with a
// head: "TVJH", 16 random bytes (the journal's nonce), u32 CRC-32C of the 20
// bytes before it. Records follow one after the other:
//
//   "TVJ2", u32 payload length, u32 CRC-32C of the payload, u32 CRC-32C of
//   the nonce, the record's own offset in the file (u64) and the 12 bytes
//   before it; then the payload. Numbers big-endian.
//
// A record so holds only where it was written, in the journal it was
// written to: bytes of an older record, or of another journal, never read
// as one at another place, and a record whoever does not know the nonce
// made (a peer choosing values) never read as one at all. That lets a
// journal with a head be kept ahead of its records with zeros, written and
// flushed in steps, so that a save overwrites them and its flush has no
// file size to record; its end is where the records stop. The checksums
// find a record cut short by a crashed writer; such a tail was never
// acknowledged, and the next writer writes over it, where what is left of
// it (and of a longer one before) is no record.
//
// A journal without a head (begun by an earlier version) checks its
// records with a nonce of zeros, has no zeros ahead (a torn tail is cut off
// before the next record) and no placed signatures (below); it may also
// hold the earlier records, "TVJ1": u32 payload length, u16 CRC-16 of the
// payload, u16 CRC-16 of the 10 bytes before it, then the payload, whose
// numbers are all u32 where "TVJ2" has varints. It gets a head when it is
// folded.
//
// Payload: per source varint aid, varint template count, then per template
// varint tid, the signature, varint value count (0 also for a template
// without a value list, as its file shows it), and per value varint length
// and the bytes. The signature is either varint 2 * length and the bytes,
// or, when the writer knows an earlier record of this journal holds it as
// it is now (it wrote that record, whose flush returned, to this file with
// this head: JournalSigs), varint 2 * length + 1, varint file offset of
// those bytes and u32 CRC-32C of them: a load reads them there and checks
// them. Varints: 7 bits a byte, low first, the high bit
// on all but the last; a value of 32 bits takes at most 5 bytes.
//
// Each process keeps an index per root (for a bounded number of roots,
// least recently used first out): for each source, where the latest entry
// of each template is, and how far the journal was read. It follows the
// journal's tail and starts over when the journal is replaced (another
// inode, or other first bytes: another head).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/fusion_state.h"
#include "store/registry_disk.h"
#include "store/store_memo.h"

namespace tv {

inline constexpr size_t kJournalHeadBytes = 24;
inline constexpr size_t kJournalHeaderBytes = 16;
inline constexpr size_t kJournalOldHeaderBytes = 12;
// Roots whose journal a process indexes at once.
inline constexpr size_t kJournalIndexedRoots = 16;

// Payload bytes a record carries at most, as a registry file holds at most
// 64 MiB: a reader takes a larger one for the end of the journal.
inline constexpr uint64_t kMaxJournalPayloadBytes = uint64_t{64} << 20;
// Sets that bound, process-wide (tests); 0 sets the default.
void set_journal_payload_limit(uint64_t bytes);

using JournalNonce = std::array<uint8_t, 16>;

// Where the next record of a journal goes (the end of its last valid
// record, or of its head), and what its records are checked with.
struct JournalTail {
  uint64_t end = 0;
  bool headed = false;
  JournalNonce nonce{};  // zeros without a head
  // Of the file and its head, for JournalSigs; 0 without a head.
  uint64_t identity = 0;
};

// The identity of the journal file id with that tail's head; 0 without one.
uint64_t journal_identity(const FileId& id, const JournalTail& tail);

// One template entry: its source and id, where it is in the file.
struct JournalEntryAt {
  uint32_t aid;
  uint32_t tid;
  uint64_t offset;
  uint32_t size;
};

// Sources' changed templates gathered into records within the payload
// bound, a source never split between two, to be written at a journal's
// tail. Its buffers are kept from one use to the next.
class JournalRecords {
 public:
  // Starts records for tail; a journal holding nothing valid (tail.end 0)
  // gets a head with a fresh nonce first.
  void start(const JournalTail& tail);
  // Adds aid's changed templates (reg.unsaved); false, adding nothing, when
  // they alone pass the bound. A signature that reg's journal_sigs places
  // in this journal is written as its place.
  bool add(uint32_t aid, SourceRegistry& reg);
  // Whether no template was added.
  bool empty() const { return entries_.empty(); }
  // The head (when there is one) and the records, whole.
  std::string_view finish();
  // As of finish: the tail they were started for, the one they leave once
  // written (its identity is the file's to say when they begin with a
  // head), what finish gave, and their entries, with file offsets.
  const JournalTail& before() const { return before_; }
  JournalTail after() const;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(buf_.data()), used_}; }
  const std::vector<JournalEntryAt>& entries() const { return entries_; }
  // Once the records are on disk in the journal of that identity: notes
  // in each registry added where its signatures written in full now are.
  void mark_written(uint64_t identity);
  // Lets go of buffers grown past what a usual call needs (by the rule of
  // wire/thread_buffers.h) and of the records.
  void release_large();

 private:
  struct SigAt {
    SourceRegistry* reg;
    uint32_t tid;
    JournalSigs::At at;
  };

  uint8_t* room(size_t n);
  void close_record(size_t end);

  JournalTail before_;
  JournalTail written_;  // what the records are checked with (end unused)
  bool head_ = false;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  size_t open_ = 0;  // where the record not closed yet starts in buf_
  std::vector<JournalEntryAt> entries_;
  std::vector<SigAt> sigs_;
};

// The records of a journal's bytes as a reader takes them (head, nonce and
// offsets checked): offset and size of each, in order. What follows the
// last is no record.
std::vector<std::pair<uint64_t, size_t>> journal_records_in(std::string_view journal);

// Where an entry is in the journal, and in which form.
struct JournalSpan {
  uint64_t offset;
  uint32_t size;
  bool old_form;  // of a "TVJ1" record
  bool operator<(const JournalSpan& o) const { return offset < o.offset; }
};
using JournalSpans = std::vector<JournalSpan>;

// The next three first bring this process's index of root's journal up to
// what the locked file holds, reading only what it has not read yet.
//
// Where the next record goes (short of the file's size: a torn tail
// follows).
JournalTail catch_up_journal(const std::string& root, const JournalFile& journal);
// Where the latest entry of each of aid's templates is (in file order).
JournalSpans journal_spans(const std::string& root, const JournalFile& journal, uint32_t aid);
// journal_spans of every source in the journal, by source.
std::map<uint32_t, JournalSpans> all_journal_spans(const std::string& root, const JournalFile& journal);

// Installs the template entries at spans into reg in order, as a load does
// (each counts as changed, next_tid follows); false when one cannot be read.
// Signatures read at their place take from ref_bytes, which a caller sets
// to the journal's size for all it applies (each signature is a distinct
// part of the file), and fail past it.
bool apply_journal_spans(const JournalFile& journal, const JournalSpans& spans, SourceRegistry& reg,
                         uint64_t& ref_bytes);

// How many templates (distinct source and id) the index holds as of the
// last catch-up; 0 when root's index is not kept.
size_t journal_templates(const std::string& root, const JournalFile& journal);

// known[i] tells whether aids[i] is in the index as of the last catch-up
// (all false when root's index went out of the process's bounded set
// meanwhile).
void journal_has_sources(const std::string& root, const JournalFile& journal,
                         std::span<const uint32_t> aids, std::vector<bool>& known);
// Adds records just written (as finish gave them) to the index, when it
// still ends where they were started.
void note_journal_records(const std::string& root, const JournalFile& journal, const JournalRecords& records);
// Forgets root's index (its journal was replaced or removed).
void forget_journal_index(const std::string& root);

}  // namespace tv
