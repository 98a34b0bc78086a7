// The reply of an accepted packet: its header object, then its reading,
// written from the template's compiled form when it has one and read back
// from the rebuilt text otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "compress/fact_reader.h"
#include "compress/reading_form.h"
#include "fusion/fusion_state.h"
#include "wire/frame.h"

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

// The reply for a packet whose reading has the compact fact text text (UTF-8):
// the header object, then the reading's fields in key order, values read
// with precision decimals.
void write_reading_reply(std::string& reply, const PacketHeader& h, std::string_view text,
                         uint32_t precision = kDefaultValuePrecision);
// The same reply as a view into the calling thread's buffer, valid until the
// thread's next reply or request, for a caller that copies it out at once.
std::string_view reading_reply(const PacketHeader& h, std::string_view text,
                               uint32_t precision = kDefaultValuePrecision);

// The reply for a packet of source aid and template tid (from h) whose
// reading is template t (held by the state for them) filled with ts and
// values, as the reply for the text they rebuild, but written from the
// template's form when it has one and the values read through it. The form
// is compiled into the template when it holds none and kept among the
// readers the state holds (FusionState::hold_reader), counted to the state. t's signature must hold
// the time mark and a slot per value. A view into the calling thread's buffer, as reading_reply's.
std::string_view template_reading_reply(FusionState& state, const PacketHeader& h, Template& t,
                                        const PacketTime& ts,
                                        std::span<const std::string_view> values,
                                        uint32_t precision = kDefaultValuePrecision)
    TV_REQUIRES(state.mu);
// The same reply read back from the rebuilt text, always.
std::string_view rebuilt_reading_reply(const PacketHeader& h, std::string_view sig,
                                       std::string_view ts_text,
                                       std::span<const std::string_view> values,
                                       uint32_t precision = kDefaultValuePrecision);

// The replies of a packet refused after its header was read, into reply:
// the header object (crc16_ok false for a CRC-16 mismatch) and the error.
// A stale base is counted as such.
void write_crc_mismatch(std::string& reply, const PacketHeader& h);
void write_refusal(std::string& reply, const PacketHeader& h, std::string_view error);
void write_stale_base(std::string& reply, const PacketHeader& h);

// Lets go of the thread's reply buffers that an unusually large reply grew.
void reading_reply_trim();

}  // namespace tv
