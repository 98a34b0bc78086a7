// Compact fact text: the short ASCII form of one reading, written from a
// binary fact record under a Compressor.
//
//   device_id "." state "." time "|"  { sensor_id ">" state "." unit ":" value "|" }
//   [ "&" geohash "|" ] [ "#" b64url(url) "|" ] [ "@" b64url(msg) ]
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_record.h"
#include "wire/bytes.h"
#include "wire/limits.h"
#include "wire/result.h"

namespace tv {

// Longest text a compression may produce (the largest i32 result).
inline constexpr size_t kMaxFactTextBytes = kMaxResultBytes;

// Appends to a string while the text appended through it stays within
// max_len bytes. The first piece that does not fit is dropped and every later
// piece too, so a text that grows past the limit stops growing at once.
//
// Pieces are copied straight into the string, which is grown ahead in
// steps; the string holds exactly the text written once the BoundedText is
// gone (before that, its end may hold spare bytes).
class BoundedText {
 public:
  BoundedText(std::string& out, size_t max_len) : BoundedText(out, out.size(), max_len) {}
  // Writes from offset from (at most out.size()) on, over what the string
  // held there: a string rewritten from reading to reading keeps its bytes
  // as room instead of growing again.
  BoundedText(std::string& out, size_t from, size_t max_len)
      : out_(out),
        pos_(from),
        end_(pos_ + std::min(max_len, SIZE_MAX - pos_)),
        ready_(std::min(end_, out.size())),
        data_(out.data()) {}
  ~BoundedText() { out_.resize(pos_); }
  BoundedText(const BoundedText&) = delete;
  BoundedText& operator=(const BoundedText&) = delete;

  bool failed() const { return failed_; }
  // Where in the string the next piece goes.
  size_t pos() const { return pos_; }

  void put(std::string_view s) {
    if (char* p = room(s.size())) copy_bytes(p, s.data(), s.size());
  }
  void put(char c) {
    if (char* p = room(1)) *p = c;
  }
  void put_base62(int64_t v);
  void put_b64url(std::string_view bytes);

 private:
  // n bytes to write at pos_ (which moves past them), or null once the text
  // would pass its limit.
  char* room(size_t n) {
    if (n > ready_ - pos_) return room_slow(n);
    char* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  // room when the string has to grow first, or the text fails.
  char* room_slow(size_t n);

  std::string& out_;
  size_t pos_;
  size_t end_;
  // Bytes up to here are written in place without growing the string or
  // passing end_; pos_ itself once the text has failed, so that nothing
  // more fits.
  size_t ready_;
  char* data_;  // out_.data(), kept up to date when the string grows
  bool failed_ = false;
};

// Whole milliseconds of a timestamp, low 48 bits. With ms_normalize, values
// below 1e11 are seconds and are multiplied by 1000.
uint64_t time_millis(double timestamp, bool ms_normalize);

// time_millis as 6 big-endian bytes, and those bytes as the eight
// base64url characters of the time text.
inline constexpr size_t kTimeBytes = 6;
inline constexpr size_t kTimeTextChars = 8;
void time_bytes(double timestamp, bool ms_normalize, char (&out)[kTimeBytes]);
void time_text(const char (&bytes)[kTimeBytes], char (&out)[kTimeTextChars]);
void time_text(double timestamp, bool ms_normalize, char (&out)[kTimeTextChars]);
void put_time_text(BoundedText& text, double timestamp, bool ms_normalize);

// v * scale rounded to an integer: fractions within 1e-12 of one half go to
// the even neighbour; out-of-range results saturate; NaN and infinities
// give 0.
int64_t scaled_integer(double v, int64_t scale);

// v truncated toward zero, saturated to i64; NaN gives 0.
int64_t truncated_integer(double v);

// Length of the longest prefix of head that is a number (optional sign, then
// inf, infinity or nan in any case, or a decimal with optional exponent), and
// its value; 0 when no prefix is. A word counts only when no ASCII letter
// follows it, so "nanometer" and "Inflow" have no number prefix.
size_t number_prefix(std::string_view head, double& value);

// The part of a url its text carries: without a leading "https://".
inline std::string_view url_text_part(std::string_view url) {
  return url.substr(0, 8) == "https://" ? url.substr(8) : url;
}

// The unit text of a sensor's unit, using the unit table and scale.
void put_unit_text(BoundedText& text, const Compressor& compressor, std::string_view unit);

// The record's geohash, url and message segments, those it has, after its
// sensors: each but the message closed by "|".
void put_record_tail(BoundedText& text, const FactRecord& rec);

// Where append_compact_fact put the separators it wrote, as offsets into
// out: enough to split the text into template and values without reading it
// (see decompose_written_fact).
struct FactLayout {
  size_t start = 0;     // the first byte of the text
  size_t time_dot = 0;  // the "." in front of the time text
  size_t time_bar = 0;  // the "|" after it
  // Per sensor: its ">", its last ":" and its closing "|".
  std::vector<size_t> sensor_marks;
  size_t bars = 0;  // how many "|" the writer put in
};

// Texts kept by what they were made from, a few short ones (one slot each,
// chosen by the source text's length and bytes); longer ones are not kept.
template <size_t N>
class KeptTexts {
 public:
  static constexpr size_t kLongestKept = 48;

