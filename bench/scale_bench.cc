// Many sources in one process: the pipeline batch and the receive batch
// over fleets of the generated day's shape (tests/common/day_fleet.h).
//
//   BM_SendSources/N, BM_ReceiveSources/N: N sources in one context, a few
//     readings each after the first; CPU ns a reading after the first, and the
//     bytes a source costs as the state counts them ("state_B") and as
//     resident memory grew while the fleet was learned ("rss_B"). The
//     budgets are raised so that every source stays ("let_go" counts those
//     that did not).
//   BM_SendThreads/threads/shared, BM_ReceiveThreads/threads/shared:
//     readings a second over all threads by the wall clock, with 1, 2, 4 and
//     8 threads: each on a context of its own with 2000 sources (shared 0),
//     or all on one context whose 2000 sources they share out (shared 1).
//     The run ends with a table of these rows and their ratios to one
//     thread (medians when repeated).
//   BM_SendStrict/strict: the second batch form with and without strict
//     mode over the same readings.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

// The thread's CPU seconds that running the requests of steps 1 to kSteps
// takes, the requests of each step made first (untimed) by requests_of.
template <class RequestsOf, class Run>
double cpu_over_steps(RequestsOf requests_of, Run run) {
  double timed = 0;
  for (uint32_t step = 1; step <= kSteps; ++step) {
    const auto& requests = requests_of(step);
    const double t0 = cpu_seconds();
    for (const std::string& r : requests) run(r);
    timed += cpu_seconds() - t0;
  }
  return timed;
}

// The counters of a sources row, whose timed steps took timed seconds;
// learned is what resident memory grew by while ctx learned its n sources,
// let_go the count of sources let go before.
void report_sources(benchmark::State& st, uint32_t n, double timed, uint64_t ctx, size_t learned,
                    uint64_t let_go) {
  st.SetIterationTime(timed);
  st.counters["ns"] = 1e9 * timed / (double{1} * n * kSteps);
  st.counters["state_B"] = static_cast<double>(state_bytes(ctx)) / n;
  st.counters["rss_B"] = static_cast<double>(learned) / n;
  st.counters["let_go"] =
      static_cast<double>(tv::counter_value(tv::Counter::kEvictedSources) - let_go);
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
    const double timed = cpu_over_steps([&](uint32_t step) { return send_requests(ctx, n, step); },
                                        [&](const std::string& r) { send_one(r, out, nullptr); });
    report_sources(st, n, timed, ctx, learned, let_go);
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
    const double timed = cpu_over_steps(
        [&](uint32_t step) -> const std::vector<std::string>& { return rounds[step]; },
        [&](const std::string& r) { receive_one(r, out); });
    report_sources(st, n, timed, ctx, resident_bytes() - rss0, let_go);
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
constexpr auto kWindow = std::chrono::milliseconds(50);

// One worker of a thread row, made on a thread of its own: it answers its
// calls one after the other, in a cycle that it can repeat for ever.
class Worker {
 public:
  virtual ~Worker() = default;
  // Runs the next call of the cycle; returns the readings it carried.
  virtual uint32_t next() = 0;
  // Whether every call so far succeeded.
  bool ok() const { return ok_; }

 protected:
  void note(bool call_ok) { ok_ = ok_ && call_ok; }

 private:
  bool ok_ = true;
};

// What a worker of a row works on: its sources, and its contexts (the
// row's one pair, or a pair of its own).
struct WorkerPlan {
  uint32_t first = 0;  // its first source
  uint32_t sources = 0;
  uint64_t send_ctx = 0;
  uint64_t receive_ctx = 0;
};

using MakeWorker = std::unique_ptr<Worker> (*)(const WorkerPlan&);

// Receiving replies that carried an error, so far.
uint64_t refusals() {
  uint64_t n = 0;
  for (auto c = static_cast<uint8_t>(tv::Counter::kErrorInvalidJson);
       c <= static_cast<uint8_t>(tv::Counter::kErrorSourceLetGo); ++c) {
    n += tv::counter_value(static_cast<tv::Counter>(c));
  }
  return n;
}

// A thread row: range(0) workers, each on its own contexts with
// kThreadSources sources (range(1) 0), or all on one pair whose
// kThreadSources sources they share out (range(1) 1). An iteration is a
// window of kWindow in which all workers start together and run calls until
// told to stop; its time is the wall clock from the start until the last
// worker's last call ended. The row's rate is then the readings all threads
// read in a second, waits for a core or a lock included; a worker that the
// machine's other work keeps off its core reads less in the window rather
// than holding up the others.
void run_thread_row(benchmark::State& st, uint32_t base, MakeWorker make) {
  const uint64_t errors = refusals();
  const auto threads = static_cast<uint32_t>(st.range(0));
  const bool shared = st.range(1) != 0;
  const uint64_t row_ctx = g_next_ctx.fetch_add(2 * threads);
  std::vector<WorkerPlan> plans(threads);
  for (uint32_t w = 0; w < threads; ++w) {
    WorkerPlan& plan = plans[w];
    plan.sources = shared ? kThreadSources / threads : kThreadSources;
    plan.first = base + w * plan.sources;
    plan.send_ctx = shared ? row_ctx : row_ctx + 2 * w;
    plan.receive_ctx = plan.send_ctx + 1;
  }

  std::barrier<> sync(static_cast<ptrdiff_t>(threads) + 1);
  std::atomic<bool> stop{false}, done{false};
  std::atomic<uint64_t> readings{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (uint32_t w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      const std::unique_ptr<Worker> worker = make(plans[w]);
      for (;;) {
        sync.arrive_and_wait();  // start
        if (done.load()) break;
        uint64_t n = 0;
        do {
          n += worker->next();
        } while (!stop.load(std::memory_order_relaxed));
        readings += n;
        sync.arrive_and_wait();  // stopped
      }
      if (!worker->ok()) failed.store(true);
    });
  }
  uint64_t total = 0;
  for (auto _ : st) {
    stop.store(false);
    readings.store(0);
    sync.arrive_and_wait();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    stop.store(true);
    sync.arrive_and_wait();
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    total += readings.load();
  }
  done.store(true);
  sync.arrive_and_wait();
  for (std::thread& t : pool) t.join();
  for (const WorkerPlan& plan : plans) {
    drop_sources(plan.send_ctx);
    drop_sources(plan.receive_ctx);
  }
  if (failed.load()) st.SkipWithError("a call failed");
  if (refusals() != errors) st.SkipWithError("packets were refused");
  st.SetItemsProcessed(static_cast<int64_t>(total));
  st.counters["per_thread"] =
      benchmark::Counter(static_cast<double>(total) / threads, benchmark::Counter::kIsRate);
}

