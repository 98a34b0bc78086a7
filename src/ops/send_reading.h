// The sending side of one reading, shared by the fusion run and the pipeline
// batch: the state's answer to a decomposed reading, framed as a packet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/decompose.h"
#include "fusion/compact_codec.h"
#include "fusion/fusion_state.h"
#include "store/pending_saves.h"
#include "wire/result.h"

namespace tv {

// Where in out a frame lies.
struct FrameSpan {
  size_t at = 0;
  size_t size = 0;
};

// Buffers one caller reuses from reading to reading.
struct SendScratch {
  std::string payload;  // a differential record's payload
  // When set, a plain frame of a source without a key goes into out without
  // its checksums and is noted here, for the caller to sum (sum_frame in
  // wire/frame.h) before anyone reads it: once it let the state's lock go.
  std::vector<FrameSpan>* unsummed = nullptr;
  // When set, a registry save is noted here for the caller to write at the
  // end of its call, instead of being written at once.
  PendingSaves* deferred_saves = nullptr;
  // The template id of the last reading the encoder answered.
  uint32_t tid = 0;
  // A compact frame's changes, found before the encoder answers.
  CompactSendScratch compact;
};

// How a sender frames its packets. The defaults give the plain frame with
// the source as its only route.
struct SendOptions {
  // Puts the rebuild check route (wire/routes.h) in front of the source.
  bool check = false;
  // Keyframes: a packet goes full when none of the source's previous
  // full_every packets was full; 0 never forces one.
  uint32_t full_every = 0;
  // The compact frame (wire/compact_frame.h) instead of the plain one; its
  // check is always there, so check is not read.
  bool compact = false;
  // With compact: the link names the source, so the frame leaves its id out
  // (its check and MAC still cover it).
  bool link_source = false;
  // Compact changes written to be read right from any value since the
  // template's last full packet (prepare_compact_changes): for lossy links.
  bool compact_reach_back = false;
};

// The whole text of a reading, "aid;" included, asked for only when a packet
// carries it (a full body), so that a sender holding the reading's
// decomposition writes it only then.
class ReadingLine {
 public:
  // The text, valid until the next call or the source's end.
  virtual Result<std::string_view> text() = 0;

 protected:
  ~ReadingLine() = default;
};

// Loads aid's registry file when the state does not know aid yet, encodes the
// reading, saves the file (or notes the save) when a template was learned or
// values changed, and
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
                    std::string& out, const SendOptions& options = {}) TV_REQUIRES(state.mu);
// The same with the text written on demand: line is asked for it only for
// a full body, after the encoder has answered.
Status send_reading(FusionState& state, uint32_t aid, bool force_full, ReadingLine& line,
                    const DecomposedFact& fact, std::string_view root, SendScratch& scratch,
                    std::string& out, const SendOptions& options = {}) TV_REQUIRES(state.mu);

// A reading's template as its caller found it: template tid of reg, the
// template table the state holds for the reading's source; the reading's
// signature is the one t holds and is mapped to tid.
struct KnownTemplate {
  SourceTemplates* reg = nullptr;
  uint32_t tid = 0;
  Template* t = nullptr;
};

// The same for a reading whose template the caller knows, so that it is
// neither looked up nor read from fact, whose template_text may hold
// anything.
Status send_known_reading(FusionState& state, uint32_t aid, bool force_full, ReadingLine& line,
                          const DecomposedFact& fact, const KnownTemplate& known,
                          std::string_view root, SendScratch& scratch, std::string& out,
                          const SendOptions& options = {}) TV_REQUIRES(state.mu);

// The check of a packet: fact_check_hash of the text its receiver reads. For
// a full body, the line after its first ";" (the whole line without one);
// otherwise the text rebuilt from the template, the time text as the frame
// carries it (canonical base64url of its 6 bytes) and the values.
Result<uint32_t> packet_check_hash(bool full_body, std::string_view line,
                                   const DecomposedFact& fact);
// The same with the template given apart from fact.
Result<uint32_t> packet_check_hash(bool full_body, std::string_view line, std::string_view sig,
                                   const DecomposedFact& fact);

}  // namespace tv
