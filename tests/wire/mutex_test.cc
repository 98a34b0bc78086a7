// The lock under contention: whichever way a waiter gets it (polling, or
// woken from its sleep), no two threads are ever inside at once and every
// waiter gets in. Meant to run clean under ThreadSanitizer too.
#include "wire/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tv_test {
namespace {

struct Guarded {
  tv::Mutex mu;
  uint64_t total TV_GUARDED_BY(mu) = 0;
  int inside TV_GUARDED_BY(mu) = 0;
};

// Threads that take the lock over and over, each holding it for `hold`: held
// briefly, the polling waiter takes it; held past the polling limit, the
// waiters sleep and are woken.
TEST(Mutex, OneHolderAtATimeAndEveryWaiterGetsIn) {
  struct Case {
    int threads;
    int rounds;
    std::chrono::microseconds hold;
  };
  const Case cases[] = {
      {8, 2000, std::chrono::microseconds(0)},
      {8, 200, std::chrono::microseconds(20)},
      {4, 6, tv::Mutex::kSpinLimit * 2},
  };
  for (const Case& c : cases) {
    Guarded g;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int r = 0; r < c.rounds; ++r) {
          tv::MutexLock lock(g.mu);
          if (++g.inside != 1) ++overlaps;
          if (c.hold.count() != 0) {
            const auto end = std::chrono::steady_clock::now() + c.hold;
            while (std::chrono::steady_clock::now() < end) {
            }
          }
          ++g.total;
          --g.inside;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    tv::MutexLock lock(g.mu);
    EXPECT_EQ(overlaps.load(), 0) << c.threads << " threads, hold " << c.hold.count() << " us";
    EXPECT_EQ(g.total, static_cast<uint64_t>(c.threads) * static_cast<uint64_t>(c.rounds));
  }
}

}  // namespace
}  // namespace tv_test
