// Reads compact fact text back into the named fields of a reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

struct ReadingField {
  enum class Kind : uint8_t { kString, kUnsigned, kNumber };
  std::string key;
  Kind kind = Kind::kString;
  std::string text;  // kString
  uint64_t u = 0;    // kUnsigned
  double d = 0;      // kNumber
};

// Fields sorted by key in ascending byte order, each key once (a key met
// twice keeps its later value). Unreadable parts are skipped, never failed.
using Reading = std::vector<ReadingField>;

Reading read_fact_text(std::string_view text);

// A value text: optional "-", base62 digits; empty, "-", any other
// character or overflow give 0. Divided by 10000.
double read_value_text(std::string_view text);

}  // namespace tv
