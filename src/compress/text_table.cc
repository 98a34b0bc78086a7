#include "compress/text_table.h"

#include "wire/bytes.h"

#include <bit>
#include <cstring>

namespace tv {
namespace {

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// fold_ascii on eight bytes at once. Each byte's low seven bits plus a bias
// reach the byte's high bit exactly when they are at least the biased limit,
// and stay below the next byte, so no lane disturbs another. Bytes with the
// high bit set (UTF-8) are never letters.
uint64_t fold_word(uint64_t w) {
  const uint64_t low = w & kLow7;
  const uint64_t at_least_a = low + 0x3F3F3F3F3F3F3F3FULL;  // 0x80 - 'A'
  const uint64_t past_z = low + 0x2525252525252525ULL;      // 0x80 - ('Z' + 1)
  const uint64_t upper = at_least_a & ~past_z & ~w & kEachByte80;
  return w | (upper >> 2);  // 0x80 >> 2 is the case bit 0x20
}

// Shift that puts a byte into lane i of a word (the lane memcpy fills from
// byte i).
constexpr unsigned lane_shift(size_t i) {
  return std::endian::native == std::endian::little ? static_cast<unsigned>(8 * i)
                                                    : static_cast<unsigned>(8 * (7 - i));
}

// The k <= 8 bytes at p as a word, zero above them, as a memcpy into a
// zeroed word would give. Fixed-size loads and shifts only: going through
// a byte buffer would stall on the store-to-load forward of every short key.
uint64_t load_word(const char* p, size_t k) {
  const auto byte = [p](size_t i) {
    return uint64_t{static_cast<unsigned char>(p[i])} << lane_shift(i);
  };
  uint64_t w = 0;
  if (k == 8) {
    std::memcpy(&w, p, 8);
  } else if (k >= 4 && std::endian::native == std::endian::little) {
    // Two overlapping 4-byte loads; where they overlap they hold the same
    // bytes.
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + k - 4, 4);
    w = uint64_t{lo} | uint64_t{hi} << (8 * (k - 4));
  } else if (k >= 4) {
    for (size_t i = 0; i < k; ++i) w |= byte(i);
  } else if (k > 0) {
    // The first, middle and last byte cover all of 1 to 3.
    w = byte(0) | byte(k / 2) | byte(k - 1);
  }
  return w;
}

// Bytes [pos, pos + k) of head followed by tail, read like the joined text.
uint64_t load_word(const FoldedText& t, size_t pos, size_t k) {
  uint64_t w = 0;
  for (size_t i = 0; i < k; ++i) {
    const size_t at = pos + i;
    const char c = at < t.head.size() ? t.head[at] : t.tail[at - t.head.size()];
    w |= uint64_t{static_cast<unsigned char>(c)} << lane_shift(i);
  }
  return w;
}

// Hash of a folded text of length n from its first word (bytes 0..7) and
// its last (the bytes from max(8, n - 8) on, when n > 8). Texts alike in
// both and in length collide; equality settles them.
uint64_t hash_words(size_t n, uint64_t first, uint64_t last) {
  uint64_t h = first * 0x9E3779B97F4A7C15ULL ^ (last + n) * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 32;
  h *= 0x165667B19E3779F9ULL;
  return h ^ (h >> 29);
}

size_t last_word_start(size_t n) { return n - 8 > 8 ? n - 8 : 8; }

uint64_t hash_text(std::string_view s) {
  const size_t n = s.size();
  const uint64_t first = fold_word(load_word(s.data(), n < 8 ? n : 8));
  if (n <= 8) return hash_words(n, first, 0);
  const size_t from = last_word_start(n);
  return hash_words(n, first, fold_word(load_word(s.data() + from, n - from)));
}

uint64_t hash_text(const FoldedText& t) {
  const size_t n = t.head.size() + t.tail.size();
  const uint64_t first = fold_word(load_word(t, 0, n < 8 ? n : 8));
  if (n <= 8) return hash_words(n, first, 0);
  const size_t from = last_word_start(n);
  return hash_words(n, first, fold_word(load_word(t, from, n - from)));
}

// fold(text) == key, for a key (already folded) of text's length.
bool equals_folded(std::string_view text, const char* key) {
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (fold_word(load_word(text.data() + i, 8)) != load_word(key + i, 8)) return false;
  }
  return i == n || fold_word(load_word(text.data() + i, n - i)) == load_word(key + i, n - i);
}

}  // namespace

template <typename Equal>
const TextTable::Entry* TextTable::lookup(uint64_t hash, size_t len, Equal equal) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return nullptr;
    if (slot.hash != hash) continue;
    const Entry& e = entries_[slot.entry - 1];
    if (e.first.size() == len && equal(e.first.data())) return &e;
  }
}

const TextTable::Entry* TextTable::find_entry(std::string_view text) const {
  if (!may_have_length(text.size())) return nullptr;
  return lookup(hash_text(text), text.size(),
                [text](const char* key) { return equals_folded(text, key); });
}

TextTable::const_iterator TextTable::find(std::string_view text) const {
  const Entry* e = find_entry(text);
  return e == nullptr ? end() : begin() + (e - entries_.data());
}

const std::string* TextTable::find_value(std::string_view text) const {
  const Entry* e = find_entry(text);
  return e == nullptr ? nullptr : &e->second;
}

const std::string* TextTable::find_value(const FoldedText& text) const {
  const size_t n = text.head.size() + text.tail.size();
  if (!may_have_length(n)) return nullptr;
  const Entry* e = lookup(hash_text(text), n, [&text](const char* key) {
    return equals_folded(text.head, key) && equals_folded(text.tail, key + text.head.size());
  });
  return e == nullptr ? nullptr : &e->second;
}

void TextTable::insert_or_assign(std::string_view key, std::string_view value) {
  std::string folded(key);
  for (char& c : folded) c = fold_ascii(c);
  const uint64_t hash = hash_text(folded);
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].entry != 0; i = (i + 1) & mask) {
      Entry& e = entries_[slots_[i].entry - 1];
      if (slots_[i].hash == hash && e.first == folded) {
        e.second.assign(value);
        written_[slots_[i].entry - 1].assign(key);
        return;
      }
    }
  }
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  entries_.emplace_back(std::move(folded), std::string(value));
  written_.emplace_back(key);
  if (key.size() > longest_key_) longest_key_ = key.size();
  if (key.size() < 64) short_lengths_ |= uint64_t{1} << key.size();
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].entry != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, entries_.size()};
}

void TextTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 8 : 2 * old.size(), Slot{0, 0});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace tv
