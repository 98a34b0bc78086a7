// Memory under hostile traffic: each attack shape of tests/common/attacks.h
// sent into one fresh context with the default limits but a byte budget of
// 64 MiB until 100 MiB of requests went in. Reports the process's resident
// growth against that budget, what the state accounts, the requests refused
// with an error reply, and the time per request. One iteration per shape:
// the point is where memory settles.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/attacks.h"
#include "fusion/fusion_state.h"
#include "handles/context_table.h"
#include "ops/fusion_decompress.h"
#include "ops/fusion_run.h"
#include "wire/counters.h"

namespace {

constexpr size_t kInputBytes = size_t{100} << 20;
constexpr uint64_t kCtx = 1;
constexpr uint64_t kBudget = uint64_t{64} << 20;

// Resident set size of the process, in bytes.
size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * 4096;
}

void BM_AttackMemory(benchmark::State& st) {
  const tv_test::AttackShape& shape = tv_test::kAttacks[st.range(0)];
  st.SetLabel(shape.name);
  for (auto _ : st) {
    st.PauseTiming();
    ::malloc_trim(0);
    const size_t rss_before = resident_bytes();
    auto contexts = std::make_unique<tv::ContextTable>();
    {
      tv::StateLimits limits;
      limits.context_bytes = kBudget;
      const std::shared_ptr<tv::FusionState> state = contexts->get_or_create(kCtx);
      tv::MutexLock lock(state->mu);
      state->set_limits(limits);
    }
    std::string reply;
    size_t sent = 0;
    uint64_t requests = 0;
    const uint64_t errors_before = tv_test::error_replies();
    st.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // Requests are made as they go, so only the context's memory piles up.
    while (sent < kInputBytes) {
      const std::string request = tv_test::attack_request(shape.attack, kCtx, requests++);
      sent += request.size();
      if (shape.sending) {
        auto packet = tv::fusion_run(request, *contexts);
        benchmark::DoNotOptimize(packet);
      } else {
        tv::fusion_decompress(request, reply, *contexts);
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    st.PauseTiming();
    const size_t rss_after = resident_bytes();
    const std::shared_ptr<tv::FusionState> state = contexts->get_or_create(kCtx);
    size_t accounted, budget;
    {
      tv::MutexLock lock(state->mu);
      accounted = state->bytes();
      budget = state->limits().context_bytes;
    }
    constexpr double kMiB = 1 << 20;
    st.counters["input_MiB"] = static_cast<double>(sent) / kMiB;
    st.counters["requests"] = static_cast<double>(requests);
    st.counters["refused"] = static_cast<double>(tv_test::error_replies() - errors_before);
    st.counters["rss_growth_MiB"] =
        (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / kMiB;
    st.counters["accounted_MiB"] = static_cast<double>(accounted) / kMiB;
    st.counters["budget_MiB"] = static_cast<double>(budget) / kMiB;
    st.counters["us_per_request"] =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(requests);
    contexts.reset();
    st.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_AttackMemory)
    ->DenseRange(0, std::size(tv_test::kAttacks) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
