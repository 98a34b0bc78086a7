#include "fusion/aid_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace tv {
namespace {

// Against std::set through inserts and erases that leave erased slots
// behind, regrow the table and touch the ends of the id range.
TEST(AidSet, AgreesWithASet) {
  AidSet got;
  std::set<uint32_t> want;
  uint64_t x = 7;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const uint32_t pick = static_cast<uint32_t>(x >> 40) % 3000;
    const uint32_t aid = pick == 0 ? UINT32_MAX : pick == 1 ? 0 : pick * 2654435761u;
    if ((x >> 20) % 3 == 0) {
      got.erase(aid);
      want.erase(aid);
    } else {
      got.insert(aid);
      want.insert(aid);
    }
    ASSERT_EQ(got.size(), want.size());
  }
  for (uint32_t pick = 0; pick < 3000; ++pick) {
    const uint32_t aid = pick == 0 ? UINT32_MAX : pick == 1 ? 0 : pick * 2654435761u;
    EXPECT_EQ(got.contains(aid), want.count(aid) == 1) << aid;
  }
  // Sized by what it holds, not by what it once held.
  EXPECT_LE(got.bytes(), 16 * sizeof(uint32_t) * (want.size() + 16));
  for (const uint32_t aid : want) got.erase(aid);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_EQ(got.bytes(), 0u);
}

}  // namespace
}  // namespace tv
