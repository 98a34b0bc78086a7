#include "fusion/encoder.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "wire/bytes.h"
#include "wire/command.h"

namespace tv {

namespace {

bool same_values(const ValueList& stored, std::span<const std::string_view> values) {
  if (stored.size() != values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!same_bytes(stored[i], values[i])) return false;
  }
  return true;
}

// Assigning in place keeps the stored buffers when they are big enough.
void store_values(ValueList& stored, std::span<const std::string_view> values) {
  stored.assign(values);
}

EncodedReading full_record(ValueList& stored, uint32_t tid, uint8_t new_flag,
                           std::span<const std::string_view> values) {
  if (same_values(stored, values))
    return {kCmdFull, tid, static_cast<uint8_t>(new_flag | kFlagFullBody), {}};
  store_values(stored, values);
  return {kCmdFull, tid, static_cast<uint8_t>(new_flag | kFlagFullBody | kFlagValuesStored), {}};
}

// The template id a reading's signature goes out under.
struct TidChoice {
  uint32_t tid = 0;
  bool is_new = false;      // the receiver has to be told the signature
  bool takes_next = false;  // tid is next_tid, which moves on
};

// The source's least recently used template with an id a frame can carry.
std::optional<uint32_t> least_recent_sendable(const SourceTemplates& reg) {
  std::optional<uint32_t> best;
  uint64_t best_use = 0;
  for (const auto& [tid, t] : reg.templates) {
    if (tid >= kFirstUnsendableTid) continue;
    const uint64_t use = t.used;
    if (!best || use < best_use || (use == best_use && tid < *best)) {
      best = tid;
      best_use = use;
    }
  }
  return best;
}

// A known signature keeps its id. A new one takes next_tid, except that a
// source which has used up the ids a frame can carry, or holds as many
// templates as it may, gives it the id of its least recently used template
// (forgetting that template's signature). A source seeded with ids past the
// frame's range goes on counting, up to its template limit.
Result<TidChoice> choose_tid(const SourceTemplates* reg, const StateLimits& limits,
                             std::string_view sig) {
  if (reg == nullptr) return TidChoice{kFirstTemplateId, true, true};
  // One hash and one compare: assign_signature takes a signature out of the
  // index as soon as its tid takes another one, so a signature found here is
  // the one its tid holds.
  if (const std::optional<uint32_t> known = reg->find_tid(sig)) {
    return TidChoice{*known, false, false};
  }
  const bool full = reg->templates.size() >= limits.templates_per_source;
  const bool recycles =
      reg->next_tid == kFirstUnsendableTid || (full && reg->next_tid < kFirstUnsendableTid);
  if (recycles) {
    if (const std::optional<uint32_t> tid = least_recent_sendable(*reg)) {
      return TidChoice{*tid, true, false};
    }
  }
  if (full) return refuse(Error::kLimitTemplates);
  return TidChoice{reg->next_tid, true, true};
}

// What a reading becomes once its tid is chosen. For a differential record,
// which values changed and how many payload bytes they take.
struct Plan {
  enum Kind { kUnchanged, kFull, kDiff } kind = kFull;
  uint64_t mask[2] = {0, 0};
  size_t changes_size = 0;
};

// Decides before anything changes. A known template with the same value
// count goes out unchanged or differential, unless a differential record
// cannot carry the changes (more than 128 values, a changed value longer
// than 255 bytes); everything else goes out full.
Plan plan_reading(const ValueList* stored, const TidChoice& c, bool force_full,
                  std::span<const std::string_view> values, std::span<const uint8_t> differs) {
  Plan plan;
  if (c.is_new || force_full || stored == nullptr || stored->size() != values.size()) return plan;
  const size_t n = values.size();
  const ValueList& kept = *stored;
  // Whether value i changed: as the caller found, or compared here.
  const bool given = differs.size() == n;
  auto same = [&](size_t i) { return given ? differs[i] == 0 : same_bytes(kept[i], values[i]); };
  if (n > kMaxDiffValues) {
    // Only unchanged can be said of these.
    for (size_t i = 0; i < n; ++i) {
      if (!same(i)) return plan;
    }
    plan.kind = Plan::kUnchanged;
    return plan;
  }
  uint64_t mask[2] = {0, 0};
  size_t changes_size = 0, longest = 0;
  for (size_t i = 0; i < n; ++i) {
    if (same(i)) continue;
    mask[i / 64] |= uint64_t{1} << (i % 64);
    changes_size += 1 + values[i].size();
    longest = std::max(longest, values[i].size());
  }
  if (longest > kMaxDiffValueSize) return plan;
  plan.kind = (mask[0] | mask[1]) != 0 ? Plan::kDiff : Plan::kUnchanged;
  plan.mask[0] = mask[0];
  plan.mask[1] = mask[1];
  plan.changes_size = changes_size;
  return plan;
}

// The limits a reading has to fit before anything changes: a new signature
// or a new value count is learned whole, and whatever will be stored must
// leave the source within the context's budget.
Status check_reading(const FusionState& state, const SourceTemplates* reg, const TidChoice& c,
                     const Plan& plan, std::string_view sig,
                     std::span<const std::string_view> values, size_t stored_count)
    TV_REQUIRES(state.mu) {
  switch (plan.kind) {
    case Plan::kUnchanged:
      return Status::Ok();
    case Plan::kDiff:
      // Each change grows its value by at most its own bytes.
      return state.check_room(reg, 0, plan.changes_size);
    case Plan::kFull:
      break;
  }
  if (c.is_new || stored_count != values.size()) {
    TV_RETURN_IF_ERROR(
        check_template_shape(state.limits(), c.is_new ? sig : std::string_view(), values.size()));
  }
  const size_t now = reg != nullptr ? reg->template_bytes(c.tid) : 0;
  return state.check_room(reg, now, estimate_template_bytes(sig, values));
}

// A full record; the template takes the signature when it is new to it and
// the values when they differ from the stored ones.
EncodedReading full_template(SourceTemplates& reg, const TidChoice& c, std::string_view sig,
                             std::span<const std::string_view> values) {
  if (c.is_new) reg.assign_signature(c.tid, sig);
  std::optional<ValueList>& stored = reg.templates[c.tid].values;
  if (!stored) stored.emplace();
  // A receiver learns a template only from a full packet, so every
  // announcement is one, values or not.
  return full_record(*stored, c.tid, c.is_new ? kFlagNewTemplate : 0, values);
}

// A differential record: the n-bit mask as a big-endian integer of
// ceil(n / 8) bytes (value 0 in the last byte's lowest bit), then each
// change as a length byte and its bytes. The changed values are stored, and
// the template table's bytes follow their buffers.
// Without a payload buffer only the values are stored.
EncodedReading diff_record(SourceTemplates& reg, uint32_t tid, ValueList& stored, const Plan& plan,
                           std::span<const std::string_view> values, std::string* payload) {
  if (payload == nullptr) {
    for (size_t word = 0; word < 2; ++word) {
      for (uint64_t bits = plan.mask[word]; bits != 0; bits &= bits - 1) {
        const size_t i = 64 * word + static_cast<size_t>(std::countr_zero(bits));
        reg.bytes -= stored.heap_bytes();
        stored.set(i, values[i]);
        reg.bytes += stored.heap_bytes();
      }
    }
    return EncodedReading{kCmdDiff, tid, kFlagValuesStored, {}};
  }
  const size_t n = values.size();
  const size_t m = (n + 7) / 8;
  payload->assign(m + plan.changes_size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(payload->data());
  size_t pos = m;
  // Only the changed values: the mask's set bits, lowest first.
  for (size_t word = 0; word < 2; ++word) {
    for (uint64_t bits = plan.mask[word]; bits != 0; bits &= bits - 1) {
      const size_t i = 64 * word + static_cast<size_t>(std::countr_zero(bits));
      out[m - 1 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      const std::string_view v = values[i];
      out[pos++] = static_cast<uint8_t>(v.size());
      copy_bytes(reinterpret_cast<char*>(out + pos), v.data(), v.size());
      pos += v.size();
      reg.bytes -= stored.heap_bytes();
      stored.set(i, v);
      reg.bytes += stored.heap_bytes();
    }
  }
  return EncodedReading{kCmdDiff, tid, kFlagValuesStored, *payload};
}

}  // namespace

Result<EncodedReading> encode_reading(FusionState& state, uint32_t aid, bool force_full,
                                      std::string_view sig,
                                      std::span<const std::string_view> values,
                                      std::string& payload) {
  return encode_reading(state, aid, state.find_source(aid), force_full, sig, values, &payload);
}

namespace {

// encode_reading once the tid is chosen.
Result<EncodedReading> encode_with(FusionState& state, uint32_t aid, SourceTemplates* found,
                                   const TidChoice& c, Template* known, bool force_full,
                                   std::string_view sig, std::span<const std::string_view> values,
                                   std::string* payload, std::span<const uint8_t> differs = {})
    TV_REQUIRES(state.mu) {
  ValueList* stored = known != nullptr && known->values ? &*known->values : nullptr;
  const Plan plan = plan_reading(stored, c, force_full, values, differs);
  TV_RETURN_IF_ERROR(
      check_reading(state, found, c, plan, sig, values, stored ? stored->size() : 0));

  SourceTemplates& reg = found != nullptr ? *found : state.source(aid);
  if (c.takes_next && c.tid != kMaxTemplateId) reg.next_tid = c.tid + 1;
  EncodedReading out;
  switch (plan.kind) {
    case Plan::kUnchanged:
      known->used = ++reg.use_clock;
      return EncodedReading{kCmdUnchanged, c.tid, 0, {}};
    case Plan::kDiff:
      known->used = ++reg.use_clock;
      out = diff_record(reg, c.tid, *stored, plan, values, payload);
      break;
    case Plan::kFull:
      reg.change_template(c.tid, [&] { out = full_template(reg, c, sig, values); });
      // A full record has made sure the template exists.
      reg.templates[c.tid].used = ++reg.use_clock;
      break;
  }
  // What the registry file has to take on at the next save.
  if ((out.flags & (kFlagNewTemplate | kFlagValuesStored)) != 0) reg.note_changed(c.tid);
  state.settle(aid);
  return out;
}

}  // namespace

Result<EncodedReading> encode_reading(FusionState& state, uint32_t aid, SourceTemplates* found,
                                      bool force_full, std::string_view sig,
                                      std::span<const std::string_view> values,
                                      std::string* payload) {
  TV_ASSIGN_OR_RETURN(const TidChoice c, choose_tid(found, state.limits(), sig));
  Template* known = found != nullptr ? found->find_template(c.tid) : nullptr;
  return encode_with(state, aid, found, c, known, force_full, sig, values, payload);
}

Result<EncodedReading> encode_known_reading(FusionState& state, uint32_t aid, SourceTemplates& reg,
                                            uint32_t tid, Template& t, bool force_full,
                                            std::span<const std::string_view> values,
                                            std::string* payload,
                                            std::span<const uint8_t> differs) {
  return encode_with(state, aid, &reg, TidChoice{tid, false, false}, &t, force_full, t.sig, values,
                     payload, differs);
}

Result<std::string> fusion_encode(FusionState& state, uint32_t aid, bool force_full,
                                  std::string_view sig, std::span<const std::string_view> values) {
  std::string payload;
  TV_ASSIGN_OR_RETURN(const EncodedReading r,
                      encode_reading(state, aid, force_full, sig, values, payload));
  std::string out(kRecordHeaderSize + r.payload.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = r.cmd;
  store_u32be(p + 1, r.tid);
  p[5] = r.flags;
  store_u32be(p + 6, static_cast<uint32_t>(r.payload.size()));
  r.payload.copy(out.data() + kRecordHeaderSize, r.payload.size());
  return out;
}

Result<FusionRecord> read_fusion_record(std::string_view bytes) {
  ByteReader r(bytes);
  FusionRecord rec;
  std::string_view payload;
  if (!r.u8(rec.cmd) || !r.u32(rec.tid) || !r.u8(rec.flags) || !r.lp_bytes(payload)) {
    return Error::kInvalid;
  }
  rec.payload.assign(payload);
  return rec;
}

}  // namespace tv
