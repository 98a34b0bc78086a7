// A large file's saves go to a delta beside it: bytes written per save, what
// a restarted reader finds, the delta outgrowing its file, stale and torn
// deltas, two writers, and loads racing a writer.
#include "store/registry_delta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_test_util.h"
#include "store/registry_disk.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace store_test;

// Bytes this process has handed to write calls so far.
uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Template 24 holds the changing values; templates from 100 on the bulk.
constexpr uint32_t kActive = 24;
const std::string kActiveSig = "dev.U.{TS}|t1>ok.Cel:\x01|t2>ok.Cel:\x01|";

ValueList active_values(int round, size_t each) {
  return {std::string(each, static_cast<char>('a' + round % 26)) + std::to_string(round),
          std::string(each, static_cast<char>('A' + round % 26)) + std::to_string(round)};
}

void fill(FusionState& state, uint32_t aid, uint32_t bulk, size_t values, size_t value_bytes) {
  MutexLock lock(state.mu);
  SourceTemplates& reg = state.source(aid);
  for (uint32_t t = 100; t < 100 + bulk; ++t) {
    ValueList vals;
    for (size_t i = 0; i < values; ++i)
      vals.push_back(std::string(value_bytes, 'v') + char('0' + i % 10));
    reg.install_template(t, "bulk" + std::to_string(t) + "\x01|", std::move(vals));
  }
  reg.install_template(kActive, kActiveSig, active_values(0, 1000));
}

void change(FusionState& state, uint32_t aid, uint32_t tid, ValueList values) {
  MutexLock lock(state.mu);
  state.source(aid).install_template(
      tid, tid == kActive ? kActiveSig : "t" + std::to_string(tid) + "\x01|", std::move(values));
}

// What a fresh state loads for aid's template tid; "none" when nothing loads.
std::string loaded_values(const std::string& root, uint32_t aid, uint32_t tid,
                          size_t* templates = nullptr) {
  FusionState fresh;
  MutexLock lock(fresh.mu);
  registry_load(fresh, aid, root);
  const SourceTemplates* reg = fresh.find_source(aid);
  if (reg == nullptr) return "none";
  if (templates != nullptr) *templates = reg->templates.size();
  const Template* t = reg->find_template(tid);
  if (t == nullptr || !t->values) return "missing";
  std::string out;
  for (std::string_view v : *t->values) out.append(v).append(";");
  return out;
}

std::string joined(const ValueList& values) {
  std::string out;
  for (std::string_view v : values) out.append(v).append(";");
  return out;
}

class DurabilityModes : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { set_journal_sync_every(GetParam()); }
  void TearDown() override { set_journal_sync_every(0); }
};

// A 10 MB file whose one small template changes with every save: each save
// writes about that template, not the file; a restarted reader, or a copy
// of the directory, finds the last values and every other template.
TEST_P(DurabilityModes, ALargeFileTakesItsChangesInADelta) {
  TempDir tmp;
  const std::string root = tmp.path() + "/reg";
  FusionState writer;
  fill(writer, 5, 200, 40, 999);  // 200 templates of 40 KB
  save(writer, 5, root);
  const std::string file = registry_path(root, 5);
  ASSERT_GT(fs::file_size(file), uint64_t{10} << 20);

  const uint64_t before = bytes_written();
  ValueList last;
  for (int round = 1; round <= 20; ++round) {
    last = active_values(round, 1000);
    change(writer, 5, kActive, last);
    save(writer, 5, root);
  }
  const uint64_t written = bytes_written() - before;
  const uint64_t changed = 20 * 2 * 1002;
  EXPECT_LE(written, 3 * changed) << written << " bytes written for " << changed << " changed";
  EXPECT_GT(fs::file_size(file), uint64_t{10} << 20);
  EXPECT_TRUE(fs::exists(file + ".delta"));
  EXPECT_TRUE(registry_journal_sync(root));

  size_t templates = 0;
  EXPECT_EQ(loaded_values(root, 5, kActive, &templates), joined(last));
  EXPECT_EQ(templates, 201u);
  const std::string copy = tmp.path() + "/copy";
  fs::copy(root, copy, fs::copy_options::recursive);
  EXPECT_EQ(loaded_values(copy, 5, kActive), joined(last));
}

