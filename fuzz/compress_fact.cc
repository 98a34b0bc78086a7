// tv_compress_fact_v1 on arbitrary fact records under a few fixed
// compressors: it succeeds exactly for the records the record reader
// accepts, follows the caller buffer convention (size query, one byte too
// small, exact fit) and writes valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "compress/fact_record.h"
#include "fuzz_check.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"
#include "wire/utf8.h"

namespace {

std::string blob(uint32_t precision, uint8_t ms_flag,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> units,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> states) {
  std::string b;
  const auto text = [&b](std::string_view s) {
    tv::append_u32be(b, static_cast<uint32_t>(s.size()));
    b.append(s);
  };
  tv::append_u32be(b, precision);
  tv::append_u8(b, ms_flag);
  tv::append_u32be(b, static_cast<uint32_t>(units.size()));
  for (const auto& [k, v] : units) text(k), text(v);
  tv::append_u32be(b, static_cast<uint32_t>(states.size()));
  for (const auto& [k, v] : states) text(k), text(v);
  return b;
}

struct Compressors {
  uint64_t handles[3];
};

// Created once and kept for the whole run: the worked-example settings, no
// settings at all, and the widest scale with tables that hit prefixed units.
const Compressors& compressors() {
  static const Compressors c = [] {
    const std::string blobs[] = {
        blob(2, 1, {{"Celsius", "Cel"}}, {{"ONLINE", "U"}}),
        blob(0, 0, {}, {}),
        blob(18, 1, {{"MHz", "X"}, {"m", "K"}, {"", "E"}}, {{"ok", ""}, {"", "none"}}),
    };
    Compressors made{};
    for (size_t i = 0; i < 3; ++i) {
      made.handles[i] = tv_compressor_create_v1(blobs[i].data(), blobs[i].size());
      FUZZ_CHECK(made.handles[i] != 0);
    }
    return made;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool valid =
      size > 0 &&
      tv::parse_fact_record(std::string_view(reinterpret_cast<const char*>(data), size)).ok();
  for (uint64_t handle : compressors().handles) {
    const std::string text = fuzz::probe_buffer_result(
        [&](void* out, size_t cap) { return tv_compress_fact_v1(handle, data, size, out, cap); });
    FUZZ_CHECK(text.empty() != valid);
    FUZZ_CHECK(tv::is_valid_utf8(text));
  }
  return 0;
}
