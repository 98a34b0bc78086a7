// The fusion run and its second name, the relay.
#include "exports/deliver.h"
#include "ops/fusion_run.h"
#include "tesseravolta_veziza.h"

namespace {

// Both exported names call this one body, so a change here alters the run and the relay alike.
int32_t run(const void* in, size_t in_len, void* out, size_t out_cap) {
  // This check can stand outside the guard because fail is noexcept; the work that may throw is
  // inside.
  if (in == nullptr || in_len == 0) return tv::fail("null or empty input");
  return tv::guard(int32_t{0}, [&] {
    auto reply = tv::fusion_run(std::string_view(static_cast<const char*>(in), in_len));
    // This wording is used only when fusion_run fails with kInvalid.
    return tv::deliver_or_fail(reply, out, out_cap, "the time text does not decode to 6 bytes");
  });
}

}  // namespace

extern "C" {

TV_API int32_t tv_fusion_run_json_v1(const void* in, size_t in_len, void* out, size_t out_cap) {
  return run(in, in_len, out, out_cap);
}

TV_API int32_t tv_fusion_relay_json_v1(const void* in, size_t in_len, void* out, size_t out_cap) {
  return run(in, in_len, out, out_cap);
}

}  // extern "C"
