// Exports of the receiving side: one packet as a JSON request, many as a
// binary batch.
#include <string>
#include <string_view>

#include "exports/deliver.h"
#include "ops/fusion_decompress.h"
#include "ops/receive_batch.h"
#include "tesseravolta_veziza.h"

static_assert(TV_RECEIVE_FLAG_LINK_AID == tv::kReceiveLinkAid);

extern "C" {

TV_API int32_t tv_fusion_decompress_json_v1(const void* in, size_t in_len, void* out,
                                            size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    if (in == nullptr || in_len == 0) return tv::fail("null or empty input");
    // The reply stays in the thread's buffers, copied once into out.
    const std::string_view reply = tv::fusion_decompress_view(
        std::string_view(static_cast<const char*>(in), in_len), out == nullptr ? 0 : out_cap);
    const int32_t n = tv::deliver(reply, out, out_cap);
    tv::fusion_decompress_trim();
    return n;
  });
}

TV_API int32_t tv_fusion_receive_batch_v1(const void* in, size_t in_len, void* out,
                                          size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    if (in == nullptr || in_len == 0) return 0;
    const tv::Result<int64_t> n = tv::receive_batch(
        std::string_view(static_cast<const char*>(in), in_len), static_cast<char*>(out), out_cap);
    // Within the i32 range: the output is capped at 2147483647 bytes.
    return n.ok() ? static_cast<int32_t>(*n) : 0;
  });
}

}  // extern "C"
