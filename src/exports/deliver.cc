/*
 * Hands a result to the caller's buffer with a signed count as the answer, and keeps the latest
 * failure reason per thread, so it must be read on the thread that set it.
 */
#include "exports/deliver.h"

#include <cstring>

namespace tv {

namespace {
// Only the pointer is kept, so a reason must outlive its later reads, as string literals do.
thread_local const char* t_failure = "";
}  // namespace

void set_failure(const char* reason) noexcept { t_failure = reason; }

const char* last_failure() noexcept { return t_failure; }

const char* reason_of(Error error, const char* invalid) noexcept {
  switch (error) {
    case Error::kInvalid:
      return invalid;
    case Error::kTooLong:
      return "result too long";
    case Error::kNotFound:
      return "unknown handle, source or template";
    case Error::kUnsupported:
      return "refused (a template id above 255, or a command other than 127 or 170)";
    case Error::kMismatch:
      return "a check value does not match what it covers";
    case Error::kLimitTemplates:
      return "past the limit of templates per source";
    case Error::kLimitValues:
      return "past the limit of values per template";
    case Error::kLimitSignatureBytes:
      return "past the limit of bytes per signature";
    case Error::kLimitContextBytes:
      return "past the limit of bytes per context";
    case Error::kLimitRegistryFiles:
      return "past the limit of source files per registry root";
  }
  return invalid;
}

int32_t deliver(std::string_view result, void* out, size_t out_cap) {
  const size_t n = result.size();
  // Comes before the casts: a larger size would not fit int32_t.
  if (n > kMaxResultBytes) return fail("result above 2147483647 bytes");
  // A negative answer is the size needed: 12 bytes for a buffer of 8 give -12, with nothing
  // written. An empty result gives 0 even without a buffer.
  if (out == nullptr || out_cap < n) return -static_cast<int32_t>(n);
  if (n != 0) std::memcpy(out, result.data(), n);
  return static_cast<int32_t>(n);
}

}  // namespace tv