  void clear() {
    for (Slot& s : slots_) s.used = false;
  }
  // The text kept for from, or null.
  const std::string* find(std::string_view from) const {
    const Slot& s = slots_[slot_of(from)];
    return s.used && same_bytes(s.from, from) ? &s.text : nullptr;
  }
  // Keeps text for from when both are short enough (in place of whatever
  // its slot held).
  void keep(std::string_view from, std::string_view text) {
    if (from.size() > kLongestKept || text.size() > kLongestKept) return;
    Slot& s = slots_[slot_of(from)];
    s.from.assign(from);
    s.text.assign(text);
    s.used = true;
  }

 private:
  struct Slot {
    std::string from;
    std::string text;
    bool used = false;
  };
  static size_t slot_of(std::string_view from) {
    if (from.empty()) return 0;
    const size_t mix = from.size() * 31 + static_cast<unsigned char>(from.front()) * 7 +
                       static_cast<unsigned char>(from.back());
    return mix % N;
  }
  Slot slots_[N];
};

// The unit texts a writer has made, and the state table's texts it has
// looked up, kept for the next readings written under the same compressor:
// both depend on nothing else, and readings repeat their units and states.
// Whoever writes under another compressor clears it first.
class UnitTexts : public KeptTexts<64> {
 public:
  void clear() {
    KeptTexts<64>::clear();
    states_.clear();
  }
  // table_lookup(states, state), kept.
  std::string_view state_text(const TextTable& states, std::string_view state) {
    if (const std::string* kept = states_.find(state)) return *kept;
    const std::string_view text = table_lookup(states, state);
    states_.keep(state, text);
    return text;
  }

 private:
  KeptTexts<8> states_;
};

// The unit text, taken from units when it holds it, else written and kept
// there; out is the string text writes into.
inline void put_unit_text(BoundedText& text, const std::string& out, const Compressor& compressor,
                          std::string_view unit, UnitTexts& units) {
  if (const std::string* kept = units.find(unit)) {
    text.put(*kept);
    return;
  }
  const size_t from = text.pos();
  put_unit_text(text, compressor, unit);
  if (!text.failed()) units.keep(unit, std::string_view(out).substr(from, text.pos() - from));
}

// Appends the text of rec to out. Fails with kTooLong, leaving out as it was,
// as soon as the text would pass max_len bytes. With a layout, records where
// the separators went (its vector is reused).
Status append_compact_fact(const Compressor& compressor, const FactRecord& rec, std::string& out,
                           size_t max_len = kMaxFactTextBytes);
Status append_compact_fact(const Compressor& compressor, const FactRecord& rec, std::string& out,
                           FactLayout& layout, size_t max_len = kMaxFactTextBytes);
// The same, taking unit texts from units and keeping the ones it makes
// there; the text is the same as without.
Status append_compact_fact(const Compressor& compressor, const FactRecord& rec, std::string& out,
                           FactLayout& layout, UnitTexts& units,
                           size_t max_len = kMaxFactTextBytes);

// Parses the record and writes its text; fails on an invalid record or a text
// longer than max_len.
Result<std::string> compress_fact(const Compressor& compressor, std::string_view record,
                                  size_t max_len = kMaxFactTextBytes);

}  // namespace tv
