#include "store/journal_record.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "wire/crc.h"
#include "wire/crc32c.h"
#include "wire/frame.h"
#include "wire/thread_buffers.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kHeadMagic = "TVJH";
constexpr std::string_view kMagic = "TVJ2";
constexpr std::string_view kOldMagic = "TVJ1";
// Signatures shorter than this are written again rather than placed.
constexpr size_t kMinPlacedSig = 16;

std::atomic<uint64_t> g_payload_limit{kMaxJournalPayloadBytes};

uint32_t load32(const char* p) { return load_u32be(reinterpret_cast<const uint8_t*>(p)); }

uint16_t load_u16be(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

uint8_t* put_varint(uint8_t* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<uint8_t>(v | 0x80);
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// v in exactly width bytes (the padding carries the continuation bit), so
// that a count can take its place before it is known; width is at least
// varint_size(v).
void put_varint_padded(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 1; i < width; ++i, v >>= 7) *p++ = static_cast<uint8_t>(v | 0x80);
  *p = static_cast<uint8_t>(v);
}

// The checksum of a record's first twelve bytes where it stands: at offset
// of the journal with nonce.
uint32_t header_crc(const JournalNonce& nonce, uint64_t offset, const uint8_t* header) {
  uint8_t in[16 + 8 + 12];
  std::memcpy(in, nonce.data(), 16);
  store_u32be(in + 16, static_cast<uint32_t>(offset >> 32));
  store_u32be(in + 20, static_cast<uint32_t>(offset));
  std::memcpy(in + 24, header, 12);
  return crc32c(in, sizeof in);
}

}  // namespace

void set_journal_payload_limit(uint64_t bytes) {
  g_payload_limit.store(bytes != 0 ? bytes : kMaxJournalPayloadBytes, std::memory_order_relaxed);
}

uint64_t journal_payload_limit() { return g_payload_limit.load(std::memory_order_relaxed); }

bool read_journal_entry(JournalCursor& c, uint32_t& tid, JournalEntrySig* sig, ValueList* values) {
  JournalEntrySig s;
  if (!c.num(tid)) return false;
  if (c.old_form()) {
    if (!c.sized(s.bytes)) return false;
  } else {
    uint32_t word;
    if (!c.num(word)) return false;
    s.placed = (word & 1) != 0;
    if (!s.placed) {
      if (!c.bytes(word >> 1, s.bytes)) return false;
    } else {
      std::string_view crc;
      if (!c.num64(s.at.offset) || !c.bytes(4, crc)) return false;
      s.at.size = word >> 1;
      s.at.crc = load32(crc.data());
    }
  }
  uint32_t count;
  if (!c.num(count)) return false;
  if (sig != nullptr) *sig = s;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view v;
    if (!c.sized(v)) return false;  // a count past the bytes ends here, at once
    if (values != nullptr) values->emplace_back(v);
  }
  return true;
}

bool read_journal_head(std::string_view bytes, JournalNonce& nonce) {
  if (bytes.size() < kJournalHeadCopyBytes || bytes.substr(0, 4) != kHeadMagic ||
      load32(bytes.data() + 20) != crc32c(bytes.data(), 20)) {
    return false;
  }
  std::memcpy(nonce.data(), bytes.data() + 4, nonce.size());
  return true;
}

