// The journal index's table against a plain map: the latest span of every
// source and id, each source's spans in file order, the sources in order,
// through growth, a bound and a cut by source.
#include "store/journal_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <utility>

namespace tv {
namespace {

using Model = std::map<std::pair<uint32_t, uint32_t>, JournalSpan>;

void expect_same(const JournalEntryTable& table, const Model& model) {
  std::map<uint32_t, JournalSpans> by_aid;
  for (const auto& [key, span] : model) by_aid[key.first].push_back(span);
  ASSERT_EQ(table.size(), model.size());
  ASSERT_EQ(table.sources(), by_aid.size());
  std::vector<uint32_t> aids;
  for (auto& [aid, spans] : by_aid) {
    aids.push_back(aid);
    std::sort(spans.begin(), spans.end());
    const JournalSpans got = table.spans(aid);
    ASSERT_EQ(got.size(), spans.size()) << aid;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, spans[i].offset);
      EXPECT_EQ(got[i].size, spans[i].size);
      EXPECT_EQ(got[i].old_form, spans[i].old_form);
    }
    EXPECT_TRUE(table.has(aid));
  }
  EXPECT_EQ(table.aids(), aids);
}

TEST(JournalEntryTable, HoldsTheLatestSpanOfEverySourceAndId) {
  // Few sources with many ids, and many with few; the largest values too.
  const struct { uint32_t sources, ids; } kShapes[] = {{3, 4000}, {5000, 2}, {1, 1}};
  for (const auto& shape : kShapes) {
    std::mt19937 rng(shape.sources);
    JournalEntryTable table;
    Model model;
    uint64_t offset = 0;
    for (int round = 0; round < 3; ++round) {
      for (uint32_t n = 0; n < shape.sources * shape.ids; ++n) {
        const uint32_t aid =
            n % shape.sources == 0 ? UINT32_MAX - rng() % 2 : rng() % shape.sources;
        const uint32_t tid = rng() % shape.ids == 0 ? UINT32_MAX : rng() % shape.ids;
        const JournalSpan span{offset += 7, static_cast<uint32_t>(rng() % 1000), (rng() & 1) != 0};
        ASSERT_TRUE(table.put(aid, tid, span, UINT64_MAX));
        model[{aid, tid}] = span;
      }
      expect_same(table, model);
    }
    EXPECT_FALSE(table.has(12345678));
    EXPECT_TRUE(table.spans(12345678).empty());

    // Cut by source: only those below stay, and the table goes on.
    const uint32_t cut = table.aids()[table.sources() / 2];
    table.keep_below(cut);
    std::erase_if(model, [&](const auto& e) { return e.first.first >= cut; });
    expect_same(table, model);
    ASSERT_TRUE(table.put(cut, 1, JournalSpan{offset + 1, 3, false}, UINT64_MAX));
    model[{cut, 1}] = JournalSpan{offset + 1, 3, false};
    expect_same(table, model);
  }
}

TEST(JournalEntryTable, ABoundRefusesNewKeysButMovesHeldOnes) {
  JournalEntryTable table;
  for (uint32_t tid = 0; tid < 4; ++tid) ASSERT_TRUE(table.put(1, tid, {tid, 1, false}, 4));
  EXPECT_FALSE(table.put(2, 0, {9, 1, false}, 4));
  EXPECT_FALSE(table.has(2));
  EXPECT_TRUE(table.put(1, 2, {99, 5, true}, 4));
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.spans(1).back().offset, 99u);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.spans(1).empty());
  EXPECT_TRUE(table.put(2, 0, {9, 1, false}, 4));
}

}  // namespace
}  // namespace tv
