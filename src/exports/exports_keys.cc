// Exports of the source keys of a context: set, remove, require, and the
// replay window's reset.
#include <optional>
#include <string_view>

#include "exports/deliver.h"
#include "handles/process_tables.h"
#include "ops/packet_auth.h"
#include "tesseravolta_veziza.h"

extern "C" {

// Manages what a context knows of a source: its key, whether keys are required, and its replay
// window. Each call goes to the shared context table with a context id and, apart from the require
// switch, a source number, and answers 1 or 0 without a reason of its own.
TV_API int32_t tv_source_key_set_v1(uint64_t ctx_id, uint32_t aid, const void* key,
                                    size_t key_len) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    if (key == nullptr) return 0;
    const std::string_view k(static_cast<const char*>(key), key_len);
    return tv::set_source_key(tv::context_table(), ctx_id, aid, k) ? 1 : 0;
  });
}

TV_API int32_t tv_source_key_remove_v1(uint64_t ctx_id, uint32_t aid) {
  return tv::guard<int32_t>(
      0, [&] { return tv::remove_source_key(tv::context_table(), ctx_id, aid) ? 1 : 0; });
}

// Any non-zero value switches the requirement on, so -1 and 1 mean the same.
TV_API int32_t tv_context_require_keys_v1(uint64_t ctx_id, int32_t require) {
  return tv::guard<int32_t>(0, [&] {
    tv::require_source_keys(tv::context_table(), ctx_id, require != 0);
    return 1;
  });
}

TV_API int32_t tv_source_replay_reset_v1(uint64_t ctx_id, uint32_t aid) {
  return tv::guard<int32_t>(
      0, [&] { return tv::reset_replay_window(tv::context_table(), ctx_id, aid) ? 1 : 0; });
}

// The timestamp goes through last_ts because 0 could be a real one; the return value alone says
// whether there is a window.
TV_API int32_t tv_source_replay_window_v1(uint64_t ctx_id, uint32_t aid, uint64_t* last_ts) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    if (last_ts == nullptr) return 0;
    const std::optional<uint64_t> window = tv::replay_window(tv::context_table(), ctx_id, aid);
    // last_ts keeps its old content here.
    if (!window) return 0;
    *last_ts = *window;
    return 1;
  });
}

// Takes the same kind of value tv_source_replay_window_v1 hands out.
TV_API int32_t tv_source_replay_set_v1(uint64_t ctx_id, uint32_t aid, uint64_t last_ts) {
  return tv::guard<int32_t>(
      0, [&] { return tv::set_replay_window(tv::context_table(), ctx_id, aid, last_ts) ? 1 : 0; });
}

}  // extern "C"