// The requests of steps 1 to kThreadSteps, made by send_requests or
// receive_requests for n sources, to be run in turn, for ever.
class Cycle {
 public:
  void add_step(std::vector<std::string> requests) {
    for (std::string& r : requests) requests_.push_back(std::move(r));
  }
  // The next request, and the readings it carries: kBatch, or what the
  // last request of a step holds of n.
  std::pair<const std::string&, uint32_t> next(uint32_t n) {
    const uint32_t per_step = (n + kBatch - 1) / kBatch;
    const uint32_t in_step = static_cast<uint32_t>(at_ % per_step);
    const std::string& r = requests_[at_];
    at_ = at_ + 1 == requests_.size() ? 0 : at_ + 1;
    return {r, std::min(kBatch, n - in_step * kBatch)};
  }

 private:
  std::vector<std::string> requests_;
  size_t at_ = 0;
};

// Sends steps 1 to kThreadSteps of its sources in turn, after their first
// readings.
class SendWorker final : public Worker {
 public:
  explicit SendWorker(const WorkerPlan& plan) : n_(plan.sources) {
    for (const std::string& r : send_requests(plan.send_ctx, n_, 0, plan.first)) {
      send_one(r, out_, nullptr);
    }
    for (uint32_t s = 1; s <= kThreadSteps; ++s) {
      cycle_.add_step(send_requests(plan.send_ctx, n_, s, plan.first));
    }
  }
  uint32_t next() override {
    const auto [request, readings] = cycle_.next(n_);
    note(send_one(request, out_, nullptr));
    return readings;
  }

 private:
  uint32_t n_;
  Cycle cycle_;
  std::string out_;
};

