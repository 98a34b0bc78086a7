// The receiving side per packet: tv_fusion_decompress_json_v1 on a
// differential packet of a known source (request parse, base64, frame
// checks, context lookup, rebuild, reading, JSON reply), beside a simdjson
// DOM parse of the same reading written as JSON. "allocs" is heap
// allocations per packet; BM_DecompressVsSimdjson reports both costs and
// their ratio from one interleaved run.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "compress/decompose.h"
#include "compress/fact_reader.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "ops/fusion_decompress.h"
#include "ops/reading_reply.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/command.h"
#include "wire/frame.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

#include "count_allocs.h"

namespace {

constexpr std::string_view kReading = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
constexpr std::string_view kChanged = "17;dev7.U.AYvP5WgB|t1>ok.Cel:yD|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
constexpr uint32_t kAid = 17;
constexpr uint64_t kCtx = 0xBE4C;

// The packets a sender makes for the two readings, as requests for one
// receiving context that already knows the template: each request is a
// differential packet against the other.
struct Traffic {
  std::string to_changed, to_reading;        // requests
  std::string frame_changed, frame_reading;  // the same packets as frames
  std::string json_changed, json_reading;    // the readings as JSON, no header object

  Traffic() {
    tv::FusionState sender;
    auto packet = [&](std::string_view line) {
      tv::DecomposedFact fact;
      (void)tv::decompose_fact(line, fact);
      tv::MutexLock lock(sender.mu);
      const tv::FusionRecord rec =
          tv::read_fusion_record(
              tv::fusion_encode(sender, kAid, false, fact.template_text, fact.values).value())
              .value();
      const std::string_view body = rec.cmd == tv::kCmdFull ? line : std::string_view(rec.payload);
      return tv::encode_frame(rec.cmd, kAid, rec.tid, fact.ts_text, body).value();
    };
    auto request = [](const std::string& p) {
      std::string r = "{\"ctx_id\":";
      r.append(std::to_string(kCtx)).append(",\"packet_b64\":\"").append(tv::b64_encode(p));
      r.append("\"}");
      return r;
    };
    const std::string full = request(packet(kReading));
    frame_changed = packet(kChanged);
    frame_reading = packet(kReading);
    to_changed = request(frame_changed);
    to_reading = request(frame_reading);

    json_reading = reading_json(decompress(full));
    json_changed = reading_json(decompress(to_changed));
    (void)reading_json(decompress(to_reading));
  }

  static std::string decompress(const std::string& req) {
    char out[1024];
    const int32_t n = tv_fusion_decompress_json_v1(req.data(), req.size(), out, sizeof out);
    if (n <= 0) std::abort();
    return std::string(out, static_cast<size_t>(n));
  }
  // Drops the "__packet_meta__" member (the first one) from a reply.
  static std::string reading_json(const std::string& reply) {
    const size_t end = reply.find("},");
    if (end == std::string::npos) std::abort();
    std::string json = "{";
    json.append(reply, end + 2);
    return json;
  }
};

const Traffic& traffic() {
  static const Traffic t;
  return t;
}

// Runs body kBatch times per iteration (the Time column is per batch) and
// reports per call: "allocs", and "best_ns" from the fastest batch, which on
// a shared machine is what the code costs.
constexpr int kBatch = 32;

template <class F>
void run(benchmark::State& st, F&& body) {
  using Clock = std::chrono::steady_clock;
  const uint64_t before = g_allocs.load();
  auto best = Clock::duration::max();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) body();
    best = std::min(best, Clock::now() - t0);
  }
  const double calls = static_cast<double>(st.iterations()) * kBatch;
  st.counters["allocs"] = static_cast<double>(g_allocs.load() - before) / calls;
  st.counters["best_ns"] = std::chrono::duration<double, std::nano>(best).count() / kBatch;
}

// Alternates between the two packets, so every call changes a value.
void BM_DecompressDifferential(benchmark::State& st) {
  const Traffic& t = traffic();
  char out[1024];
  bool flip = false;
  run(st, [&] {
    flip = !flip;
    const std::string& req = flip ? t.to_changed : t.to_reading;
    benchmark::DoNotOptimize(tv_fusion_decompress_json_v1(req.data(), req.size(), out, sizeof out));
  });
}
BENCHMARK(BM_DecompressDifferential);

void BM_SimdjsonDomParse(benchmark::State& st) {
  const Traffic& t = traffic();
  const simdjson::padded_string a(t.json_changed), b(t.json_reading);
  simdjson::dom::parser parser;
  bool flip = false;
  run(st, [&] {
    flip = !flip;
    benchmark::DoNotOptimize(parser.parse(flip ? a : b).error());
  });
}
BENCHMARK(BM_SimdjsonDomParse);

