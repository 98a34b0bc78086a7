// A template kept in the form that writes its readings: the reply's fixed
// parts (member names, the header's and fixed segments' fields, already
// escaped) and, between them, what each value fills. A packet's reply is
// then written from its values without rebuilding the fact text and reading
// it back; the form gives byte for byte what that reading back gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/bytes.h"
#include "wire/json_writer.h"

namespace tv {

// A packet's time as its reading holds it: the text, and its integer when
// the caller already has it (read from the frame's bytes the text was
// encoded from), so that it need not be decoded from the text again. A
// frame's time holds its six bytes instead of the text, which is made only
// when a reply needs it.
struct PacketTime {
  PacketTime(std::string_view t) : text(t) {}  // NOLINT(google-explicit-constructor)
  PacketTime(std::string_view t, uint64_t r) : text(t), raw(r) {}
  static PacketTime of_frame(const char* six_bytes, uint64_t r) {
    PacketTime t(std::string_view(), r);
    t.bytes = six_bytes;
    return t;
  }
  // The text, made in buf from the bytes when the time holds those.
  std::string_view text_in(char (&buf)[8]) const;

  std::string_view text;
  std::optional<uint64_t> raw;
  const char* bytes = nullptr;
};

class ReadingForm {
 public:
  // Longer templates are read from their rebuilt text; a form so stays small.
  static constexpr size_t kMaxSigBytes = 2048;

  // Compiles the template sig. False when its readings do not all have the
  // shape a form writes, which is every template a reading's text
  // decomposes into except those whose header does not end in ".{TS}" as
  // its third part: the header and every fixed segment read the same for
  // every packet, and each value pair fills one sensor's state.unit and
  // value, in a segment of its own before any "@".
  bool compile(std::string_view sig);

  // Whether these values and time read through the form as through the
  // rebuilt text: one value per slot, each UTF-8 and none holding "|" or
  // "@", no value text holding ":", a time text of 6 bytes (taken as such
  // when its integer is given). When false the caller reads the rebuilt
  // text instead. t_raw is the time's integer.
  bool accepts(const PacketTime& ts, std::span<const std::string_view> values,
               uint64_t& t_raw) const;

  // accepts for the packet write takes next: a value equal to the one its
  // slot held in the last reply written is taken without a check (it was
  // accepted then), and is marked for write to copy. Until that write the
  // form writes every fill.
  bool takes(const PacketTime& ts, std::span<const std::string_view> values, uint64_t& t_raw);

  // Writes the reading's members after the header object, and the closing
  // brace, for values that takes took; t_digits is t_raw in decimal. The
  // form keeps the text it wrote and where each fill lies in it, with the
  // values and precision it was written from: the next reply of the same
  // precision is that text with the fills of the changed values (and the
  // time) written anew. A first reply, a precision change and a reply or
  // value too long to keep write every fill.
  void write(JsonCursor& j, std::string_view t_digits, std::span<const std::string_view> values,
             uint32_t precision);

  // Heap bytes the form holds, fixed once compiled.
  size_t bytes() const {
    return text_.capacity() + steps_.capacity() * sizeof(Step) + last_.capacity() +
           kept_values_.capacity() + kept_lens_.capacity() + same_.capacity();
  }

 private:
  enum class Fill : uint8_t { kState, kUnit, kValue, kTime };
  struct Step {
    uint32_t end;  // the fixed text written before the fill ends here
    Fill fill;
    uint32_t slot;  // the value filled (kState, kUnit, kValue)
    uint32_t at;    // where the fill begins in the kept text
    uint32_t len;   // and its length there
  };

  // Longest value kept for comparing; a longer one is not kept. A sensor's
  // state and unit text and its value's digits are rarely longer, and every
  // template of a receiving context keeps these bytes.
  static constexpr size_t kKeptValueBytes = 16;
  // Bytes of kept text a fill may take on average (a state or unit string,
  // a number, the time's digits).
  static constexpr size_t kKeptFillBytes = 24;
  static constexpr uint8_t kNotKept = 0xFF;

  // Where the value of slot has its first ".".
  struct Dot {
    size_t slot = SIZE_MAX;
    size_t at = 0;
  };

  // Whether v is the value kept at kept (len bytes, or kNotKept).
  static bool same_kept(const char* kept, uint8_t len, std::string_view v) {
    return v.size() <= kKeptValueBytes && len == v.size() &&
           same_bytes(std::string_view(kept, len), v);
  }
  void write_fill(JsonCursor& j, const Step& s, std::string_view t_digits,
                  std::span<const std::string_view> values, uint32_t precision, Dot& dot) const;
  void write_all(JsonCursor& j, size_t start, std::string_view t_digits,
                 std::span<const std::string_view> values, uint32_t precision);
  void write_changed(JsonCursor& j, size_t start, std::string_view t_digits,
                     std::span<const std::string_view> values);
  void keep_value(size_t slot, std::string_view v);

  std::string text_;
  std::vector<Step> steps_;
  size_t slots_ = 0;

  // The last reply written, after its header, and what it was written from:
  // each slot's value (kKeptValueBytes apart; its length, or kNotKept) and
  // the precision. The capacities are reserved when compiled and never grow.
  std::string last_;
  size_t last_room_ = 0;
  bool kept_ = false;
  uint32_t kept_precision_ = 0;
  std::string kept_values_;
  std::vector<uint8_t> kept_lens_;
  // For each slot, whether takes found the kept value (1) or a changed one;
  // good for the one write after a takes that took the values, which were
  // all kept (values_whole_) and built on a kept text (taken_kept_).
  std::vector<uint8_t> same_;
  bool taken_ = false;
  bool taken_kept_ = false;
  bool values_whole_ = false;
};

}  // namespace tv
