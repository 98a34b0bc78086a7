// The journal's records: torn tails, zeros ahead, their bound, the earlier
// form, where a record holds, signatures written as their place.
#include "store/journal_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_test_util.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace store_test;

// A journal whose last record is torn anywhere (a writer that crashed
// before it acknowledged anything: the file cut there, or the rest of the
// record still the zeros written ahead of it) loads every record before
// it, and the next save writes its record in the torn one's place.
TEST(JournalRecord, TornTailLoadsWhatCameBeforeIt) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState state;
  ASSERT_TRUE(journal_with_one_record(root, state));
  change(state, 5, 24, "a|", {"2"});
  change(state, 5, 25, "b|", {"x"});
  save(state, 5, root);
  const std::string whole = journal_of(root);
  const std::vector<size_t> sizes = journal_records(root);
  ASSERT_EQ(sizes.size(), 2u);
  const size_t end = kJournalHeadBytes + sizes[0] + sizes[1];
  ASSERT_EQ(journal_end(root), end);

  for (const bool zeros : {false, true}) {
    for (size_t cut = kJournalHeadBytes + sizes[0]; cut < end; ++cut) {
      std::string torn = whole.substr(0, cut);
      if (zeros) torn.resize(whole.size(), '\0');
      write_all(root + "/.journal", torn);
      forget_journal_index(root);  // as a process that never saw the torn record
      ASSERT_EQ(load_dump(root, 5), "next=25 24:a|=[1] sigs:a|>24") << cut;
      FusionState next;
      change(next, 6, 24, "c|", {"3"});
      save(next, 6, root);
      const std::vector<size_t> after = journal_records(root);
      ASSERT_EQ(after.size(), 2u) << cut;
      EXPECT_EQ(journal_end(root), kJournalHeadBytes + sizes[0] + after[1]) << cut;
      forget_journal_index(root);
      EXPECT_EQ(load_dump(root, 6), "next=25 24:c|=[3] sigs:c|>24") << cut;
    }
  }
}

// A journal with a head is kept ahead of its records with zeros on disk, so
// that a save overwrites them (its flush has no file size to record); it
// grows in steps, never past the fold size.
TEST(JournalRecord, ZerosAheadOfTheRecords) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState state;
  ASSERT_TRUE(journal_with_one_record(root, state));
  const size_t grown = journal_of(root).size();
  EXPECT_GT(grown, journal_end(root));
  EXPECT_EQ(journal_of(root).find_first_not_of('\0', journal_end(root)), std::string::npos);
  for (int i = 0; i < 20; ++i) {
    change(state, 5, 24, "a|", {std::to_string(i)});
    save(state, 5, root);
  }
  EXPECT_EQ(journal_records(root).size(), 21u);
  EXPECT_EQ(journal_of(root).size(), grown);
  forget_journal_index(root);
  EXPECT_EQ(load_dump(root, 5), "next=25 24:a|=[19] sigs:a|>24");

  constexpr uint64_t kFold = 3000;
  set_journal_fold_bytes(kFold);
  TempDir small;
  ASSERT_TRUE(registry_journal_start(small.path()));
  save(state, 5, small.path());  // nothing changed since: nothing written
  change(state, 5, 24, "a|", {"x"});
  save(state, 5, small.path());
  EXPECT_EQ(journal_of(small.path()).size(), kFold);
  set_journal_fold_bytes(0);
}

