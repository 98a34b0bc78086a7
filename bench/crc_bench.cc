// Frame checksums against memcpy of the same bytes, measured in one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tesseravolta_veziza.h"

namespace {

// Measures the throughput of three checksum configurations and of a plain memcpy over identical
// generated input. Each benchmark takes its buffer size from the registered argument, builds the
// input before the timed loop and reports iterations times size as bytes processed, so rates at
// one size compare directly.
std::vector<uint8_t> make_input(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast keeps the low byte: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). The contents are the
  // same on each run.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void BM_Memcpy(benchmark::State& state) {
  const auto in = make_input(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as observed; otherwise it could drop the copy,
    // since nothing here reads out.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc16Frame(benchmark::State& state) {
  const auto in = make_input(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tv_crc16_ccitt_pub(in.data(), in.size(), 0x1021, 0xFFFF));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc8Frame(benchmark::State& state) {
  const auto in = make_input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tv_crc8(in.data(), in.size(), 0x07, 0x00));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Any other polynomial: correct, not tuned.
void BM_Crc16OtherPoly(benchmark::State& state) {
  const auto in = make_input(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tv_crc16_ccitt_pub(in.data(), in.size(), 0x8005, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096);
BENCHMARK(BM_Crc16Frame)->Arg(64)->Arg(4096);
BENCHMARK(BM_Crc8Frame)->Arg(64)->Arg(4096);
BENCHMARK(BM_Crc16OtherPoly)->Arg(64)->Arg(4096);

}  // namespace