// Reads back the packets of steps 1 to kThreadSteps of its sources in
// turn. They are the packets of the sender's second round, whose step 1
// follows step kThreadSteps, so that after each round the receiving state
// is as it was before it and the round can come again.
class ReceiveWorker final : public Worker {
 public:
  explicit ReceiveWorker(const WorkerPlan& plan) : n_(plan.sources) {
    // Sources are the worker's own, shared context or not, so the packets
    // it reads are those of its sources alone.
    const auto packets_of = [&](uint32_t s) {
      std::vector<std::string> packets;
      for (const std::string& r : send_requests(plan.send_ctx, n_, s, plan.first)) {
        send_one(r, out_, &packets);
      }
      return receive_requests(plan.receive_ctx, packets);
    };
    for (uint32_t s = 0; s <= kThreadSteps; ++s) {
      for (const std::string& r : packets_of(s)) receive_one(r, out_);
    }
    for (uint32_t s = 1; s <= kThreadSteps; ++s) cycle_.add_step(packets_of(s));
  }
  uint32_t next() override {
    const auto [request, readings] = cycle_.next(n_);
    note(receive_one(request, out_));
    return readings;
  }

 private:
  uint32_t n_;
  Cycle cycle_;
  std::string out_;
};

template <class W>
std::unique_ptr<Worker> make_worker(const WorkerPlan& plan) {
  return std::make_unique<W>(plan);
}

void BM_SendThreads(benchmark::State& st) {
  run_thread_row(st, 10'000'000, make_worker<SendWorker>);
}
void BM_ReceiveThreads(benchmark::State& st) {
  run_thread_row(st, 20'000'000, make_worker<ReceiveWorker>);
}
BENCHMARK(BM_SendThreads)
    ->ArgNames({"threads", "shared"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->UseManualTime()
    ->MinTime(0.5);
BENCHMARK(BM_ReceiveThreads)
    ->ArgNames({"threads", "shared"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->UseManualTime()
    ->MinTime(0.5);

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

// Keeps the thread rows' readings a second (the median when repeated).
class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const auto rate = r.counters.find("items_per_second");
      if (rate != r.counters.end())
        rate_[r.run_name.function_name + "/" + r.run_name.args] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& row) const {
    auto it = rate_.find(row);
    return it == rate_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rate_;
};

void print_thread_table(const Capture& capture) {
  struct Column {
    const char* name;
    const char* row;
    const char* shared;
  };
  const Column columns[] = {{"send, own", "BM_SendThreads", "0"},
                            {"send, one", "BM_SendThreads", "1"},
                            {"receive, own", "BM_ReceiveThreads", "0"},
                            {"receive, one", "BM_ReceiveThreads", "1"}};
  const auto rate = [&](const Column& c, int threads) {
    return capture.rate(std::string(c.row) + "/threads:" + std::to_string(threads) +
                        "/shared:" + c.shared);
  };
  if (rate(columns[0], 1) == 0 && rate(columns[2], 1) == 0) return;
  std::printf("\nreadings a second over all threads (wall clock), and against one thread\n\n");
  std::printf("| threads |");
  for (const Column& c : columns) std::printf(" %s | ratio |", c.name);
  std::printf("\n|---:|");
  for (size_t i = 0; i < std::size(columns); ++i) std::printf("---:|---:|");
  std::printf("\n");
  for (int threads : {1, 2, 4, 8}) {
    std::printf("| %d |", threads);
    for (const Column& c : columns) {
      const double one = rate(c, 1), r = rate(c, threads);
      std::printf(" %.2f M | %.2f |", r / 1e6, one > 0 ? r / one : 0.0);
    }
    std::printf("\n");
  }
  const auto ratio = [&](const Column& c) {
    const double one = rate(c, 1);
    return one > 0 ? rate(c, 8) / one : 0.0;
  };
  std::printf("\n8 threads on their own contexts, target 6 times one: send %.2f, receive %.2f\n",
              ratio(columns[0]), ratio(columns[2]));
  std::printf("8 threads on one context, target one thread's speed: send %.2f, receive %.2f\n",
              ratio(columns[1]), ratio(columns[3]));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Capture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  benchmark::Shutdown();
  print_thread_table(capture);
  return 0;
}
