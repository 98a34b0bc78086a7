// A template's last values: where each ends and their bytes one after the
// other, in one heap block, so that a template of n values costs one block
// instead of n strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "fusion/record_memo.h"

namespace tv {

class ValueList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const ValueList* list, size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const ValueList* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  ValueList() = default;
  ValueList(std::initializer_list<std::string_view> values) {
    assign(std::span<const std::string_view>(values.begin(), values.size()));
  }
  template <class It>
  ValueList(It first, It last) {
    for (; first != last; ++first) push_back(std::string_view(*first));
  }
  ValueList(const ValueList& o) { copy_from(o); }
  ValueList& operator=(const ValueList& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  ValueList(ValueList&& o) noexcept
      : block_(std::move(o.block_)),
        n_(o.n_),
        ends_cap_(o.ends_cap_),
        size_(o.size_),
        cap_(o.cap_) {
    o.n_ = o.ends_cap_ = o.size_ = o.cap_ = 0;
  }
  ValueList& operator=(ValueList&& o) noexcept {
    if (this != &o) {
      block_ = std::move(o.block_);
      n_ = o.n_;
      ends_cap_ = o.ends_cap_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.n_ = o.ends_cap_ = o.size_ = o.cap_ = 0;
    }
    return *this;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view operator[](size_t i) const {
    const uint32_t* ends = block_.get();
    const uint32_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes() + from, ends[i] - from);
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Every list is held to what one packet or registry file carries, far
  // below 4 GiB, so that its offsets and its block's size fit 32 bits.
  void push_back(std::string_view v);
  void emplace_back(std::string_view v) { push_back(v); }
  // Room for n values' offsets.
  void reserve(size_t n) {
    if (n > ends_cap_) regrow(n, size_);
  }
  void clear() { n_ = size_ = 0; }

  // Replaces every value. The values may view this list's own bytes; while
  // the values fit the block held, and view none of it, nothing is
  // allocated.
  void assign(std::span<const std::string_view> values);
  // Replaces value i (i < size()).
  void set(size_t i, std::string_view v);

  // Asks the memory system for the list's offsets and bytes (the block's
  // first and last lines).
  void prefetch() const {
    const char* const from = reinterpret_cast<const char*>(block_.get());
    __builtin_prefetch(from);
    __builtin_prefetch(bytes() + (size_ != 0 ? size_ - 1 : 0));
  }

  // The heap block the list holds, as the allocator takes it.
  size_t heap_bytes() const { return block_ != nullptr ? malloc_block(block_bytes()) : 0; }
  // What a list of n values of total bytes made by assign holds.
  static size_t heap_bytes_for_values(size_t n, size_t total) {
    return n == 0 && total == 0 ? 0 : malloc_block(fit_block(n, total));
  }

  bool operator==(const ValueList& o) const;

 private:
  // The block: ends_cap_ offsets (where each value ends), then the values'
  // bytes one after the other, with room for cap_ of them.
  char* bytes() { return reinterpret_cast<char*>(block_.get() + ends_cap_); }
  const char* bytes() const { return reinterpret_cast<const char*>(block_.get() + ends_cap_); }
  size_t block_bytes() const { return size_t{ends_cap_} * sizeof(uint32_t) + cap_; }
  // Bytes of a block for n offsets and at least total bytes, filling the
  // allocator's block.
  static size_t fit_block(size_t n, size_t total) {
    const size_t want = n * sizeof(uint32_t) + total;
    const size_t whole = malloc_block(want < 24 ? 24 : want) - 8;
    return (whole / sizeof(uint32_t)) * sizeof(uint32_t);
  }
  bool holds(const char* p) const {
    const char* const from = bytes();
    return block_ != nullptr && p >= from && p < from + cap_;
  }
  // A block for ends_cap offsets and bytes_cap bytes, with the offsets and
  // bytes held moved into it.
  void regrow(size_t ends_cap, size_t bytes_cap);
  void copy_from(const ValueList& o);

  std::unique_ptr<uint32_t[]> block_;
  uint32_t n_ = 0;
  uint32_t ends_cap_ = 0;
  uint32_t size_ = 0;  // bytes of the values
  uint32_t cap_ = 0;   // room for bytes
};

}  // namespace tv