INSTANTIATE_TEST_SUITE_P(SyncedAndInterval, DurabilityModes, ::testing::Values(0u, 60000u));

// A delta that outgrows its file makes the next save write the file whole
// and remove the delta; whatever the moment, a load finds the last save, and
// the bytes written stay a small multiple of those changed.
TEST(RegistryDelta, OutgrowingTheFileWritesItWhole) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState writer;
  fill(writer, 6, 30, 1, 2000);  // about 80 KB
  save(writer, 6, root);
  const std::string file = registry_path(root, 6);
  const uint64_t file_bytes = fs::file_size(file);
  ASSERT_GE(file_bytes, kDeltaFromBytes);

  const uint64_t before = bytes_written();
  int with_delta = 0, rewrites = 0;
  bool had_delta = false;
  for (int round = 1; round <= 120; ++round) {
    const ValueList values = active_values(round, 1000);
    change(writer, 6, kActive, values);
    save(writer, 6, root);
    const bool delta = fs::exists(file + ".delta");
    with_delta += delta;
    if (had_delta && !delta) ++rewrites;
    had_delta = delta;
    ASSERT_EQ(loaded_values(root, 6, kActive), joined(values)) << "round " << round;
  }
  const uint64_t written = bytes_written() - before;
  EXPECT_GE(rewrites, 1);
  EXPECT_GT(with_delta, 60);
  // Each rewrite of the file follows at least its size in delta bytes.
  EXPECT_LE(written, 3 * 120 * 2 * 1004 + 2 * file_bytes);
  size_t templates = 0;
  loaded_values(root, 6, kActive, &templates);
  EXPECT_EQ(templates, 31u);
}

// A delta left beside a file that was written whole with it (a writer
// stopped between the two steps) is stale: ignored, and replaced by the
// next save. A save cut short leaves a torn tail: the load finds the save
// before it, and the next save writes over it.
TEST(RegistryDelta, StaleAndTornDeltas) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState writer;
  fill(writer, 7, 30, 1, 2000);
  save(writer, 7, root);
  const std::string file = registry_path(root, 7);
  const std::string delta = file + ".delta";
  change(writer, 7, kActive, active_values(1, 1000));
  save(writer, 7, root);
  ASSERT_TRUE(fs::exists(delta));
  const std::string old_delta = tv_test::read_file(delta);

  // Rounds until the file is written whole again.
  int round = 2;
  for (; fs::exists(delta) && round < 200; ++round) {
    change(writer, 7, kActive, active_values(round, 1000));
    save(writer, 7, root);
  }
  ASSERT_FALSE(fs::exists(delta));
  const std::string newest = joined(active_values(round - 1, 1000));
  write_all(delta, old_delta);
  EXPECT_EQ(loaded_values(root, 7, kActive), newest);
  change(writer, 7, kActive, active_values(round, 1000));
  save(writer, 7, root);
  EXPECT_EQ(loaded_values(root, 7, kActive), joined(active_values(round, 1000)));

  // Torn: the last save's record loses its end.
  const std::string whole = tv_test::read_file(delta);
  change(writer, 7, kActive, active_values(round + 1, 1000));
  save(writer, 7, root);
  const std::string longer = tv_test::read_file(delta);
  ASSERT_GT(longer.size(), whole.size());
  write_all(delta, longer.substr(0, longer.size() - 3));
  EXPECT_EQ(loaded_values(root, 7, kActive), joined(active_values(round, 1000)));
  // Another writer (a restarted process) writes after the last whole record.
  FusionState restarted;
  {
    MutexLock lock(restarted.mu);
    registry_load(restarted, 7, root);
  }
  change(restarted, 7, kActive, active_values(round + 2, 1000));
  save(restarted, 7, root);
  EXPECT_EQ(loaded_values(root, 7, kActive), joined(active_values(round + 2, 1000)));

  // A delta whose binding is damaged cannot be read: the file alone would
  // give older values, so nothing loads.
  std::string damaged = tv_test::read_file(delta);
  damaged[5] ^= 1;
  write_all(delta, damaged);
  EXPECT_EQ(loaded_values(root, 7, kActive), "none");
}

