// The records of a registry journal (store/registry_journal.h): their
// format, the builder that writes them and the cursor that reads them.
//
// A journal this version starts (or replaces, when it folds) begins with a
// head: "TVJH", 16 random bytes (the journal's nonce), u32 CRC-32C of the 20
// bytes before it, written twice, so that a damaged copy leaves the other
// (a journal of an earlier build has the first copy alone; its records
// follow it). Records follow one after the other:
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
// A source's replay window is an entry of its own, counted with the
// templates: tid 4294967295 (no frame carries it), an empty signature, and
// one value, the window's timestamp as 8 bytes big-endian, or no value when
// the window was reset. A template under that id (only a file can hold
// one) stays in its file and is not journaled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/fusion_state.h"
#include "store/registry_disk.h"
#include "store/store_memo.h"
#include "wire/bytes.h"

namespace tv {

// The head of a journal this version starts: two copies of one.
inline constexpr size_t kJournalHeadCopyBytes = 24;
inline constexpr size_t kJournalHeadBytes = 2 * kJournalHeadCopyBytes;
inline constexpr size_t kJournalHeaderBytes = 16;
inline constexpr size_t kJournalOldHeaderBytes = 12;

// Payload bytes a record carries at most, as a registry file holds at most
// 64 MiB: a reader takes a larger one for the end of the journal.
inline constexpr uint64_t kMaxJournalPayloadBytes = uint64_t{64} << 20;
// Sets that bound, process-wide (tests); 0 sets the default.
void set_journal_payload_limit(uint64_t bytes);
// That bound as set now.
uint64_t journal_payload_limit();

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

inline constexpr uint32_t kJournalWindowTid = UINT32_MAX;

// The window a window entry's values give (none for no value); false when
// they are no window.
bool read_journal_window(const ValueList& values, std::optional<uint64_t>& window);

// Sources' changed templates gathered into records within the payload
// bound, a source never split between two, to be written at a journal's
// tail. Its buffers are kept from one use to the next.
class JournalRecords {
 public:
  // Starts records for tail; a journal holding nothing valid (tail.end 0)
  // gets a head with a fresh nonce first. Without keep_entries, entries()
  // stays empty (records written whole, as a fold's, need none).
  void start(const JournalTail& tail, bool keep_entries = true);
  // Adds aid's changed templates (reg.unsaved) and its window when it moved;
  // false, adding nothing, when
  // they alone pass the bound. A signature that reg's journal_sigs places
  // in this journal is written as its place.
  bool add(uint32_t aid, SourceTemplates& reg);
  // Whether no template was added.
  bool empty() const { return added_ == 0; }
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
  // in each template table added where its signatures written in full now are.
  void mark_written(uint64_t identity);
  // Lets go of buffers grown past what a usual call needs (by the rule of
  // wire/thread_buffers.h) and of the records.
  void release_large();

 private:
  struct SigAt {
    SourceTemplates* reg;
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
  bool keep_entries_ = true;
  size_t added_ = 0;  // entries added
  std::vector<JournalEntryAt> entries_;
  std::vector<SigAt> sigs_;
};

// The records of a journal's bytes as a reader takes them (head, nonce and
// offsets checked, damaged bytes stepped over to the next record whose
// checksums hold): offset and size of each, in order. What follows the last
// is no record.
std::vector<std::pair<uint64_t, size_t>> journal_records_in(std::string_view journal);

// Reads a payload's numbers (u32 big-endian in the old form, varints in the
// new one) and sized byte strings.
class JournalCursor {
 public:
  JournalCursor(std::string_view bytes, bool old_form) : bytes_(bytes), old_(old_form) {}
  bool num(uint32_t& v) {
    if (old_) {
      if (bytes_.size() - pos_ < 4) return false;
      v = load_u32be(reinterpret_cast<const uint8_t*>(bytes_.data() + pos_));
      pos_ += 4;
      return true;
    }
    uint64_t x;
    if (!varint(x, 32) || x > UINT32_MAX) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool num64(uint64_t& v) { return varint(v, 64); }
  bool bytes(size_t n, std::string_view& v) {
    if (bytes_.size() - pos_ < n) return false;
    v = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool sized(std::string_view& v) {
    uint32_t n;
    return num(n) && bytes(n, v);
  }
  bool old_form() const { return old_; }
  size_t pos() const { return pos_; }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  // A varint of a number of that many bits at most (its last byte may hold
  // up to 6 bits more; the caller checks the value).
  bool varint(uint64_t& v, unsigned bits) {
    uint64_t x = 0;
    for (unsigned shift = 0; shift < bits; shift += 7) {
      if (pos_ == bytes_.size()) return false;
      const auto b = static_cast<uint8_t>(bytes_[pos_++]);
      if (shift == 63 && b > 1) return false;
      x |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) {
        v = x;
        return true;
      }
    }
    return false;
  }

  std::string_view bytes_;
  bool old_;
  size_t pos_ = 0;
};

// An entry's signature: its bytes, or where an earlier record holds them.
struct JournalEntrySig {
  std::string_view bytes;
  bool placed = false;
  JournalSigs::At at{};
};

// Steps over one template entry; its tid, signature and values when given.
bool read_journal_entry(JournalCursor& c, uint32_t& tid, JournalEntrySig* sig, ValueList* values);

// Visits every entry of a payload in order (offset and size within it);
// false (after visiting the entries before it) when it is malformed.
template <class F>
bool for_each_journal_entry(std::string_view payload, bool old_form, F&& visit) {
  JournalCursor c(payload, old_form);
  while (!c.done()) {
    uint32_t aid, count;
    if (!c.num(aid) || !c.num(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t start = c.pos();
      uint32_t tid;
      if (!read_journal_entry(c, tid, nullptr, nullptr)) return false;
      visit(aid, tid, start, c.pos() - start);
    }
  }
  return true;
}

// The nonce of a journal whose first bytes are a head (one copy).
bool read_journal_head(std::string_view bytes, JournalNonce& nonce);

// What a journal's first bytes (kJournalHeadBytes of them, or all when it is
// shorter) tell of it: its nonce and where its records begin, in tail.
struct JournalStart {
  JournalTail tail;
  // One copy of the head did not hold (the other gave the nonce).
  bool damaged = false;
  // A head's magic was there and neither copy holds: no record can be
  // checked, so none is read, and nothing may be written into the journal
  // (unless a record of a journal without a head holds at its start, which
  // its reader looks at: what follows it may look like a head).
  bool lost = false;
};
JournalStart read_journal_start(std::string_view first);
// The size a record whose header starts bytes declares (header included),
// when its magic fits the journal and its payload the bound; else 0.
uint64_t declared_record_size(std::string_view bytes, bool headed, bool& old_form);
// The size of the whole, valid record at the start of bytes, which stand at
// offset of a journal with that tail's head and nonce; 0 when there is none
// (cut short, or not a record written there).
size_t journal_record_size(std::string_view bytes, uint64_t offset, const JournalTail& tail,
                           bool& old_form);

}  // namespace tv
