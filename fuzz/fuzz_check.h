// Helpers shared by the fuzz targets: a check that stays on in release
// builds, and the caller-buffer-convention probe for buffer-result exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// A failed check is a finding: print it and abort so libFuzzer keeps the
// input and the replay test fails.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

// Calls a buffer-result export the way a careful caller does: a size query
// with a null buffer (-n), a buffer one byte too small (-n again, buffer left
// as it was), then exactly n bytes (n). Every buffer is a heap block of its
// exact size so the address sanitizer sees any write past it. call(out, cap)
// must give the same result every time it is run, so a stateful export needs
// fresh state inside call. Returns the result bytes, or nothing when the call
// failed (0).
template <class Call>
std::string probe_buffer_result(Call&& call) {
  const int32_t query = call(nullptr, 0);
  if (query == 0) return {};
  FUZZ_CHECK(query < 0);
  const size_t n = static_cast<size_t>(-static_cast<int64_t>(query));
  FUZZ_CHECK(call(nullptr, n) == query);  // a null buffer never counts as room

  std::unique_ptr<uint8_t[]> small(new uint8_t[n - 1]);
  std::memset(small.get(), 0xA5, n - 1);
  FUZZ_CHECK(call(small.get(), n - 1) == query);
  for (size_t i = 0; i + 1 < n; ++i) FUZZ_CHECK(small[i] == 0xA5);

  std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
  FUZZ_CHECK(call(exact.get(), n) == static_cast<int32_t>(n));
  return std::string(reinterpret_cast<const char*>(exact.get()), n);
}

}  // namespace fuzz
