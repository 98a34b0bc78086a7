#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "fusion/fusion_state.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"

namespace {

struct FakeClock {
  uint64_t operator()() const { return now.load(); }
  std::atomic<uint64_t> now{1'700'000'000};
};

// Marks a state so a test can tell it from a fresh one.
void mark(tv::FusionState& state) {
  tv::MutexLock lock(state.mu);
  state.source(1);
}
bool is_marked(tv::FusionState& state) {
  tv::MutexLock lock(state.mu);
  return state.find_source(1) != nullptr;
}

class ContextTableTest : public testing::Test {
 protected:
  FakeClock clock_;
  tv::ContextTable contexts_{std::ref(clock_)};
};

TEST_F(ContextTableTest, ZeroAndOneShareAState) {
  auto zero = contexts_.get_or_create(0);
  EXPECT_EQ(contexts_.get_or_create(1), zero);
  EXPECT_NE(contexts_.get_or_create(2), zero);
  EXPECT_EQ(contexts_.size(), 2u);
}

TEST_F(ContextTableTest, FindNeitherCreatesNorRefreshes) {
  EXPECT_EQ(contexts_.find(7), nullptr);
  EXPECT_EQ(contexts_.size(), 0u);
  auto state = contexts_.get_or_create(7);
  clock_.now += 3000;
  EXPECT_EQ(contexts_.find(7), state);
  const auto one = contexts_.get_or_create(1);
  EXPECT_EQ(contexts_.find(0), one);
  // find left 7's stamp 3000 s back: 700 s later it is idle too long.
  clock_.now += 700;
  EXPECT_NE(contexts_.get_or_create(7), state);
}

TEST_F(ContextTableTest, IdleLimit) {
  static const struct {
    uint64_t idle_s;
    bool survives;
  } kCases[] = {{0, true}, {1, true}, {3599, true}, {3600, true}, {3601, false}, {100000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.idle_s);
    const uint64_t id = 100 + c.idle_s;
    std::weak_ptr<tv::FusionState> first;
    {
      auto state = contexts_.get_or_create(id);
      mark(*state);
      first = state;
    }
    clock_.now += c.idle_s;
    auto again = contexts_.get_or_create(id);
    EXPECT_EQ(is_marked(*again), c.survives);
    EXPECT_EQ(first.expired(), !c.survives);
  }
}

TEST_F(ContextTableTest, EveryCallPurgesIdleContexts) {
  auto old_state = contexts_.get_or_create(7);
  std::weak_ptr<tv::FusionState> old_weak = old_state;
  old_state.reset();
  clock_.now += 1800;
  contexts_.get_or_create(8);
  clock_.now += 1801;  // 7 is now 3601 s idle, 8 only 1801 s
  contexts_.get_or_create(9);
  EXPECT_TRUE(old_weak.expired());
  EXPECT_EQ(contexts_.size(), 2u);
}

TEST_F(ContextTableTest, LookupsRefreshTheStamp) {
  auto state = contexts_.get_or_create(5);
  mark(*state);
  for (int i = 0; i < 10; ++i) {
    clock_.now += 3000;
    EXPECT_EQ(contexts_.get_or_create(5), state);
  }
  EXPECT_TRUE(is_marked(*state));
}

TEST_F(ContextTableTest, StampsAfterNowCountAsFresh) {
  auto state = contexts_.get_or_create(5);
  clock_.now -= 100000;  // the wall clock stepped back
  contexts_.get_or_create(6);
  EXPECT_EQ(contexts_.get_or_create(5), state);
  // Back to the present: 5's stamp was refreshed to the earlier time and it
  // has now been idle for 100000 s.
  clock_.now += 100000;
  EXPECT_NE(contexts_.get_or_create(5), state);
}

TEST_F(ContextTableTest, CapacityDropsTheOldestStamp) {
  std::vector<std::weak_ptr<tv::FusionState>> states;
  for (uint64_t id = 1; id <= tv::kContextCapacity; ++id) {
    states.push_back(contexts_.get_or_create(id));
    clock_.now += 1;
  }
  ASSERT_EQ(contexts_.size(), tv::kContextCapacity);
  auto alive = [&] {
    size_t n = 0;
    for (auto& s : states) n += !s.expired();
    return n;
  };
  ASSERT_EQ(alive(), tv::kContextCapacity);

  // A known id at the cap drops nothing and becomes the newest.
  contexts_.get_or_create(1);
  EXPECT_EQ(contexts_.size(), tv::kContextCapacity);
  EXPECT_EQ(alive(), tv::kContextCapacity);

  // A new id drops the oldest stamp, which is now context 2's.
  contexts_.get_or_create(100000);
  EXPECT_EQ(contexts_.size(), tv::kContextCapacity);
  EXPECT_TRUE(states[1].expired());
  EXPECT_FALSE(states[0].expired());
  EXPECT_EQ(alive(), tv::kContextCapacity - 1);

  // One at a time: the next new id drops context 3.
  contexts_.get_or_create(100001);
  EXPECT_TRUE(states[2].expired());
  EXPECT_EQ(alive(), tv::kContextCapacity - 2);
}

TEST_F(ContextTableTest, CapacityWithEqualStampsDropsExactlyOne) {
  std::vector<std::weak_ptr<tv::FusionState>> states;
  for (uint64_t id = 1; id <= tv::kContextCapacity; ++id)
    states.push_back(contexts_.get_or_create(id));
  contexts_.get_or_create(0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(contexts_.size(), tv::kContextCapacity);
  size_t expired = 0;
  for (auto& s : states) expired += s.expired();
  EXPECT_EQ(expired, 1u);
}

TEST_F(ContextTableTest, DroppedStateLivesOnWithItsHolder) {
  auto held = contexts_.get_or_create(5);
  mark(*held);
  clock_.now += 3601;
  auto fresh = contexts_.get_or_create(5);
  EXPECT_NE(fresh, held);
  EXPECT_TRUE(is_marked(*held));
  EXPECT_FALSE(is_marked(*fresh));
}

TEST(ProcessContextTable, ZeroAndOneShareAState) {
  auto& contexts = tv::context_table();
  EXPECT_EQ(contexts.get_or_create(0), contexts.get_or_create(1));
  EXPECT_EQ(&contexts, &tv::context_table());
}

}  // namespace

namespace {

// Keys are what only the host can give back: a context that holds them
// stays, idle or not, and does not count against the cap.
TEST_F(ContextTableTest, ContextsHoldingKeysArePinned) {
  const uint8_t key[tv::kSourceKeyBytes] = {1, 2, 3};
  auto keyed = contexts_.get_or_create(42);
  std::weak_ptr<tv::FusionState> weak = keyed;
  {
    tv::MutexLock lock(keyed->mu);
    keyed->keys.set(7, key);
  }
  keyed.reset();
  contexts_.refresh_pin(42);

  clock_.now += 100000;
  for (uint64_t id = 1000; id < 1000 + tv::kContextCapacity + 5; ++id) contexts_.get_or_create(id);
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(contexts_.size(), tv::kContextCapacity + 1);
  ASSERT_EQ(contexts_.get_or_create(42), weak.lock());

  // Without its last key it is an ordinary context again.
  {
    auto state = weak.lock();
    tv::MutexLock lock(state->mu);
    state->keys.remove(7);
  }
  contexts_.refresh_pin(42);
  clock_.now += 3601;
  contexts_.get_or_create(1);
  EXPECT_TRUE(weak.expired());

  contexts_.refresh_pin(999999);  // unknown: nothing happens
  EXPECT_EQ(contexts_.find(999999), nullptr);
}

}  // namespace
