// The binary records of the fusion state functions (seed, apply, receive),
// read and run against a state. Every record must end exactly after its last
// field; a malformed record leaves the state untouched.
#pragma once

#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// SeedInput: aid u32, count u32, then per template tid u32, signature
// (u32 length + bytes), value count u32, values (u32 length + bytes each).
// Builds a whole new template table (next_tid: largest seeded tid + 1, stopping at
// the largest id; 1 without templates) and replaces the source's template table.
// Refuses, changing nothing, a template table past the state's limits.
Status seed_fusion_state(FusionState& state, std::string_view input) TV_EXCLUDES(state.mu);

// ApplyInput: aid u32, force_full u8 (nonzero is true), signature (u32 length
// + bytes), value count u32, values. Returns the encoder's record.
Result<std::string> apply_fusion_state(FusionState& state, std::string_view input)
    TV_EXCLUDES(state.mu);

// ReceiveInput: aid u32, cmd u8, tid u32, time text (u32 length + bytes),
// payload (u32 length + bytes): 17 bytes at least. Returns the rebuilt text.
Result<std::string> receive_apply_fusion_state(FusionState& state, std::string_view input)
    TV_EXCLUDES(state.mu);

// Sets the state's limits (fusion_state.h), letting go of sources at once
// when the byte budget is lowered below what the state holds.
void set_fusion_state_limits(FusionState& state, const StateLimits& limits) TV_EXCLUDES(state.mu);

// Lets go of aid's template table (FusionState::forget_source) under the state's
// lock; false when the state did not hold it.
bool forget_fusion_source(FusionState& state, uint32_t aid) TV_EXCLUDES(state.mu);

}  // namespace tv
