// The fusion receiver: turns an unchanged or differential body back into the
// reading's fact text using the template the state holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compress/fact_rebuild.h"
#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// Applies a body of cmd 127 (payload unread) or 170 (mask and changes) for
// template tid of source aid and returns the rebuilt text. Never creates a
// source or template. A differential body changes the stored values only when
// the whole body and the rebuild succeed; any failure leaves the state as it
// was. kNotFound for an unknown source, tid or missing values, kUnsupported
// for another command or a differential body on more than 128 values,
// kInvalid for a malformed payload or template, kLimitContextBytes when the
// source alone could not hold the new values within the context's budget.
Result<std::string> fusion_receive(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                                   std::string_view ts_text, std::string_view payload)
    TV_REQUIRES(state.mu);
// The same, rebuilding into text (replaced; its capacity is reused). text
// is unspecified after a failure. With a check, a rebuilt text whose
// fact_check_hash differs fails with kMismatch before anything is stored.
Status fusion_receive(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                      std::string_view ts_text, std::string_view payload, std::string& text,
                      std::optional<uint32_t> check = std::nullopt) TV_REQUIRES(state.mu);

// fusion_receive in two steps, for a caller that reads the packet's values
// before the state takes the packet: stage_receive finds every value of the
// template (and checks the text they rebuild, as fusion_receive does,
// without building it) and changes nothing; commit_receive then stores the
// staged values. Between the two the state lock stays held and the payload
// alive (the staged views point into both). Reusing one StagedValues
// allocates only while it grows.
struct StagedValues {
  ValueList* stored = nullptr;           // the template's values; none for cmd 127
  SourceTemplates* templates = nullptr;  // whose template it is: source and id
  uint32_t aid = 0;
  uint32_t tid = 0;
  Template* tmpl = nullptr;              // the template the values fill
  std::string_view sig;                  // its signature
  std::vector<std::string_view> values;  // every value, old or new, in slot order
  std::vector<uint32_t> changed;         // the slots a differential body replaces
};
Status stage_receive(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                     std::string_view ts_text, std::string_view payload, StagedValues& staged,
                     std::optional<uint32_t> check = std::nullopt) TV_REQUIRES(state.mu);
void commit_receive(FusionState& state, const StagedValues& staged) TV_REQUIRES(state.mu);

// The template of a full packet: sig and values become template tid of
// source aid (created when missing), and the signature tid held before is
// forgotten. learn_template refuses with a kLimit* error, changing nothing,
// a template past the limits, a new template for a source that holds its
// limit, and one that the source alone could not hold within the context's
// budget. stage_learn is that check alone, commit_learn the change alone
// (for a caller that checked under the same lock).
Status learn_template(FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig,
                      std::span<const std::string_view> values) TV_REQUIRES(state.mu);
Status stage_learn(FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig,
                   std::span<const std::string_view> values) TV_REQUIRES(state.mu);
void commit_learn(FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig,
                  std::span<const std::string_view> values) TV_REQUIRES(state.mu);

}  // namespace tv