// A call's changes go into records of bounded size, a source never split;
// a source that alone passes the bound is not saved (as a file that large
// is not written) and keeps its changes, the others are saved.
TEST(JournalRecord, RecordsStayWithinTheirBound) {
  TempDir tmp;
  const std::string root = tmp.path();
  set_journal_payload_limit(100);  // two of the small sources (41 bytes each), not three
  ASSERT_TRUE(registry_journal_start(root));
  FusionState state;
  for (uint32_t aid = 1; aid <= 3; ++aid)
    change(state, aid, 24, "sig " + std::string(30, 'a' + aid), {"1"});
  change(state, 4, 24, "sig " + std::string(200, 'x'), {"1"});
  const CounterDelta saves{Counter::kRegistrySaves}, failures{Counter::kRegistrySaveFailures};
  save_all(state, {1, 2, 3, 4}, root);
  EXPECT_EQ(saves.get(), 3u);
  EXPECT_EQ(failures.get(), 1u);
  const std::vector<size_t> records = journal_records(root);
  EXPECT_EQ(records.size(), 2u);  // 1 and 2 together, 3 alone
  for (size_t size : records) EXPECT_LE(size, kJournalHeaderBytes + 100);
  for (uint32_t aid = 1; aid <= 3; ++aid) {
    EXPECT_EQ(load_dump(root, aid), "next=25 24:sig " + std::string(30, 'a' + aid) +
                                        "=[1] sigs:sig " + std::string(30, 'a' + aid) + ">24")
        << aid;
  }
  EXPECT_EQ(load_dump(root, 4), "none");
  {
    MutexLock lock(state.mu);
    EXPECT_FALSE(state.find_source(4)->unsaved.empty());
  }
  set_journal_payload_limit(0);
  save_all(state, {4}, root);  // within the default bound
  EXPECT_EQ(journal_records(root).size(), 3u);
  EXPECT_NE(load_dump(root, 4), "none");
}

// A journal an earlier version wrote (records "TVJ1", no head; beside a
// file written before it) loads as it did, takes new records after its own
// (its records stay readable), and folds into the files.
TEST(JournalRecord, AnEarlierVersionsJournalLoadsGrowsAndFolds) {
  TempDir tmp;
  const std::string root = tmp.path() + "/root";
  fs::copy(kOldJournal, root, fs::copy_options::recursive);
  const std::string one = "next=25 24:one|t=~|=[12] sigs:one|t=~|>24";
  const std::string two = "next=26 24:two|~|~|=[a,b] 25:bare|=[] sigs:bare|>25,two|~|~|>24";
  const std::string three = "next=32 30:=[x] 31:three|=[,y] sigs:>30,three|>31";
  EXPECT_EQ(load_dump(root, 1), one);
  EXPECT_EQ(load_dump(root, 2), two);
  EXPECT_EQ(load_dump(root, 3), three);
  ASSERT_EQ(journal_records(root).size(), 2u);

  FusionState state;
  {
    MutexLock lock(state.mu);
    registry_load(state, 2, root);
  }
  change(state, 2, 24, "two|\x01|\x01|", {"c", "d"});
  change(state, 4, 24, "four|", {"4"});
  save_all(state, {2, 4}, root);
  ASSERT_EQ(journal_records(root).size(),
            3u);  // after the old ones, in a journal still without a head
  EXPECT_EQ(journal_of(root).compare(0, 4, "TVJ1"), 0);
  forget_journal_index(root);
  const std::string two_now = "next=26 24:two|~|~|=[c,d] 25:bare|=[] sigs:bare|>25,two|~|~|>24";
  const std::string four = "next=25 24:four|=[4] sigs:four|>24";
  EXPECT_EQ(load_dump(root, 1), one);
  EXPECT_EQ(load_dump(root, 2), two_now);
  EXPECT_EQ(load_dump(root, 4), four);

  ASSERT_TRUE(registry_journal_fold(root));
  EXPECT_TRUE(journal_records(root).empty());
  for (uint32_t aid = 1; aid <= 4; ++aid) EXPECT_TRUE(fs::exists(registry_path(root, aid))) << aid;
  EXPECT_EQ(load_dump(root, 1), one);
  EXPECT_EQ(load_dump(root, 2), two_now);
  EXPECT_EQ(load_dump(root, 3), three);
  EXPECT_EQ(load_dump(root, 4), four);
}