namespace {

// Bytes in which a damaged first copy of a head may differ from the second
// for the second to be taken: a flipped or overwritten byte or two, never
// the first bytes of a journal without a head, which a record starts.
constexpr size_t kHeadCopyDiffers = 4;

size_t bytes_differing(std::string_view a, std::string_view b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

}  // namespace

JournalStart read_journal_start(std::string_view first) {
  JournalStart s;
  const std::string_view one = first.substr(0, kJournalHeadCopyBytes);
  const std::string_view two =
      first.size() > kJournalHeadCopyBytes ? first.substr(kJournalHeadCopyBytes) : "";
  if (read_journal_head(one, s.tail.nonce)) {
    s.tail.headed = true;
    // Both copies: a journal of this build. Else one of an earlier build
    // (its first record follows), or a second copy damaged: its first
    // record is then stepped over to as after any damaged bytes.
    s.tail.end = two == one ? kJournalHeadBytes : kJournalHeadCopyBytes;
    return s;
  }
  if (read_journal_head(two, s.tail.nonce) && bytes_differing(one, two) <= kHeadCopyDiffers) {
    s.tail.headed = true;
    s.tail.end = kJournalHeadBytes;
    s.damaged = true;
    return s;
  }
  s.tail.nonce = {};
  s.lost = one.substr(0, 4) == kHeadMagic || two.substr(0, 4) == kHeadMagic;
  s.damaged = s.lost;
  return s;
}

uint64_t declared_record_size(std::string_view bytes, bool headed, bool& old_form) {
  if (bytes.size() >= kJournalHeaderBytes && bytes.substr(0, 4) == kMagic) {
    old_form = false;
  } else if (!headed && bytes.size() >= kJournalOldHeaderBytes && bytes.substr(0, 4) == kOldMagic) {
    old_form = true;
  } else {
    return 0;
  }
  const uint64_t payload = load32(bytes.data() + 4);
  if (payload > journal_payload_limit()) return 0;
  return (old_form ? kJournalOldHeaderBytes : kJournalHeaderBytes) + payload;
}

size_t journal_record_size(std::string_view bytes, uint64_t offset, const JournalTail& tail,
                           bool& old_form) {
  const uint64_t size = declared_record_size(bytes, tail.headed, old_form);
  if (size == 0 || size > bytes.size()) return 0;
  const char* p = bytes.data();
  if (old_form) {
    if (load_u16be(p + 10) != frame_crc16(p, 10) ||
        load_u16be(p + 8) !=
            frame_crc16(p + kJournalOldHeaderBytes, size - kJournalOldHeaderBytes)) {
      return 0;
    }
  } else if (load32(p + 12) !=
                 header_crc(tail.nonce, offset, reinterpret_cast<const uint8_t*>(p)) ||
             load32(p + 8) != crc32c(p + kJournalHeaderBytes, size - kJournalHeaderBytes)) {
    return 0;
  }
  return static_cast<size_t>(size);
}

uint64_t journal_identity(const FileId& id, const JournalTail& tail) {
  if (!tail.headed) return 0;
  // A mix of all they hold; the nonce alone tells journals apart, the file
  // tells a copy from its original.
  const auto mix = [](uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15u + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 29);
  };
  uint64_t lo, hi;
  std::memcpy(&lo, tail.nonce.data(), 8);
  std::memcpy(&hi, tail.nonce.data() + 8, 8);
  const uint64_t h = mix(mix(mix(mix(0, lo), hi), id.dev), id.ino);
  return h != 0 ? h : 1;
}

uint8_t* JournalRecords::room(size_t n) {
  if (buf_.size() - used_ < n) buf_.resize(std::max(buf_.size() * 2, used_ + n));
  return buf_.data() + used_;
}

void JournalRecords::start(const JournalTail& tail, bool keep_entries) {
  keep_entries_ = keep_entries;
  added_ = 0;
  before_ = tail;
  written_ = tail;
  used_ = 0;
  entries_.clear();
  sigs_.clear();
  head_ = false;
  if (tail.end == 0 &&
      RAND_bytes(written_.nonce.data(), static_cast<int>(written_.nonce.size())) == 1) {
    uint8_t* p = room(kJournalHeadBytes);
    std::memcpy(p, kHeadMagic.data(), 4);
    std::memcpy(p + 4, written_.nonce.data(), written_.nonce.size());
    store_u32be(p + 20, crc32c(p, 20));
    std::memcpy(p + kJournalHeadCopyBytes, p, kJournalHeadCopyBytes);
    used_ = kJournalHeadBytes;
    written_.headed = head_ = true;
  } else if (tail.end == 0) {
    written_.nonce = {};
  }
  open_ = used_;
  room(kJournalHeaderBytes);
  used_ += kJournalHeaderBytes;
}

