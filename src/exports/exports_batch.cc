// The pipeline batch: the whole sending side over a binary batch of records.
#include <string>
#include <string_view>

#include "exports/deliver.h"
#include "ops/pipeline_batch.h"
#include "tesseravolta_veziza.h"

// Runs a binary batch of records through the pipeline in one call, in two versions that differ in
// how failures are reported. Each checks the input, hands it on as a view and delivers the result
// into the caller's buffer, where a negative result means the buffer was too small. The asserts
// hold the public flag bits equal to the pipeline's own, as the request goes on untranslated.
static_assert(TV_BATCH_FLAG_CHECK == tv::kBatchCheck);
static_assert(TV_BATCH_FLAG_STRICT == tv::kBatchStrict);
static_assert(TV_BATCH_FLAG_COMPACT == tv::kBatchCompact);
static_assert(TV_BATCH_FLAG_LINK_SOURCE == tv::kBatchLinkSource);
static_assert(TV_BATCH_FLAG_REACH_BACK == tv::kBatchReachBack);

extern "C" {

TV_API int32_t tv_pipeline_batch_v1(const void* in, size_t in_len, void* out, size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    if (in == nullptr || in_len == 0) return tv::fail("null or empty input");
    const tv::Result<std::string> result =
        tv::pipeline_batch(std::string_view(static_cast<const char*>(in), in_len));
    // Taken out first, so that the recorded reason names the compressor handle.
    if (!result.ok() && result.error() == tv::Error::kNotFound) {
      return tv::fail("unknown compressor handle");
    }
    return tv::deliver_or_fail(result, out, out_cap, "request shorter than its header and root");
  });
}

TV_API int32_t tv_pipeline_batch_v2(const void* in, size_t in_len, void* out, size_t out_cap) {
  return tv::guard<int32_t>(0, [&]() -> int32_t {
    // This version records no reason for its own refusals, so after a 0 tv_last_error_v1 may still
    // report an earlier failure.
    if (in == nullptr || in_len == 0) return 0;
    const tv::Result<std::string> result =
        tv::pipeline_batch_v2(std::string_view(static_cast<const char*>(in), in_len));
    return result.ok() ? tv::deliver(*result, out, out_cap) : 0;
  });
}

}  // extern "C"
