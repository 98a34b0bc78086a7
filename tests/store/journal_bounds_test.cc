// A journal past what an index of it holds, or whose sources pass the
// root's file limit: loads still read every save, a fold goes in passes and
// makes no more files than the limit leaves room for, and what it cannot
// take stays in the journal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry_test_util.h"
#include "store/journal_record.h"
#include "store/registry_file.h"

namespace tv {
namespace {

using namespace store_test;

struct IndexBound {
  explicit IndexBound(uint64_t n) { set_journal_index_entries(n); }
  ~IndexBound() { set_journal_index_entries(0); }
};

struct FileLimit {
  explicit FileLimit(uint64_t n) { set_registry_file_limit(n); }
  ~FileLimit() { set_registry_file_limit(0); }
};

// Two templates for each of aids, in state.
void teach(FusionState& state, const std::vector<uint32_t>& aids, const std::string& value) {
  for (const uint32_t aid : aids) {
    change(state, aid, 24, "a" + std::to_string(aid) + "|", {value});
    change(state, aid, 25, "b" + std::to_string(aid) + "|", {value, "z"});
  }
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t aid = from; aid <= to; ++aid) out.push_back(aid);
  return out;
}

size_t source_files(const std::string& root) {
  size_t n = 0;
  for (const auto& [name, text] : registry_files(root)) {
    n += name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
  }
  return n;
}

void expect_same_loads(const std::string& root, const std::string& plain,
                       const std::vector<uint32_t>& aids) {
  for (const uint32_t aid : aids) {
    forget_journal_index(root);
    EXPECT_EQ(load_dump(root, aid), load_dump(plain, aid)) << "source " << aid;
  }
}

// A journal written by a process with a larger bound (or a save that took
// it past the bound, which then folds at once).
TEST(JournalBounds, PastTheIndexBoundLoadsReadTheFileAndTheNextSaveFoldsInPasses) {
  TempDir tmp, plain_dir;
  const std::string root = tmp.path(), plain = plain_dir.path();
  ASSERT_TRUE(registry_journal_start(root));
  const std::vector<uint32_t> first = range(1, 12);  // 24 templates, three times the bound
  FusionState state, plain_state;
  teach(state, first, "one");
  teach(plain_state, first, "one");
  save_all(state, first, root);
  save_all(plain_state, first, plain);
  const IndexBound bound(8);
  expect_same_loads(root, plain, first);
  EXPECT_EQ(source_files(root), 0u);

  teach(state, {3, 13}, "two");
  teach(plain_state, {3, 13}, "two");
  save_all(state, {3, 13}, root);  // folds the journal first, then journals these
  save_all(plain_state, {3, 13}, plain);
  EXPECT_EQ(source_files(root), first.size());
  EXPECT_EQ(journal_records(root).size(), 1u);
  expect_same_loads(root, plain, range(1, 13));

  teach(state, range(20, 29), "three");  // past the bound in one save: folded at once
  teach(plain_state, range(20, 29), "three");
  save_all(state, range(20, 29), root);
  save_all(plain_state, range(20, 29), plain);
  EXPECT_EQ(registry_files(root), registry_files(plain));
  expect_same_loads(root, plain, range(1, 29));
}

// A source with more templates than the bound cannot be folded in passes:
// the journal stays whole and takes no more records (counted), and a
// process with a larger bound reads it all.
TEST(JournalBounds, ASourceAlonePastTheBoundIsKeptAndFurtherSavesRefused) {
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  FusionState state;
  for (uint32_t tid = 24; tid < 30; ++tid) change(state, 1, tid, "t|", {std::to_string(tid)});
  save(state, 1, root);
  const std::string whole = load_dump(root, 1);
  const std::string bytes = journal_of(root);
  {
    const IndexBound bound(4);
    forget_journal_index(root);
    const CounterDelta full{Counter::kRegistryJournalFull};
    FusionState other;
    teach(other, {2}, "x");
    save(other, 2, root);
    EXPECT_EQ(full.get(), 1u);
    save(other, 2, root);  // refused at once: the journal did not change
    EXPECT_EQ(full.get(), 2u);
    EXPECT_EQ(journal_of(root), bytes);
    EXPECT_EQ(load_dump(root, 2), "none");
    EXPECT_FALSE(registry_journal_fold(root));  // asked for: tried again
    EXPECT_EQ(journal_of(root), bytes);
  }
  forget_journal_index(root);
  EXPECT_EQ(load_dump(root, 1), whole);
}

// A journal of sources past the file limit (as one written with a larger
// limit, or by hand): a fold writes files for as many as the limit leaves
// room for, keeps the others in the journal, and reports it did not finish.
TEST(JournalBounds, AFoldMakesNoMoreFilesThanTheLimitAndKeepsTheRest) {
  TempDir tmp, plain_dir;
  const std::string root = tmp.path(), plain = plain_dir.path();
  ASSERT_TRUE(registry_journal_start(root));
  FusionState state, plain_state;
  teach(state, {1, 2}, "one");
  teach(plain_state, {1, 2}, "one");
  save_all(state, {1, 2}, root);
  save_all(plain_state, {1, 2}, plain);
  ASSERT_TRUE(registry_journal_fold(root));
  ASSERT_EQ(source_files(root), 2u);

  const std::vector<uint32_t> more = range(10, 17);
  teach(state, more, "two");
  teach(plain_state, more, "two");
  save_all(plain_state, more, plain);
  JournalRecords records;
  records.start(JournalTail());
  {
    MutexLock lock(state.mu);
    for (const uint32_t aid : more) ASSERT_TRUE(records.add(aid, *state.find_source(aid)));
  }
  write_all(root + "/.journal", records.finish());
  forget_journal_index(root);

  const FileLimit limit(5);
  EXPECT_FALSE(registry_journal_fold(root));
  EXPECT_EQ(source_files(root), 5u);
  EXPECT_EQ(journal_records(root).size(), 1u);
  expect_same_loads(root, plain, range(1, 17));
  EXPECT_FALSE(registry_journal_fold(root));  // no room left: nothing changes
  EXPECT_EQ(source_files(root), 5u);
  expect_same_loads(root, plain, more);
}

}  // namespace
}  // namespace tv
