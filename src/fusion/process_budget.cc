#include "fusion/process_budget.h"

#include <atomic>

namespace tv {
namespace {

std::atomic<uint64_t> g_limit{kDefaultProcessBytes};
std::atomic<uint64_t> g_granted{0};

}  // namespace

void set_process_bytes(uint64_t bytes) {
  g_limit.store(bytes != 0 ? bytes : kDefaultProcessBytes, std::memory_order_relaxed);
}

uint64_t process_bytes() { return g_limit.load(std::memory_order_relaxed); }

uint64_t process_granted_bytes() { return g_granted.load(std::memory_order_relaxed); }

size_t BudgetGrant::fit(size_t need) {
  // Steps grow with the grant, so a state asks about as often at any size
  // (once in every eighth of growth) and a small one holds little.
  const size_t step = granted_ / 8 + kGrantStepBytes;
  if (need > granted_) {
    const uint64_t want = need - granted_ < step ? step : need - granted_;
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    uint64_t now = g_granted.load(std::memory_order_relaxed);
    uint64_t take;
    do {
      // As much of want as the budget has left; at least what need lacks
      // is the aim, but a part of it still helps.
      take = now >= limit ? 0 : (limit - now < want ? limit - now : want);
      if (take == 0) return granted_;
    } while (!g_granted.compare_exchange_weak(now, now + take, std::memory_order_relaxed));
    granted_ += static_cast<size_t>(take);
  } else if (granted_ - need > 2 * step || (need == 0 && granted_ != 0)) {
    const size_t keep = need == 0 ? 0 : need + step;
    g_granted.fetch_sub(granted_ - keep, std::memory_order_relaxed);
    granted_ = keep;
  }
  return granted_;
}

}  // namespace tv
