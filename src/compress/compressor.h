// Compressor settings: decimal precision, seconds-to-milliseconds
// normalisation and the unit and state replacement tables, read from the
// configuration blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compress/text_table.h"
#include "wire/result.h"

namespace tv {

inline constexpr uint32_t kMaxPrecision = 18;

// The configuration blob, parsed.
struct CompressorConfig {
  uint32_t precision = 0;
  bool ms_normalize = false;
  TextTable unit_table;
  TextTable state_table;
};

// Fails on a short blob, precision above 18, a string running past the end,
// a string that is not UTF-8 and bytes after the last state pair. Counts are
// never trusted for sizing: each pair must be present before it is stored.
Result<CompressorConfig> parse_compressor_config(std::string_view blob);

// What a receiver holding the same table gives back for a text it reads:
// the key, as spelled, of the first entry whose replacement the text is, or
// the text itself.
class TableReverse {
 public:
  explicit TableReverse(const TextTable& table);
  std::string_view given_back(std::string_view text) const;
  bool empty() const { return by_value_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> by_value_;  // sorted by value
};

// Immutable after construction; shared by the handle table and every
// compression in progress.
class Compressor {
 public:
  explicit Compressor(CompressorConfig config);

  const TextTable& unit_table() const { return unit_table_; }
  const TextTable& state_table() const { return state_table_; }
  const TableReverse& units_back() const { return units_back_; }
  const TableReverse& states_back() const { return states_back_; }
  int64_t scale() const { return scale_; }
  bool ms_normalize() const { return ms_normalize_; }
  uint32_t precision() const { return precision_; }
  // Unique to this compressor within the process (never 0, never reused),
  // so that what was written under it can be told from what another one
  // wrote even at the same address.
  uint64_t serial() const { return serial_; }

 private:
  TextTable unit_table_;
  TextTable state_table_;
  TableReverse units_back_;
  TableReverse states_back_;
  int64_t scale_;
  bool ms_normalize_;
  uint32_t precision_;
  uint64_t serial_;
};

Result<std::shared_ptr<const Compressor>> make_compressor(std::string_view blob);

// The value stored under the folded text, or null.
inline const std::string* table_find(const TextTable& table, std::string_view text) {
  return table.find_value(text);
}
inline const std::string* table_find(const TextTable& table, const FoldedText& text) {
  return table.find_value(text);
}

// The replacement for text, or text itself (unfolded) when the table has no
// such key. The view points into the table or into text.
inline std::string_view table_lookup(const TextTable& table, std::string_view text) {
  const std::string* hit = table_find(table, text);
  return hit != nullptr ? std::string_view(*hit) : text;
}

}  // namespace tv
