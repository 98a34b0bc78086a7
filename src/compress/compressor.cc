#include "compress/compressor.h"

#include <utility>

#include "wire/bytes.h"
#include "wire/utf8.h"

namespace tv {
namespace {

// FNV-1a over the folded bytes; incremental, so a text in two pieces hashes
// like the joined text.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t fold_hash(uint64_t h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<unsigned char>(fold_ascii(c));
    h *= kFnvPrime;
  }
  return h;
}

bool folded_equal(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

// A length-prefixed UTF-8 string; the view points into the blob.
bool read_text(ByteReader& in, std::string_view& text) {
  return in.lp_bytes(text) && is_valid_utf8(text);
}

Status read_table(ByteReader& in, TextTable& table) {
  uint32_t count;
  if (!in.u32(count)) return Error::kInvalid;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!read_text(in, key) || !read_text(in, value)) return Error::kInvalid;
    std::string folded(key);
    for (char& c : folded) c = fold_ascii(c);
    // A repeated key (after folding): the later pair wins.
    table.insert_or_assign(std::move(folded), std::string(value));
  }
  return Status::Ok();
}

int64_t power_of_ten(uint32_t exponent) {
  int64_t v = 1;
  for (uint32_t i = 0; i < exponent; ++i) v *= 10;
  return v;
}

}  // namespace

size_t FoldedHash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(fold_hash(kFnvOffset, s));
}

size_t FoldedHash::operator()(const FoldedText& t) const noexcept {
  return static_cast<size_t>(fold_hash(fold_hash(kFnvOffset, t.head), t.tail));
}

bool FoldedEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return a.size() == b.size() && folded_equal(a, b);
}

bool FoldedEqual::operator()(const FoldedText& a, std::string_view b) const noexcept {
  return a.head.size() + a.tail.size() == b.size() && folded_equal(a.head, b.substr(0, a.head.size())) &&
         folded_equal(a.tail, b.substr(a.head.size()));
}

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

Compressor::Compressor(CompressorConfig config)
    : unit_table_(std::move(config.unit_table)),
      state_table_(std::move(config.state_table)),
      scale_(power_of_ten(config.precision)),
      ms_normalize_(config.ms_normalize),
      precision_(config.precision) {}

Result<std::shared_ptr<const Compressor>> make_compressor(std::string_view blob) {
  TV_ASSIGN_OR_RETURN(CompressorConfig config, parse_compressor_config(blob));
  return std::shared_ptr<const Compressor>(std::make_shared<Compressor>(std::move(config)));
}

const std::string* table_find(const TextTable& table, std::string_view text) {
  if (table.empty()) return nullptr;
  auto it = table.find(text);
  return it == table.end() ? nullptr : &it->second;
}

const std::string* table_find(const TextTable& table, const FoldedText& text) {
  if (table.empty()) return nullptr;
  auto it = table.find(text);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace tv
