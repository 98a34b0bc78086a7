// tv_compress_fact_v1 per reading: the 73-byte example record and a
// 16-sensor reading with table hits, factors and optional fields.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tesseravolta_veziza.h"
#include "wire/bytes.h"

namespace {

// Builds two binary records and times how long a compressor handle takes to compress each one.
// Texts go in as a 4-byte big-endian length followed by their bytes, and doubles as their 64-bit
// pattern in big-endian order, so the order of the append calls is the record layout. Both
// benchmarks share run, which creates the handle from a configuration blob, compresses the same
// record repeatedly and then frees the handle.
void put_text(std::string& out, std::string_view s) {
  tv::append_u32be(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void put_f64(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  tv::append_u64be(out, bits);
}

std::string example_record() {
  std::string r;
  put_text(r, "dev7");
  put_text(r, "ONLINE");
  put_f64(r, 1700000000.0);
  // Sensor count; it must match the number of id, state, value and unit groups that follow.
  tv::append_u32be(r, 1);
  put_text(r, "t1");
  put_text(r, "ok");
  put_f64(r, 21.456);
  put_text(r, "celsius");
  // Three absent optional texts, each a bare length of 0xFFFFFFFF with no bytes after it. The
  // record comes to 8 + 10 + 8 + 4 + 31 + 12 = 73 bytes.
  for (int i = 0; i < 3; ++i) tv::append_u32be(r, 0xFFFFFFFF);
  return r;
}

std::string sixteen_sensor_record() {
  static const char* const kUnits[] = {"celsius", "Pa", "1000m", "m/s2",
                                       "km/h",    "%",  "1e3W",  "0.5m"};
  std::string r;
  put_text(r, "station-0042");
  put_text(r, "ONLINE");
  put_f64(r, 1700000000123.0);
  tv::append_u32be(r, 16);
  for (int i = 0; i < 16; ++i) {
    // Ids run from sa to sp; the closing NUL is needed because the array converts to string_view
    // as a C string.
    const char id[] = {'s', static_cast<char>('a' + i), '\0'};
    put_text(r, id);
    put_text(r, i % 4 == 0 ? "Online" : "ok");
    put_f64(r, 20.0 + i * 3.217);
    put_text(r, kUnits[i % 8]);
  }
  put_text(r, "u4pruyd");
  put_text(r, "https://example.org/s/42");
  put_text(r, "hello");
  return r;
}

// Precision 2, milliseconds on, celsius -> Cel, online -> U.
std::string example_blob() {
  std::string b;
  tv::append_u32be(b, 2);
  tv::append_u8(b, 1);
  tv::append_u32be(b, 1);
  put_text(b, "Celsius");
  put_text(b, "Cel");
  tv::append_u32be(b, 1);
  put_text(b, "ONLINE");
  put_text(b, "U");
  return b;
}

void run(benchmark::State& state, const std::string& record) {
  const std::string blob = example_blob();
  // Created ahead of the loop, so setup stays out of the timings.
  const uint64_t handle = tv_compressor_create_v1(blob.data(), blob.size());
  char out[4096];
  for (auto _ : state) {
    const int32_t n = tv_compress_fact_v1(handle, record.data(), record.size(), out, sizeof out);
    if (n <= 0) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  tv_compressor_free_v1(handle);
}

void BM_CompressExample73(benchmark::State& state) { run(state, example_record()); }
void BM_CompressSixteenSensors(benchmark::State& state) { run(state, sixteen_sensor_record()); }

BENCHMARK(BM_CompressExample73);
BENCHMARK(BM_CompressSixteenSensors);

}  // namespace
