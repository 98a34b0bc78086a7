// Context ids for tests that each want contexts of their own.
#pragma once

#include <atomic>
#include <cstdint>

namespace tv_test {

// A context id no earlier call in this process gave, from any thread: far
// above the small ids tests name themselves.
inline uint64_t fresh_ctx() {
  static std::atomic<uint64_t> next{0x7E57'0000'0000'0000u};
  return next++;
}

}  // namespace tv_test
