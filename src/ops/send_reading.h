// The sending side of one reading, shared by the fusion run and the pipeline
// batch: the state's answer to a decomposed reading, framed as a packet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compress/decompose.h"
#include "fusion/fusion_state.h"
#include "store/pending_saves.h"
#include "wire/result.h"

namespace tv {

// Buffers one caller reuses from reading to reading.
struct SendScratch {
  std::string payload;  // a differential record's payload
  // When set, a registry save is noted here for the caller to write at the
  // end of its call, instead of being written at once.
  PendingSaves* deferred_saves = nullptr;
};

// Loads aid's registry file when the state does not know aid yet, encodes the
// reading, saves the file (or notes the save) when a template was learned or
// values changed, and
// appends the packet to out. line is the whole text, "aid;" included: the
// body of a full packet; fact is its decomposition.
//
// Fails, leaving out as it was, when no packet can carry the answer (a
// template id past 255, a time text that does not decode); the state keeps
// what the encoder changed.
Status send_reading(FusionState& state, uint32_t aid, bool force_full, std::string_view line,
                    const DecomposedFact& fact, std::string_view root, SendScratch& scratch,
                    std::string& out) TV_REQUIRES(state.mu);

}  // namespace tv
