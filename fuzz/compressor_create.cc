// tv_compressor_create_v1 on arbitrary configuration blobs: it accepts
// exactly the blobs the configuration reader accepts, a compressor it makes
// compresses valid records under the caller buffer convention whatever its
// tables hold, and free releases the handle once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "compress/compressor.h"
#include "fuzz_check.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"

namespace {

// A valid record with sensors whose units and states go through both tables.
std::string sample_record() {
  std::string r;
  const auto text = [&r](std::string_view s) {
    tv::append_u32be(r, static_cast<uint32_t>(s.size()));
    r.append(s);
  };
  const auto f64 = [&r](double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    tv::append_u64be(r, bits);
  };
  text("dev7");
  text("ONLINE");
  f64(1700000000.0);
  static const struct {
    const char* id;
    const char* state;
    double value;
    const char* unit;
  } kSensors[] = {
      {"t1", "ok", 21.456, "celsius"}, {"p1", "OK", 101325.0, "Pa"},
      {"d1", "", 2.5, "1000m"},        {"f1", "online", -0.125, "1000000Hz"},
      {"x", "off", 7.0, "unknown"},    {"y", "Ä", 1e30, "µg/m3"},
  };
  tv::append_u32be(r, sizeof kSensors / sizeof kSensors[0]);
  for (const auto& s : kSensors) {
    text(s.id);
    text(s.state);
    f64(s.value);
    text(s.unit);
  }
  text("u4pruyd");
  text("example.org/a");
  text("hi");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string record = sample_record();
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  const uint64_t handle = tv_compressor_create_v1(data, size);
  FUZZ_CHECK((handle != 0) == tv::parse_compressor_config(blob).ok());
  if (handle == 0) return 0;

  const std::string text = fuzz::probe_buffer_result([&](void* out, size_t cap) {
    return tv_compress_fact_v1(handle, record.data(), record.size(), out, cap);
  });
  FUZZ_CHECK(!text.empty());

  FUZZ_CHECK(tv_compressor_free_v1(handle) == 1);
  FUZZ_CHECK(tv_compressor_free_v1(handle) == 0);
  FUZZ_CHECK(tv_compress_fact_v1(handle, record.data(), record.size(), nullptr, 0) == 0);
  return 0;
}
