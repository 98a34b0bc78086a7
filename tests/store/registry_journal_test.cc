// Journaled roots: loads, saves and folds as plain files do, concurrent
// writers, and the bounds that fold the journal.
#include "store/registry_journal.h"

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

// A fresh state reads from a journaled root what it reads from plain files
// after the same saves; each call appended one record; a fold leaves the
// files a plain root has.
TEST(RegistryJournal, ReadsAndFoldsAsPlainFilesDo) {
  TempDir plain, journaled;
  ASSERT_TRUE(registry_journal_start(journaled.path()));
  run_scenario(plain.path());
  const size_t calls = run_scenario(journaled.path());
  EXPECT_EQ(journal_records(journaled.path()).size(), calls);
  EXPECT_EQ(registry_files(journaled.path()).count(".sources"), 1u);
  EXPECT_EQ(registry_files(journaled.path()).size(), 1u);  // no source file yet
  for (uint32_t aid = 1; aid <= 6; ++aid) {
    EXPECT_EQ(load_dump(journaled.path(), aid), load_dump(plain.path(), aid)) << aid;
  }
  EXPECT_EQ(load_dump(journaled.path(), 2),
            "next=31 24:s2|t=~|=[21] 30:b2|=[x,] sigs:b2|>30,s2|t=~|>24");

  ASSERT_TRUE(registry_journal_fold(journaled.path()));
  EXPECT_EQ(journal_of(journaled.path()).size(), kJournalHeadBytes);  // a new head, no record
  EXPECT_EQ(registry_files(journaled.path()), registry_files(plain.path()));
  for (uint32_t aid = 1; aid <= 5; ++aid) {
    EXPECT_EQ(load_dump(journaled.path(), aid), load_dump(plain.path(), aid)) << aid;
  }
}

// Turning the journal off folds it and removes it; saves then write files.
TEST(RegistryJournal, StopFoldsEverythingAndGoesBackToFiles) {
  TempDir plain, journaled;
  ASSERT_TRUE(registry_journal_start(journaled.path()));
  run_scenario(plain.path());
  run_scenario(journaled.path());
  ASSERT_TRUE(registry_journal_stop(journaled.path()));
  EXPECT_FALSE(fs::exists(journaled.path() + "/.journal"));
  EXPECT_EQ(registry_files(journaled.path()), registry_files(plain.path()));
  EXPECT_TRUE(registry_journal_stop(journaled.path()));  // nothing to do

  FusionState state;
  change(state, 9, 24, "nine|", {"9"});
  save(state, 9, journaled.path());
  EXPECT_TRUE(fs::exists(registry_path(journaled.path(), 9)));
  EXPECT_FALSE(fs::exists(journaled.path() + "/.journal"));
}

TEST(RegistryJournal, UnusableRoots) {
  TempDir tmp;
  write_all(tmp.path() + "/file", "x");
  EXPECT_FALSE(registry_journal_start(""));
  EXPECT_FALSE(registry_journal_start(tmp.path() + "/file"));
  EXPECT_FALSE(registry_journal_start(tmp.path() + "/a\0b"s));
  EXPECT_FALSE(registry_journal_fold(""));
  EXPECT_TRUE(registry_journal_fold(tmp.path()));  // not journaled: nothing to fold
}

// Processes appending to one journal take turns: every template any of
// them learned is there at the end, also after one of them folded.
TEST(RegistryJournal, ProcessesAppendingKeepEveryTemplate) {
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  EXPECT_EQ(templates_on_disk(root), 0u);  // this process indexes the journal
  // A save before the children are made: they inherit this thread's kept
  // descriptor of the journal, and must not share its lock.
  FusionState parent;
  learn_and_save(parent, 300, 1, root);
  constexpr uint32_t kProcesses = 3, kEach = 20;
  std::vector<pid_t> children;
  for (uint32_t p = 0; p <= kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      if (p == kProcesses) {  // the last one folds once, amid the others
        FusionState state;
        learn_and_save(state, 200, 1, root);
        ::_exit(registry_journal_fold(root) ? 0 : 1);
      }
      FusionState state;
      const CounterDelta saves{Counter::kRegistrySaves};
      learn_and_save(state, 24 + p * kEach, kEach, root);
      ::_exit(saves.get() == kEach ? 0 : 1);
    }
    children.push_back(pid);
  }
  expect_exited_well(children);
  EXPECT_EQ(templates_on_disk(root), kProcesses * kEach + 2);
  ASSERT_TRUE(registry_journal_fold(root));
  EXPECT_EQ(templates_on_disk(root), kProcesses * kEach + 2);
  EXPECT_EQ(dir_entries(root + "/00/00"), std::vector<std::string>{"5.json"});
}

