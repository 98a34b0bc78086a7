// Exports about the library itself: the version query, the process-wide
// counters, standardize and the not-implemented placeholders of the
// handshake, node and transporter families.
#include <cstring>
#include <string>
#include <string_view>

#include "exports/deliver.h"
#include "tesseravolta_veziza.h"
#include "wire/counters.h"

namespace {

// Answers questions about the library as a whole and gives fixed JSON replies for calls without an
// implementation. The JSON replies use the common buffer convention, whereas the version and
// last-error calls write NUL-terminated text and so need one byte more than its length.
constexpr std::string_view kVersion(TV_VERSION_TEXT);

// Fixed replies never read their input.
int32_t fixed_reply(std::string_view text, void* out, size_t out_cap) {
  return tv::deliver(text, out, out_cap);
}

}  // namespace

extern "C" {

TV_API int32_t tv_veziza_version(char* out, size_t out_cap) {
  // Gives 1 or 0, not a length.
  if (out == nullptr || out_cap < kVersion.size() + 1) return 0;
  std::memcpy(out, kVersion.data(), kVersion.size());
  out[kVersion.size()] = '\0';
  return 1;
}

TV_API int32_t tv_counters_json_v1(void* out, size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    std::string text;
    tv::append_counters_json(text);
    return tv::deliver(text, out, out_cap);
  });
}

TV_API int32_t tv_last_error_v1(char* out, size_t out_cap) {
  const std::string_view reason = tv::last_failure();
  const size_t n = reason.size();
  // The size asked for includes the NUL: "handle 0" has 8 characters, so a short buffer gives -9,
  // while success gives 8.
  if (out == nullptr || out_cap < n + 1) return -static_cast<int32_t>(n + 1);
  std::memcpy(out, reason.data(), n);
  out[n] = '\0';
  return static_cast<int32_t>(n);
}

TV_API int32_t tv_standardize_json_v1(const void*, size_t, void* out, size_t out_cap) {
  return fixed_reply("{}", out, out_cap);
}

// The name is pasted into the reply, so each placeholder reports itself. A positive result is only
// the reply's length; the failure is told by "ok":false inside it.
#define TV_NOT_IMPLEMENTED(name)                                                                \
  TV_API int32_t name(const void*, size_t, void* out, size_t out_cap) {                         \
    return fixed_reply("{\"ok\":false,\"error\":\"" #name "_not_implemented\"}", out, out_cap); \
  }

TV_NOT_IMPLEMENTED(tv_handshake_negotiate_v1)
TV_NOT_IMPLEMENTED(tv_node_dispatch_json_v1)
TV_NOT_IMPLEMENTED(tv_node_ensure_id_json_v1)
TV_NOT_IMPLEMENTED(tv_node_transmit_json_v1)
TV_NOT_IMPLEMENTED(tv_transporter_listen_v1)
TV_NOT_IMPLEMENTED(tv_transporter_send_v1)

#undef TV_NOT_IMPLEMENTED

}  // extern "C"
