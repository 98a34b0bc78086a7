// Process-wide tables of shared objects addressed by 64-bit handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "wire/mutex.h"

namespace tv {

template <class T>
class HandleTable {
 public:
  explicit HandleTable(uint64_t first_handle) : next_(first_handle) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The number is taken before the lock, so handles follow creation order
  // and are never given out twice.
  uint64_t add(std::shared_ptr<T> object) {
    const uint64_t handle = next_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lock(mu_);
    entries_[handle] = std::move(object);
    return handle;
  }

  std::shared_ptr<T> get(uint64_t handle) const {
    if (handle == 0) return nullptr;
    MutexLock lock(mu_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second;
  }

  // 1 when the handle was present. The table's reference is released after
  // the lock, so a destructor never runs under it.
  int remove(uint64_t handle) {
    if (handle == 0) return 0;
    std::shared_ptr<T> released;
    {
      MutexLock lock(mu_);
      auto it = entries_.find(handle);
      if (it == entries_.end()) return 0;
      released = std::move(it->second);
      entries_.erase(it);
    }
    return 1;
  }

 private:
  std::atomic<uint64_t> next_;
  mutable Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<T>> entries_ TV_GUARDED_BY(mu_);
};

}  // namespace tv