// The file limit counts a source that is only in the journal as having a
// file: tallied once, when it first enters the journal.
TEST(RegistryJournal, FileLimitCountsJournaledSources) {
  TempDir tmp;
  const std::string root = tmp.path();
  set_registry_file_limit(2);
  FusionState state;
  change(state, 1, 24, "one|", {"1"});
  save(state, 1, root);  // a file before the journal
  ASSERT_TRUE(registry_journal_start(root));
  change(state, 2, 24, "two|", {"2"});
  change(state, 1, 24, "one|", {"11"});
  save_all(state, {1, 2}, root);
  EXPECT_EQ(made_files(root), 2u);
  EXPECT_TRUE(registry_root_full(root));

  const CounterDelta failures{Counter::kRegistrySaveFailures};
  change(state, 3, 24, "three|", {"3"});
  change(state, 2, 24, "two|", {"22"});
  save_all(state, {2, 3}, root);
  EXPECT_EQ(failures.get(), 1u);
  EXPECT_EQ(load_dump(root, 3), "none");
  EXPECT_EQ(load_dump(root, 2), "next=25 24:two|=[22] sigs:two|>24");
  EXPECT_EQ(load_dump(root, 1), "next=25 24:one|=[11] sigs:one|>24");

  ASSERT_TRUE(registry_journal_fold(root));
  EXPECT_EQ(made_files(root), 2u);
  EXPECT_TRUE(fs::exists(registry_path(root, 2)));
  set_registry_file_limit(0);
}

// Past the fold size, the call that passed it folds: the journal never
// grows beyond that size and one call's record, and nothing is lost.
TEST(RegistryJournal, GrowthIsBoundedByTheFoldSize) {
  TempDir tmp;
  const std::string root = tmp.path();
  constexpr uint64_t kFold = 2048;
  set_journal_fold_bytes(kFold);
  ASSERT_TRUE(registry_journal_start(root));
  FusionState state;
  size_t largest = 0;
  bool folded = false;
  for (int call = 0; call < 200; ++call) {
    for (uint32_t aid = 1; aid <= 4; ++aid) {
      change(state, aid, 24 + call % 3, "s|" + std::to_string(call % 3), {std::to_string(call)});
    }
    save_all(state, {1, 2, 3, 4}, root);
    const std::vector<size_t> records = journal_records(root);
    if (!records.empty()) largest = std::max(largest, records.back());
    const size_t size = journal_of(root).size();
    ASSERT_LE(size, kFold + largest) << call;
    folded = folded || size < largest * 2;
  }
  set_journal_fold_bytes(0);
  EXPECT_TRUE(folded);
  for (uint32_t aid = 1; aid <= 4; ++aid) {
    EXPECT_EQ(load_dump(root, aid),
              "next=27 24:s|0=[198] 25:s|1=[199] 26:s|2=[197] sigs:s|0>24,s|1>25,s|2>26");
  }
}

// So does the number of templates the journal holds, however small they are.
TEST(RegistryJournal, TemplatesHeldAreBoundedToo) {
  TempDir tmp;
  const std::string root = tmp.path();
  constexpr uint64_t kFold = 10;
  set_journal_fold_templates(kFold);
  ASSERT_TRUE(registry_journal_start(root));
  FusionState state;
  bool folded = false;
  for (uint32_t aid = 1; aid <= 40; ++aid) {
    change(state, aid, 24, "t|", {});
    save_all(state, {aid}, root);
    const size_t held = journal_records(root).size();  // one template a record
    ASSERT_LE(held, kFold) << aid;
    folded = folded || held < aid;
  }
  set_journal_fold_templates(0);
  EXPECT_TRUE(folded);
  for (uint32_t aid = 1; aid <= 40; ++aid)
    EXPECT_EQ(load_dump(root, aid), "next=25 24:t|=[] sigs:t|>24") << aid;
}

// A journal made anew may reuse the inode number of one this process read
// (simulated here by rewriting the same file): the index starts over.
TEST(RegistryJournal, AJournalMadeAgainIsReadAfresh) {
  TempDir tmp, other;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  ASSERT_TRUE(registry_journal_start(other.path()));
  FusionState a, b;
  change(a, 5, 24, "a|", {"1"});
  save(a, 5, root);
  EXPECT_EQ(load_dump(root, 5), "next=25 24:a|=[1] sigs:a|>24");  // indexed
  change(b, 5, 24, "b|", {"22"});
  change(b, 5, 25, "c|", {"333"});
  save(b, 5, other.path());
  const std::string replacement = journal_of(other.path());
  ASSERT_GE(replacement.size(), journal_of(root).size());
  {
    std::fstream f(root + "/.journal", std::ios::in | std::ios::out | std::ios::binary);
    f.write(replacement.data(), static_cast<std::streamsize>(replacement.size()));
  }
  EXPECT_EQ(load_dump(root, 5), "next=26 24:b|=[22] 25:c|=[333] sigs:b|>24,c|>25");
  // A writer that saved just before such a copy over the file (which keeps
  // its inode) reads the journal again before its record goes in.
  TempDir third;
  ASSERT_TRUE(registry_journal_start(third.path()));
  FusionState c;
  change(c, 5, 24, "b|", {"22"});
  change(c, 5, 25, "c|", {"333"});
  change(c, 5, 27, "e|", {"55555"});
  save(c, 5, third.path());
  change(a, 5, 26, "d|", {"4444"});
  save(a, 5, root);
  const std::string copy = journal_of(third.path());
  ASSERT_GE(copy.size(), journal_of(root).size());
  {
    std::fstream f(root + "/.journal", std::ios::in | std::ios::out | std::ios::binary);
    f.write(copy.data(), static_cast<std::streamsize>(copy.size()));
  }
  change(a, 5, 28, "f|", {"6"});
  save(a, 5, root);
  EXPECT_EQ(load_dump(root, 5),
            "next=29 24:b|=[22] 25:c|=[333] 27:e|=[55555] 28:f|=[6] sigs:b|>24,c|>25,e|>27,f|>28");
}

}  // namespace
}  // namespace tv
