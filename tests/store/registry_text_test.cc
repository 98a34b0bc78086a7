// The registry file's text: what loads, what a save writes, and the union
// a save makes of the text there and the state's templates.
#include "store/registry_text.h"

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

TEST(RegistryText, LoadFixtures) {
  static const struct {
    uint32_t aid;
    const char* what;
    const char* want;
  } kCases[] = {
      {1, "two templates, one with an empty value list",
       "next=31 24:t1>ok.Cel:~|{TS}|=[yC,GvVq] 30:empty|=[] sigs:empty|>30,t1>ok.Cel:~|{TS}|>24"},
      {2, "only template 5, no last_vals_bin", "next=24 5:s=[] sigs:s>5"},
      {3, "only keys that are no template id", "none"},
      {4, "'+' and leading zeros; the largest id",
       "next=4294967295 24:a=[] 25:b=[] 4294967295:c=[] sigs:a>24,b>25,c>4294967295"},
      {5, "one template lacks sig", "none"},
      {6, "unpadded middle value drops the template's values",
       "next=26 24:a=- 25:b=[1] sigs:a>24,b>25"},
      {8, "non-canonical base64 forms; empty and NUL values",
       "next=29 24:a=- 25:b=- 26:c=- 27:d=[foo,,\\x00] 28:e=[1] sigs:a>24,b>25,c>26,d>27,e>28"},
      {9, "array forms of both records", "next=26 24:a~|=[1] 25:b=[] sigs:a~|>24,b>25"},
      {10, "repeated template ids: the later member wins whole",
       "next=27 24:new=[] 25:y=[2] 26:z=[] sigs:new>24,y>25,z>26"},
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
  static const uint32_t kSetAside[] = {5,  11, 12, 13, 14, 15, 16, 17, 18,
                                       19, 20, 25, 26, 27, 29, 32, 34, 35};
  TempDir tmp;
  const std::string root = copy_of_load_fixtures(tmp);
  for (const auto& c : kCases) {
    EXPECT_EQ(load_dump(root, c.aid), c.want) << c.aid << ": " << c.what;
    const bool aside =
        std::find(std::begin(kSetAside), std::end(kSetAside), c.aid) != std::end(kSetAside);
    const std::string path = registry_path(root, c.aid);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.aid != 99 && !aside) << c.aid;
    EXPECT_EQ(aside_names(path).size(), aside ? 1u : 0u) << c.aid;
  }
}

TEST(RegistryText, SaveWritesTheGoldenText) {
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

// A registry file cut at every byte, or overwritten by garbage, loads
// nothing and is set aside whole; the whole file still loads afterwards.
TEST(RegistryText, TruncatedOrGarbageFilesLoadNothing) {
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
  for (const std::string& garbage :
       {std::string("\0\0\0\0", 4), std::string("\xFF\xFE{"), std::string(100000, '['),
        std::string("{\"templates\":{\"24\":{\"sig\":\"a\",\"last_vals_bin\":[1]}}}")}) {
    write(garbage);
    EXPECT_EQ(load_dump(tmp.path(), 7), "none");
  }
  write(golden);
  EXPECT_NE(load_dump(tmp.path(), 7), "none");
}

// A save whose text a load would refuse fails and leaves the file on disk;
// one just inside the limit is written.
TEST(RegistryText, SaveNeverWritesWhatALoadRefuses) {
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

// Two receiving contexts (or processes) share a root and learn different
// templates of one source. Each save keeps what the other wrote, and a
// template one of them did not change keeps the other's newer values, so a
// fresh receiver rebuilds a differential record of either correctly.
TEST(RegistryText, StatesSharingARootKeepEachOthersTemplates) {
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
  EXPECT_EQ(load_dump(root, 5),
            "next=26 24:{TS}|a=~|b=~=[0.0124,1] 25:{TS}|y=~=[6] sigs:{TS}|a=~|b=~>24,{TS}|y=~>25");

  FusionState fresh;
  EXPECT_EQ(receive(fresh, 5, send(sender, 5, x, {"0.0124", "2"}), x, {}, root), "T|a=0.0124|b=2");
  EXPECT_EQ(receive(fresh, 5, send(sender, 5, y, {"7"}), y, {}, root), "T|y=7");
}

// A change made in the file between two saves (by another process, or by
// hand, in place) stays for the templates this state did not change, on the
// first save after it and on later ones.
TEST(RegistryText, ChangesOnDiskBetweenSavesStay) {
  TempDir tmp;
  FusionState state;
  {
    MutexLock lock(state.mu);
    state.source(5).install_template(24, "a", {"1"});
    state.source(5).install_template(25, "b", {"1"});
  }
  save(state, 5, tmp.path());
  write_all(
      registry_path(tmp.path(), 5),
      R"({"templates":{"24":{"sig":"a","last_vals_bin":["Mg=="]},"25":{"sig":"b","last_vals_bin":["MQ=="]}}})");
  for (int i = 0; i < 3; ++i) {
    {
      MutexLock lock(state.mu);
      state.find_source(5)->templates[25].values = ValueList{std::to_string(i)};
      state.find_source(5)->note_changed(25);
    }
    save(state, 5, tmp.path());
    EXPECT_EQ(load_dump(tmp.path(), 5),
              "next=26 24:a=[2] 25:b=[" + std::to_string(i) + "] sigs:a>24,b>25");
  }
}

// A source's replay window is written after its templates when it has one,
// read back with them, and a file written before windows were kept (or of a
// source without a key) loads with none. A save keeps the window of
// whoever moved it last.
TEST(RegistryText, ReplayWindowRoundTripsAndOldFilesLoadWithout) {
  SourceTemplates reg;
  reg.install_template(24, "dev7.U.{TS}|t1>ok.Cel:\x01|", {"yC"});
  EXPECT_EQ(registry_text(7, reg).find("replay_window"), std::string::npos);
  reg.note_window(1700000000123);
  const std::string text = registry_text(7, reg);
  EXPECT_TRUE(text.ends_with("},\n  \"replay_window\": 1700000000123\n}")) << text;
  Result<SourceTemplates> back = parse_registry_text(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->replay_window, std::optional<uint64_t>(1700000000123));
  EXPECT_EQ(back->templates.size(), 1u);

  Result<SourceTemplates> old = parse_registry_text(
      "{\"aid\": \"7\", \"templates\": {\"24\": {\"sig\": \"a\", \"last_vals_bin\": []}}}");
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->replay_window.has_value());
  EXPECT_FALSE(parse_registry_text("{\"templates\": {}, \"replay_window\": \"soon\"}").ok());
  EXPECT_FALSE(parse_registry_text("{\"replay_window\": 281474976710656}").ok());

  // The file's window stands unless this registry moved its own since.
  SourceTemplates mine;
  mine.install_template(24, "dev7.U.{TS}|t1>ok.Cel:\x01|", {"yC"});
  mine.replay_window = 5;
  std::string out;
  uint64_t stamp = 0;
  ASSERT_EQ(merge_registry_text(7, mine, &text, out, stamp), MergeOutcome::kOk);
  EXPECT_EQ(parse_registry_text(out)->replay_window, std::optional<uint64_t>(1700000000123));
  mine.note_window(1700000000200);
  ASSERT_EQ(merge_registry_text(7, mine, &text, out, stamp), MergeOutcome::kOk);
  EXPECT_EQ(parse_registry_text(out)->replay_window, std::optional<uint64_t>(1700000000200));
}

}  // namespace
}  // namespace tv