bool read_journal_window(const ValueList& values, std::optional<uint64_t>& window) {
  if (values.empty()) {
    window.reset();
    return true;
  }
  if (values.size() != 1 || values[0].size() != 8) return false;
  // A window is a timestamp a frame carried: one past what a frame holds
  // comes from bytes no writer made, and a file could not hold it.
  const uint64_t w = load_u64be(reinterpret_cast<const uint8_t*>(values[0].data()));
  if (w > kMaxFrameTimestamp) return false;
  window = w;
  return true;
}

bool JournalRecords::add(uint32_t aid, SourceTemplates& reg) {
  if (!reg.has_unsaved()) return true;
  const size_t mark = used_;
  const size_t first_entry = entries_.size();
  const size_t first_sig = sigs_.size();
  // Every changed id has its template: the count is at most theirs, and the
  // window's entry.
  const size_t count_width = varint_size(reg.templates.size() + 1);
  uint8_t* p = put_varint(room(5 + count_width), aid);
  const size_t count_at = static_cast<size_t>(p - buf_.data());
  used_ = count_at + count_width;
  uint32_t count = 0;
  const FileMemo* memo = find_file_memo(reg);
  reg.unsaved.for_each([&](uint32_t tid) {
    const Template* t = reg.find_template(tid);
    if (t == nullptr || tid == kJournalWindowTid) return;
    const JournalSigs::At* placed =
        memo != nullptr ? memo->journal_sigs.find(before_.identity, tid) : nullptr;
    // As a file writes it, so a load finds the same before and after a fold.
    const std::string_view sig =
        placed != nullptr || is_valid_utf8(t->sig) ? std::string_view(t->sig) : std::string_view();
    size_t bound = 30 + (placed != nullptr ? 0 : sig.size());
    if (t->values) {
      for (const std::string_view v : *t->values) bound += 5 + v.size();
    }
    uint8_t* q = put_varint(room(bound), tid);
    if (placed != nullptr) {
      q = put_varint(q, (uint64_t{placed->size} << 1) | 1);
      q = put_varint(q, placed->offset);
      store_u32be(q, placed->crc);
      q += 4;
    } else {
      q = put_varint(q, uint64_t{sig.size()} << 1);
      const size_t at = static_cast<size_t>(q - buf_.data());
      copy_bytes(reinterpret_cast<char*>(q), sig.data(), sig.size());
      q += sig.size();
      // A place costs about ten bytes: short signatures are written again.
      if (sig.size() >= kMinPlacedSig) {
        const JournalSigs::At place{before_.end + at, static_cast<uint32_t>(sig.size()),
                                    crc32c(sig.data(), sig.size())};
        sigs_.push_back({&reg, tid, place});
      }
    }
    // A template without a value list is written with none, as in a file.
    q = put_varint(q, t->values ? t->values->size() : 0);
    if (t->values) {
      for (const std::string_view v : *t->values) {
        q = put_varint(q, v.size());
        copy_bytes(reinterpret_cast<char*>(q), v.data(), v.size());
        q += v.size();
      }
    }
    const size_t end = static_cast<size_t>(q - buf_.data());
    if (keep_entries_) {
      entries_.push_back({aid, tid, before_.end + used_, static_cast<uint32_t>(end - used_)});
    }
    used_ = end;
    ++count;
  });
  if (reg.window_unsaved) {
    uint8_t* q = put_varint(room(32), kJournalWindowTid);
    q = put_varint(q, 0);  // no signature
    q = put_varint(q, reg.replay_window ? 1 : 0);
    if (reg.replay_window) {
      q = put_varint(q, 8);
      store_u64be(q, *reg.replay_window);
      q += 8;
    }
    const size_t end = static_cast<size_t>(q - buf_.data());
    if (keep_entries_) {
      entries_.push_back(
          {aid, kJournalWindowTid, before_.end + used_, static_cast<uint32_t>(end - used_)});
    }
    used_ = end;
    ++count;
  }
  if (count == 0) {
    used_ = mark;
    return true;
  }
  put_varint_padded(buf_.data() + count_at, count, count_width);
  if (used_ - open_ - kJournalHeaderBytes <= journal_payload_limit()) {
    added_ += count;
    return true;
  }
  // Past the bound with the sources before it: it goes to a record of its
  // own, if it fits one.
  const size_t own = used_ - mark;
  if (mark == open_ + kJournalHeaderBytes || own > journal_payload_limit()) {
    used_ = mark;
    entries_.resize(first_entry);
    sigs_.resize(first_sig);
    return false;
  }
  close_record(mark);
  room(kJournalHeaderBytes);
  std::memmove(buf_.data() + mark + kJournalHeaderBytes, buf_.data() + mark, own);
  open_ = mark;
  used_ += kJournalHeaderBytes;
  for (size_t i = first_entry; i < entries_.size(); ++i) entries_[i].offset += kJournalHeaderBytes;
  for (size_t i = first_sig; i < sigs_.size(); ++i) sigs_[i].at.offset += kJournalHeaderBytes;
  added_ += count;
  return true;
}

