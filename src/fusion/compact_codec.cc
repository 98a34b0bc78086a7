#include "fusion/compact_codec.h"

#include "fusion/compact_values.h"
#include "wire/base64.h"
#include "wire/command.h"
#include "wire/crc32c.h"

namespace tv {

void compact_time_text(uint64_t time, char (&text)[8]) {
  char bytes[kCompactTimeBytes];
  for (size_t i = 0; i < kCompactTimeBytes; ++i) {
    bytes[i] = static_cast<char>(time >> (8 * (kCompactTimeBytes - 1 - i)));
  }
  b64url_encode_to(std::string_view(bytes, sizeof bytes), text);
}

std::optional<uint64_t> time_text_count(std::string_view ts_text) {
  char bytes[kCompactTimeBytes];
  if (ts_text.size() == 8) {
    if (!b64url_decode_to(ts_text, bytes, sizeof bytes)) return std::nullopt;
  } else {
    const Result<std::string> decoded = b64url_decode(ts_text);
    if (!decoded.ok() || decoded->size() < sizeof bytes) return std::nullopt;
    decoded->copy(bytes, sizeof bytes);
  }
  uint64_t t = 0;
  for (const char c : bytes) t = t << 8 | static_cast<uint8_t>(c);
  return t;
}

Template* compact_template_of(SourceTemplates* reg, std::string_view sig, uint32_t& tid) {
  if (reg == nullptr) return nullptr;
  const std::optional<uint32_t> found = reg->find_tid(sig);
  if (!found) return nullptr;
  Template* t = reg->find_template(*found);
  if (t == nullptr || t->sig != sig) return nullptr;
  tid = *found;
  return t;
}

void prepare_compact_changes(const Template* t, uint32_t tid,
                             std::span<const std::string_view> values,
                             CompactSendScratch& scratch) {
  scratch.changes.clear();
  scratch.prepared = false;
  if (t == nullptr || !t->values || t->values->size() != values.size()) return;
  append_compact_changes(*t->values, values, scratch.changes);
  scratch.prepared = true;
  scratch.tid = tid;
}

Status append_compact_reading(FusionState& state, SourceTemplates& reg, uint32_t aid,
                              const EncodedReading& r, std::string_view text,
                              std::span<const std::string_view> values, uint64_t time,
                              const CompactSendOptions& options, CompactSendScratch& scratch,
                              std::string& out) {
  (void)state;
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
    if (t->compact_time && t->compact_anchor) {
      field = compact_time_field(time, *t->compact_time, *t->compact_anchor);
    }
    if (field) {
      h.time_field = *field;
    } else {
      h.absolute_time = true;
      h.time = time;
    }
  }
  const size_t frame_at = out.size();
  TV_RETURN_IF_ERROR(append_compact_header(out, h));
  if (h.kind == CompactKind::kFull) {
    out.append(text);
  } else if (h.kind == CompactKind::kDiff) {
    out.append(scratch.changes);
  }
  char ts[8];
  compact_time_text(time, ts);
  const std::string_view ts_text(ts, sizeof ts);
  // The reading's text, built once: the check (one pass of CRC-32C over it)
  // and the MAC cover it.
  std::string_view text_read;
  if (h.kind != CompactKind::kFull) {
    const Status built = rebuild_fact_text(t->sig, ts_text, values, scratch.text);
    if (!built.ok()) {
      out.resize(frame_at);
      return built;
    }
    text_read = scratch.text;
  }
  if (h.sealed) {
    char link_buf[4];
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
  t->compact_time = time;
  // Every receiver that read this packet has its time; one that read none
  // since has an older one, which the next fields must still reach.
  if (h.kind == CompactKind::kFull || h.absolute_time) t->compact_anchor = time;
  return Status::Ok();
}

Result<uint64_t> compact_frame_time(const CompactFrame& f, const Template* t) {
  if (f.h.absolute_time) return f.h.time;
  if (t == nullptr || !t->compact_time) return Error::kMismatch;
  const std::optional<uint64_t> time = compact_field_time(f.h.time_field, *t->compact_time);
  // Read against another base than it was made for.
  if (!time) return Error::kMismatch;
  return *time;
}

Status stage_compact_receive(FusionState& state, const CompactFrame& f, CompactStaged& staged) {
  StagedValues& s = staged.values;
  s.stored = nullptr;
  s.tmpl = nullptr;
  s.changed.clear();
  if (f.h.kind == CompactKind::kFull) return Error::kUnsupported;
  SourceTemplates* reg = state.find_source(f.h.aid);
  if (reg == nullptr) return Error::kNotFound;
  Template* t = reg->find_template(f.h.tid);
  if (t == nullptr || !t->values) return Error::kNotFound;
  TV_ASSIGN_OR_RETURN(staged.time, compact_frame_time(f, t));
  compact_time_text(staged.time, staged.ts);
  ValueList& stored = *t->values;
  s.tmpl = t;
  s.sig = t->sig;
  if (f.h.kind == CompactKind::kUnchanged) {
    if (!f.body.empty()) return Error::kInvalid;
    s.values.assign(stored.begin(), stored.end());
  } else {
    TV_RETURN_IF_ERROR(read_compact_changes(stored, f.body, s.values, s.changed, staged.numbers));
  }
  TV_RETURN_IF_ERROR(rebuild_fact_text(t->sig, staged.ts_text(), s.values, staged.text));
  const uint32_t crc = crc32c_extend(compact_check_seed(f.before_check, f.h), staged.text.data(),
                                     staged.text.size());
  if (compact_check_of(crc) != f.check) return Error::kMismatch;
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
  commit_receive(state, staged.values);
  if (staged.values.tmpl != nullptr) staged.values.tmpl->compact_time = staged.time;
}

void note_compact_full(FusionState& state, uint32_t aid, uint32_t tid, uint64_t time) {
  SourceTemplates* reg = state.find_source(aid);
  Template* t = reg != nullptr ? reg->find_template(tid) : nullptr;
  if (t != nullptr) t->compact_time = time;
}

bool compact_mac_matches(PacketMacKey& key, const CompactFrame& f, std::string_view text) {
  if (!f.h.sealed) return false;
  char link_buf[4];
  const Result<uint32_t> mac = key.code(f.before_mac, compact_link_bytes(f.h, link_buf),
                                        f.h.kind == CompactKind::kFull ? std::string_view() : text);
  return mac.ok() && mac32_equal(*mac, f.mac);
}

}  // namespace tv
