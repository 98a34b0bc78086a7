// The store's door: roots that name no directory, loads into a fresh state,
// state limits, and which of files, journal or host store a call uses.
#include "store/registry_files.h"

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

TEST(RegistryFiles, RootsThatNameNoDirectory) {
  TempDir fixtures;
  const std::string load_root = copy_of_load_fixtures(fixtures);
  const std::string file_root = load_root + "/00/00/1.json";
  EXPECT_EQ(load_dump("", 1), "none");
  // The system would read load_root's file if the path were cut at the NUL.
  EXPECT_EQ(load_dump(load_root + "\0/x"s, 1), "none");
  EXPECT_EQ(load_dump(file_root, 1), "none");

  TempDir tmp;
  FusionState state;
  {
    MutexLock lock(state.mu);
    state.source(7).install_template(24, "a", {"1"});
    registry_save(state, 7, "");
    registry_save(state, 7, tmp.path() + "\0"s);
    registry_save(state, 7, tmp.path() + "\0/x"s);
    registry_save(state, 7, file_root);  // an ordinary file: fails silently
  }
  EXPECT_TRUE(dir_entries(tmp.path()).empty());
  EXPECT_EQ(tv_test::read_file(file_root).substr(0, 1), "{");
  EXPECT_EQ(load_dump(load_root, 1).substr(0, 7), "next=31");
}

TEST(RegistryFiles, SaveThenLoadInAFreshState) {
  TempDir tmp;
  const std::string root = tmp.path() + "/deeper/reg";  // missing parents are created
  FusionState sender;
  {
    MutexLock lock(sender.mu);
    SourceTemplates& reg = sender.source(4294967295u);
    reg.install_template(24, "dev7.U.{TS}|t1>ok.Cel:\x01|p1>ok.Pa:\x01|&u4pruyd|@aGk|",
                         {"yC", "GvVq"});
    reg.install_template(25, "x\x01\x01\x01|", {"\x00"s, "\xFF\xFE\xFD", std::string(300, 'v')});
    reg.install_template(40, "none|", {});
    reg.install_template(24, "dev7 again|", {"z"});  // the old signature still maps to 24
    reg.next_tid = 41;
  }
  save(sender, 4294967295u, root);
  FusionState receiver;
  {
    MutexLock lock(receiver.mu);
    registry_load(receiver, 4294967295u, root);
  }
  // The signature index is rebuilt from the current signatures only.
  EXPECT_EQ(dump_source(receiver, 4294967295u),
            "next=41 24:dev7 again|=[z] 25:x~~~|=[\\x00,\\xff\\xfe\\xfd," + std::string(300, 'v') +
                "] 40:none|=[] sigs:dev7 again|>24,none|>40,x~~~|>25");

  // Saving what was loaded gives the same bytes again.
  TempDir again;
  save(receiver, 4294967295u, again.path());
  EXPECT_EQ(tv_test::read_file(again.path() + "/42/94/4294967295.json"),
            tv_test::read_file(root + "/42/94/4294967295.json"));
}

TEST(RegistryFiles, SecondLoadDoesNotReadTheFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "/00/00/5.json";
  write_all(path, R"({"templates":{"24":{"sig":"first"}}})");
  FusionState state;
  MutexLock lock(state.mu);
  registry_load(state, 5, tmp.path());
  write_all(path, R"({"templates":{"24":{"sig":"second"}}})");
  registry_load(state, 5, tmp.path());
  ASSERT_NE(state.find_source(5), nullptr);
  EXPECT_EQ(state.find_source(5)->templates.at(24).sig, "first");

  // A file that yields no template leaves the source unknown, so the next
  // call tries the file again.
  write_all(tmp.path() + "/00/00/6.json", "{}");
  registry_load(state, 6, tmp.path());
  EXPECT_EQ(state.find_source(6), nullptr);
  write_all(tmp.path() + "/00/00/6.json", R"({"templates":{"24":{"sig":"now"}}})");
  registry_load(state, 6, tmp.path());
  ASSERT_NE(state.find_source(6), nullptr);
}

// A file past the state's limits is left on disk and not taken in; the
// state stays without the source.
TEST(RegistryFiles, FilePastTheStateLimitsIsNotTakenIn) {
  TempDir tmp;
  write_all(tmp.path() + "/00/00/7.json",
            R"({"templates":{"24":{"sig":"a"},"25":{"sig":"b"},"26":{"sig":"c"}}})");
  FusionState state;
  MutexLock lock(state.mu);
  StateLimits limits;
  limits.templates_per_source = 2;
  state.set_limits(limits);
  registry_load(state, 7, tmp.path());
  EXPECT_EQ(state.find_source(7), nullptr);
  limits.templates_per_source = 3;
  state.set_limits(limits);
  registry_load(state, 7, tmp.path());
  ASSERT_NE(state.find_source(7), nullptr);
  EXPECT_EQ(state.find_source(7)->templates.size(), 3u);
  EXPECT_EQ(state.bytes(), state.recount_bytes());
}

// A host's store is never journaled, even when the root has a journal.
TEST(RegistryFiles, AHostStoreIsNotJournaled) {
  TempDir tmp;
  ASSERT_TRUE(registry_journal_start(tmp.path()));
  MemoryStore mem;
  StoreScope scope(mem);
  FusionState state;
  learn_one(state, 7, "host|", "1");
  save(state, 7, tmp.path());
  EXPECT_EQ(load_dump(tmp.path(), 7), "next=25 24:host|=[1] sigs:host|>24");
  EXPECT_EQ(mem.docs.size(), 1u);
  EXPECT_EQ(journal_of(tmp.path()), "");
}

}  // namespace
}  // namespace tv
