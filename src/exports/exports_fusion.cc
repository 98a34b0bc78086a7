// Exports of the decomposition and of the handle-based fusion states.
#include <memory>
#include <string>
#include <string_view>

#include "compress/decompose.h"
#include "exports/deliver.h"
#include "fusion/fusion_state.h"
#include "fusion/process_budget.h"
#include "fusion/state_ops.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "tesseravolta_veziza.h"

namespace {

// Exposes fusion states to C callers, by handle through the state table or by context id through
// the context table, along with the decomposition and the process byte limit. A handle call passes
// through state_of, which checks handle and input and looks the state up, then runs one operation
// on the raw record and delivers its bytes or records a reason. The limit and forget calls answer
// just 1 or 0 and record no reason of their own.
std::string_view as_view(const void* in, size_t in_len) {
  return std::string_view(static_cast<const char*>(in), in_len);
}

// The fusion state of a handle, or null with the reason recorded.
std::shared_ptr<tv::FusionState> state_of(uint64_t handle, const void* in, size_t in_len) {
  // The comma drops the 0 that fail gives and returns null; the reason stays recorded for
  // tv_last_error_v1.
  if (handle == 0) return tv::fail("handle 0"), nullptr;
  if (in == nullptr || in_len == 0) return tv::fail("null or empty input"), nullptr;
  // Callers hold this shared pointer through their operation, so a concurrent free of the handle
  // cannot destroy the state under them.
  std::shared_ptr<tv::FusionState> state = tv::state_table().get(handle);
  if (!state) tv::fail("unknown fusion state handle");
  return state;
}

// The public header promises these defaults to hosts, so a change on one side alone must not
// build.
static_assert(tv::StateLimits{}.templates_per_source == TV_LIMIT_TEMPLATES_PER_SOURCE);
static_assert(tv::StateLimits{}.values_per_template == TV_LIMIT_VALUES_PER_TEMPLATE);
static_assert(tv::StateLimits{}.signature_bytes == TV_LIMIT_SIGNATURE_BYTES);
static_assert(tv::StateLimits{}.context_bytes == TV_LIMIT_CONTEXT_BYTES);
static_assert(tv::kDefaultProcessBytes == TV_LIMIT_PROCESS_BYTES);

// The host's limits, 0 fields taken as the defaults. False for a reserved
// field that is not 0.
bool read_limits(const tv_limits_v1& in, tv::StateLimits& out) {
  // Refused before out is touched.
  if (in.reserved != 0) return false;
  const tv::StateLimits defaults;
  // A 0 cannot ask for a limit of zero: templates_per_source 0 with values_per_template 50 gives
  // the default for the first and 50 for the second.
  out.templates_per_source =
      in.templates_per_source != 0 ? in.templates_per_source : defaults.templates_per_source;
  out.values_per_template =
      in.values_per_template != 0 ? in.values_per_template : defaults.values_per_template;
  out.signature_bytes = in.signature_bytes != 0 ? in.signature_bytes : defaults.signature_bytes;
  out.context_bytes = in.context_bytes != 0 ? in.context_bytes : defaults.context_bytes;
  return true;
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

// The table shares ownership of the new state, which lasts until its handle is freed and the calls
// using it have ended.
TV_API uint64_t tv_fusion_state_create_v1(void) {
  return tv::guard<uint64_t>(
      0, [] { return tv::state_table().add(std::make_shared<tv::FusionState>()); });
}

TV_API int32_t tv_fusion_state_free_v1(uint64_t handle) {
  return tv::guard<int32_t>(0, [&] { return tv::state_table().remove(handle); });
}

// There is no output buffer, so success is a plain 1 instead of a byte count.
TV_API int32_t tv_fusion_state_seed_v1(uint64_t handle, const void* in, size_t in_len) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    std::shared_ptr<tv::FusionState> state = state_of(handle, in, in_len);
    if (!state) return 0;
    const tv::Status seeded = tv::seed_fusion_state(*state, as_view(in, in_len));
    return seeded.ok() ? 1 : tv::fail(tv::reason_of(seeded.error(), "malformed SeedInput record"));
  });
}

// The operation has run in full before deliver looks at out. A negative length therefore comes
// after it, and calling again with a larger buffer runs it again on the same state.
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

TV_API int32_t tv_context_set_limits_v1(uint64_t ctx_id, const tv_limits_v1* limits) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    tv::StateLimits read;
    // Limits are read completely before the context is fetched, so a refused call leaves the
    // context table alone.
    if (limits == nullptr || !read_limits(*limits, read)) return 0;
    tv::set_fusion_state_limits(*tv::context_table().get_or_create(ctx_id), read);
    return 1;
  });
}

TV_API int32_t tv_context_forget_source_v1(uint64_t ctx_id, uint32_t aid) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    // Uses find, so an unknown context gives 0; setting limits uses get_or_create instead.
    const std::shared_ptr<tv::FusionState> state = tv::context_table().find(ctx_id);
    return state && tv::forget_fusion_source(*state, aid) ? 1 : 0;
  });
}

TV_API int32_t tv_process_limit_set_v1(uint64_t process_bytes) {
  tv::set_process_bytes(process_bytes);
  return 1;
}

TV_API uint64_t tv_process_bytes_v1(void) { return tv::process_granted_bytes(); }

TV_API int32_t tv_fusion_state_set_limits_v1(uint64_t handle, const tv_limits_v1* limits) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    tv::StateLimits read;
    // Same limit rules as for a context, but the state must already exist.
    if (handle == 0 || limits == nullptr || !read_limits(*limits, read)) return 0;
    std::shared_ptr<tv::FusionState> state = tv::state_table().get(handle);
    if (!state) return 0;
    tv::set_fusion_state_limits(*state, read);
    return 1;
  });
}

}  // extern "C"
