// Decomposition, encoder and receiver on one reading of four values, the
// steady state of a known source. "allocs" is heap allocations per reading.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "compress/decompose.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "handles/context_table.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"
#include "wire/command.h"

#include "count_allocs.h"

namespace {

constexpr std::string_view kReading = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
constexpr std::string_view kChanged = "17;dev7.U.AYvP5WgB|t1>ok.Cel:yD|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
constexpr uint32_t kAid = 17;

// Runs body once per iteration and reports allocations per iteration.
template <class F>
void run(benchmark::State& st, F&& body) {
  const uint64_t before = g_allocs.load();
  for (auto _ : st) body();
  st.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                             benchmark::Counter::kAvgIterations);
}

void BM_Decompose(benchmark::State& st) {
  tv::DecomposedFact fact;
  run(st, [&] {
    benchmark::DoNotOptimize(tv::decompose_fact(kReading, fact).ok());
    benchmark::DoNotOptimize(fact.values.data());
  });
}
BENCHMARK(BM_Decompose);

// A fresh result each time: what a caller without a reusable buffer pays.
void BM_DecomposeFresh(benchmark::State& st) {
  run(st, [&] { benchmark::DoNotOptimize(tv::decompose_fact(kReading)); });
}
BENCHMARK(BM_DecomposeFresh);

struct Sender {
  tv::FusionState state;
  tv::DecomposedFact a, b;
  Sender() {
    (void)tv::decompose_fact(kReading, a);
    (void)tv::decompose_fact(kChanged, b);
    tv::MutexLock lock(state.mu);
    (void)tv::fusion_encode(state, kAid, false, a.template_text, a.values);
  }
  std::string encode(const tv::DecomposedFact& f) {
    tv::MutexLock lock(state.mu);
    return tv::fusion_encode(state, kAid, false, f.template_text, f.values).value();
  }
};

void BM_EncodeUnchanged(benchmark::State& st) {
  Sender s;
  run(st, [&] { benchmark::DoNotOptimize(s.encode(s.a)); });
}
BENCHMARK(BM_EncodeUnchanged);

// Alternates between two readings, so every call writes a differential record.
void BM_EncodeOneValueChanged(benchmark::State& st) {
  Sender s;
  bool flip = false;
  run(st, [&] {
    flip = !flip;
    benchmark::DoNotOptimize(s.encode(flip ? s.b : s.a));
  });
}
BENCHMARK(BM_EncodeOneValueChanged);

// Decomposition and encoding together, as a sender runs per reading.
void BM_DecomposeAndEncode(benchmark::State& st) {
  Sender s;
  tv::DecomposedFact fact;
  bool flip = false;
  run(st, [&] {
    flip = !flip;
    (void)tv::decompose_fact(flip ? kChanged : kReading, fact);
    benchmark::DoNotOptimize(s.encode(fact));
  });
}
BENCHMARK(BM_DecomposeAndEncode);

struct Receiver {
  tv::FusionState state;
  uint32_t tid = 0;
  std::string diff_to_b, diff_to_a;
  Receiver() {
    Sender s;
    tid = tv::read_fusion_record(s.encode(s.a))->tid;
    diff_to_b = tv::read_fusion_record(s.encode(s.b))->payload;
    diff_to_a = tv::read_fusion_record(s.encode(s.a))->payload;
    tv::MutexLock lock(state.mu);
    state.source(kAid).install_template(tid, s.a.template_text,
                                        tv::ValueList(s.a.values.begin(), s.a.values.end()));
  }
  std::string receive(uint8_t cmd, std::string_view payload) {
    tv::MutexLock lock(state.mu);
    return tv::fusion_receive(state, kAid, cmd, tid, "AYvP5WgA", payload).value();
  }
};

void BM_ReceiveUnchanged(benchmark::State& st) {
  Receiver r;
  run(st, [&] { benchmark::DoNotOptimize(r.receive(tv::kCmdUnchanged, "")); });
}
BENCHMARK(BM_ReceiveUnchanged);

void BM_ReceiveOneValueChanged(benchmark::State& st) {
  Receiver r;
  bool flip = false;
  run(st, [&] {
    flip = !flip;
    benchmark::DoNotOptimize(r.receive(tv::kCmdDiff, flip ? r.diff_to_b : r.diff_to_a));
  });
}
BENCHMARK(BM_ReceiveOneValueChanged);

// The same reading through tv_fusion_state_apply_v1: record parsing, handle
// lookup and the caller's buffer on top of the encoder.
void BM_ApplyExportUnchanged(benchmark::State& st) {
  tv::DecomposedFact fact;
  (void)tv::decompose_fact(kReading, fact);
  std::string in;
  tv::append_u32be(in, kAid);
  in.push_back('\0');
  tv::append_u32be(in, static_cast<uint32_t>(fact.template_text.size()));
  in += fact.template_text;
  tv::append_u32be(in, static_cast<uint32_t>(fact.values.size()));
  for (std::string_view v : fact.values) {
    tv::append_u32be(in, static_cast<uint32_t>(v.size()));
    in += v;
  }
  const uint64_t handle = tv_fusion_state_create_v1();
  char out[64];
  (void)tv_fusion_state_apply_v1(handle, in.data(), in.size(), out, sizeof out);
  run(st, [&] {
    benchmark::DoNotOptimize(
        tv_fusion_state_apply_v1(handle, in.data(), in.size(), out, sizeof out));
  });
  tv_fusion_state_free_v1(handle);
}
BENCHMARK(BM_ApplyExportUnchanged);

// What every request operation pays to find its context, with the table
// full and the stamp moving on every call (the worst case for the index).
void BM_ContextLookupFull(benchmark::State& st) {
  uint64_t now = 1'000'000;
  tv::ContextTable contexts([&now] { return now; });
  for (uint64_t id = 1; id <= tv::kContextCapacity; ++id) (void)contexts.get_or_create(id);
  uint64_t id = 0;
  run(st, [&] {
    ++now;
    id = id % tv::kContextCapacity + 1;
    benchmark::DoNotOptimize(contexts.get_or_create(id));
  });
}
BENCHMARK(BM_ContextLookupFull);

}  // namespace
