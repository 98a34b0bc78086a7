// The compressor handle functions and fact compression.
#include <memory>
#include <string>
#include <string_view>

#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "exports/deliver.h"
#include "handles/process_tables.h"
#include "tesseravolta_veziza.h"

extern "C" {

// Turns a configuration blob into a compressor held in the process-wide table, and compresses
// single facts with it by handle. The handle from create is what compress and free take, and 0 is
// never a usable one, as it is the failure value of create. A null config is refused here, while
// an empty one is left to make_compressor to judge.
TV_API uint64_t tv_compressor_create_v1(const void* config, size_t config_len) {
  if (config == nullptr) return tv::fail<uint64_t>("null input");
  return tv::guard(uint64_t{0}, [&]() -> uint64_t {
    auto compressor =
        tv::make_compressor(std::string_view(static_cast<const char*>(config), config_len));
    if (!compressor.ok()) return tv::fail<uint64_t>("malformed configuration blob");
    return tv::compressor_table().add(std::move(compressor).value());
  });
}

// Gives what the table's remove reports, and 0 for handle 0 without a lookup.
TV_API int32_t tv_compressor_free_v1(uint64_t handle) {
  if (handle == 0) return 0;
  return tv::guard(int32_t{0},
                   [&] { return static_cast<int32_t>(tv::compressor_table().remove(handle)); });
}

TV_API int32_t tv_compress_fact_v1(uint64_t handle, const void* in, size_t in_len, void* out,
                                   size_t out_cap) {
  if (handle == 0) return tv::fail("handle 0");
  if (in == nullptr || in_len == 0) return tv::fail("null or empty input");
  return tv::guard(int32_t{0}, [&]() -> int32_t {
    // The shared pointer keeps the compressor alive until this call ends, even when another thread
    // frees the handle meanwhile.
    const std::shared_ptr<const tv::Compressor> compressor = tv::compressor_table().get(handle);
    if (compressor == nullptr) return tv::fail("unknown compressor handle");
    const auto text =
        tv::compress_fact(*compressor, std::string_view(static_cast<const char*>(in), in_len));
    return tv::deliver_or_fail(text, out, out_cap, "malformed fact record");
  });
}

}  // extern "C"
