#include "handles/context_table.h"

#include <time.h>

#include <vector>

namespace tv {

// The coarse clock: whole seconds need no more than its tick (a few
// milliseconds), and it is read without a system call or a clock-source
// read on every lookup.
uint64_t system_clock_s() {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

std::shared_ptr<FusionState> ContextTable::get_or_create(uint64_t ctx_id) {
  if (ctx_id == 0) ctx_id = 1;
  const uint64_t now = clock_();

  // Dropped states are released after the lock (declared before it), so a
  // large state is never torn down while other callers wait.
  std::vector<std::shared_ptr<FusionState>> dropped;
  MutexLock lock(mu_);
  // Age is now - stamp, or 0 for a stamp after now: an entry is idle too long
  // exactly when its stamp lies below now - limit.
  if (now > kContextIdleLimitS) {
    const uint64_t cutoff = now - kContextIdleLimitS;
    while (!by_stamp_.empty() && by_stamp_.begin()->first < cutoff) drop_oldest(dropped);
  }

  if (auto it = entries_.find(ctx_id); it != entries_.end()) {
    Entry& entry = it->second;
    if (entry.stamp == by_stamp_.end()) return entry.state;  // pinned
    if (entry.stamp->first != now) {
      // Re-keying the index node moves it without an allocation.
      auto node = by_stamp_.extract(entry.stamp);
      node.key() = now;
      entry.stamp = by_stamp_.insert(by_stamp_.end(), std::move(node));
    }
    return entry.state;
  }

  if (by_stamp_.size() >= kContextCapacity) drop_oldest(dropped);
  auto state = std::make_shared<FusionState>();
  auto stamp = by_stamp_.emplace_hint(by_stamp_.end(), now, ctx_id);
  entries_.emplace(ctx_id, Entry{state, stamp});
  return state;
}

void ContextTable::drop_oldest(std::vector<std::shared_ptr<FusionState>>& dropped) {
  auto oldest = by_stamp_.begin();
  auto entry = entries_.find(oldest->second);
  dropped.push_back(std::move(entry->second.state));
  entries_.erase(entry);
  by_stamp_.erase(oldest);
}

std::shared_ptr<FusionState> ContextTable::find(uint64_t ctx_id) const {
  if (ctx_id == 0) ctx_id = 1;
  MutexLock lock(mu_);
  auto it = entries_.find(ctx_id);
  return it == entries_.end() ? nullptr : it->second.state;
}

void ContextTable::refresh_pin(uint64_t ctx_id) {
  if (ctx_id == 0) ctx_id = 1;
  MutexLock lock(mu_);
  auto it = entries_.find(ctx_id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  bool pin;
  {
    MutexLock state_lock(entry.state->mu);
    pin = entry.state->keys.holds_any();
  }
  const bool pinned = entry.stamp == by_stamp_.end();
  if (pin && !pinned) {
    by_stamp_.erase(entry.stamp);
    entry.stamp = by_stamp_.end();
  } else if (!pin && pinned) {
    entry.stamp = by_stamp_.emplace(clock_(), ctx_id);
  }
}

size_t ContextTable::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace tv
