// The sending side of one reading, shared by the fusion run and the pipeline
// batch: the state's answer to a decomposed reading, framed as a packet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compress/decompose.h"
#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// Buffers one caller reuses from reading to reading.
struct SendScratch {
  std::string payload;  // a differential record's payload
};

// Loads aid's registry file when the state does not know aid yet, encodes the
// reading, saves the file when a template was learned or values changed, and
// appends the packet to out. line is the whole text, "aid;" included: the
// body of a full packet; fact is its decomposition.
//
// A source with a key (state.keys) gets a sealed packet: secure command code
// and the integrity code's route in front (wire/frame_mac.h). In a context
// that requires keys, a source without one fails before anything changes.
//
// Fails, leaving out as it was, when no packet can carry the answer (a
// template id past 255, a time text that does not decode); the state keeps
// what the encoder changed.
Status send_reading(FusionState& state, uint32_t aid, bool force_full, std::string_view line,
                    const DecomposedFact& fact, std::string_view root, SendScratch& scratch,
                    std::string& out) TV_REQUIRES(state.mu);

}  // namespace tv
