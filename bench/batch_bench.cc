// The pipeline batch in steady state, per reading, beside a simdjson DOM
// parse of the same reading written as JSON: the cost of the whole sending
// side against the cost of merely reading the reading. "allocs" is heap
// allocations per reading.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/reading_gen.h"
#include "ops/pipeline_batch.h"
#include "tesseravolta_veziza.h"

#include "count_allocs.h"

namespace {

constexpr size_t kReadings = 1000;
constexpr uint32_t kSources = 50;

// The worked reading: two sensors, a geohash and a message.
std::string record(double t1, double timestamp) {
  tv::testing::RecordWriter w;
  w.text("dev7").text("ONLINE").f64(timestamp).u32(2);
  w.sensor("t1", "ok", t1, "celsius").sensor("p1", "ok", 101325.0, "Pa");
  w.text("u4pruyd").absent().text("hi");
  return w.bytes();
}

constexpr char kReadingJson[] =
    R"({"device_id":"dev7","device_state":"ONLINE","timestamp":1700000000.0,"sensors":[)"
    R"({"sensor_id":"t1","sensor_state":"ok","value":21.456,"unit":"celsius"},)"
    R"({"sensor_id":"p1","sensor_state":"ok","value":101325.0,"unit":"Pa"}],)"
    R"("geohash":"u4pruyd","msg":"hi"})";

uint64_t compressor() {
  static const uint64_t handle =
      tv_compressor_create_v1(tv::testing::kExampleBlob.data(), tv::testing::kExampleBlob.size());
  return handle;
}

// 1000 readings over 50 sources. With changed = true each source's t1
// alternates from one reading to the next (differential packets); else
// every reading repeats its source's last one (unchanged packets). The
// first call teaches the templates, so the timed ones are steady state.
void run_batch(benchmark::State& st, bool changed, uint64_t ctx) {
  std::vector<tv_test::BatchItem> items;
  for (size_t i = 0; i < kReadings; ++i) {
    const bool odd = changed && (i / kSources) % 2 == 1;
    items.push_back({static_cast<uint32_t>(i % kSources), 0,
                     record(odd ? 21.47 : 21.456, 1700000000.0 + static_cast<double>(i))});
  }
  const std::string request = tv_test::batch_request(compressor(), ctx, "", items);
  std::string out(tv::pipeline_batch_bound(request.size() - 24, 3), '\0');
  if (tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size()) <= 0) {
    st.SkipWithError("batch failed");
    return;
  }
  const uint64_t before = g_allocs.load();
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size()));
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kReadings));
  st.counters["allocs"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(kReadings),
      benchmark::Counter::kAvgIterations);
  st.counters["per_reading"] = benchmark::Counter(
      static_cast<double>(kReadings),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PipelineBatchDifferential(benchmark::State& st) {
  run_batch(st, true, 0xBE4C000000000001u);
}
BENCHMARK(BM_PipelineBatchDifferential);

void BM_PipelineBatchUnchanged(benchmark::State& st) { run_batch(st, false, 0xBE4C000000000002u); }
BENCHMARK(BM_PipelineBatchUnchanged);

void BM_SimdjsonDomReading(benchmark::State& st) {
  simdjson::dom::parser parser;
  const simdjson::padded_string json(kReadingJson, sizeof kReadingJson - 1);
  if (parser.parse(json).error()) {
    st.SkipWithError("JSON refused");
    return;
  }
  const uint64_t before = g_allocs.load();
  for (auto _ : st) {
    auto doc = parser.parse(json);
    benchmark::DoNotOptimize(doc.error());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  st.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                             benchmark::Counter::kAvgIterations);
  st.counters["per_reading"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SimdjsonDomReading);

}  // namespace
