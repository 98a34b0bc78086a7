#include "compress/reading_writer.h"

#include <array>
#include <cstring>

#include "compress/fact_rebuild.h"
#include "wire/utf8.h"

namespace tv {

namespace {

// "00" to "99", two characters each.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

}  // namespace

std::string_view decimal_text(uint64_t v, char (&buf)[20]) {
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

// text is valid UTF-8 and every field is a piece of it cut at ASCII
// separators, or a decoded url or message checked on its own; keys are
// plain ASCII and values finite. So the members need no check on the way.
void write_text_reading(JsonCursor& j, std::string_view text, uint32_t precision,
                        FactFields& fields) {
  read_fact_fields(text, fields, precision);
  for_each_field(fields, [&j](std::string_view key, const FieldValue& v) {
    j.next_member(key);
    switch (v.kind) {
      case ReadingField::Kind::kString: j.string(v.text); break;
      case ReadingField::Kind::kUnsigned: j.u64(v.u); break;
      case ReadingField::Kind::kNumber: write_number(j, v); break;
    }
  });
  j.raw('}');
}

std::string_view rebuilt_text(std::string_view sig, std::string_view ts_text,
                              std::span<const std::string_view> values, std::string& out) {
  if (!rebuild_fact_text(sig, ts_text, values, out).ok() || !is_valid_utf8(out)) out.clear();
  return out;
}

}  // namespace tv
