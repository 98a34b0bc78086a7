#include "wire/counters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <vector>

#include "wire/json_writer.h"
#include "wire/mutex.h"

namespace tv {
namespace {

// kCount stands last in the enum, so its value is the number of counters.
constexpr size_t kCounters = static_cast<size_t>(Counter::kCount);

struct CounterName {
  std::string_view group;
  std::string_view name;
};

// In the order of the enum; consecutive entries of one group form one object.
constexpr std::array<CounterName, kCounters> kNames{{
    {"received", "full"},
    {"received", "unchanged"},
    {"received", "diff"},
    {"sent", "full"},
    {"sent", "unchanged"},
    {"sent", "diff"},
    {"errors", "invalid_json"},
    {"errors", "invalid_packet"},
    {"errors", "packet_too_short"},
    {"errors", "incomplete_header"},
    {"errors", "unknown_command"},
    {"errors", "crc16_mismatch"},
    {"errors", "receive_failed"},
    {"errors", "stale_base"},
    {"errors", "unauthenticated"},
    {"errors", "replay"},
    {"errors", "limit"},
    {"errors", "source_let_go"},
    {"errors", "source_unnamed"},
    {"refused", "templates"},
    {"refused", "values"},
    {"refused", "signature_bytes"},
    {"refused", "context_bytes"},
    {"refused", "file_bytes"},
    {"refused", "registry_files"},
    {"registry", "loads"},
    {"registry", "load_failures"},
    {"registry", "saves"},
    {"registry", "save_failures"},
    {"registry", "moved_aside"},
    {"registry", "journal_damage"},
    {"registry", "journal_full"},
    {"evicted", "contexts"},
    {"evicted", "sources"},
}};

// One thread's counts. Only its thread writes them (a relaxed load and
// store, no read-modify-write on a shared line); readers load them.
struct alignas(64) ThreadBlock {
  std::array<std::atomic<uint64_t>, kCounters> n{};
};

// Every live thread's block, and the sums of threads that ended. Never
// destroyed, so a thread that ends after static destruction began still
// finds it.
struct Blocks {
  Mutex mu;
  std::vector<ThreadBlock*> live TV_GUARDED_BY(mu);
  std::array<uint64_t, kCounters> retired TV_GUARDED_BY(mu){};
};

Blocks& blocks() {
  static Blocks* b = new Blocks();
  return *b;
}

// Registers the thread's block on its first count and folds it into the
// retired sums when the thread ends.
class ThreadCounters {
 public:
  ThreadCounters() {
    Blocks& b = blocks();
    MutexLock lock(b.mu);
    b.live.push_back(&block_);
  }
  ~ThreadCounters() {
    Blocks& b = blocks();
    MutexLock lock(b.mu);
    for (size_t i = 0; i < kCounters; ++i) {
      b.retired[i] += block_.n[i].load(std::memory_order_relaxed);
    }
    b.live.erase(std::find(b.live.begin(), b.live.end(), &block_));
  }
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  ThreadBlock& block() { return block_; }

 private:
  ThreadBlock block_;
};

ThreadBlock& thread_block() {
  thread_local ThreadCounters counters;
  return counters.block();
}

std::array<uint64_t, kCounters> sums() {
  Blocks& b = blocks();
  MutexLock lock(b.mu);
  std::array<uint64_t, kCounters> total = b.retired;
  for (const ThreadBlock* t : b.live) {
    for (size_t i = 0; i < kCounters; ++i) total[i] += t->n[i].load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace

RefusalMark::RefusalMark() {
  const ThreadBlock& t = thread_block();
  for (size_t i = kFirst; i <= kLast; ++i) at_[i - kFirst] = t.n[i].load(std::memory_order_relaxed);
}

void RefusalMark::take_back() const {
  ThreadBlock& t = thread_block();
  for (size_t i = kFirst; i <= kLast; ++i) t.n[i].store(at_[i - kFirst], std::memory_order_relaxed);
}

void count(Counter c, uint64_t n) {
  std::atomic<uint64_t>& slot = thread_block().n[static_cast<size_t>(c)];
  slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t counter_value(Counter c) { return sums()[static_cast<size_t>(c)]; }

void append_counters_json(std::string& out) {
  const std::array<uint64_t, kCounters> total = sums();
  JsonWriter j(out);
  j.begin_object();
  for (size_t i = 0; i < kCounters; ++i) {
    if (i == 0 || kNames[i].group != kNames[i - 1].group) {
      if (i != 0) j.end_object();
      j.key(kNames[i].group);
      j.begin_object();
    }
    j.key(kNames[i].name);
    j.u64(total[i]);
  }
  j.end_object();
  j.end_object();
}

}  // namespace tv
