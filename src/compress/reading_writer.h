// A reading written as JSON members: from its compact fact text, or from a
// template and the values that fill it (through the template's compiled
// form when the form takes them, read back from the text they rebuild
// otherwise; both give the same bytes).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "compress/fact_reader.h"
#include "compress/reading_form.h"
#include "wire/json_writer.h"

namespace tv {

// Buffers a writer reuses from reading to reading, so that steady traffic
// rebuilds and reads without allocating.
struct ReadingBuffers {
  FactFields fields;
  std::string rebuilt;
};

// "00" to "99", two characters each.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// v in decimal, at the end of buf: four digits a division, from the last.
// A packet's time is 13 digits, written for every reply.
inline std::string_view decimal_text(uint64_t v, char (&buf)[20]) {
  char* const end = buf + sizeof buf;
  char* p = end;
  for (; v >= 10000; v /= 10000) {
    const auto r = static_cast<uint32_t>(v % 10000);
    p -= 4;
    std::memcpy(p, &kDigitPairs[2 * (r / 100)], 2);
    std::memcpy(p + 2, &kDigitPairs[2 * (r % 100)], 2);
  }
  auto r = static_cast<uint32_t>(v);
  if (r >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (r % 100)], 2);
    r /= 100;
  }
  if (r >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * r], 2);
  } else {
    *--p = static_cast<char>('0' + r);
  }
  return {p, static_cast<size_t>(end - p)};
}

// Writes the fields of text (valid UTF-8) in ascending key order, each as a
// member after those j holds, values read with precision decimals, then the
// object's closing brace.
void write_text_reading(JsonCursor& j, std::string_view text, uint32_t precision,
                        FactFields& fields);

// The text that ts_text and values fill sig with, in out; the empty text
// when it cannot be built or is not UTF-8.
std::string_view rebuilt_text(std::string_view sig, std::string_view ts_text,
                              std::span<const std::string_view> values, std::string& out);

// Writes template sig filled with ts and values as a reading, through form
// (null for none) when it takes them: first head(j, time_digits) writes the
// object up to the reading's first member, time_digits being head_time in
// decimal, then the reading's members and the closing brace. A reading
// whose time is head_time has its digits written out once for both.
template <class Head>
void write_template_reading(JsonCursor& j, ReadingForm* form, std::string_view sig,
                            const PacketTime& ts, std::span<const std::string_view> values,
                            uint32_t precision, uint64_t head_time, ReadingBuffers& buffers,
                            Head&& head) {
  char head_buf[20];
  uint64_t t_raw = 0;
  if (form != nullptr && form->takes(ts, values, t_raw)) {
    const std::string_view head_digits = decimal_text(head_time, head_buf);
    head(j, head_digits);
    char time_buf[20];
    form->write(j, t_raw == head_time ? head_digits : decimal_text(t_raw, time_buf), values,
                precision);
    return;
  }
  char ts_buf[8];
  const std::string_view text = rebuilt_text(sig, ts.text_in(ts_buf), values, buffers.rebuilt);
  head(j, decimal_text(head_time, head_buf));
  write_text_reading(j, text, precision, buffers.fields);
}

}  // namespace tv
