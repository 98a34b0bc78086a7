// Exports of the decomposition and of the handle-based fusion states.
#include <memory>
#include <string>
#include <string_view>

#include "compress/decompose.h"
#include "exports/deliver.h"
#include "handles/process_tables.h"
#include "fusion/fusion_state.h"
#include "fusion/state_ops.h"
#include "tesseravolta_veziza.h"

namespace {

std::string_view as_view(const void* in, size_t in_len) {
  return std::string_view(static_cast<const char*>(in), in_len);
}

// The fusion state of a handle, or null with the reason recorded.
std::shared_ptr<tv::FusionState> state_of(uint64_t handle, const void* in, size_t in_len) {
  if (handle == 0) return tv::fail("handle 0"), nullptr;
  if (in == nullptr || in_len == 0) return tv::fail("null or empty input"), nullptr;
  std::shared_ptr<tv::FusionState> state = tv::state_table().get(handle);
  if (!state) tv::fail("unknown fusion state handle");
  return state;
}

}  // namespace

extern "C" {

TV_API int32_t tv_auto_decompose_input(const void* in, size_t in_len, void* out, size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    if (in == nullptr || in_len == 0) return tv::fail("null or empty input");
    return tv::deliver_or_fail(tv::auto_decompose_input(as_view(in, in_len)), out, out_cap,
                               "not a compact fact text");
  });
}

TV_API uint64_t tv_fusion_state_create_v1(void) {
  return tv::guard<uint64_t>(0, [] {
    return tv::state_table().add(std::make_shared<tv::FusionState>());
  });
}

TV_API int32_t tv_fusion_state_free_v1(uint64_t handle) {
  return tv::guard<int32_t>(0, [&] { return tv::state_table().remove(handle); });
}

TV_API int32_t tv_fusion_state_seed_v1(uint64_t handle, const void* in, size_t in_len) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    std::shared_ptr<tv::FusionState> state = state_of(handle, in, in_len);
    if (!state) return 0;
    const tv::Status seeded = tv::seed_fusion_state(*state, as_view(in, in_len));
    return seeded.ok() ? 1 : tv::fail(tv::reason_of(seeded.error(), "malformed SeedInput record"));
  });
}

TV_API int32_t tv_fusion_state_apply_v1(uint64_t handle, const void* in, size_t in_len, void* out,
                                        size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    std::shared_ptr<tv::FusionState> state = state_of(handle, in, in_len);
    if (!state) return 0;
    return tv::deliver_or_fail(tv::apply_fusion_state(*state, as_view(in, in_len)), out, out_cap,
                               "malformed ApplyInput record");
  });
}

TV_API int32_t tv_fusion_state_receive_apply_v1(uint64_t handle, const void* in, size_t in_len,
                                                void* out, size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    std::shared_ptr<tv::FusionState> state = state_of(handle, in, in_len);
    if (!state) return 0;
    return tv::deliver_or_fail(tv::receive_apply_fusion_state(*state, as_view(in, in_len)), out,
                               out_cap, "malformed ReceiveInput record or payload");
  });
}

}  // extern "C"
