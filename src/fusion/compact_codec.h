// The compact frame of a reading (wire/compact_frame.h), both ways, against
// a fusion state: the sender frames the encoder's answer, the receiver
// stages a frame's reading from the template it holds and then applies it.
//
// Both sides keep, per template, the time of its last compact packet
// (CompactMemo::time); unchanged and differential frames carry their
// time as its low bits against it, so a lost packet or two cost nothing. A
// side without that time (a template read from a registry file) sends the
// absolute time, or, on receiving, reports the base as stale until a full
// packet comes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/compact_values.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "wire/compact_frame.h"
#include "wire/mac.h"
#include "wire/result.h"

namespace tv {

// The time text of a 48-bit count: its 6 bytes, big-endian, in base64url.
void compact_time_text(uint64_t time, char (&text)[8]);
// The 48-bit count of a time text's first 6 bytes; none when it does not
// decode to at least 6.
std::optional<uint64_t> time_text_count(std::string_view ts_text);

// What a sender keeps between the two halves of one reading.
struct CompactSendScratch {
  std::string changes;                 // the differential body, found before the encoder answers
  bool prepared = false;               // whether changes holds it
  uint32_t tid = 0;                    // for which template
  std::vector<CompactChange> updates;  // what the template's memo is to take
  std::vector<uint8_t> differs;        // which values changed (when prepared)
  uint64_t memo_used = 0;              // the template's use the memo was read at
  std::string text;                    // the reading's text, for the check and a MAC
};

// The template reg holds for sig, mapped to it, and its id; null when none.
Template* compact_template_of(SourceTemplates* reg, std::string_view sig, uint32_t& tid);

// Template t's (tid of reg) memo of its values, read from them when it does
// not hold them as they are.
CompactMemo& compact_memo(SourceTemplates& reg, uint32_t tid, Template& t);

// Before the encoder answers (it replaces the stored values): the changes of
// values against template tid of reg (either may be null), when t holds as
// many values. With reach_back each number's change is written to be read
// right from any number it held since the template's last full packet
// (append_compact_changes), so that a receiver that lost packets reads it
// right at its next change; it costs bytes where values wander far.
void prepare_compact_changes(SourceTemplates* reg, Template* t, uint32_t tid,
                             std::span<const std::string_view> values, CompactSendScratch& scratch,
                             bool reach_back = false);

struct CompactSendOptions {
  bool link_source = false;     // leave the source id to the link
  PacketMacKey* key = nullptr;  // seal with this key
};

// Appends the compact frame of the encoder's answer r to a reading of aid
// (reg its templates): text is the reading's compact fact text (the body of a
// full frame, without any "aid;"), values its values, time its 48-bit count.
// ts_text is the reading's time text when the caller has it in its
// 8-character form (which is the only one of its 48 bits), else it is
// written from time. Moves the template's compact time to the reading's and
// its memo to the values. Fails,
// out and the time as they were, for a template id past 255, a differential
// answer without prepared changes, or a MAC libcrypto could not make.
Status append_compact_reading(FusionState& state, SourceTemplates& reg, uint32_t aid,
                              const EncodedReading& r, std::string_view text,
                              std::span<const std::string_view> values, uint64_t time,
                              const CompactSendOptions& options, CompactSendScratch& scratch,
                              std::string& out, std::string_view ts_text = {})
    TV_REQUIRES(state.mu);

// An unchanged or differential frame's reading, staged.
struct CompactStaged {
  StagedValues values;
  std::string numbers;                 // the texts of changed numbers (values views them)
  std::vector<CompactChange> changes;  // what the template's memo is to take
  std::string text;                    // the reading's text the values rebuild
  uint64_t time = 0;
  char ts[8] = {};
  std::string_view ts_text() const { return {ts, sizeof ts}; }
};

// The 48-bit time of a frame for template t (null when not held): absolute,
// or read against t's compact time. kMismatch when t has no compact time or
// the time read leaves 48 bits.
Result<uint64_t> compact_frame_time(const CompactFrame& f, const Template* t);

// Stages an unchanged or differential frame: finds its template, its time
// and every value, rebuilds the reading's text (staged.text) and verifies
// the check over it.
// Changes nothing but the template's memo, which it may read anew. kNotFound for a source or
// template the state does not hold (or without values), kMismatch when the check fails or the time
// has no base (the frame was made from another base, or damaged), kInvalid for a malformed body,
// kLimitContextBytes as fusion_receive.
Status stage_compact_receive(FusionState& state, const CompactFrame& f, CompactStaged& staged)
    TV_REQUIRES(state.mu);
// Stores what stage_compact_receive found and moves the template's compact
// time to the frame's.
void commit_compact_receive(FusionState& state, const CompactStaged& staged) TV_REQUIRES(state.mu);
// After a full frame taught template tid of aid: its compact time.
void note_compact_full(FusionState& state, uint32_t aid, uint32_t tid, uint64_t time)
    TV_REQUIRES(state.mu);

// Whether a sealed frame's MAC holds under key; text is the reading's text
// (ignored for a full frame, whose body is its text). False for an unsealed
// frame.
bool compact_mac_matches(PacketMacKey& key, const CompactFrame& f, std::string_view text);

}  // namespace tv
