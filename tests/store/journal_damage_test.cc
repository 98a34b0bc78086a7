// A journal damaged anywhere, its head or its records: every record whose
// bytes are intact is read, nothing wrong is, no save that returned is lost
// to a later writer, and a fold keeps the damaged journal aside.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/registry_test_util.h"
#include "store/journal_record.h"

namespace tv {
namespace {

using namespace store_test;

// One save each: sources 1 to 4, then source 1 again with a new value.
struct Saved {
  uint32_t aid;
  std::string value;
};
const std::vector<Saved> kSaves = {{1, "v1"}, {2, "v2"}, {3, "v3"}, {4, "v4"}, {1, "w1"}};

std::string loaded(uint32_t aid, const std::string& value) {
  return "next=25 24:s" + std::to_string(aid) + "|=[" + value + "] sigs:s" + std::to_string(aid) +
         "|>24";
}

// What a load of aid must give when the records for which intact(i) holds
// are read: the latest such save of aid, or nothing.
template <class Intact>
std::string expected(uint32_t aid, Intact intact) {
  std::string out = "none";
  for (size_t i = 0; i < kSaves.size(); ++i) {
    if (kSaves[i].aid == aid && intact(i)) out = loaded(aid, kSaves[i].value);
  }
  return out;
}

void save_value(FusionState& state, uint32_t aid, const std::string& value,
                const std::string& root) {
  change(state, aid, 24, "s" + std::to_string(aid) + "|", {value});
  save(state, aid, root);
}

struct Journal {
  std::string bytes;
  std::vector<std::pair<uint64_t, size_t>> records;  // offset and size, one per save
};

Journal make_journal(const std::string& root) {
  EXPECT_TRUE(registry_journal_start(root));
  FusionState state;
  for (const Saved& s : kSaves) save_value(state, s.aid, s.value, root);
  Journal j{journal_of(root), {}};
  j.records = journal_records_in(j.bytes);
  EXPECT_EQ(j.records.size(), kSaves.size());
  return j;
}

void expect_loads(const std::string& root, const std::function<bool(size_t)>& intact,
                  const std::string& where) {
  for (uint32_t aid = 1; aid <= 4; ++aid) {
    forget_journal_index(root);  // as a process that never read the journal
    EXPECT_EQ(load_dump(root, aid), expected(aid, intact)) << where << ", source " << aid;
  }
}

TEST(JournalDamage, AFlippedByteLosesOnlyItsRecord) {
  TempDir tmp;
  const std::string root = tmp.path();
  const Journal j = make_journal(root);
  ASSERT_EQ(j.records.front().first, kJournalHeadBytes);
  const uint64_t end = j.records.back().first + j.records.back().second;
  for (uint64_t at = 0; at < end; ++at) {
    // A flip in either copy of the head loses nothing: the other one holds.
    size_t hit = at < kJournalHeadBytes ? kSaves.size() : 0;
    while (hit < kSaves.size() && at >= j.records[hit].first + j.records[hit].second) ++hit;
    std::string bytes = j.bytes;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_all(root + "/.journal", bytes);
    const CounterDelta damage{Counter::kRegistryJournalDamage};
    expect_loads(
        root, [&](size_t i) { return i != hit; }, "flip at " + std::to_string(at));
    // Stepped over only when records follow it (the last one reads as the
    // torn tail of a save that never returned).
    if (hit + 1 < j.records.size() || at < kJournalHeadBytes) {
      EXPECT_GT(damage.get(), 0u) << at;
    } else {
      EXPECT_EQ(damage.get(), 0u) << at;
    }
  }
}

TEST(JournalDamage, ACutLosesOnlyWhatItCuts) {
  TempDir tmp;
  const std::string root = tmp.path();
  const Journal j = make_journal(root);
  const uint64_t end = j.records.back().first + j.records.back().second;
  for (uint64_t cut = 0; cut <= end; ++cut) {
    for (const bool zeros : {false, true}) {
      std::string bytes = j.bytes.substr(0, cut);
      if (zeros) bytes.resize(j.bytes.size(), '\0');
      write_all(root + "/.journal", bytes);
      expect_loads(
          root, [&](size_t i) { return j.records[i].first + j.records[i].second <= cut; },
          "cut at " + std::to_string(cut) + (zeros ? " (zeros)" : ""));
    }
  }
}

// Two writers, and a byte of the head or of the second record flipped
// between their saves: each save lands after the last record, over nothing
// that was read, and a fold keeps every intact record and the damaged
// journal aside.
TEST(JournalDamage, WritersAfterAFlipKeepEverySave) {
  for (uint64_t flip_in = 0; flip_in < kJournalHeadBytes + 24 + 16; ++flip_in) {
    SCOPED_TRACE(flip_in);
    TempDir tmp;
    const std::string root = tmp.path();
    const Journal j = make_journal(root);
    std::string bytes = j.bytes;
    const bool in_head = flip_in < kJournalHeadBytes;
    const uint64_t at =
        in_head ? flip_in
                : j.records[1].first + (flip_in - kJournalHeadBytes) % j.records[1].second;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    write_all(root + "/.journal", bytes);
    const std::string second = in_head ? loaded(2, "v2") : "none";

    FusionState a, b;
    forget_journal_index(root);  // b: another process
    save_value(b, 6, "b6", root);
    forget_journal_index(root);  // a: the first process again, after b
    save_value(a, 3, "a3", root);
    save_value(b, 7, "b7", root);
    forget_journal_index(root);
    EXPECT_EQ(load_dump(root, 1), loaded(1, "w1"));
    EXPECT_EQ(load_dump(root, 2), second);
    EXPECT_EQ(load_dump(root, 3), loaded(3, "a3"));
    EXPECT_EQ(load_dump(root, 4), loaded(4, "v4"));
    EXPECT_EQ(load_dump(root, 6), loaded(6, "b6"));
    EXPECT_EQ(load_dump(root, 7), loaded(7, "b7"));

    ASSERT_TRUE(registry_journal_fold(root));
    EXPECT_EQ(aside_names(root + "/.journal").size(), 1u);
    forget_journal_index(root);
    EXPECT_EQ(load_dump(root, 1), loaded(1, "w1"));
    EXPECT_EQ(load_dump(root, 4), loaded(4, "v4"));
    EXPECT_EQ(load_dump(root, 7), loaded(7, "b7"));
    EXPECT_EQ(load_dump(root, 2), second);
  }
}

// A head neither copy of which holds reads no record (none can be checked),
// counts as damage, and the next save keeps the journal aside and starts a
// new one instead of writing where nothing could be read back.
TEST(JournalDamage, AHeadBeyondRepairReadsNothingAndGoesAside) {
  TempDir tmp;
  const std::string root = tmp.path();
  const Journal j = make_journal(root);
  std::string bytes = j.bytes;
  for (const size_t copy : {size_t{0}, kJournalHeadCopyBytes}) bytes[copy + 6] ^= 0x10;
  write_all(root + "/.journal", bytes);
  const CounterDelta damage{Counter::kRegistryJournalDamage};
  expect_loads(
      root, [](size_t) { return false; }, "both head copies flipped");
  EXPECT_GT(damage.get(), 0u);

  FusionState state;
  save_value(state, 5, "v5", root);
  const std::vector<std::string> aside = aside_names(root + "/.journal");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(tv_test::read_file(root + "/" + aside[0]), bytes);
  forget_journal_index(root);
  EXPECT_EQ(load_dump(root, 5), loaded(5, "v5"));
}

// A journal an earlier build began has its head once, its first record
// right after it: it still reads, and takes new records after its last.
TEST(JournalDamage, AJournalWithOneHeadCopyStillReads) {
  TempDir tmp;
  const std::string root = tmp.path();
  const Journal j = make_journal(root);
  JournalTail tail;
  ASSERT_TRUE(read_journal_head(j.bytes, tail.nonce));
  tail.headed = true;
  tail.end = kJournalHeadCopyBytes;
  FusionState state;
  JournalRecords records;
  records.start(tail);
  for (uint32_t aid = 1; aid <= 2; ++aid) {
    change(state, aid, 24, "s" + std::to_string(aid) + "|", {"old"});
    MutexLock lock(state.mu);
    ASSERT_TRUE(records.add(aid, *state.find_source(aid)));
  }
  const std::string old = j.bytes.substr(0, kJournalHeadCopyBytes) + std::string(records.finish());
  write_all(root + "/.journal", old);
  forget_journal_index(root);
  EXPECT_EQ(load_dump(root, 1), loaded(1, "old"));
  EXPECT_EQ(load_dump(root, 2), loaded(2, "old"));
  FusionState later;
  save_value(later, 3, "v3", root);
  forget_journal_index(root);
  EXPECT_EQ(load_dump(root, 2), loaded(2, "old"));
  EXPECT_EQ(load_dump(root, 3), loaded(3, "v3"));
  EXPECT_EQ(journal_of(root).compare(0, old.size(), old), 0);
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

using namespace store_test;

// With interval flushes a save is still written before it returns: another
// reader (or process) loads it at once; an explicit sync flushes the rest.
TEST(JournalDurability, IntervalFlushesStillWriteEverySave) {
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  set_journal_sync_every(60000);
  FusionState state;
  for (int i = 0; i < 5; ++i) {
    change(state, 9, 24, "s9|", {std::to_string(i)});
    save(state, 9, root);
    forget_journal_index(root);
    EXPECT_EQ(load_dump(root, 9), "next=25 24:s9|=[" + std::to_string(i) + "] sigs:s9|>24");
  }
  EXPECT_TRUE(registry_journal_sync(root));
  set_journal_sync_every(0);
  EXPECT_EQ(journal_sync_every(), 0u);
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

using namespace store_test;

// A fold killed midway leaves its mark and its temporary files beside the
// files it was writing; the next holder of the journal removes them, and
// nothing else.
TEST(JournalFold, AKilledFoldsTemporaryFilesGoAtTheNextOpen) {
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  FusionState state;
  save_value(state, 1, "v1", root);
  ASSERT_TRUE(registry_journal_fold(root));  // 00/00/1.json
  const std::string dir = root + "/00/00";
  ASSERT_TRUE(std::filesystem::exists(dir + "/1.json"));
  write_all(root + "/.fold", "");
  write_all(dir + "/.1.json.tmp-0123abcd", "partial");
  write_all(dir + "/.2.json.tmp-ffff", "partial");
  write_all(dir + "/notes.txt", "kept");
  save_value(state, 2, "v2", root);
  EXPECT_FALSE(std::filesystem::exists(root + "/.fold"));
  EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"1.json", "notes.txt"}));
  forget_journal_index(root);
  EXPECT_EQ(load_dump(root, 1), loaded(1, "v1"));
  EXPECT_EQ(load_dump(root, 2), loaded(2, "v2"));
}

}  // namespace
}  // namespace tv
