/*
 * Grows, copies and edits the block that holds a list's end offsets followed by its value bytes. A
 * value starts where the one before it ends, so "ab", "", "c" is kept as ends 2, 2, 3 and bytes
 * "abc". When offsets or bytes do not fit, a new block replaces the old one, which leaves earlier
 * views into the list dangling. Methods given views therefore ask holds() whether the input lies
 * in their own block before they replace it.
 */
#include "fusion/value_list.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tv {

void ValueList::regrow(size_t ends_cap, size_t bytes_cap) {
  const size_t whole = fit_block(ends_cap, bytes_cap);
  auto block = std::make_unique_for_overwrite<uint32_t[]>(whole / sizeof(uint32_t));
  if (n_ != 0) std::memcpy(block.get(), block_.get(), size_t{n_} * sizeof(uint32_t));
  // bytes() is computed from the old block_ and ends_cap_, so both copies must come before the
  // members change.
  if (size_ != 0) std::memcpy(block.get() + ends_cap, bytes(), size_);
  block_ = std::move(block);
  ends_cap_ = static_cast<uint32_t>(ends_cap);
  // The block may be larger than asked for; the surplus becomes room for value bytes.
  cap_ = static_cast<uint32_t>(whole - ends_cap * sizeof(uint32_t));
}

void ValueList::copy_from(const ValueList& o) {
  // Emptied first, so that a regrow below carries none of the old values over.
  n_ = size_ = 0;
  if (o.n_ == 0) return;
  if (o.n_ > ends_cap_ || o.size_ > cap_) {
    block_.reset();
    ends_cap_ = cap_ = 0;
    regrow(o.n_, o.size_);
  }
  std::memcpy(block_.get(), o.block_.get(), size_t{o.n_} * sizeof(uint32_t));
  if (o.size_ != 0) std::memcpy(bytes(), o.bytes(), o.size_);
  n_ = o.n_;
  size_ = o.size_;
}

void ValueList::push_back(std::string_view v) {
  if (n_ == ends_cap_ || size_ + v.size() > cap_) {
    // Regrowing frees the block v points into, so v is copied out first; the second call then sees
    // a view from outside.
    if (!v.empty() && holds(v.data())) {
      const std::string copy(v);
      push_back(copy);
      return;
    }
    // Doubling, so that a list made value by value costs linear time.
    const size_t ends = n_ == ends_cap_ ? std::max<size_t>(4, 2 * size_t{ends_cap_}) : ends_cap_;
    regrow(ends, std::max<size_t>(size_ + v.size(), 2 * size_t{cap_}));
  }
  if (!v.empty()) std::memcpy(bytes() + size_, v.data(), v.size());
  size_ += static_cast<uint32_t>(v.size());
  block_[n_++] = size_;
}

void ValueList::assign(std::span<const std::string_view> values) {
  size_t total = 0;
  bool own = false;
  for (const std::string_view v : values) {
    total += v.size();
    own |= !v.empty() && holds(v.data());
  }
  const size_t n = values.size();
  if (n == 0) {
    clear();
    return;
  }
  ValueList fresh;
  const bool fits = n <= ends_cap_ && total <= cap_;
  if (own || !fits) {
    // Some room past a grown list, so that values whose lengths move a
    // little do not make the block again each time.
    fresh.regrow(n, fits ? cap_ : block_ != nullptr ? total + total / 4 : total);
  }
  ValueList& out = own || !fits ? fresh : *this;
  char* const to = out.bytes();
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!values[i].empty()) std::memcpy(to + at, values[i].data(), values[i].size());
    at += values[i].size();
    out.block_[i] = static_cast<uint32_t>(at);
  }
  out.n_ = static_cast<uint32_t>(n);
  out.size_ = static_cast<uint32_t>(total);
  // The old block is freed only here, after values that may view it have been copied.
  if (&out != this) *this = std::move(fresh);
}

void ValueList::set(size_t i, std::string_view v) {
  uint32_t* ends = block_.get();
  const uint32_t from = i == 0 ? 0 : ends[i - 1];
  const uint32_t len = ends[i] - from;
  if (v.size() == len) {
    // memmove, because v may overlap the very value it replaces.
    if (len != 0) std::memmove(bytes() + from, v.data(), len);
    return;
  }
  if (!v.empty() && holds(v.data())) {
    const std::string copy(v);
    set(i, copy);
    return;
  }
  const size_t total = size_t{size_} - len + v.size();
  // Growing, at least doubling as a string would: a sender's values that
  // grow a little now and then make their block again only a few times.
  if (total > cap_) {
    regrow(ends_cap_, std::max<size_t>(total + total / 4, 2 * size_t{cap_}));
    ends = block_.get();
  }
  char* const b = bytes();
  // Shifts the values after i to their new place; the ranges can overlap.
  std::memmove(b + from + v.size(), b + from + len, size_ - from - len);
  if (!v.empty()) std::memcpy(b + from, v.data(), v.size());
  size_ = static_cast<uint32_t>(total);
  // Going from 5 bytes to 3 gives 2^32 - 2, and adding that to an end lowers it by 2.
  const uint32_t grown = static_cast<uint32_t>(v.size() - len);  // wraps when shorter
  for (size_t k = i; k < n_; ++k) ends[k] += grown;
}

bool ValueList::operator==(const ValueList& o) const {
  if (n_ != o.n_ || size_ != o.size_) return false;
  if (n_ == 0) return true;
  // The ends count too: "ab", "c" and "a", "bc" have equal bytes but differ here.
  return std::memcmp(block_.get(), o.block_.get(), size_t{n_} * sizeof(uint32_t)) == 0 &&
         (size_ == 0 || std::memcmp(bytes(), o.bytes(), size_) == 0);
}

}  // namespace tv
