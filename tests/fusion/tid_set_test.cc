// The set of changed template ids: bits for the ids a frame carries, a
// sorted list for the rest; each id once, visited in ascending order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fusion/tid_set.h"

namespace {

std::vector<uint32_t> visited(const tv::TidSet& s) {
  std::vector<uint32_t> out;
  s.for_each([&](uint32_t tid) { out.push_back(tid); });
  return out;
}

TEST(TidSet, EachIdOnceInAscendingOrder) {
  tv::TidSet s;
  EXPECT_TRUE(s.empty());
  const std::vector<uint32_t> ids = {4294967295u, 256, 255, 64, 63, 0, 24, 70000, 256, 24, 0};
  for (uint32_t tid : ids) s.insert(tid);
  EXPECT_EQ(visited(s), (std::vector<uint32_t>{0, 24, 63, 64, 255, 256, 70000, 4294967295u}));
  for (uint32_t tid : ids) EXPECT_TRUE(s.contains(tid)) << tid;
  for (uint32_t tid : {1u, 62u, 65u, 254u, 257u, 69999u, 4294967294u})
    EXPECT_FALSE(s.contains(tid)) << tid;
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(visited(s), std::vector<uint32_t>{});
  s.insert(300);
  EXPECT_FALSE(s.empty());
  EXPECT_FALSE(s.contains(24));

  // A copy holds its own ids past the first 64.
  tv::TidSet copy = s;
  copy.insert(100);
  s.insert(200);
  EXPECT_EQ(visited(copy), (std::vector<uint32_t>{100, 300}));
  EXPECT_EQ(visited(s), (std::vector<uint32_t>{200, 300}));
}

}  // namespace
