/*
 * Parses a configuration blob into precision, a flag and two replacement tables, and builds from
 * them the shared, read-only settings object. The blob is read front to back through one cursor,
 * so the reads must stay in field order: precision, flag, unit pairs, state pairs. Each table then
 * gets a reverse index sorted by replacement, searched by bisection.
 */
#include "compress/compressor.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "wire/bytes.h"
#include "wire/utf8.h"

namespace tv {
namespace {

// A length-prefixed UTF-8 string; the view points into the blob.
bool read_text(ByteReader& in, std::string_view& text) {
  return in.lp_bytes(text) && is_valid_utf8(text);
}

// A failure part-way leaves the pairs read so far in table; the parser drops its whole config
// then.
Status read_table(ByteReader& in, TextTable& table) {
  uint32_t count;
  if (!in.u32(count)) return Error::kInvalid;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!read_text(in, key) || !read_text(in, value)) return Error::kInvalid;
    // A repeated key (after folding): the later pair wins.
    table.insert_or_assign(key, value);
  }
  return Status::Ok();
}

// The exponent must be at most 18: 10^18 fits in int64_t, 10^19 would overflow.
int64_t power_of_ten(uint32_t exponent) {
  int64_t v = 1;
  for (uint32_t i = 0; i < exponent; ++i) v *= 10;
  return v;
}

}  // namespace

Result<CompressorConfig> parse_compressor_config(std::string_view blob) {
  ByteReader in(blob);
  CompressorConfig config;
  uint8_t flag;
  if (!in.u32(config.precision) || config.precision > kMaxPrecision || !in.u8(flag)) {
    return Error::kInvalid;
  }
  config.ms_normalize = flag != 0;
  TV_RETURN_IF_ERROR(read_table(in, config.unit_table));
  TV_RETURN_IF_ERROR(read_table(in, config.state_table));
  if (!in.at_end()) return Error::kInvalid;
  return config;
}

namespace {

// Relaxed order is enough, since only the atomic increment's distinct results matter; the first
// caller gets 1.
uint64_t next_serial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TableReverse::TableReverse(const TextTable& table) {
  by_value_.reserve(table.size());
  for (auto it = table.begin(); it != table.end(); ++it) {
    by_value_.emplace_back(it->second, table.written_key(it));
  }
  // Stable: of the keys sharing a replacement, the first stays first.
  std::stable_sort(by_value_.begin(), by_value_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// lower_bound lands on the first of equal replacements: with "a" and then "b" both mapped to "x",
// "x" gives back "a". The view points into this object or into text.
std::string_view TableReverse::given_back(std::string_view text) const {
  const auto it = std::lower_bound(
      by_value_.begin(), by_value_.end(), text,
      [](const std::pair<std::string, std::string>& e, std::string_view t) { return e.first < t; });
  return it != by_value_.end() && it->first == text ? std::string_view(it->second) : text;
}

// The reverse indexes read the member tables, as config's have been moved from; this relies on the
// tables being declared before them.
Compressor::Compressor(CompressorConfig config)
    : unit_table_(std::move(config.unit_table)),
      state_table_(std::move(config.state_table)),
      units_back_(unit_table_),
      states_back_(state_table_),
      scale_(power_of_ten(config.precision)),
      ms_normalize_(config.ms_normalize),
      precision_(config.precision),
      serial_(next_serial()) {}

Result<std::shared_ptr<const Compressor>> make_compressor(std::string_view blob) {
  TV_ASSIGN_OR_RETURN(CompressorConfig config, parse_compressor_config(blob));
  return std::shared_ptr<const Compressor>(std::make_shared<Compressor>(std::move(config)));
}

}  // namespace tv
