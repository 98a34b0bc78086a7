#include "exports/deliver.h"

#include <cstring>

namespace tv {

int32_t deliver(std::string_view result, void* out, size_t out_cap) {
  const size_t n = result.size();
  if (n > kMaxResultBytes) return 0;
  if (out == nullptr || out_cap < n) return -static_cast<int32_t>(n);
  if (n != 0) std::memcpy(out, result.data(), n);
  return static_cast<int32_t>(n);
}

}  // namespace tv
