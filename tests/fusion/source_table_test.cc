#include "fusion/source_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace tv {
namespace {

struct Rec {
  std::string text;  // on the heap, so that a record destroyed twice or never shows
};

struct Want {
  std::string text;
  const Rec* at;  // where the record was made: it never moves
};

// Against std::map through inserts and erases over ids that crowd a few
// home slots (runs that wrap around the table's end), with every record
// staying where it was made while others come and go.
TEST(SourceTable, AgreesWithAMapAndRecordsStayPut) {
  SourceTable<Rec> got;
  std::map<uint32_t, Want> want;
  uint64_t x = 11;
  for (int i = 0; i < 40000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const uint32_t pick = static_cast<uint32_t>(x >> 40) % 2500;
    const uint32_t aid = pick < 1000 ? pick : pick == 1000 ? UINT32_MAX : pick << 20;
    if ((x >> 20) % 3 == 0) {
      got.erase(aid);
      want.erase(aid);
    } else {
      auto [rec, made] = got.try_emplace(aid);
      auto [w, added] = want.try_emplace(aid, Want{"", rec});
      ASSERT_EQ(made, added) << aid;
      ASSERT_EQ(rec, w->second.at) << aid;
      rec->text.assign(64, static_cast<char>('a' + i % 26));
      w->second.text = rec->text;
    }
    ASSERT_EQ(got.size(), want.size());
  }
  for (uint32_t pick = 0; pick < 2500; ++pick) {
    const uint32_t aid = pick < 1000 ? pick : pick == 1000 ? UINT32_MAX : pick << 20;
    const Rec* rec = got.find(aid);
    const auto w = want.find(aid);
    ASSERT_EQ(rec != nullptr, w != want.end()) << aid;
    if (rec == nullptr) continue;
    EXPECT_EQ(rec, w->second.at) << aid;
    EXPECT_EQ(rec->text, w->second.text) << aid;
  }
  size_t visited = 0;
  got.for_each([&](uint32_t aid, const Rec& rec) {
    ++visited;
    EXPECT_EQ(&rec, want.at(aid).at);
  });
  EXPECT_EQ(visited, want.size());
  for (const auto& [aid, w] : want) got.erase(aid);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_EQ(got.find(0), nullptr);
  // Usable again after it let go of everything.
  EXPECT_TRUE(got.try_emplace(5).second);
  EXPECT_NE(got.find(5), nullptr);
}

}  // namespace
}  // namespace tv
