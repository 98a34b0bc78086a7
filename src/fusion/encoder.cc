#include "fusion/encoder.h"

#include "wire/bytes.h"
#include "wire/command.h"

namespace tv {

namespace {

bool same_values(const ValueList& stored, std::span<const std::string_view> values) {
  if (stored.size() != values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (stored[i] != values[i]) return false;
  }
  return true;
}

// Assigning in place keeps each stored string's buffer when it is big enough.
void store_values(ValueList& stored, std::span<const std::string_view> values) {
  stored.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) stored[i].assign(values[i]);
}

EncodedReading full_record(ValueList& stored, uint32_t tid, uint8_t new_flag,
                           std::span<const std::string_view> values) {
  if (same_values(stored, values)) return {kCmdFull, tid, static_cast<uint8_t>(new_flag | kFlagFullBody), {}};
  store_values(stored, values);
  return {kCmdFull, tid, static_cast<uint8_t>(new_flag | kFlagFullBody | kFlagValuesStored), {}};
}

Result<EncodedReading> encode_unmarked(FusionState& state, uint32_t aid, bool force_full,
                                       std::string_view sig, std::span<const std::string_view> values,
                                       std::string& payload) TV_REQUIRES(state.mu) {
  SourceRegistry& reg = state.source(aid);

  uint32_t tid;
  bool is_new;
  if (auto known = reg.tid_by_sig.find(sig); known != reg.tid_by_sig.end()) {
    tid = known->second;
    // The tid may since have been given to another signature (a full packet
    // or seed reusing it, or a saturated next_tid); the receiver then holds
    // that signature, so this one has to be announced again.
    auto current = reg.sig_by_tid.find(tid);
    is_new = current == reg.sig_by_tid.end() || current->second != sig;
    if (is_new) reg.sig_by_tid[tid].assign(sig);
  } else {
    tid = reg.next_tid;
    if (tid != kMaxTemplateId) reg.next_tid = tid + 1;
    reg.tid_by_sig.emplace(std::string(sig), tid);
    reg.sig_by_tid[tid].assign(sig);
    is_new = true;
  }
  ValueList& stored = reg.vals_by_tid[tid];

  // A receiver learns a template only from a full packet, so every
  // announcement is one, values or not.
  if (is_new) return full_record(stored, tid, kFlagNewTemplate, values);
  if (force_full || stored.size() != values.size()) return full_record(stored, tid, 0, values);

  // Decide before changing anything: find the changed values and whether a
  // differential record can carry them.
  const size_t n = values.size();
  uint64_t mask[2] = {0, 0};
  size_t changes_size = 0;
  bool changed = false;
  bool diffable = n <= kMaxDiffValues;
  for (size_t i = 0; i < n; ++i) {
    if (stored[i] == values[i]) continue;
    changed = true;
    if (!diffable || values[i].size() > kMaxDiffValueSize) {
      diffable = false;
      break;
    }
    mask[i / 64] |= uint64_t{1} << (i % 64);
    changes_size += 1 + values[i].size();
  }
  if (!changed) return EncodedReading{kCmdUnchanged, tid, 0, {}};
  if (!diffable) return full_record(stored, tid, 0, values);

  // Payload: the n-bit mask as a big-endian integer of ceil(n / 8) bytes
  // (value 0 in the last byte's lowest bit), then each change as a length
  // byte and its bytes.
  const size_t m = (n + 7) / 8;
  payload.assign(m + changes_size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(payload.data());
  size_t pos = m;
  for (size_t i = 0; i < n; ++i) {
    if ((mask[i / 64] >> (i % 64) & 1) == 0) continue;
    out[m - 1 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    const std::string_view v = values[i];
    out[pos++] = static_cast<uint8_t>(v.size());
    v.copy(reinterpret_cast<char*>(out + pos), v.size());
    pos += v.size();
    stored[i].assign(v);
  }
  return EncodedReading{kCmdDiff, tid, kFlagValuesStored, payload};
}

}  // namespace

Result<EncodedReading> encode_reading(FusionState& state, uint32_t aid, bool force_full,
                                      std::string_view sig, std::span<const std::string_view> values,
                                      std::string& payload) {
  Result<EncodedReading> r = encode_unmarked(state, aid, force_full, sig, values, payload);
  if (r.ok() && (r->flags & (kFlagNewTemplate | kFlagValuesStored)) != 0) {
    state.source(aid).note_changed(r->tid);
  }
  return r;
}

Result<std::string> fusion_encode(FusionState& state, uint32_t aid, bool force_full,
                                  std::string_view sig, std::span<const std::string_view> values) {
  std::string payload;
  TV_ASSIGN_OR_RETURN(const EncodedReading r, encode_reading(state, aid, force_full, sig, values, payload));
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
