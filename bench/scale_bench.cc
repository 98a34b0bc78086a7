// Many sources in one process: the pipeline batch and the receive batch
// over fleets of the generated day's shape (tests/common/day_fleet.h).
//
//   BM_SendSources/N, BM_ReceiveSources/N: N sources in one context, a few
//     readings each after the first; CPU ns a reading after the first, and the
//     bytes a source costs as the state counts them ("state_B") and as
//     resident memory grew while the fleet was learned ("rss_B"). The
//     budgets are raised so that every source stays ("let_go" counts those
//     that did not).
//   BM_SendThreads/shared, BM_ReceiveThreads/shared: readings a second with
//     1, 2, 4 and 8 threads: each on a context of its own with 2000 sources
//     (shared 0), or all on one context whose 2000 sources they share out
//     (shared 1).
//   BM_SendStrict/strict: the second batch form with and without strict
//     mode over the same readings.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/day_fleet.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "wire/counters.h"

namespace {

using tv_test::BatchItem;

constexpr uint32_t kBatch = 1000;
constexpr uint32_t kSteps = 4;  // timed readings a source after its first

std::atomic<uint64_t> g_next_ctx{0x5CA1E00000000000u};

size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * 4096;
}

// Budgets large enough for a million sources of the day's shape.
void raise_budgets(uint64_t ctx) {
  tv_process_limit_set_v1(uint64_t{64} << 30);
  tv_limits_v1 limits{};
  limits.context_bytes = uint64_t{32} << 30;
  tv_context_set_limits_v1(ctx, &limits);
}

// Lets go of every source of ctx.
void drop_sources(uint64_t ctx) {
  tv_limits_v1 limits{};
  limits.context_bytes = 1;
  tv_context_set_limits_v1(ctx, &limits);
}

size_t state_bytes(uint64_t ctx) {
  auto state = tv::context_table().find(ctx);
  if (state == nullptr) return 0;
  tv::MutexLock lock(state->mu);
  return state->bytes();
}

// The batch requests of step `step` for sources [0, n), kBatch a request.
std::vector<std::string> send_requests(uint64_t ctx, uint32_t n, uint32_t step,
                                       uint32_t first = 0) {
  std::vector<std::string> out;
  for (uint32_t at = 0; at < n; at += kBatch) {
    std::vector<BatchItem> items;
    for (uint32_t a = at; a < n && a < at + kBatch; ++a) {
      items.push_back({first + a, 0, tv_test::day_reading(first + a, step).record()});
    }
    out.push_back(tv_test::batch_request(tv_test::gen_compressor().handle, ctx, "", items));
  }
  return out;
}

// Sends one request; its packets are appended to packets when given.
bool send_one(const std::string& request, std::string& out, std::vector<std::string>* packets) {
  const size_t need = TV_PIPELINE_BATCH_OUT_BOUND(request.size(), tv_test::kGenLongest);
  if (out.size() < need) out.resize(need);
  const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size());
  if (n <= 0) return false;
  if (packets != nullptr) {
    const auto r =
        tv_test::parse_batch_result(std::string_view(out).substr(0, static_cast<size_t>(n)));
    for (const std::string& p : r.entries) packets->push_back(p);
  }
  return true;
}

std::vector<std::string> receive_requests(uint64_t ctx, const std::vector<std::string>& packets) {
  std::vector<std::string> out;
  for (size_t at = 0; at < packets.size(); at += kBatch) {
    const std::vector<std::string> part(
        packets.begin() + static_cast<ptrdiff_t>(at),
        packets.begin() + static_cast<ptrdiff_t>(std::min<size_t>(at + kBatch, packets.size())));
    out.push_back(tv_test::receive_batch_request(ctx, "", part));
  }
  return out;
}

bool receive_one(const std::string& request, std::string& out) {
  if (out.size() < 64 * request.size() + 4096) out.resize(64 * request.size() + 4096);
  return tv_fusion_receive_batch_v1(request.data(), request.size(), out.data(), out.size()) > 0;
}

