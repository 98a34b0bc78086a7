// The reply of an accepted packet: its header object, then its reading,
// written from the template's compiled form when it has one and read back
// from the rebuilt text otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compress/reading_form.h"
#include "fusion/fusion_state.h"

namespace tv {

// The reply's header object up to its time, as written for the last packet
// of a template: written again only when a packet's header fields other
// than the time differ.
struct ReplyHead {
  uint64_t cmd = UINT64_MAX, base_cmd = 0, secure = 0, source_aid = 0, tid = 0;
  std::string text;
};

// What a template of the fusion state keeps for its readings: its form, when
// it has one, and the headers its last replies began with: one for the odd
// commands and one for the even, so that a stream alternating unchanged and
// differential packets finds its header kept for both.
class TemplateForm final : public TemplateReader {
 public:
  // Compiles sig; a signature too long to keep a form for has none.
  explicit TemplateForm(std::string_view sig);

  // The form, or null when the template's readings are read from their
  // rebuilt text.
  ReadingForm* form() { return usable_ ? &form_ : nullptr; }
  ReplyHead& head(uint64_t cmd) { return heads_[cmd & 1]; }

  // Fixed from construction on: each header's text is counted at its
  // longest (about 180 bytes).
  size_t bytes() const override { return sizeof(TemplateForm) + 2 * 192 + form_.bytes(); }

 private:
  bool usable_ = false;
  ReadingForm form_;
  ReplyHead heads_[2];
};

}  // namespace tv