// What follows the last valid record is never read as one: not a record
// that is valid elsewhere in the journal, not one made for another journal
// or for no head (as whoever does not know the journal's nonce, a peer
// choosing values, could make), not a record of the earlier form. Here such
// a record stands in a torn record that the next save's shorter one
// overwrites, right where that one ends, where the next reader looks.
TEST(JournalRecord, ARecordHoldsOnlyWhereItWasWritten) {
  TempDir tmp;
  const std::string root = tmp.path();
  FusionState state;
  ASSERT_TRUE(journal_with_one_record(root, state));
  ASSERT_EQ(journal_records(root).size(), 1u);
  const uint64_t end = journal_end(root);
  const std::string start = journal_of(root).substr(0, end);
  JournalTail tail;
  {
    const JournalFile journal(root, false);
    tail = catch_up_journal(root, journal);
  }
  ASSERT_TRUE(tail.headed);

  const auto record_at = [](const JournalTail& at, FusionState& from, uint32_t aid) {
    JournalRecords records;
    records.start(at);
    MutexLock lock(from.mu);
    records.add(aid, *from.find_source(aid));
    return std::string(records.finish());
  };
  // The next save's record (source 6), and a torn record longer than it.
  FusionState next, forger;
  change(next, 6, 24, "c|", {"3"});
  const uint64_t after = end + record_at(tail, next, 6).size();
  change(forger, 5, 24, "a|", {"forged"});
  std::string torn = record_at(tail, forger, 5) + std::string(64, 'v');
  torn[kJournalHeaderBytes + 2] ^= 1;
  JournalTail there = tail;
  there.end = after;
  JournalTail another = there;
  another.nonce[0] ^= 1;
  JournalTail no_head = there;
  no_head.headed = false;
  no_head.nonce = {};
  const std::string old_journal = tv_test::read_file(kOldJournal + "/.journal");
  static const struct {
    const char* what;
    std::string bytes;
  } kFakes[] = {
      {"the journal's own record, again", start.substr(kJournalHeadBytes)},
      {"made for another journal", record_at(another, forger, 5)},
      {"made for no head", record_at(no_head, forger, 5)},
      {"of the earlier form",
       old_journal.substr(0, journal_records_in(old_journal).front().second)},
  };
  for (const auto& f : kFakes) {
    std::string bytes = start + torn;
    bytes.replace(after, f.bytes.size(), f.bytes);
    write_all(root + "/.journal", bytes);
    forget_journal_index(root);
    EXPECT_EQ(journal_records(root).size(), 1u) << f.what;
    EXPECT_EQ(load_dump(root, 5), "next=25 24:a|=[1] sigs:a|>24") << f.what;
    FusionState saver;
    change(saver, 6, 24, "c|", {"3"});
    save(saver, 6, root);
    EXPECT_EQ(journal_end(root), after) << f.what;
    EXPECT_EQ(journal_of(root).compare(after, f.bytes.size(), f.bytes), 0)
        << f.what;  // still there
    forget_journal_index(root);
    EXPECT_EQ(journal_records(root).size(), 2u) << f.what;
    EXPECT_EQ(load_dump(root, 5), "next=25 24:a|=[1] sigs:a|>24") << f.what;
    EXPECT_EQ(load_dump(root, 6), "next=25 24:c|=[3] sigs:c|>24") << f.what;
  }
}

// A signature the journal already holds is written as its place once its
// record is on disk: a save of new values then costs the values, and a
// load (another process's, or after a fold) finds the signature there. A
// signature assigned anew is written whole again, and so is every one in a
// journal made anew.
TEST(JournalRecord, SignaturesOnDiskAreWrittenAsTheirPlace) {
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  // Whether the last record holds the signature itself (one template, one
  // value: header and numbers take fewer bytes than the signature).
  const auto last_holds = [&](const std::string& sig) {
    return journal_records(root).back() > kJournalHeaderBytes + sig.size();
  };
  FusionState state;
  int value = 0;
  for (const std::string sig : {"a long signature of source 5|t=\x01|",  //
                                "another long signature of 5|t=\x01|"}) {
    change(state, 5, 24, sig, {std::to_string(++value)});
    save(state, 5, root);
    EXPECT_TRUE(last_holds(sig)) << sig;
    change(state, 5, 24, sig, {std::to_string(++value)});
    save(state, 5, root);
    EXPECT_FALSE(last_holds(sig)) << sig;
    forget_journal_index(root);
    EXPECT_EQ(load_dump(root, 5), "next=25 24:" + printable(sig) + "=[" + std::to_string(value) +
                                      "] sigs:" + printable(sig) + ">24");
  }
  EXPECT_EQ(journal_records(root).size(), 4u);
  const std::string latest = load_dump(root, 5);

  ASSERT_TRUE(registry_journal_fold(root));
  EXPECT_EQ(load_dump(root, 5), latest);
  change(state, 5, 24, "another long signature of 5|t=\x01|", {"5"});
  save(state, 5, root);
  EXPECT_EQ(journal_records(root).size(), 1u);
  EXPECT_TRUE(
      last_holds("another long signature of 5|t=\x01|"));  // a new journal: the signature again
}

