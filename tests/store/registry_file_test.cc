// One source's file: its path, its lock among writers, what stands at its
// name, files set aside, saves that cannot complete.
#include "store/registry_file.h"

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

TEST(RegistryFile, Path) {
  static const struct {
    const char* root;
    uint32_t aid;
    const char* want;
  } kCases[] = {
      {"R", 7, "R/00/00/7.json"},
      {"R", 42, "R/00/00/42.json"},
      {"R", 0, "R/00/00/0.json"},
      {"R", 1000000, "R/00/01/1000000.json"},
      {"R", 123456789, "R/01/23/123456789.json"},
      {"R", 4294967295u, "R/42/94/4294967295.json"},
      {"/var/reg/", 7, "/var/reg//00/00/7.json"},  // the root is used as given
      {"../rel dir", 7, "../rel dir/00/00/7.json"},
  };
  for (const auto& c : kCases) EXPECT_EQ(registry_path(c.root, c.aid), c.want);
}

TEST(RegistryFile, SaveThatCannotCompleteKeepsThePreviousFile) {
  TempDir tmp;
  FusionState first;
  {
    MutexLock lock(first.mu);
    first.source(7).install_template(24, "old\x01|", {"1"});
  }
  save(first, 7, tmp.path());
  const std::string path = tmp.path() + "/00/00/7.json";
  const std::string before = tv_test::read_file(path);
  ASSERT_FALSE(before.empty());

  FusionState second;
  fill_large(second, 7, 'n');
  // Writes stop at 4 KiB in the child; as root, permissions would not stop them.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    save(second, 7, tmp.path());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string after = tv_test::read_file(path);
  EXPECT_TRUE(after == before) << after.size() << " bytes: " << after.substr(0, 80);
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"),
            std::vector<std::string>{"7.json"});  // no temp left
  EXPECT_EQ(load_dump(tmp.path(), 7), "next=25 24:old~|=[1] sigs:old~|>24");
}

TEST(RegistryFile, SaveBlockedByFilesystemShapes) {
  TempDir tmp;
  FusionState state;
  {
    MutexLock lock(state.mu);
    state.source(7).install_template(24, "a", {"1"});
  }
  // A directory where the file must go: the rename fails, the temp is removed.
  fs::create_directories(tmp.path() + "/00/00/7.json");
  save(state, 7, tmp.path());
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/00/00/7.json"));
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"), std::vector<std::string>{"7.json"});

  // An ordinary file where a directory must go.
  TempDir other;
  write_all(other.path() + "/00", "x");
  save(state, 7, other.path());
  EXPECT_EQ(dir_entries(other.path()), std::vector<std::string>{"00"});
  EXPECT_EQ(tv_test::read_file(other.path() + "/00"), "x");
}

TEST(RegistryFile, ConcurrentLoadsNeverMeetAHalfWrittenFile) {
  TempDir tmp;
  FusionState a, b;
  fill_large(a, 9, 'a');
  fill_large(b, 9, 'b');
  save(a, 9, tmp.path());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) save(i % 2 ? a : b, 9, tmp.path());
    done = true;
  });
  int loads = 0, misses = 0;
  while (!done || loads < 50) {
    FusionState fresh;
    MutexLock lock(fresh.mu);
    registry_load(fresh, 9, tmp.path());
    const SourceTemplates* reg = fresh.find_source(9);
    if (reg == nullptr || reg->templates.size() != 40) ++misses;
    ++loads;
  }
  writer.join();
  EXPECT_EQ(misses, 0) << "of " << loads << " loads";
  // No temporary file left; a file this large takes its changes in a delta.
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"),
            (std::vector<std::string>{"9.json", "9.json.delta"}));
}

