// The caller buffer convention shared by every buffer-result export, and the
// guard that keeps C++ faults from crossing the C boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "wire/limits.h"
#include "wire/result.h"

namespace tv {

// The reason tv_last_error_v1 reports: the last failure of a binary export
// on this thread, a static text (never freed, never changed).
void set_failure(const char* reason) noexcept;
const char* last_failure() noexcept;

// Records reason and gives 0, so that an export can `return fail("...")`.
template <class R = int32_t>
R fail(const char* reason) noexcept {
  set_failure(reason);
  return R{0};
}

// The reason of a failed operation: invalid names what the export found
// malformed; the other codes have texts of their own.
const char* reason_of(Error error, const char* invalid) noexcept;

// A result's bytes delivered, or its failure recorded (0).
template <class T>
int32_t deliver_or_fail(const Result<T>& result, void* out, size_t out_cap, const char* invalid);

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
    set_failure("internal error");
    return on_fault;
  }
}

template <class T>
int32_t deliver_or_fail(const Result<T>& result, void* out, size_t out_cap, const char* invalid) {
  return result.ok() ? deliver(*result, out, out_cap) : fail(reason_of(result.error(), invalid));
}

}  // namespace tv
