// Value-or-error type used by every internal operation. Nothing inside the
// library throws on purpose; failures travel back as an Error code.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace tv {

enum class Error : uint8_t {
  kInvalid = 1,  // malformed input
  kTooLong,      // a result that cannot be represented (size limits)
  kNotFound,     // an unknown handle, source or template
  kUnsupported,  // a well-formed input that this operation refuses
  kMismatch,     // a check value that does not match what it covers
  // Learned state that would pass one of its limits; nothing was changed.
  kLimitTemplates,       // templates per source
  kLimitValues,          // values per template
  kLimitSignatureBytes,  // bytes per signature
  kLimitContextBytes,    // bytes per context (a source alone would pass it)
  kLimitRegistryFiles,   // source files a registry root may hold
};

inline constexpr bool is_limit(Error e) {
  return e == Error::kLimitTemplates || e == Error::kLimitValues ||
         e == Error::kLimitSignatureBytes || e == Error::kLimitContextBytes ||
         e == Error::kLimitRegistryFiles;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(error) {}         // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  Error error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_ = Error::kInvalid;
};

// Result for operations that produce nothing but success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(error), ok_(false) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  Error error() const { return error_; }

 private:
  Error error_ = Error::kInvalid;
  bool ok_ = true;
};

}  // namespace tv

#define TV_CONCAT_INNER_(a, b) a##b
#define TV_CONCAT_(a, b) TV_CONCAT_INNER_(a, b)

// TV_RETURN_IF_ERROR(status_or_result): passes a failure up unchanged.
#define TV_RETURN_IF_ERROR(expr)                     \
  do {                                               \
    auto&& tv_status_ = (expr);                      \
    if (!tv_status_.ok()) return tv_status_.error(); \
  } while (0)

// TV_ASSIGN_OR_RETURN(lhs, result_expr): unwraps a Result or passes its error up.
#define TV_ASSIGN_OR_RETURN(lhs, expr) \
  TV_ASSIGN_OR_RETURN_IMPL_(TV_CONCAT_(tv_result_, __LINE__), lhs, expr)
#define TV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()
