/*
 * Decodes the binary records and runs them against a FusionState. Each record function reads its
 * whole input into locals, then requires the reader to be at its end, and only after that takes
 * state.mu and hands over to the state, fusion_encode or fusion_receive. Decoding therefore never
 * holds up other users of the state. The last two functions just wrap one call on the state in the
 * same lock.
 */
#include "fusion/state_ops.h"

#include <vector>

#include "fusion/encoder.h"
#include "fusion/receiver.h"
#include "wire/bytes.h"

namespace tv {

namespace {

// Smallest encoding of one seeded template: tid, signature length and value
// count, all empty.
constexpr uint64_t kMinSeedTemplate = 12;
// Smallest encoding of one value: its length.
constexpr uint64_t kMinValue = 4;

}  // namespace

Status seed_fusion_state(FusionState& state, std::string_view input) {
  ByteReader r(input);
  uint32_t aid, count;
  if (!r.u32(aid) || !r.u32(count)) return Error::kInvalid;
  // Dividing what is left avoids a product that could overflow: with 30 bytes left, 30 / 12 allows
  // a count of 2 and refuses 3.
  if (count > r.remaining() / kMinSeedTemplate) return Error::kInvalid;

  SourceTemplates reg;
  reg.next_tid = 1;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t tid, n;
    std::string_view sig;
    if (!r.u32(tid) || !r.lp_bytes(sig) || !r.u32(n)) return Error::kInvalid;
    // Checked before the reserve below, so a short record cannot ask for a huge allocation.
    if (n > r.remaining() / kMinValue) return Error::kInvalid;
    ValueList values;
    values.reserve(n);
    for (uint32_t j = 0; j < n; ++j) {
      std::string_view v;
      if (!r.lp_bytes(v)) return Error::kInvalid;
      values.emplace_back(v);
    }
    reg.install_template(tid, std::string(sig), std::move(values));
    reg.note_loaded_tid(tid);
  }
  if (!r.at_end()) return Error::kInvalid;

  MutexLock lock(state.mu);
  return state.replace_source(aid, std::move(reg));
}

Result<std::string> apply_fusion_state(FusionState& state, std::string_view input) {
  ByteReader r(input);
  uint32_t aid, n;
  uint8_t force_full;
  std::string_view sig;
  if (!r.u32(aid) || !r.u8(force_full) || !r.lp_bytes(sig) || !r.u32(n)) return Error::kInvalid;
  if (n > r.remaining() / kMinValue) return Error::kInvalid;

  // Views into the input; a typical reading fits the inline array.
  constexpr size_t kInline = 32;
  std::string_view inline_values[kInline];
  std::vector<std::string_view> many;
  // For n above kInline the span starts empty and is pointed at many once that has its size.
  std::span<std::string_view> values(inline_values, n <= kInline ? n : 0);
  if (n > kInline) {
    many.resize(n);
    values = many;
  }
  for (std::string_view& v : values) {
    if (!r.lp_bytes(v)) return Error::kInvalid;
  }
  if (!r.at_end()) return Error::kInvalid;

  MutexLock lock(state.mu);
  // The values and sig still view input, whose bytes must stay alive until this call returns.
  return fusion_encode(state, aid, force_full != 0, sig, values);
}

Result<std::string> receive_apply_fusion_state(FusionState& state, std::string_view input) {
  ByteReader r(input);
  uint32_t aid, tid;
  uint8_t cmd;
  std::string_view ts_text, payload;
  if (!r.u32(aid) || !r.u8(cmd) || !r.u32(tid) || !r.lp_bytes(ts_text) || !r.lp_bytes(payload) ||
      !r.at_end()) {
    return Error::kInvalid;
  }
  MutexLock lock(state.mu);
  return fusion_receive(state, aid, cmd, tid, ts_text, payload);
}

void set_fusion_state_limits(FusionState& state, const StateLimits& limits) {
  MutexLock lock(state.mu);
  state.set_limits(limits);
}

bool forget_fusion_source(FusionState& state, uint32_t aid) {
  MutexLock lock(state.mu);
  return state.forget_source(aid);
}

}  // namespace tv
