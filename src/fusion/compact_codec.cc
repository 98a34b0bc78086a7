/*
 * Writes and reads compact frames against the values a template holds, with the template's
 * CompactMemo as the state both directions share. A sender calls prepare_compact_changes while the
 * old values are still stored, then append_compact_reading, which writes header, body, optional
 * MAC and check, and only then moves the memo. A receiver calls stage_compact_receive, which
 * rebuilds the reading's text and verifies the check, then commit_compact_receive to store it.
 * Full frames are not staged here; note_compact_full records their time instead.
 */
#include "fusion/compact_codec.h"

#include "fusion/compact_values.h"
#include "wire/base64.h"
#include "wire/command.h"
#include "wire/crc32c.h"

namespace tv {

void compact_time_text(uint64_t time, char (&text)[8]) {
  char bytes[kCompactTimeBytes];
  for (size_t i = 0; i < kCompactTimeBytes; ++i) {
    // Most significant byte first; bits above the 48th are dropped. Time 1 gives five zero bytes
    // and a 1, so the text is "AAAAAAAB".
    bytes[i] = static_cast<char>(time >> (8 * (kCompactTimeBytes - 1 - i)));
  }
  b64url_encode_to(std::string_view(bytes, sizeof bytes), text);
}

std::optional<uint64_t> time_text_count(std::string_view ts_text) {
  char bytes[kCompactTimeBytes];
  // Eight characters are exactly 6 bytes and need no heap string; a text of another length is
  // decoded whole and cut to its first 6 bytes.
  if (ts_text.size() == 8) {
    if (!b64url_decode_to(ts_text, bytes, sizeof bytes)) return std::nullopt;
  } else {
    const Result<std::string> decoded = b64url_decode(ts_text);
    if (!decoded.ok() || decoded->size() < sizeof bytes) return std::nullopt;
    decoded->copy(bytes, sizeof bytes);
  }
  uint64_t t = 0;
  // The cast keeps a byte of 0x80 or more from sign-extending over the bits already gathered.
  for (const char c : bytes) t = t << 8 | static_cast<uint8_t>(c);
  return t;
}

Template* compact_template_of(SourceTemplates* reg, std::string_view sig, uint32_t& tid) {
  if (reg == nullptr) return nullptr;
  const std::optional<uint32_t> found = reg->find_tid(sig);
  if (!found) return nullptr;
  Template* t = reg->find_template(*found);
  // The id found for sig may lead to a template with another signature, which counts as none; tid
  // is written only on success.
  if (t == nullptr || t->sig != sig) return nullptr;
  tid = *found;
  return t;
}

CompactMemo& compact_memo(SourceTemplates& reg, uint32_t tid, Template& t) {
  CompactMemo* m = t.compact.get();
  const size_t n = t.values ? t.values->size() : 0;
  // The memo is reused only while its use count and number of slots match the template's;
  // otherwise it is rebuilt from the stored values, which also restarts the range each number can
  // be reached back over.
  if (m != nullptr && m->valid && m->used == t.used && m->slots.size() == n) return *m;
  reg.change_template(tid, [&] {
    m = &t.compact.make();
    if (t.values) {
      build_compact_memo(*t.values, *m);
      // When no cuts can be found the memo still serves for the changes, and the text is built by
      // rebuild_fact_text instead.
      m->has_cuts = fact_cuts(t.sig, n, m->cuts).ok();
    } else {
      m->slots.clear();
      m->order.clear();
      m->cuts.clear();
      m->has_cuts = false;
    }
    m->used = t.used;
    m->valid = true;
  });
  return *m;
}

void prepare_compact_changes(SourceTemplates* reg, Template* t, uint32_t tid,
                             std::span<const std::string_view> values, CompactSendScratch& scratch,
                             bool reach_back) {
  scratch.changes.clear();
  scratch.updates.clear();
  scratch.prepared = false;
  // Returning here leaves prepared false, which makes append_compact_reading refuse a differential
  // answer.
  if (reg == nullptr || t == nullptr || !t->values || t->values->size() != values.size()) return;
  const CompactMemo& memo = compact_memo(*reg, tid, *t);
  append_compact_changes(memo, *t->values, values, reach_back, scratch.changes, scratch.updates,
                         scratch.differs);
  scratch.prepared = true;
  scratch.tid = tid;
  // Kept so that later steps can tell whether the memo is still the one these changes were found
  // with.
  scratch.memo_used = memo.used;
}

namespace {

// The sender's memo after a packet went out: a full one is an anchor, read
// from the values anew; otherwise the memo takes the changes, when it still
// is the one they were found with.
void note_compact_sent(SourceTemplates& reg, uint32_t tid, Template& t, CompactKind kind,
                       const CompactSendScratch& scratch) {
  CompactMemo* m = t.compact.get();
  const bool held = kind != CompactKind::kFull && m != nullptr && m->valid && scratch.prepared &&
                    scratch.tid == tid && m->used == scratch.memo_used && t.values &&
                    m->slots.size() == t.values->size();
  // Clearing valid forces compact_memo to read the values again. Without it, a full packet whose
  // use count still matched would keep the old reach instead of starting a new one.
  if (!held) {
    if (m != nullptr) m->valid = false;
    compact_memo(reg, tid, t);
    return;
  }
  if (kind == CompactKind::kDiff) apply_compact_changes(*m, scratch.updates);
  // An unchanged packet alters no slot, but the memo must follow the template's use count or the
  // next compact_memo call would rebuild it and lose the reach.
  m->used = t.used;
}

}  // namespace

Status append_compact_reading(FusionState& state, SourceTemplates& reg, uint32_t aid,
                              const EncodedReading& r, std::string_view text,
                              std::span<const std::string_view> values, uint64_t time,
                              const CompactSendOptions& options, CompactSendScratch& scratch,
                              std::string& out, std::string_view ts_text) {
  (void)state;
  // These refusals come before anything is appended, so out and the memo stay as they were.
  if (r.tid > 255 || time > kCompactMaxTime) return Error::kUnsupported;
  Template* t = reg.find_template(r.tid);
  if (t == nullptr) return Error::kNotFound;
  CompactHeader h;
  h.kind = r.cmd == kCmdFull        ? CompactKind::kFull
           : r.cmd == kCmdUnchanged ? CompactKind::kUnchanged
                                    : CompactKind::kDiff;
  if (h.kind == CompactKind::kDiff && (!scratch.prepared || scratch.tid != r.tid)) {
    return Error::kInvalid;
  }
  h.sealed = options.key != nullptr;
  h.link_source = options.link_source;
  h.aid = aid;
  h.tid = r.tid;
  if (h.kind != CompactKind::kFull) {
    std::optional<CompactTimeField> field;
    // A short time field needs both the last packet's time and the anchor; if either is absent, or
    // no field can be made from them, the frame carries the absolute time.
    if (const CompactMemo* m = t->compact.get(); m != nullptr && m->time && m->anchor) {
      field = compact_time_field(time, *m->time, *m->anchor);
    }
    if (field) {
      h.time_field = *field;
    } else {
      h.absolute_time = true;
      h.time = time;
    }
  }
  // out may already hold other frames, so the MAC and check cover only the bytes from here on, and
  // a later failure cuts back to here.
  const size_t frame_at = out.size();
  TV_RETURN_IF_ERROR(append_compact_header(out, h));
  if (h.kind == CompactKind::kFull) {
    out.append(text);
  } else if (h.kind == CompactKind::kDiff) {
    out.append(scratch.changes);
  }
  char ts[8];
  // The view may point into ts, which therefore lives outside this block until the text is built.
  if (ts_text.size() != sizeof ts) {
    compact_time_text(time, ts);
    ts_text = std::string_view(ts, sizeof ts);
  }
  // The reading's text, built once: the check (one pass of CRC-32C over it)
  // and the MAC cover it.
  std::string_view text_read;
  // A full frame's text is already its body, so text_read stays empty and the text is not covered
  // twice.
  if (h.kind != CompactKind::kFull) {
    // The memo the changes were found with knows where the text takes them.
    const CompactMemo* m = t->compact.get();
    if (m != nullptr && m->valid && m->has_cuts && scratch.prepared && scratch.tid == r.tid &&
        m->used == scratch.memo_used && m->cuts.size() == values.size() + 1) {
      rebuild_fact_text_at(t->sig, m->cuts, ts_text, values, scratch.text);
    } else if (const Status built = rebuild_fact_text(t->sig, ts_text, values, scratch.text);
               !built.ok()) {
      out.resize(frame_at);
      return built;
    }
    text_read = scratch.text;
  }
  if (h.sealed) {
    char link_buf[4];
    // The MAC covers the header and body, the link bytes and the rebuilt text. It has to be
    // appended before the check, whose seed takes in the MAC's bytes too.
    const Result<uint32_t> mac = options.key->code(std::string_view(out).substr(frame_at),
                                                   compact_link_bytes(h, link_buf), text_read);
    if (!mac.ok()) {
      out.resize(frame_at);
      return mac.error();
    }
    put_compact_mac(out, *mac);
  }
  const uint32_t crc = crc32c_extend(compact_check_seed(std::string_view(out).substr(frame_at), h),
                                     text_read.data(), text_read.size());
  put_compact_check(out, compact_check_of(crc));
  // From here nothing fails, so the memo and times move only for a complete frame.
  note_compact_sent(reg, r.tid, *t, h.kind, scratch);
  // The memo exists: the packet just noted went into it.
  CompactMemo& m = *t->compact.get();
  m.time = time;
  // Every receiver that read this packet has its time; one that read none
  // since has an older one, which the next fields must still reach.
  if (h.kind == CompactKind::kFull || h.absolute_time) m.anchor = time;
  return Status::Ok();
}

Result<uint64_t> compact_frame_time(const CompactFrame& f, const Template* t) {
  // An absolute time needs no base, so t may be null here.
  if (f.h.absolute_time) return f.h.time;
  const CompactMemo* m = t != nullptr ? t->compact.get() : nullptr;
  if (m == nullptr || !m->time) return Error::kMismatch;
  const std::optional<uint64_t> time = compact_field_time(f.h.time_field, *m->time);
  // Read against another base than it was made for.
  if (!time) return Error::kMismatch;
  return *time;
}

Status stage_compact_receive(FusionState& state, const CompactFrame& f, CompactStaged& staged) {
  StagedValues& s = staged.values;
  // stored is set again only at the end, once the check and the room test have passed;
  // commit_compact_receive looks at it before it applies changes to the memo.
  s.stored = nullptr;
  s.tmpl = nullptr;
  s.changed.clear();
  if (f.h.kind == CompactKind::kFull) return Error::kUnsupported;
  SourceTemplates* reg = state.find_source(f.h.aid);
  if (reg == nullptr) return Error::kNotFound;
  Template* t = reg->find_template(f.h.tid);
  if (t == nullptr || !t->values) return Error::kNotFound;
  // The time comes first because its text is part of the text the check covers.
  TV_ASSIGN_OR_RETURN(staged.time, compact_frame_time(f, t));
  compact_time_text(staged.time, staged.ts);
  ValueList& stored = *t->values;
  s.tmpl = t;
  s.sig = t->sig;
  const CompactMemo& memo = compact_memo(*reg, f.h.tid, *t);
  if (f.h.kind == CompactKind::kUnchanged) {
    if (!f.body.empty()) return Error::kInvalid;
    s.values.assign(stored.begin(), stored.end());
  } else {
    TV_RETURN_IF_ERROR(read_compact_changes(memo, stored, f.body, s.values, s.changed,
                                            staged.numbers, staged.changes));
  }
  // The cuts fit only when there is one more of them than there are values.
  if (memo.has_cuts && memo.cuts.size() == s.values.size() + 1) {
    rebuild_fact_text_at(t->sig, memo.cuts, staged.ts_text(), s.values, staged.text);
  } else {
    TV_RETURN_IF_ERROR(rebuild_fact_text(t->sig, staged.ts_text(), s.values, staged.text));
  }
  const uint32_t crc = crc32c_extend(compact_check_seed(f.before_check, f.h), staged.text.data(),
                                     staged.text.size());
  // Fields can decode cleanly against the wrong base and give wrong numbers; the check over the
  // rebuilt text catches that before anything is stored.
  if (compact_check_of(crc) != f.check) return Error::kMismatch;
  // Each new text views either the body or numbers, so the sum of both sizes is an upper bound on
  // the bytes to add.
  if (!s.changed.empty()) {
    // The new values come out of the body and the numbers' texts.
    TV_RETURN_IF_ERROR(state.check_room(reg, 0, f.body.size() + staged.numbers.size()));
  }
  s.stored = &stored;
  s.templates = reg;
  s.aid = f.h.aid;
  s.tid = f.h.tid;
  return Status::Ok();
}

void commit_compact_receive(FusionState& state, const CompactStaged& staged) {
  Template* const t = staged.values.tmpl;
  CompactMemo* const m = t != nullptr ? t->compact.get() : nullptr;
  // Read before commit_receive, since the memo's valid flag is set again after that call and only
  // a memo that was valid beforehand can take the changes.
  const bool held = m != nullptr && m->valid;
  commit_receive(state, staged.values);
  if (t == nullptr) return;
  // The memo staging read from stays the values' once it takes the changes.
  if (held && staged.values.stored != nullptr && !staged.values.changed.empty()) {
    m->valid = true;
    apply_compact_changes(*m, staged.changes);
  }
  // Staging made the memo.
  if (CompactMemo* const held_memo = t->compact.get()) held_memo->time = staged.time;
}

// Sets the time but no anchor. If the template has none, the next unchanged or differential frame
// sent from it carries an absolute time.
void note_compact_full(FusionState& state, uint32_t aid, uint32_t tid, uint64_t time) {
  SourceTemplates* reg = state.find_source(aid);
  Template* t = reg != nullptr ? reg->find_template(tid) : nullptr;
  if (t == nullptr) return;
  if (t->compact.get() == nullptr) reg->change_template(tid, [&] { t->compact.make(); });
  t->compact.get()->time = time;
}

bool compact_mac_matches(PacketMacKey& key, const CompactFrame& f, std::string_view text) {
  if (!f.h.sealed) return false;
  char link_buf[4];
  // A full frame passes an empty text, just as the sender does, because its text is already within
  // before_mac. A MAC that cannot be computed counts as no match.
  const Result<uint32_t> mac = key.code(f.before_mac, compact_link_bytes(f.h, link_buf),
                                        f.h.kind == CompactKind::kFull ? std::string_view() : text);
  return mac.ok() && mac32_equal(*mac, f.mac);
}

}  // namespace tv