void JournalRecords::close_record(size_t end) {
  uint8_t* h = buf_.data() + open_;
  std::memcpy(h, kMagic.data(), 4);
  const size_t payload = end - open_ - kJournalHeaderBytes;
  store_u32be(h + 4, static_cast<uint32_t>(payload));
  store_u32be(h + 8, crc32c(h + kJournalHeaderBytes, payload));
  store_u32be(h + 12, header_crc(written_.nonce, before_.end + open_, h));
}

std::string_view JournalRecords::finish() {
  if (used_ > open_ + kJournalHeaderBytes) {
    close_record(used_);
    open_ = used_;
  } else {
    used_ = open_;  // an empty record is not written
  }
  return bytes();
}

JournalTail JournalRecords::after() const {
  JournalTail t = written_;
  t.end = before_.end + used_;
  t.identity = head_ ? 0 : before_.identity;
  return t;
}

void JournalRecords::mark_written(uint64_t identity) {
  if (identity == 0) return;
  for (const SigAt& s : sigs_) file_memo(*s.reg).journal_sigs.set(identity, s.tid, s.at);
}

void JournalRecords::release_large() {
  tv::release_large(buf_, entries_);
  used_ = open_ = 0;
  added_ = 0;
  entries_.clear();
  sigs_.clear();
}

std::vector<std::pair<uint64_t, size_t>> journal_records_in(std::string_view journal) {
  std::vector<std::pair<uint64_t, size_t>> records;
  const JournalStart start = read_journal_start(journal.substr(0, kJournalHeadBytes));
  bool old_form;
  // A head neither copy of which holds, unless a journal without a head
  // whose first record holds.
  if (start.lost && journal_record_size(journal, 0, JournalTail(), old_form) == 0) return records;
  JournalTail tail = start.lost ? JournalTail() : start.tail;
  const std::string_view magic = tail.headed ? "TVJ2" : "TVJ";
  while (tail.end < journal.size()) {
    if (const size_t n = journal_record_size(journal.substr(tail.end), tail.end, tail, old_form)) {
      records.emplace_back(tail.end, n);
      tail.end += n;
      continue;
    }
    // Damaged bytes: stepped over to the next record whose checksums hold.
    size_t next = 0;
    for (size_t i = journal.find(magic, tail.end + 1); i != std::string_view::npos;
         i = journal.find(magic, i + 1)) {
      if (journal_record_size(journal.substr(i), i, tail, old_form) != 0) {
        next = i;
        break;
      }
    }
    if (next == 0) break;
    tail.end = next;
  }
  return records;
}

}  // namespace tv
