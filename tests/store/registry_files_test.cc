#include "store/registry_files.h"
#include "store/registry_file.h"
#include "store/registry_host.h"
#include "store/registry_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "fusion/encoder.h"
#include "fusion/receiver.h"
#include "store/registry_disk.h"
#include "store/registry_journal.h"
#include "wire/counters.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kLoadRoot = TV_TEST_DATA_DIR "/registry/load";
const std::string kGolden = TV_TEST_DATA_DIR "/registry/golden/7.json";

using tv_test::TempDir;

// Loads set aside files that do not load, so fixtures are loaded from a copy.
std::string copy_of_load_fixtures(const TempDir& tmp) {
  fs::copy(kLoadRoot, tmp.path() + "/load", fs::copy_options::recursive);
  return tmp.path() + "/load";
}


void write_all(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Names in dir but the writers' lock file.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != ".lock") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names of the entries a load or save set aside for the file at path.
std::vector<std::string> aside_names(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".bad-";
  std::vector<std::string> names;
  for (const std::string& name : dir_entries(p.parent_path().string())) {
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// Value slots show as "~", other unprintable bytes as \xHH.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x01) {
      out += '~';
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "next=N tid:sig=[v,...] ... sigs:sig>tid,..." with "-" for a template
// without a value list; tids and signatures in ascending order.
std::string dump(const SourceRegistry& reg) {
  std::string out = "next=" + std::to_string(reg.next_tid);
  std::vector<uint32_t> tids;
  for (const auto& [tid, t] : reg.templates) tids.push_back(tid);
  std::sort(tids.begin(), tids.end());
  for (uint32_t tid : tids) {
    out += ' ';
    out += std::to_string(tid);
    out += ':';
    const Template& t = reg.templates.at(tid);
    out += printable(t.sig);
    out += '=';
    if (!t.values) {
      out += "-";
      continue;
    }
    out += "[";
    for (size_t i = 0; i < t.values->size(); ++i) {
      if (i) out += ',';
      out += printable((*t.values)[i]);
    }
    out += "]";
  }
  std::vector<std::pair<std::string, uint32_t>> sigs(reg.tid_by_sig.begin(), reg.tid_by_sig.end());
  std::sort(sigs.begin(), sigs.end());
  out += " sigs:";
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (i) out += ',';
    out += printable(sigs[i].first);
    out += '>';
    out += std::to_string(sigs[i].second);
  }
  return out;
}

std::string dump_source(FusionState& state, uint32_t aid) {
  MutexLock lock(state.mu);
  const SourceRegistry* reg = state.find_source(aid);
  return reg ? dump(*reg) : "none";
}

std::string load_dump(std::string_view root, uint32_t aid) {
  FusionState state;
  {
    MutexLock lock(state.mu);
    registry_load(state, aid, root);
  }
  return dump_source(state, aid);
}

void save(FusionState& state, uint32_t aid, std::string_view root) {
  MutexLock lock(state.mu);
  registry_save(state, aid, root);
}

TEST(RegistryFiles, Path) {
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

TEST(RegistryFiles, LoadFixtures) {
  static const struct {
    uint32_t aid;
    const char* what;
    const char* want;
  } kCases[] = {
      {1, "two templates, one with an empty value list",
       "next=31 24:t1>ok.Cel:~|{TS}|=[yC,GvVq] 30:empty|=[] sigs:empty|>30,t1>ok.Cel:~|{TS}|>24"},
      {2, "only template 5, no last_vals_bin", "next=24 5:s=[] sigs:s>5"},
      {3, "only keys that are no template id", "none"},
      {4, "'+' and leading zeros; the largest id", "next=4294967295 24:a=[] 25:b=[] 4294967295:c=[] sigs:a>24,b>25,c>4294967295"},
      {5, "one template lacks sig", "none"},
      {6, "unpadded middle value drops the template's values", "next=26 24:a=- 25:b=[1] sigs:a>24,b>25"},
      {8, "non-canonical base64 forms; empty and NUL values",
       "next=29 24:a=- 25:b=- 26:c=- 27:d=[foo,,\\x00] 28:e=[1] sigs:a>24,b>25,c>26,d>27,e>28"},
      {9, "array forms of both records", "next=26 24:a~|=[1] 25:b=[] sigs:a~|>24,b>25"},
      {10, "repeated template ids: the later member wins whole", "next=27 24:new=[] 25:y=[2] 26:z=[] sigs:new>24,y>25,z>26"},
      {11, "repeated key in the file record", "none"},
      {12, "repeated key in a template record", "none"},
      {13, "sig is a number", "none"},
      {14, "a value is a number", "none"},
      {15, "aid is a number", "none"},
      {16, "templates is an array", "none"},
      {17, "trailing garbage", "none"},
      {18, "truncated", "none"},
      {19, "lone surrogate escape", "none"},
      {20, "nested deeper than the parser allows", "none"},
      {21, "aid differs from the file name", "next=25 24:a=[] sigs:a>24"},
      {22, "unknown keys skipped, trailing white space", "next=25 24:a=[1] sigs:a>24"},
      {23, "empty object", "none"},
      {25, "last_vals_bin is a string", "none"},
      {26, "template array form too long", "none"},
      {27, "invalid UTF-8", "none"},
      {28, "a directory where the file should be", "none"},
      {29, "only white space", "none"},
      {32, "template is a string", "none"},
      {33, "one signature under two ids", "next=31 24:same=[] 30:same=[] sigs:same>30"},
      {34, "last_vals_bin is null", "none"},
      {35, "sig is null", "none"},
      {36, "empty array form", "none"},
      {99, "no file", "none"},
      {0, "source 0", "next=25 24:zero=[] sigs:zero>24"},
      {42, "source 42", "next=25 24:forty-two=[] sigs:forty-two>24"},
      {1000000, "second level 01", "next=25 24:million=[] sigs:million>24"},
      {4294967295u, "largest source", "next=25 24:max=[] sigs:max>24"},
  };
  // The fixtures that are regular files and no registry are set aside.
  static const uint32_t kSetAside[] = {5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 25, 26, 27, 29, 32, 34, 35};
  TempDir tmp;
  const std::string root = copy_of_load_fixtures(tmp);
  for (const auto& c : kCases) {
    EXPECT_EQ(load_dump(root, c.aid), c.want) << c.aid << ": " << c.what;
    const bool aside = std::find(std::begin(kSetAside), std::end(kSetAside), c.aid) != std::end(kSetAside);
    const std::string path = registry_path(root, c.aid);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.aid != 99 && !aside) << c.aid;
    EXPECT_EQ(aside_names(path).size(), aside ? 1u : 0u) << c.aid;
  }
}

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

FusionState& golden_state(FusionState& state) {
  MutexLock lock(state.mu);
  SourceRegistry& reg = state.source(7);
  reg.install_template(24, "dev7.U.{TS}|t1>ok.Cel:\x01|q\"b\\s\t\x1f\xC3\xA9|", {"yC", "GvVq", "\x00\xFF"s});
  reg.install_template(25, "b|", {});
  reg.install_template(26, "c|", {});
  reg.templates[26].values.reset();  // a template without a value list
  reg.install_template(27, "\xFF\xFE|", {"1"});  // not UTF-8: written as ""
  reg.install_template(300, "big|", {""});
  return state;
}

TEST(RegistryFiles, SaveWritesTheGoldenText) {
  TempDir tmp;
  FusionState state;
  save(golden_state(state), 7, tmp.path());
  EXPECT_EQ(tv_test::read_file(tmp.path() + "/00/00/7.json"), tv_test::read_file(kGolden));
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"), std::vector<std::string>{"7.json"});

  // A source the state does not hold writes nothing, not even directories.
  TempDir empty;
  save(state, 8, empty.path());
  EXPECT_TRUE(dir_entries(empty.path()).empty());
}

TEST(RegistryFiles, SaveThenLoadInAFreshState) {
  TempDir tmp;
  const std::string root = tmp.path() + "/deeper/reg";  // missing parents are created
  FusionState sender;
  {
    MutexLock lock(sender.mu);
    SourceRegistry& reg = sender.source(4294967295u);
    reg.install_template(24, "dev7.U.{TS}|t1>ok.Cel:\x01|p1>ok.Pa:\x01|&u4pruyd|@aGk|", {"yC", "GvVq"});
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
  // tid_by_sig is rebuilt from the current signatures only.
  EXPECT_EQ(dump_source(receiver, 4294967295u),
            "next=41 24:dev7 again|=[z] 25:x~~~|=[\\x00,\\xff\\xfe\\xfd," + std::string(300, 'v') +
                "] 40:none|=[] sigs:dev7 again|>24,none|>40,x~~~|>25");

  // Saving what was loaded gives the same bytes again.
  TempDir again;
  save(receiver, 4294967295u, again.path());
  EXPECT_EQ(tv_test::read_file(again.path() + "/42/94/4294967295.json"), tv_test::read_file(root + "/42/94/4294967295.json"));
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

// A registry whose text is far larger than `limit` bytes.
void fill_large(FusionState& state, uint32_t aid, char tag) {
  MutexLock lock(state.mu);
  SourceRegistry& reg = state.source(aid);
  for (uint32_t t = 24; t < 64; ++t) {
    std::string sig(1, tag);
    sig += std::to_string(t);
    sig += "\x01|";
    reg.install_template(t, std::move(sig), {std::string(2000, tag)});
  }
}

TEST(RegistryFiles, SaveThatCannotCompleteKeepsThePreviousFile) {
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
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"), std::vector<std::string>{"7.json"});  // no temp left
  EXPECT_EQ(load_dump(tmp.path(), 7), "next=25 24:old~|=[1] sigs:old~|>24");
}

TEST(RegistryFiles, SaveBlockedByFilesystemShapes) {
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

TEST(RegistryFiles, ConcurrentLoadsNeverMeetAHalfWrittenFile) {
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
    const SourceRegistry* reg = fresh.find_source(9);
    if (reg == nullptr || reg->templates.size() != 40) ++misses;
    ++loads;
  }
  writer.join();
  EXPECT_EQ(misses, 0) << "of " << loads << " loads";
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"), std::vector<std::string>{"9.json"});
}

// A registry file cut at every byte, or overwritten by garbage, loads
// nothing and is set aside whole; the whole file still loads afterwards.
TEST(RegistryFiles, TruncatedOrGarbageFilesLoadNothing) {
  TempDir tmp;
  const std::string golden = tv_test::read_file(kGolden);
  const std::string dir = tmp.path() + "/00/00";
  fs::create_directories(dir);
  const std::string file = dir + "/7.json";
  const auto write = [&file](const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  for (size_t n = 0; n < golden.size(); ++n) {
    write(golden.substr(0, n));
    EXPECT_EQ(load_dump(tmp.path(), 7), "none") << "cut at " << n;
    const std::vector<std::string> names = dir_entries(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(0, 11), "7.json.bad-");
    EXPECT_EQ(tv_test::read_file(dir + "/" + names[0]), golden.substr(0, n));
    fs::remove(dir + "/" + names[0]);
  }
  for (const std::string& garbage : {std::string("\0\0\0\0", 4), std::string("\xFF\xFE{"), std::string(100000, '['),
                                    std::string("{\"templates\":{\"24\":{\"sig\":\"a\",\"last_vals_bin\":[1]}}}")}) {
    write(garbage);
    EXPECT_EQ(load_dump(tmp.path(), 7), "none");
  }
  write(golden);
  EXPECT_NE(load_dump(tmp.path(), 7), "none");
}

// Registers tid 24 with one value of the given size under source aid.
void learn_one(FusionState& state, uint32_t aid, std::string sig, std::string value) {
  MutexLock lock(state.mu);
  state.source(aid).install_template(24, std::move(sig), {std::move(value)});
}

// A save whose text a load would refuse fails and leaves the file on disk;
// one just inside the limit is written.
TEST(RegistryFiles, SaveNeverWritesWhatALoadRefuses) {
  TempDir tmp;
  FusionState first;
  learn_one(first, 7, "old\x01|", "1");
  save(first, 7, tmp.path());
  const std::string path = tmp.path() + "/00/00/7.json";
  const std::string before = tv_test::read_file(path);

  // Base64 makes 3 bytes 4; the rest of the text is under 100 bytes.
  const size_t fits = kMaxRegistryFileBytes / 4 * 3 - 300;
  const uint64_t refused = counter_value(Counter::kRefusedFileBytes);
  const uint64_t failures = counter_value(Counter::kRegistrySaveFailures);
  FusionState big;
  learn_one(big, 7, "big\x01|", std::string(fits + 600, 'v'));
  save(big, 7, tmp.path());
  EXPECT_EQ(counter_value(Counter::kRefusedFileBytes), refused + 1);
  EXPECT_EQ(counter_value(Counter::kRegistrySaveFailures), failures + 1);
  EXPECT_TRUE(tv_test::read_file(path) == before);
  EXPECT_EQ(dir_entries(tmp.path() + "/00/00"), std::vector<std::string>{"7.json"});

  FusionState large;
  learn_one(large, 8, "large\x01|", std::string(fits, 'v'));
  save(large, 8, tmp.path());
  EXPECT_EQ(counter_value(Counter::kRefusedFileBytes), refused + 1);
  EXPECT_LE(fs::file_size(tmp.path() + "/00/00/8.json"), kMaxRegistryFileBytes);
  EXPECT_EQ(load_dump(tmp.path(), 8).substr(0, 17), "next=25 24:large~");
}


// Counter increases over one scope.
struct CounterDelta {
  Counter c;
  uint64_t start = counter_value(c);
  uint64_t get() const { return counter_value(c) - start; }
};

// What may stand at a registry file's name, put there by a hostile or
// careless neighbour: a load never blocks on it nor follows a link; a
// regular file that does not load is set aside, never overwritten; anything
// else stays as it is and the save fails.
TEST(RegistryFiles, WhatStandsAtTheFileName) {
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
      {"a FIFO", [](auto& path, auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "none", false, false},
      {"a symbolic link to a registry",
       [](auto& path, auto& elsewhere) {
         write_all(elsewhere, R"({"templates":{"30":{"sig":"theirs"}}})");
         fs::create_symlink(elsewhere, path);
       },
       "none", false, false},
      {"a dangling symbolic link",
       [](auto& path, auto& elsewhere) { fs::create_symlink(elsewhere, path); }, "none", false, false},
      {"a directory", [](auto& path, auto&) { fs::create_directories(path); }, "none", false, false},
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
    const CounterDelta failures{Counter::kRegistryLoadFailures}, aside{Counter::kRegistryMovedAside};
    const CounterDelta saves{Counter::kRegistrySaves}, save_failures{Counter::kRegistrySaveFailures};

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
      EXPECT_EQ(load_dump(tmp.path(), 7), c.set_aside ? "next=25 24:mine~|=[1] sigs:mine~|>24"
                                                      : "next=31 24:mine~|=[1] 30:theirs=[] sigs:mine~|>24,theirs>30");
    } else {
      EXPECT_EQ(fs::symlink_status(path).type(), type_before);
    }
  }
  ::alarm(0);
}


// One record as a sender made it.
struct Record {
  uint8_t cmd;
  uint32_t tid;
  std::string payload;
};

Record send(FusionState& sender, uint32_t aid, std::string_view sig, std::vector<std::string_view> values) {
  MutexLock lock(sender.mu);
  std::string payload;
  Result<EncodedReading> r = encode_reading(sender, aid, false, sig, values, payload);
  EXPECT_TRUE(r.ok());
  return r.ok() ? Record{r->cmd, r->tid, std::string(r->payload)} : Record{};
}

// A receiving context as the operations drive it: the file is read when the
// source is new, a full record is learned and saved, a differential one
// applied and saved. Returns the rebuilt text, or "" for a full record or a
// failure.
std::string receive(FusionState& state, uint32_t aid, const Record& rec, std::string_view sig,
                    std::vector<std::string> values, const std::string& root) {
  MutexLock lock(state.mu);
  registry_load(state, aid, root);
  if (rec.cmd == 63) {
    state.source(aid).install_template(rec.tid, std::string(sig), std::move(values));
    state.source(aid).note_full_packet_tid(rec.tid);
    registry_save(state, aid, root);
    return "";
  }
  Result<std::string> text = fusion_receive(state, aid, rec.cmd, rec.tid, "T", rec.payload);
  if (text.ok() && rec.cmd == 170) registry_save(state, aid, root);
  return text.ok() ? *text : "";
}

// Setting aside never replaces an earlier set-aside file: a taken name gets
// a "-1", "-2", ... suffix.
TEST(RegistryFiles, SetAsideNamesNeverCollide) {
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

// Two receiving contexts (or processes) share a root and learn different
// templates of one source. Each save keeps what the other wrote, and a
// template one of them did not change keeps the other's newer values, so a
// fresh receiver rebuilds a differential record of either correctly.
TEST(RegistryFiles, StatesSharingARootKeepEachOthersTemplates) {
  TempDir tmp;
  const std::string root = tmp.path();
  const std::string x = "{TS}|a=\x01|b=\x01", y = "{TS}|y=\x01";
  FusionState sender, a, b;

  const Record x1 = send(sender, 5, x, {"0.0062", "1"});
  const Record y1 = send(sender, 5, y, {"5"});
  ASSERT_EQ(x1.tid, 24u);
  ASSERT_EQ(y1.tid, 25u);
  receive(a, 5, x1, x, {"0.0062", "1"}, root);
  receive(b, 5, y1, y, {"5"}, root);  // b reads a's file: x still at 0.0062

  EXPECT_EQ(receive(a, 5, send(sender, 5, x, {"0.0124", "1"}), x, {}, root), "T|a=0.0124|b=1");
  EXPECT_EQ(receive(b, 5, send(sender, 5, y, {"6"}), y, {}, root), "T|y=6");
  EXPECT_EQ(load_dump(root, 5), "next=26 24:{TS}|a=~|b=~=[0.0124,1] 25:{TS}|y=~=[6] sigs:{TS}|a=~|b=~>24,{TS}|y=~>25");

  FusionState fresh;
  EXPECT_EQ(receive(fresh, 5, send(sender, 5, x, {"0.0124", "2"}), x, {}, root), "T|a=0.0124|b=2");
  EXPECT_EQ(receive(fresh, 5, send(sender, 5, y, {"7"}), y, {}, root), "T|y=7");
}

// A change made in the file between two saves (by another process, or by
// hand, in place) stays for the templates this state did not change, on the
// first save after it and on later ones.
TEST(RegistryFiles, ChangesOnDiskBetweenSavesStay) {
  TempDir tmp;
  FusionState state;
  {
    MutexLock lock(state.mu);
    state.source(5).install_template(24, "a", {"1"});
    state.source(5).install_template(25, "b", {"1"});
  }
  save(state, 5, tmp.path());
  write_all(registry_path(tmp.path(), 5),
            R"({"templates":{"24":{"sig":"a","last_vals_bin":["Mg=="]},"25":{"sig":"b","last_vals_bin":["MQ=="]}}})");
  for (int i = 0; i < 3; ++i) {
    {
      MutexLock lock(state.mu);
      state.find_source(5)->templates[25].values = ValueList{std::to_string(i)};
      state.find_source(5)->note_changed(25);
    }
    save(state, 5, tmp.path());
    EXPECT_EQ(load_dump(tmp.path(), 5), "next=26 24:a=[2] 25:b=[" + std::to_string(i) + "] sigs:a>24,b>25");
  }
}

// A writer that holds a file's lock and never lets go delays that file's
// save by a few seconds at most; the save then fails and the file stays.
// Other sources of the directory are not held up.
TEST(RegistryFiles, AStuckLockHolderDelaysASaveBoundedly) {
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

// Learns templates first..first+count-1 of source 5, saving after each.
void learn_and_save(FusionState& state, uint32_t first, uint32_t count, const std::string& root) {
  for (uint32_t tid = first; tid < first + count; ++tid) {
    {
      MutexLock lock(state.mu);
      state.source(5).install_template(tid, "t" + std::to_string(tid), {"v"});
    }
    save(state, 5, root);
  }
}

// Waits for every child; each must have exited with 0.
void expect_exited_well(const std::vector<pid_t>& children) {
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

size_t templates_on_disk(const std::string& root) {
  FusionState fresh;
  MutexLock lock(fresh.mu);
  registry_load(fresh, 5, root);
  return fresh.find_source(5) == nullptr ? 0 : fresh.find_source(5)->templates.size();
}

// Processes saving into one root take turns and merge: every template any
// of them learned is in the file at the end, and no temporary file stays.
TEST(RegistryFiles, ProcessesSavingOneSourceKeepEveryTemplate) {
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
TEST(RegistryFiles, ThreadsSavingOneSourceKeepEveryTemplate) {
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

// A host's registry store held in memory, keyed by root and source.
struct MemoryStore {
  std::map<std::pair<std::string, uint32_t>, std::string> docs;
  bool fail_saves = false;

  std::string& doc(const std::string& root, uint32_t aid) { return docs[{root, aid}]; }

  static int64_t load(void* user, const char* root, size_t root_len, uint32_t aid, char* buf, size_t cap) {
    const auto& self = *static_cast<MemoryStore*>(user);
    auto it = self.docs.find({std::string(root, root_len), aid});
    if (it == self.docs.end()) return -1;
    if (it->second.size() <= cap) std::memcpy(buf, it->second.data(), it->second.size());
    return static_cast<int64_t>(it->second.size());
  }
  static int32_t save(void* user, const char* root, size_t root_len, uint32_t aid, const char* doc, size_t len) {
    auto& self = *static_cast<MemoryStore*>(user);
    if (self.fail_saves) return 0;
    self.docs[{std::string(root, root_len), aid}] = std::string(doc, len);
    return 1;
  }
};

// Set for one test, and the files again afterwards.
struct StoreScope {
  explicit StoreScope(MemoryStore& mem) {
    const RegistryStore store{&mem, &MemoryStore::load, &MemoryStore::save};
    set_registry_store(&store);
  }
  ~StoreScope() { set_registry_store(nullptr); }
};

// With a host's store set, loads and saves go to it by the rules of the
// files: the same text, the union on save; a document that does not load
// stays as it is. Nothing touches the file system.
TEST(RegistryFiles, AHostStoreTakesThePlaceOfTheFiles) {
  TempDir tmp;
  const std::string root = tmp.path();
  MemoryStore mem;
  {
    StoreScope scope(mem);
    FusionState golden;
    save(golden_state(golden), 7, root);
    EXPECT_EQ(mem.doc(root, 7), tv_test::read_file(kGolden));

    // A document larger than the first buffer the library offers.
    FusionState large;
    fill_large(large, 9, 'l');
    save(large, 9, root);
    EXPECT_TRUE(load_dump(root, 9) == "next=64" + dump_source(large, 9).substr(7));  // large: no print

    mem.doc(root, 8) = R"({"templates":{"30":{"sig":"theirs"}}})";
    FusionState mine;
    learn_one(mine, 8, "mine\x01|", "1");
    save(mine, 8, root);
    EXPECT_EQ(load_dump(root, 8), "next=31 24:mine~|=[1] 30:theirs=[] sigs:mine~|>24,theirs>30");

    const CounterDelta load_failures{Counter::kRegistryLoadFailures}, save_failures{Counter::kRegistrySaveFailures};
    mem.doc(root, 8) = "{{{";
    EXPECT_EQ(load_dump(root, 8), "none");
    learn_one(mine, 8, "again\x01|", "2");
    save(mine, 8, root);
    EXPECT_EQ(mem.doc(root, 8), "{{{");
    mem.docs.clear();
    mem.fail_saves = true;
    save(mine, 8, root);
    EXPECT_TRUE(mem.docs.empty());
    EXPECT_EQ(load_failures.get(), 1u);
    EXPECT_EQ(save_failures.get(), 2u);
  }
  EXPECT_TRUE(dir_entries(root).empty());
  // The files again once the store is taken away.
  FusionState after;
  learn_one(after, 7, "file\x01|", "1");
  save(after, 7, root);
  EXPECT_EQ(load_dump(root, 7), "next=25 24:file~|=[1] sigs:file~|>24");
}


// ---- Journaled roots ----

std::string journal_of(const std::string& root) { return tv_test::read_file(root + "/.journal"); }

// Sizes of the journal's valid records, in order.
std::vector<size_t> journal_records(const std::string& root) {
  std::vector<size_t> sizes;
  for (const auto& [offset, size] : journal_records_in(journal_of(root))) sizes.push_back(size);
  return sizes;
}

// Where the journal's valid records end.
size_t journal_end(const std::string& root) {
  const std::string bytes = journal_of(root);
  const auto records = journal_records_in(bytes);
  if (!records.empty()) return records.back().first + records.back().second;
  return bytes.compare(0, 4, "TVJH") == 0 ? kJournalHeadBytes : 0;
}

void change(FusionState& state, uint32_t aid, uint32_t tid, std::string sig, ValueList values) {
  MutexLock lock(state.mu);
  state.source(aid).install_template(tid, std::move(sig), std::move(values));
}

void save_all(FusionState& state, std::vector<uint32_t> aids, const std::string& root) {
  MutexLock lock(state.mu);
  registry_save_all(state, aids, root);
}

// The registry files without the lock files and the journal.
std::map<std::string, std::string> registry_files(const std::string& root) {
  auto files = tv_test::files_under(root);
  std::erase_if(files, [](const auto& f) {
    const std::string name = fs::path(f.first).filename().string();
    return name == ".lock" || name == ".journal";
  });
  return files;
}

// Changes over five sources by two states: calls saving one source and
// calls saving several, a state loading what the other saved, templates
// with and without values or with a signature that is not UTF-8. Returns the number of calls that saved.
size_t run_scenario(const std::string& root) {
  FusionState a, b;
  for (uint32_t aid = 1; aid <= 4; ++aid) {
    change(a, aid, 24, "s" + std::to_string(aid) + "|t=\x01|", {std::to_string(aid)});
  }
  change(a, 4, 25, "bare|", {});
  {
    MutexLock lock(a.mu);
    a.source(4).find_template(25)->values.reset();
  }
  save_all(a, {1, 2, 3, 4}, root);
  {
    MutexLock lock(b.mu);
    registry_load(b, 2, root);
  }
  change(b, 2, 24, "s2|t=\x01|", {"20"});
  change(b, 2, 30, "b2|", {"x", ""});
  save(b, 2, root);
  change(a, 1, 24, "s1|t=\x01|", {"10"});
  change(a, 5, 40, "five|", {"5"});
  change(a, 5, 41, "not utf-8 \xff|", {"6"});  // kept as files keep it: an empty signature
  save_all(a, {1, 3, 5}, root);  // 3 has nothing new
  change(a, 2, 24, "s2|t=\x01|", {"21"});  // a's newer value of 24 wins, b's 30 stays
  save(a, 2, root);
  return 4;
}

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
  EXPECT_EQ(load_dump(journaled.path(), 2), "next=31 24:s2|t=~|=[21] 30:b2|=[x,] sigs:b2|>30,s2|t=~|>24");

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

// Journals root and saves one record there: source 5, template 24 "a|"
// with the value 1, learned by state. False when root is not journaled.
bool journal_with_one_record(const std::string& root, FusionState& state) {
  if (!registry_journal_start(root)) return false;
  change(state, 5, 24, "a|", {"1"});
  save(state, 5, root);
  return true;
}

// A journal whose last record is torn anywhere (a writer that crashed
// before it acknowledged anything: the file cut there, or the rest of the
// record still the zeros written ahead of it) loads every record before
// it, and the next save writes its record in the torn one's place.
TEST(RegistryJournal, TornTailLoadsWhatCameBeforeIt) {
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
TEST(RegistryJournal, ZerosAheadOfTheRecords) {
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

// Processes appending to one journal take turns: every template any of
// them learned is there at the end, also after one of them folded.
TEST(RegistryJournal, ProcessesAppendingKeepEveryTemplate) {
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(registry_journal_start(root));
  EXPECT_EQ(templates_on_disk(root), 0u);  // this process indexes the journal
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
  EXPECT_EQ(templates_on_disk(root), kProcesses * kEach + 1);
  ASSERT_TRUE(registry_journal_fold(root));
  EXPECT_EQ(templates_on_disk(root), kProcesses * kEach + 1);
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
    EXPECT_EQ(load_dump(root, aid), "next=27 24:s|0=[198] 25:s|1=[199] 26:s|2=[197] sigs:s|0>24,s|1>25,s|2>26");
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
  for (uint32_t aid = 1; aid <= 40; ++aid) EXPECT_EQ(load_dump(root, aid), "next=25 24:t|=[] sigs:t|>24") << aid;
}

// A call's changes go into records of bounded size, a source never split;
// a source that alone passes the bound is not saved (as a file that large
// is not written) and keeps its changes, the others are saved.
TEST(RegistryJournal, RecordsStayWithinTheirBound) {
  TempDir tmp;
  const std::string root = tmp.path();
  set_journal_payload_limit(100);  // two of the small sources (41 bytes each), not three
  ASSERT_TRUE(registry_journal_start(root));
  FusionState state;
  for (uint32_t aid = 1; aid <= 3; ++aid) change(state, aid, 24, "sig " + std::string(30, 'a' + aid), {"1"});
  change(state, 4, 24, "sig " + std::string(200, 'x'), {"1"});
  const CounterDelta saves{Counter::kRegistrySaves}, failures{Counter::kRegistrySaveFailures};
  save_all(state, {1, 2, 3, 4}, root);
  EXPECT_EQ(saves.get(), 3u);
  EXPECT_EQ(failures.get(), 1u);
  const std::vector<size_t> records = journal_records(root);
  EXPECT_EQ(records.size(), 2u);  // 1 and 2 together, 3 alone
  for (size_t size : records) EXPECT_LE(size, kJournalHeaderBytes + 100);
  for (uint32_t aid = 1; aid <= 3; ++aid) {
    EXPECT_EQ(load_dump(root, aid), "next=25 24:sig " + std::string(30, 'a' + aid) + "=[1] sigs:sig " +
                                        std::string(30, 'a' + aid) + ">24")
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
}

const std::string kOldJournal = TV_TEST_DATA_DIR "/registry/journal-v1";

// A journal an earlier version wrote (records "TVJ1", no head; beside a
// file written before it) loads as it did, takes new records after its own
// (its records stay readable), and folds into the files.
TEST(RegistryJournal, AnEarlierVersionsJournalLoadsGrowsAndFolds) {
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
  ASSERT_EQ(journal_records(root).size(), 3u);  // after the old ones, in a journal still without a head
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
TEST(RegistryJournal, ARecordHoldsOnlyWhereItWasWritten) {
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
      {"of the earlier form", old_journal.substr(0, journal_records_in(old_journal).front().second)},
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
    EXPECT_EQ(journal_of(root).compare(after, f.bytes.size(), f.bytes), 0) << f.what;  // still there
    forget_journal_index(root);
    EXPECT_EQ(journal_records(root).size(), 2u) << f.what;
    EXPECT_EQ(load_dump(root, 5), "next=25 24:a|=[1] sigs:a|>24") << f.what;
    EXPECT_EQ(load_dump(root, 6), "next=25 24:c|=[3] sigs:c|>24") << f.what;
  }
}

// The identity of root's journal as this process's index has it.
uint64_t journal_identity_of(const std::string& root) {
  const JournalFile journal(root, false);
  return catch_up_journal(root, journal).identity;
}

// A signature the journal already holds is written as its place once its
// record is on disk: a save of new values then costs the values, and a
// load (another process's, or after a fold) finds the signature there. A
// signature assigned anew is written whole again, and so is every one in a
// journal made anew.
TEST(RegistryJournal, SignaturesOnDiskAreWrittenAsTheirPlace) {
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
    EXPECT_EQ(load_dump(root, 5), "next=25 24:" + printable(sig) + "=[" + std::to_string(value) + "] sigs:" +
                                      printable(sig) + ">24");
  }
  EXPECT_EQ(journal_records(root).size(), 4u);
  const std::string latest = load_dump(root, 5);

  ASSERT_TRUE(registry_journal_fold(root));
  EXPECT_EQ(load_dump(root, 5), latest);
  change(state, 5, 24, "another long signature of 5|t=\x01|", {"5"});
  save(state, 5, root);
  EXPECT_EQ(journal_records(root).size(), 1u);
  EXPECT_TRUE(last_holds("another long signature of 5|t=\x01|"));  // a new journal: the signature again
}

// A journal copied to another root has the same head but is another file:
// places in the original are never written into the copy, where the bytes
// may differ once the two went on apart.
TEST(RegistryJournal, PlacesHoldOnlyInTheirOwnJournal) {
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
TEST(RegistryJournal, APlaceThatDoesNotHoldFailsTheLoad) {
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
      SourceRegistry& reg = *state.find_source(5);
      const uint64_t identity = journal_identity_of(root);
      const JournalSigs::At* at = find_file_memo(reg)->journal_sigs.find(identity, 24);
      ASSERT_NE(at, nullptr) << c.what;
      JournalSigs::At bad = *at;
      bad.offset += c.offset_delta;
      bad.crc ^= c.crc_xor;
      if (c.size != 0) bad.size = c.size;
      file_memo(reg).journal_sigs.set(identity, 24, bad);
    }
    change(state, 5, 24, "a long signature of source 5|\x01|", {"2"});  // the same signature: its place stays
    save(state, 5, root);
    forget_journal_index(root);
    const CounterDelta failures{Counter::kRegistryLoadFailures};
    EXPECT_EQ(load_dump(root, 5), "none") << c.what;
    EXPECT_EQ(failures.get(), 1u) << c.what;
  }
}

// A host's store is never journaled, even when the root has a journal.
TEST(RegistryJournal, AHostStoreIsNotJournaled) {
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
