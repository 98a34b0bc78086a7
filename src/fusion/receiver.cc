#include "fusion/receiver.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "compress/decompose.h"
#include "fusion/encoder.h"
#include "wire/bytes.h"
#include "wire/command.h"
#include "wire/routes.h"
#include "wire/thread_buffers.h"

namespace tv {

Result<std::string> fusion_receive(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                                   std::string_view ts_text, std::string_view payload) {
  std::string text;
  TV_RETURN_IF_ERROR(fusion_receive(state, aid, cmd, tid, ts_text, payload, text));
  return text;
}

namespace {

struct ReceiveBuffers {
  StagedValues staged;
};

}  // namespace

Status fusion_receive(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                      std::string_view ts_text, std::string_view payload, std::string& text,
                      std::optional<uint32_t> check) {
  // Reused per thread (wire/thread_buffers.h): staging allocates only while
  // it grows to the largest template seen.
  StagedValues& staged = thread_buffers<ReceiveBuffers>().staged;
  const ReleaseAtEnd release(staged.values, staged.changed);
  TV_RETURN_IF_ERROR(stage_receive(state, aid, cmd, tid, ts_text, payload, staged, check));
  TV_RETURN_IF_ERROR(rebuild_fact_text(staged.sig, ts_text,
                                       std::span<const std::string_view>(staged.values), text));
  commit_receive(state, staged);
  return Status::Ok();
}

namespace {

// Whether the text the values rebuild could be built and, with a check,
// hashes to it.
Status check_fill(const Template& t, std::string_view ts_text,
                  std::span<const std::string_view> values, std::optional<uint32_t> check) {
  if (!check) return t.fillable(values.size()) ? Status::Ok() : Status(Error::kInvalid);
  Result<uint32_t> hash = rebuilt_text_hash(t.sig, ts_text, values);
  if (!hash.ok()) return hash.error();
  return *hash == *check ? Status::Ok() : Status(Error::kMismatch);
}

}  // namespace

Status stage_receive(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                     std::string_view ts_text, std::string_view payload, StagedValues& staged,
                     std::optional<uint32_t> check) {
  staged.stored = nullptr;
  staged.tmpl = nullptr;
  staged.changed.clear();
  SourceTemplates* reg = state.find_source(aid);
  if (reg == nullptr) return Error::kNotFound;
  Template* t = reg->find_template(tid);
  if (t == nullptr || !t->values) return Error::kNotFound;
  ValueList& stored = *t->values;
  staged.tmpl = t;
  staged.sig = t->sig;
  if (cmd != kCmdUnchanged && cmd != kCmdDiff) return Error::kUnsupported;

  const size_t n = stored.size();
  if (cmd == kCmdDiff) {
    if (n > kMaxDiffValues) return Error::kUnsupported;
    if (payload.size() < (n + 7) / 8) return Error::kInvalid;
  }
  staged.values.assign(stored.begin(), stored.end());
  if (cmd == kCmdUnchanged) return check_fill(*t, ts_text, staged.values, check);

  // The new values are staged as views (into the payload or the stored
  // strings) and stored only by commit_receive.
  // Value i's bit is bit i % 8 of mask byte m - 1 - i / 8; only the set
  // bits are visited, lowest first.
  const size_t m = (n + 7) / 8;
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  size_t pos = m;
  for (size_t byte = 0; byte < m; ++byte) {
    unsigned bits = p[m - 1 - byte];
    if (byte == m - 1 && n % 8 != 0) bits &= (1u << (n % 8)) - 1;
    for (; bits != 0; bits &= bits - 1) {
      const size_t i = byte * 8 + static_cast<size_t>(std::countr_zero(bits));
      if (pos >= payload.size()) return Error::kInvalid;
      const size_t len = p[pos];
      if (len > payload.size() - pos - 1) return Error::kInvalid;
      staged.values[i] = payload.substr(pos + 1, len);
      staged.changed.push_back(static_cast<uint32_t>(i));
      pos += 1 + len;
    }
  }

  TV_RETURN_IF_ERROR(check_fill(*t, ts_text, staged.values, check));
  // The new values come out of the payload, so they add at most its size.
  TV_RETURN_IF_ERROR(state.check_room(reg, 0, payload.size()));
  staged.stored = &stored;
  staged.templates = reg;
  staged.aid = aid;
  staged.tid = tid;
  return Status::Ok();
}

void commit_receive(FusionState& state, const StagedValues& staged) {
  if (staged.stored == nullptr || staged.changed.empty()) return;
  // A changed value is a view into the payload, never into the string it
  // replaces.
  SourceTemplates& reg = *staged.templates;
  ValueList& stored = *staged.stored;
  reg.bytes -= stored.heap_bytes();
  // Values that keep their lengths are written over in place; the others
  // make the list again once (the staged views of the unchanged values
  // point into it).
  bool same_lengths = true;
  for (const uint32_t i : staged.changed)
    same_lengths &= stored[i].size() == staged.values[i].size();
  if (same_lengths || staged.changed.size() == 1) {
    for (const uint32_t i : staged.changed) stored.set(i, staged.values[i]);
  } else {
    stored.assign(staged.values);
  }
  if (staged.tmpl != nullptr) staged.tmpl->compact.invalidate();
  reg.bytes += stored.heap_bytes();
  reg.note_changed(staged.tid);
  state.settle(staged.aid);
}

Status stage_learn(FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig,
                   std::span<const std::string_view> values) {
  const StateLimits& limits = state.limits();
  TV_RETURN_IF_ERROR(check_template_shape(limits, sig, values.size()));
  const SourceTemplates* found = state.find_source(aid);
  const bool adds = found == nullptr || found->find_template(tid) == nullptr;
  const size_t held = found != nullptr ? found->templates.size() : 0;
  if (adds && held >= limits.templates_per_source) return refuse(Error::kLimitTemplates);
  const size_t now = found != nullptr ? found->template_bytes(tid) : 0;
  return state.check_room(found, now, estimate_template_bytes(sig, values));
}

void commit_learn(FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig,
                  std::span<const std::string_view> values) {
  SourceTemplates& reg = state.source(aid);
  reg.install_template(tid, std::string(sig), ValueList(values.begin(), values.end()));
  reg.note_full_packet_tid(tid);
  state.settle(aid);
}

Status learn_template(FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig,
                      std::span<const std::string_view> values) {
  TV_RETURN_IF_ERROR(stage_learn(state, aid, tid, sig, values));
  commit_learn(state, aid, tid, sig, values);
  return Status::Ok();
}

}  // namespace tv
