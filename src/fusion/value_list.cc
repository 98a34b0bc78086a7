#include "fusion/value_list.h"

#include <cstring>

namespace tv {

void ValueList::assign(std::span<const std::string_view> values) {
  size_t total = 0;
  bool own = false;
  const char* const held = bytes_.data();
  for (const std::string_view v : values) {
    total += v.size();
    own |= !v.empty() && v.data() >= held && v.data() < held + bytes_.capacity();
  }
  std::string fresh;
  std::string& out = own ? fresh : bytes_;
  out.resize(total);
  ends_.resize(values.size());
  size_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i].empty()) std::memcpy(out.data() + at, values[i].data(), values[i].size());
    at += values[i].size();
    ends_[i] = static_cast<uint32_t>(at);
  }
  if (own) bytes_.swap(fresh);
}

void ValueList::set(size_t i, std::string_view v) {
  const uint32_t from = i == 0 ? 0 : ends_[i - 1];
  const uint32_t len = ends_[i] - from;
  if (v.size() == len) {
    if (len != 0) std::memmove(bytes_.data() + from, v.data(), len);
    return;
  }
  bytes_.replace(from, len, v.data(), v.size());
  const uint32_t grown = static_cast<uint32_t>(v.size() - len);  // wraps when shorter
  for (size_t k = i; k < ends_.size(); ++k) ends_[k] += grown;
}

}  // namespace tv
