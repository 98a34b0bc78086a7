// A host's registry store in place of the files.
#include "store/registry_host.h"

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

// With a host's store set, loads and saves go to it by the rules of the
// files: the same text, the union on save; a document that does not load
// stays as it is. Nothing touches the file system.
TEST(RegistryHost, AHostStoreTakesThePlaceOfTheFiles) {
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
    EXPECT_TRUE(load_dump(root, 9) ==
                "next=64" + dump_source(large, 9).substr(7));  // large: no print

    mem.doc(root, 8) = R"({"templates":{"30":{"sig":"theirs"}}})";
    FusionState mine;
    learn_one(mine, 8, "mine\x01|", "1");
    save(mine, 8, root);
    EXPECT_EQ(load_dump(root, 8), "next=31 24:mine~|=[1] 30:theirs=[] sigs:mine~|>24,theirs>30");

    const CounterDelta load_failures{Counter::kRegistryLoadFailures},
        save_failures{Counter::kRegistrySaveFailures};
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

}  // namespace
}  // namespace tv