// The calling thread's CPU time: what the code costs, on a machine that
// may be busy with other work.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_SendSources(benchmark::State& st) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    const uint64_t ctx = g_next_ctx++;
    raise_budgets(ctx);
    const uint64_t let_go = tv::counter_value(tv::Counter::kEvictedSources);
    std::string out;
    const size_t rss0 = resident_bytes();
    for (const std::string& r : send_requests(ctx, n, 0)) send_one(r, out, nullptr);
    const size_t learned = resident_bytes() - rss0;
    double timed = 0;
    for (uint32_t step = 1; step <= kSteps; ++step) {
      const std::vector<std::string> requests = send_requests(ctx, n, step);
      const double t0 = cpu_seconds();
      for (const std::string& r : requests) send_one(r, out, nullptr);
      timed += cpu_seconds() - t0;
    }
    st.SetIterationTime(timed);
    st.counters["ns"] = 1e9 * timed / (double{1} * n * kSteps);
    st.counters["state_B"] = static_cast<double>(state_bytes(ctx)) / n;
    st.counters["rss_B"] = static_cast<double>(learned) / n;
    st.counters["let_go"] =
        static_cast<double>(tv::counter_value(tv::Counter::kEvictedSources) - let_go);
    drop_sources(ctx);
  }
}
BENCHMARK(BM_SendSources)
    ->Arg(300)
    ->Arg(30000)
    ->Arg(300000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReceiveSources(benchmark::State& st) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    const uint64_t send_ctx = g_next_ctx++, ctx = g_next_ctx++;
    raise_budgets(send_ctx);
    raise_budgets(ctx);
    std::string out;
    std::vector<std::vector<std::string>> rounds(kSteps + 1);
    for (uint32_t step = 0; step <= kSteps; ++step) {
      std::vector<std::string> packets;
      for (const std::string& r : send_requests(send_ctx, n, step)) send_one(r, out, &packets);
      rounds[step] = receive_requests(ctx, packets);
    }
    drop_sources(send_ctx);
    ::malloc_trim(0);
    const uint64_t let_go = tv::counter_value(tv::Counter::kEvictedSources);
    const size_t rss0 = resident_bytes();
    for (const std::string& r : rounds[0]) receive_one(r, out);
    double timed = 0;
    for (uint32_t step = 1; step <= kSteps; ++step) {
      const double t0 = cpu_seconds();
      for (const std::string& r : rounds[step]) receive_one(r, out);
      timed += cpu_seconds() - t0;
    }
    const size_t learned = resident_bytes() - rss0;
    st.SetIterationTime(timed);
    st.counters["ns"] = 1e9 * timed / (double{1} * n * kSteps);
    st.counters["state_B"] = static_cast<double>(state_bytes(ctx)) / n;
    st.counters["rss_B"] = static_cast<double>(learned) / n;
    st.counters["let_go"] =
        static_cast<double>(tv::counter_value(tv::Counter::kEvictedSources) - let_go);
    drop_sources(ctx);
  }
}
BENCHMARK(BM_ReceiveSources)
    ->Arg(300)
    ->Arg(30000)
    ->Arg(300000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr uint32_t kThreadSources = 2000;
constexpr uint32_t kThreadSteps = 16;

// The sources of one thread: 2000 of its own, or its share of the one
// context's 2000.
uint32_t thread_first(const benchmark::State& st, uint32_t base) {
  if (st.range(0) == 0) return base + static_cast<uint32_t>(st.thread_index()) * kThreadSources;
  return base + static_cast<uint32_t>(st.thread_index()) * (kThreadSources / st.threads());
}
uint32_t thread_sources(const benchmark::State& st) {
  return st.range(0) == 0 ? kThreadSources : kThreadSources / static_cast<uint32_t>(st.threads());
}

// Contexts of the thread benchmarks: one pair for all threads, or one pair a
// thread; each run of its own.
uint64_t thread_ctx(const benchmark::State& st, uint64_t side) {
  const uint64_t run = side << 40 | uint64_t(st.threads()) << 20 | uint64_t(st.range(0)) << 16;
  return 0x7EAD000000000000u + run +
         (st.range(0) != 0 ? 0 : 2 * static_cast<uint64_t>(st.thread_index()));
}

void BM_SendThreads(benchmark::State& st) {
  const uint32_t first = thread_first(st, 10'000'000), n = thread_sources(st);
  std::vector<std::vector<std::string>> steps;
  std::string out;
  for (auto _ : st) {
    st.PauseTiming();
    const uint64_t ctx = thread_ctx(st, 1);
    if (steps.empty()) {
      for (uint32_t s = 0; s <= kThreadSteps; ++s) steps.push_back(send_requests(ctx, n, s, first));
      for (const std::string& r : steps[0]) send_one(r, out, nullptr);
    }
    st.ResumeTiming();
    for (uint32_t s = 1; s <= kThreadSteps; ++s) {
      for (const std::string& r : steps[s]) send_one(r, out, nullptr);
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * n * kThreadSteps);
}
BENCHMARK(BM_SendThreads)
    ->ArgName("shared")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1);

void BM_ReceiveThreads(benchmark::State& st) {
  const uint32_t first = thread_first(st, 20'000'000), n = thread_sources(st);
  std::vector<std::vector<std::string>> steps;
  std::string out;
  for (auto _ : st) {
    st.PauseTiming();
    if (steps.empty()) {
      const uint64_t ctx = thread_ctx(st, 2);
      const uint64_t send_ctx = g_next_ctx++;
      for (uint32_t s = 0; s <= kThreadSteps; ++s) {
        std::vector<std::string> packets;
        for (const std::string& r : send_requests(send_ctx, n, s, first)) {
          send_one(r, out, &packets);
        }
        steps.push_back(receive_requests(ctx + 1, packets));
      }
    }
    // Each pass reads the whole series again: the full packets of the first
    // step make every source start over from the same values.
    for (const std::string& r : steps[0]) receive_one(r, out);
    st.ResumeTiming();
    for (uint32_t s = 1; s <= kThreadSteps; ++s) {
      for (const std::string& r : steps[s]) receive_one(r, out);
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * n * kThreadSteps);
}
BENCHMARK(BM_ReceiveThreads)
    ->ArgName("shared")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1);

// The second batch form of the day's readings, flags 0 or strict.
std::string v2_request(uint64_t ctx, uint32_t flags, const std::vector<BatchItem>& items) {
  std::string r;
  tv::append_u64be(r, tv_test::gen_compressor().handle);
  tv::append_u64be(r, ctx);
  tv::append_u32be(r, flags);
  tv::append_u32be(r, 0);
  tv::append_u32be(r, static_cast<uint32_t>(items.size()));
  tv::append_u32be(r, 0);
  for (const BatchItem& item : items) {
    tv::append_u32be(r, item.aid);
    r.push_back(static_cast<char>(item.force));
    tv::append_u32be(r, static_cast<uint32_t>(item.record.size()));
    r += item.record;
  }
  return r;
}

void BM_SendStrict(benchmark::State& st) {
  const uint32_t flags = st.range(0) != 0 ? TV_BATCH_FLAG_STRICT : 0;
  const uint64_t ctx = g_next_ctx++;
  constexpr uint32_t kSources = 300;
  std::vector<std::string> requests;
  for (uint32_t step = 0; step <= kThreadSteps; ++step) {
    std::vector<BatchItem> items;
    for (uint32_t a = 0; a < kSources; ++a)
      items.push_back({a, 0, tv_test::day_reading(a, step).record()});
    requests.push_back(v2_request(ctx, flags, items));
  }
  std::string out(TV_PIPELINE_BATCH_V2_OUT_BOUND(requests[0].size(), tv_test::kGenLongest) * 2,
                  '\0');
  for (const std::string& r : requests)
    tv_pipeline_batch_v2(r.data(), r.size(), out.data(), out.size());
  size_t next = 1;
  for (auto _ : st) {
    const std::string& r = requests[next];
    next = next == kThreadSteps ? 1 : next + 1;
    benchmark::DoNotOptimize(tv_pipeline_batch_v2(r.data(), r.size(), out.data(), out.size()));
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kSources);
  st.counters["per_reading"] = benchmark::Counter(
      kSources, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendStrict)->ArgName("strict")->Arg(0)->Arg(1);

}  // namespace