// A large file that does not load takes no delta: the save sets it aside
// and writes the file anew, as for a small one.
TEST(RegistryDelta, ALargeFileThatDoesNotLoadIsSetAside) {
  TempDir tmp;
  const std::string root = tmp.path();
  const std::string file = registry_path(root, 11);
  write_all(file, "{" + std::string(100000, ' '));
  FusionState writer;
  fill(writer, 11, 2, 1, 10);
  save(writer, 11, root);
  EXPECT_EQ(aside_names(file).size(), 1u);
  EXPECT_FALSE(fs::exists(file + ".delta"));
  size_t templates = 0;
  EXPECT_EQ(loaded_values(root, 11, kActive, &templates), joined(active_values(0, 1000)));
  EXPECT_EQ(templates, 3u);
}

// Two writers of one large file, each changing its own template: both
// sets of changes are on disk, and neither writes over the other's.
TEST(RegistryDelta, TwoWritersKeepEachOthersChanges) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState a, b;
  fill(a, 8, 30, 1, 2000);
  save(a, 8, root);
  {
    MutexLock lock(b.mu);
    registry_load(b, 8, root);
  }
  for (int round = 1; round <= 60; ++round) {
    change(a, 8, kActive, active_values(round, 1000));
    save(a, 8, root);
    change(b, 8, 100, {"b" + std::to_string(round)});
    save(b, 8, root);
    ASSERT_EQ(loaded_values(root, 8, kActive), joined(active_values(round, 1000)));
    ASSERT_EQ(loaded_values(root, 8, 100), "b" + std::to_string(round) + ";");
  }
}

// Loads racing a writer whose saves append and now and then write the file
// whole: every load finds one save's values whole (two templates changed
// together agree), and none older than the last save returned before the
// load began: never a file without the delta it was read with.
TEST(RegistryDelta, LoadsRacingAWriterFindTheLastSave) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState writer;
  fill(writer, 9, 30, 1, 2000);
  save(writer, 9, root);
  std::atomic<int> returned{0};
  std::atomic<bool> done{false};
  std::thread saving([&] {
    // Large changes: the file is written whole every few saves.
    for (int round = 1; round <= 300; ++round) {
      change(writer, 9, kActive, active_values(round, 8000));
      change(writer, 9, 100, {std::to_string(round)});
      save(writer, 9, root);
      returned = round;
    }
    done = true;
  });
  int loads = 0, wrong = 0;
  while (!done || loads < 50) {
    const int at_least = returned;
    FusionState fresh;
    MutexLock lock(fresh.mu);
    registry_load(fresh, 9, root);
    const SourceTemplates* reg = fresh.find_source(9);
    ++loads;
    const Template* active = reg != nullptr ? reg->find_template(kActive) : nullptr;
    const Template* paired = reg != nullptr ? reg->find_template(100) : nullptr;
    if (paired == nullptr || !paired->values || paired->values->size() != 1) {
      ++wrong;
      continue;
    }
    const std::string round((*paired->values)[0]);
    if (round.size() > 100) {  // the bulk value: no save yet
      wrong += at_least != 0;
      continue;
    }
    if (std::stoi(round) < at_least || active == nullptr || !active->values ||
        joined(*active->values) != joined(active_values(std::stoi(round), 8000))) {
      ++wrong;
    }
  }
  saving.join();
  EXPECT_EQ(wrong, 0) << "of " << loads << " loads";
}

// A root journaled later folds the deltas into the files.
TEST(RegistryDelta, AJournalFoldTakesTheDeltaIn) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState writer;
  fill(writer, 10, 30, 1, 2000);
  save(writer, 10, root);
  change(writer, 10, kActive, active_values(1, 1000));
  save(writer, 10, root);
  const std::string file = registry_path(root, 10);
  ASSERT_TRUE(fs::exists(file + ".delta"));
  ASSERT_TRUE(registry_journal_start(root));
  change(writer, 10, 100, {"journaled"});
  save(writer, 10, root);
  EXPECT_EQ(loaded_values(root, 10, kActive), joined(active_values(1, 1000)));
  ASSERT_TRUE(registry_journal_stop(root));
  EXPECT_FALSE(fs::exists(file + ".delta"));
  EXPECT_EQ(loaded_values(root, 10, kActive), joined(active_values(1, 1000)));
  EXPECT_EQ(loaded_values(root, 10, 100), "journaled;");
}

}  // namespace
}  // namespace tv