// What may stand at a registry file's name, put there by a hostile or
// careless neighbour: a load never blocks on it nor follows a link; a
// regular file that does not load is set aside, never overwritten; anything
// else stays as it is and the save fails.
TEST(RegistryFile, WhatStandsAtTheFileName) {
  ::alarm(60);  // a FIFO opened for reading would block forever
  using Setup = std::function<void(const std::string& path, const std::string& elsewhere)>;
  static const struct {
    const char* what;
    Setup setup;
    const char* loaded;  // "none" or the start of the loaded registry's dump
    bool set_aside;
    bool saved;
  } kCases[] = {
      {"garbage", [](auto& path, auto&) { write_all(path, "{{{"); }, "none", true, true},
      {"an empty file", [](auto& path, auto&) { write_all(path, ""); }, "none", true, true},
      {"a file above the size limit (sparse)",
       [](auto& path, auto&) {
         write_all(path, "{}");
         fs::resize_file(path, kMaxRegistryFileBytes + 1);
       },
       "none", true, true},
      {"a FIFO", [](auto& path, auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "none",
       false, false},
      {"a symbolic link to a registry",
       [](auto& path, auto& elsewhere) {
         write_all(elsewhere, R"({"templates":{"30":{"sig":"theirs"}}})");
         fs::create_symlink(elsewhere, path);
       },
       "none", false, false},
      {"a dangling symbolic link",
       [](auto& path, auto& elsewhere) { fs::create_symlink(elsewhere, path); }, "none", false,
       false},
      {"a directory", [](auto& path, auto&) { fs::create_directories(path); }, "none", false,
       false},
      {"another state's registry",
       [](auto& path, auto&) { write_all(path, R"({"templates":{"30":{"sig":"theirs"}}})"); },
       "next=31 30:theirs=[]", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = registry_path(tmp.path(), 7);
    const std::string elsewhere = tmp.path() + "/elsewhere.json";
    fs::create_directories(fs::path(path).parent_path());
    c.setup(path, elsewhere);
    const std::string elsewhere_before = tv_test::read_file(elsewhere);
    const fs::file_type type_before = fs::symlink_status(path).type();
    const CounterDelta failures{Counter::kRegistryLoadFailures},
        aside{Counter::kRegistryMovedAside};
    const CounterDelta saves{Counter::kRegistrySaves},
        save_failures{Counter::kRegistrySaveFailures};

    EXPECT_EQ(load_dump(tmp.path(), 7).substr(0, std::string_view(c.loaded).size()), c.loaded);
    EXPECT_EQ(failures.get(), c.loaded == std::string_view("none") ? 1u : 0u);
    EXPECT_EQ(aside.get(), c.set_aside ? 1u : 0u);
    EXPECT_EQ(aside_names(path).size(), c.set_aside ? 1u : 0u);

    FusionState mine;
    learn_one(mine, 7, "mine\x01|", "1");
    save(mine, 7, tmp.path());
    EXPECT_EQ(saves.get(), c.saved ? 1u : 0u);
    EXPECT_EQ(save_failures.get(), c.saved ? 0u : 1u);
    EXPECT_EQ(tv_test::read_file(elsewhere), elsewhere_before);  // never written through a link
    if (c.saved) {
      EXPECT_EQ(load_dump(tmp.path(), 7),
                c.set_aside ? "next=25 24:mine~|=[1] sigs:mine~|>24"
                            : "next=31 24:mine~|=[1] 30:theirs=[] sigs:mine~|>24,theirs>30");
    } else {
      EXPECT_EQ(fs::symlink_status(path).type(), type_before);
    }
  }
  ::alarm(0);
}

// Setting aside never replaces an earlier set-aside file: a taken name gets
// a "-1", "-2", ... suffix.
TEST(RegistryFile, SetAsideNamesNeverCollide) {
  TempDir tmp;
  const std::string path = registry_path(tmp.path(), 7);
  fs::create_directories(fs::path(path).parent_path());
  const long long now = ::time(nullptr);
  for (long long t = now; t <= now + 2; ++t) {  // the clock may tick meanwhile
    write_all(path + ".bad-" + std::to_string(t), "earlier");
    write_all(path + ".bad-" + std::to_string(t) + "-1", "earlier");
  }
  write_all(path, "{{{");
  EXPECT_EQ(load_dump(tmp.path(), 7), "none");
  int earlier = 0, moved = 0;
  for (const std::string& name : aside_names(path)) {
    const std::string text = tv_test::read_file(fs::path(path).parent_path().string() + "/" + name);
    earlier += text == "earlier";
    moved += text == "{{{";
    if (text == "{{{") {
      EXPECT_EQ(name.substr(name.size() - 2), "-2");
    }
  }
  EXPECT_EQ(earlier, 6);
  EXPECT_EQ(moved, 1);
  EXPECT_FALSE(fs::exists(path));
}

// A writer that holds a file's lock and never lets go delays that file's
// save by a few seconds at most; the save then fails and the file stays.
// Other sources of the directory are not held up.
TEST(RegistryFile, AStuckLockHolderDelaysASaveBoundedly) {
  TempDir tmp;
  FusionState state;
  learn_one(state, 5, "a", "1");
  save(state, 5, tmp.path());
  const std::string before = tv_test::read_file(registry_path(tmp.path(), 5));

  // Another open file description: it conflicts even in this process.
  const int fd = ::open((tmp.path() + "/00/00/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 5;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &range), 0);

  learn_one(state, 6, "other", "1");
  const CounterDelta failures{Counter::kRegistrySaveFailures};
  save(state, 6, tmp.path());
  EXPECT_EQ(failures.get(), 0u);
  learn_one(state, 5, "b", "2");
  const auto start = std::chrono::steady_clock::now();
  save(state, 5, tmp.path());
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(failures.get(), 1u);
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(tv_test::read_file(registry_path(tmp.path(), 5)), before);

  save(state, 5, tmp.path());  // the lock is free again
  EXPECT_EQ(load_dump(tmp.path(), 5), "next=25 24:b=[2] sigs:b>24");
}

// Processes saving into one root take turns and merge: every template any
// of them learned is in the file at the end, and no temporary file stays.
TEST(RegistryFile, ProcessesSavingOneSourceKeepEveryTemplate) {
  TempDir tmp;
  constexpr uint32_t kProcesses = 3, kEach = 20;
  std::vector<pid_t> children;
  for (uint32_t p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      FusionState state;
      const CounterDelta saves{Counter::kRegistrySaves};
      learn_and_save(state, 24 + p * kEach, kEach, tmp.path());
      ::_exit(saves.get() == kEach ? 0 : 1);
    }
    children.push_back(pid);
  }
  expect_exited_well(children);
  EXPECT_EQ(templates_on_disk(tmp.path()), kProcesses * kEach);
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"), std::vector<std::string>{"5.json"});
}

// The same for contexts of one process saving from their own threads.
TEST(RegistryFile, ThreadsSavingOneSourceKeepEveryTemplate) {
  TempDir tmp;
  constexpr uint32_t kThreads = 3, kEach = 20;
  FusionState states[kThreads];
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { learn_and_save(states[t], 24 + t * kEach, kEach, tmp.path()); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(templates_on_disk(tmp.path()), kThreads * kEach);
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"), std::vector<std::string>{"5.json"});
}

}  // namespace
}  // namespace tv