// A journal copied to another root has the same head but is another file:
// places in the original are never written into the copy, where the bytes
// may differ once the two went on apart.
TEST(JournalRecord, PlacesHoldOnlyInTheirOwnJournal) {
  TempDir tmp;
  const std::string a = tmp.path() + "/a", b = tmp.path() + "/b";
  ASSERT_TRUE(registry_journal_start(a));
  FusionState state;
  change(state, 5, 24, "the first long signature|\x01|", {"1"});
  save(state, 5, a);
  fs::create_directories(b);
  fs::copy_file(a + "/.journal", b + "/.journal");
  change(state, 5, 25, "the second long signature|\x01|", {"2"});
  save(state, 5, a);  // 25's signature: at a place in a that b's copy does not have
  change(state, 5, 25, "the second long signature|\x01|", {"3"});
  save(state, 5, b);
  forget_journal_index(b);
  EXPECT_EQ(load_dump(b, 5),
            "next=26 24:the first long signature|~|=[1] 25:the second long signature|~|=[3] "
            "sigs:the first long signature|~|>24,the second long signature|~|>25");
}

// A place that does not hold what it names (another CRC, a place after the
// entry, past the file) fails the load, counted, instead of loading some
// other signature.
TEST(JournalRecord, APlaceThatDoesNotHoldFailsTheLoad) {
  static const struct {
    const char* what;
    uint64_t offset_delta;  // from the true place
    uint32_t crc_xor;
    uint32_t size;
  } kCases[] = {
      {"another CRC", 0, 1, 0},
      {"after the entry", 1u << 20, 0, 0},
      {"longer than the file", 0, 0, 1u << 30},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    const std::string root = tmp.path();
    ASSERT_TRUE(registry_journal_start(root));
    FusionState state;
    change(state, 5, 24, "a long signature of source 5|\x01|", {"1"});
    save(state, 5, root);
    {
      MutexLock lock(state.mu);
      SourceTemplates& reg = *state.find_source(5);
      const uint64_t identity = journal_identity_of(root);
      const JournalSigs::At* at = find_file_memo(reg)->journal_sigs.find(identity, 24);
      ASSERT_NE(at, nullptr) << c.what;
      JournalSigs::At bad = *at;
      bad.offset += c.offset_delta;
      bad.crc ^= c.crc_xor;
      if (c.size != 0) bad.size = c.size;
      file_memo(reg).journal_sigs.set(identity, 24, bad);
    }
    change(state, 5, 24, "a long signature of source 5|\x01|",
           {"2"});  // the same signature: its place stays
    save(state, 5, root);
    forget_journal_index(root);
    const CounterDelta failures{Counter::kRegistryLoadFailures};
    EXPECT_EQ(load_dump(root, 5), "none") << c.what;
    EXPECT_EQ(failures.get(), 1u) << c.what;
  }
}

// A window entry holds one timestamp of a frame's 48 bits: anything else is
// bytes no writer made, and taking it would save a file that cannot load.
TEST(JournalRecord, AWindowEntryHoldsAFramesTimestamp) {
  const struct {
    std::string bytes;
    bool read;
  } cases[] = {
      {"\x00\x00\x00\x00\x00\x00\x00\x05"s, true},
      {"\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"s, true},
      {"\x00\x01\x00\x00\x00\x00\x00\x00"s, false},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s, false},
      {"\x00\x00\x00\x05"s, false},
  };
  for (const auto& c : cases) {
    ValueList values;
    values.push_back(c.bytes);
    std::optional<uint64_t> window = 7;
    EXPECT_EQ(read_journal_window(values, window), c.read) << c.bytes.size();
    if (c.read) {
      EXPECT_LE(*window, uint64_t{0xFFFFFFFFFFFF});
    }
  }
  ValueList none;
  std::optional<uint64_t> window = 7;
  EXPECT_TRUE(read_journal_window(none, window));
  EXPECT_FALSE(window.has_value());
}

}  // namespace
}  // namespace tv
