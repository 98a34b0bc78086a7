// A template's last values: their bytes one after the other in one buffer,
// and where each ends, so that a template of n values costs two heap blocks
// (or one, or none, for few and short values) instead of n strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + from, ends_[i] - from);
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Every list is held to what one packet or registry file carries, far
  // below 4 GiB, so that its offsets fit 32 bits.
  void push_back(std::string_view v) {
    bytes_.append(v);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  void emplace_back(std::string_view v) { push_back(v); }
  void reserve(size_t n) { ends_.reserve(n); }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

  // Replaces every value. The values may view this list's own bytes; while
  // the values fit the buffers held, and view none of them, nothing is
  // allocated.
  void assign(std::span<const std::string_view> values);
  // Replaces value i (i < size()).
  void set(size_t i, std::string_view v);

  // Asks the memory system for the list's bytes and offsets.
  void prefetch() const {
    __builtin_prefetch(ends_.data());
    __builtin_prefetch(bytes_.data());
  }

  // The heap blocks the list holds, as the allocator takes them.
  size_t heap_bytes() const {
    return malloc_block(ends_.capacity() * sizeof(uint32_t)) + heap_bytes_for(bytes_.capacity());
  }

  bool operator==(const ValueList& o) const = default;

 private:
  std::string bytes_;
  std::vector<uint32_t> ends_;
};

}  // namespace tv
