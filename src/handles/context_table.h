// Fusion states addressed by context id, for the request operations. The first
// use of an id creates its state; idle contexts age out and the count is
// capped, both only during lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fusion/fusion_state.h"
#include "wire/mutex.h"

namespace tv {

// Reads the wall clock as whole seconds since the UNIX epoch (0 for any time
// before it). A context table takes it as a function so tests can move time.
using Clock = std::function<uint64_t()>;
uint64_t system_clock_s();

// A context whose last lookup is more than this many seconds ago is dropped.
inline constexpr uint64_t kContextIdleLimitS = 3600;
// A new context is admitted only below this many entries.
inline constexpr size_t kContextCapacity = 2048;

class ContextTable {
 public:
  explicit ContextTable(Clock clock = system_clock_s) : clock_(std::move(clock)) {}
  ContextTable(const ContextTable&) = delete;
  ContextTable& operator=(const ContextTable&) = delete;

  // The state of ctx_id (0 means 1), created empty when missing. Every call
  // first drops the contexts idle for more than an hour; admitting a new one
  // at the cap drops the one with the oldest stamp. Never fails.
  //
  // Takes the table lock only around the map work: callers must not hold
  // any FusionState lock here, and lock the returned state afterwards.
  std::shared_ptr<FusionState> get_or_create(uint64_t ctx_id);

  // The state of ctx_id (0 means 1) when there is one; never creates one
  // and leaves its stamp alone.
  std::shared_ptr<FusionState> find(uint64_t ctx_id) const;

  size_t size() const;

  // Pins ctx_id while its state holds keys or requires them (read under the
  // state's lock), and unpins it otherwise. A pinned context is never let go
  // for idleness nor to make room: letting it go would drop its keys and
  // let unauthenticated packets of its sources through. Only the host pins
  // (by setting keys), so pinned contexts are as many as it keys; they do
  // not count against the cap. Does nothing for an unknown ctx_id.
  void refresh_pin(uint64_t ctx_id);

 private:
  // Stamp -> context id, so the idle purge and the oldest-stamp admission
  // look only at the front instead of scanning every entry.
  using StampIndex = std::multimap<uint64_t, uint64_t>;
  struct Entry {
    std::shared_ptr<FusionState> state;
    StampIndex::iterator stamp;  // by_stamp_.end() while pinned
  };

  // Moves the entry with the smallest stamp (any one of equals) to dropped.
  void drop_oldest(std::vector<std::shared_ptr<FusionState>>& dropped) TV_REQUIRES(mu_);

  const Clock clock_;
  mutable Mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_ TV_GUARDED_BY(mu_);
  StampIndex by_stamp_ TV_GUARDED_BY(mu_);  // the contexts that are not pinned
};

}  // namespace tv