// Both in one run, interleaved batch by batch. Each cost is the fastest
// batch seen, per packet: on a shared machine the minimum is what the code
// costs, the rest is other work stealing the core.
void BM_DecompressVsSimdjson(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  const Traffic& t = traffic();
  const simdjson::padded_string a(t.json_changed), b(t.json_reading);
  simdjson::dom::parser parser;
  char out[1024];
  auto best_ours = Clock::duration::max(), best_theirs = Clock::duration::max();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const std::string& req = i & 1 ? t.to_changed : t.to_reading;
      benchmark::DoNotOptimize(
          tv_fusion_decompress_json_v1(req.data(), req.size(), out, sizeof out));
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(parser.parse(i & 1 ? a : b).error());
    const auto t2 = Clock::now();
    best_ours = std::min(best_ours, t1 - t0);
    best_theirs = std::min(best_theirs, t2 - t1);
  }
  const double ours_ns = std::chrono::duration<double, std::nano>(best_ours).count() / kBatch;
  const double theirs_ns = std::chrono::duration<double, std::nano>(best_theirs).count() / kBatch;
  st.counters["decompress_ns"] = ours_ns;
  st.counters["simdjson_ns"] = theirs_ns;
  st.counters["ratio"] = ours_ns / theirs_ns;
}
BENCHMARK(BM_DecompressVsSimdjson);

// The same packets through tv_fusion_receive_batch_v1, kBatch a call,
// alternating, in the same receiving context. Counters per packet.
void BM_ReceiveBatchDifferential(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  const Traffic& t = traffic();
  std::vector<std::string> frames;
  for (int i = 0; i < kBatch; ++i) frames.push_back(i & 1 ? t.frame_reading : t.frame_changed);
  const std::string request = tv_test::receive_batch_request(kCtx, "", frames);
  std::string out(64 << 10, '\0');
  const uint64_t before = g_allocs.load();
  auto best = Clock::duration::max();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    const int32_t n =
        tv_fusion_receive_batch_v1(request.data(), request.size(), out.data(), out.size());
    if (n <= 0) st.SkipWithError("receive batch failed");
    best = std::min(best, Clock::now() - t0);
    benchmark::DoNotOptimize(out.data());
  }
  const double packets = static_cast<double>(st.iterations()) * kBatch;
  st.counters["allocs"] = static_cast<double>(g_allocs.load() - before) / packets;
  st.counters["best_ns"] = std::chrono::duration<double, std::nano>(best).count() / kBatch;
}
BENCHMARK(BM_ReceiveBatchDifferential);

// Where a packet's time goes: the parts of the operation on their own.

void BM_PartRequestParse(benchmark::State& st) {
  const Traffic& t = traffic();
  static constexpr std::string_view kFields[] = {"ctx_id", "packet_b64", "registry_root"};
  static constexpr tv::RecordShape kShape{kFields, 2};
  run(st, [&] {
    tv::JsonDoc doc;
    benchmark::DoNotOptimize(doc.parse(t.to_changed));
    tv::RecordReader rec(doc.root(), kShape);
    std::string_view b64;
    benchmark::DoNotOptimize(rec.get_string(1, b64));
  });
}
BENCHMARK(BM_PartRequestParse);

constexpr std::string_view kRebuilt = "dev7.U.AYvP5WgB|t1>ok.Cel:yD|p1>ok.Pa:GvVq|&u4pruyd|@aGk|";

void BM_PartReadFields(benchmark::State& st) {
  tv::FactFields fields;
  run(st, [&] {
    tv::read_fact_fields(kRebuilt, fields);
    benchmark::DoNotOptimize(fields.sensors.data());
  });
}
BENCHMARK(BM_PartReadFields);

// Reading the fields and writing the reply.
void BM_PartWriteReading(benchmark::State& st) {
  const tv::PacketHeader h{};
  std::string out;
  run(st, [&] {
    tv::write_reading_reply(out, h, kRebuilt);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_PartWriteReading);

// The operation without the export around it.
void BM_PartOperation(benchmark::State& st) {
  const Traffic& t = traffic();
  std::string reply;
  bool flip = false;
  run(st, [&] {
    flip = !flip;
    tv::fusion_decompress(flip ? t.to_changed : t.to_reading, reply);
    benchmark::DoNotOptimize(reply.data());
  });
}
BENCHMARK(BM_PartOperation);

}  // namespace
