/*
 * Checks that counts add up across threads and appear in the JSON text. Both tests count on the
 * same shared counter, so each reads its value first and compares against that base, which lets
 * them run in either order or more than once.
 */
#include "wire/counters.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tv {
namespace {

TEST(Counters, GroupedObjectCarriesEachCount) {
  const uint64_t before = counter_value(Counter::kRegistryMovedAside);
  count(Counter::kRegistryMovedAside, 3);
  EXPECT_EQ(counter_value(Counter::kRegistryMovedAside), before + 3);

  std::string text;
  append_counters_json(text);
  // A search from the end limited to position 0 can match only at the start, so this tests a
  // prefix.
  EXPECT_EQ(text.rfind(R"({"received":{"full":)", 0), 0u) << text;
  // The comma ends the number: a search for 3 must not be met by 31.
  EXPECT_NE(text.find(R"("moved_aside":)" + std::to_string(before + 3) + ","), std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), "}}");
  for (const char* group :
       {R"("sent":{)", R"("errors":{)", R"("refused":{)", R"("registry":{)", R"(},"evicted":{)"}) {
    EXPECT_NE(text.find(group), std::string::npos) << group;
  }
}

// Counts made on other threads add up, both while those threads live and
// after they ended.
TEST(Counters, ThreadsCountIntoOneSum) {
  const uint64_t before = counter_value(Counter::kRegistryMovedAside);
  constexpr int kThreads = 4;
  constexpr uint64_t kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (uint64_t i = 0; i < kEach; ++i) count(Counter::kRegistryMovedAside);
    });
  }
  for (std::thread& t : threads) t.join();
  count(Counter::kRegistryMovedAside, 2);
  // The threads are joined by now, so this expects before + 4002, with 4000 of it counted by ended
  // threads.
  EXPECT_EQ(counter_value(Counter::kRegistryMovedAside), before + kThreads * kEach + 2);
  std::string text;
  append_counters_json(text);
  EXPECT_NE(text.find(R"("moved_aside":)" + std::to_string(before + kThreads * kEach + 2)),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tv
