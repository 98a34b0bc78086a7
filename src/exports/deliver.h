// The caller buffer convention shared by every buffer-result export, and the
// guard that keeps C++ faults from crossing the C boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "wire/limits.h"

namespace tv {


// Result n bytes long: 0 when n does not fit an i32, -n (nothing written) when
// out is null or smaller than n, else the bytes are copied and n returned.
int32_t deliver(std::string_view result, void* out, size_t out_cap);

// Runs body; a stray exception becomes on_fault. Exhausted memory ends the
// process, as the library's contract says, rather than limping on.
template <class R, class F>
R guard(R on_fault, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (...) {
    return on_fault;
  }
}

}  // namespace tv
