// The unit and state replacement tables: keys match without regard to ASCII
// letter case. Filled once while a configuration is read, then only looked
// up, so the layout favours lookups: open addressing over a power-of-two
// slot array holding each key's hash, and a hash that reads a key in 8-byte
// words whatever its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/ascii.h"

namespace tv {

// A text looked up as head followed by tail, without joining them first.
struct FoldedText {
  std::string_view head;
  std::string_view tail;
};

class TextTable {
 public:
  // The key as stored (folded) and its replacement.
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Entries in the order their keys first appeared.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The entry whose key is the fold of text, or end().
  const_iterator find(std::string_view text) const;
  size_t count(std::string_view text) const { return find(text) == end() ? 0 : 1; }

  // The replacement stored under the fold of text, or null.
  const std::string* find_value(std::string_view text) const;
  const std::string* find_value(const FoldedText& text) const;

  // Stores value under the fold of key; a key already there (after
  // folding) gets the new value, and key's spelling.
  void insert_or_assign(std::string_view key, std::string_view value);

  // The key of an entry as the configuration spelled it (case kept): what a
  // receiver gives back for the entry's replacement.
  const std::string& written_key(const_iterator it) const {
    return written_[static_cast<size_t>(it - begin())];
  }

 private:
  struct Slot {
    uint64_t hash;
    size_t entry;  // index into entries_ plus one; 0 marks a free slot
  };

  const Entry* find_entry(std::string_view text) const;
  template <typename Equal>
  const Entry* lookup(uint64_t hash, size_t len, Equal equal) const;
  void grow();

  std::vector<Entry> entries_;
  std::vector<std::string> written_;  // entries_' keys as spelled, same order
  std::vector<Slot> slots_;           // empty, or a power of two at least twice entries_
  size_t longest_key_ = 0;            // longer texts miss without hashing
  uint64_t short_lengths_ = 0;        // bit n: a key of n < 64 bytes exists

  // Whether some key has n bytes (exact below 64, a bound above).
  bool may_have_length(size_t n) const {
    return n < 64 ? (short_lengths_ >> n & 1) != 0 : n <= longest_key_;
  }
};

}  // namespace tv
