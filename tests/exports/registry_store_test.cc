// A host's registry store set through tv_registry_store_set_v1: the request
// operations keep their registry documents there instead of in files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/json_calls.h"
#include "common/memory_store.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"

namespace {

using tv_test::MemoryStore;

std::string run(uint64_t ctx, const std::string& line, const std::string& root) {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + line +
                          "\",\"registry_root\":\"" + root + "\"}";
  return tv_test::fusion_run_json(req);
}

std::string decompress(uint64_t ctx, const std::string& packet, const std::string& root) {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                          tv::b64_encode(packet) + "\",\"registry_root\":\"" + root + "\"}";
  return tv_test::fusion_decompress_json(req, 4096);
}

TEST(RegistryStore, RequestsKeepTheirTemplatesInTheHostsStore) {
  MemoryStore mem;
  const tv_registry_store_v1 store{&mem, &MemoryStore::load, &MemoryStore::save};
  const tv_registry_store_v1 half{&mem, &MemoryStore::load, nullptr};
  EXPECT_EQ(tv_registry_store_set_v1(&half), 0);
  ASSERT_EQ(tv_registry_store_set_v1(&store), 1);

  // Not a directory: with a store set the root only names documents.
  const std::string root = "tv-registry-store-test-root";
  const std::string full = run(0x5701, "9;dev.U.AYvP5WgA|t1>ok.C:yC|", root);
  const std::string diff = run(0x5701, "9;dev.U.AYvP5WgA|t1>ok.C:yD|", root);
  ASSERT_FALSE(full.empty());
  ASSERT_EQ(static_cast<uint8_t>(diff[0]), 170);
  {
    std::lock_guard<std::mutex> lock(mem.mu);
    const auto it = mem.docs.find(std::make_pair(root, 9u));
    ASSERT_NE(it, mem.docs.end());
    EXPECT_NE(it->second.find("\"sig\": \"dev.U.{TS}|t1>\\u0001:\\u0001|\""), std::string::npos)
        << it->second;
  }

  // A receiving context that never saw the full packet learns the template
  // from the store.
  const std::string reply = decompress(0x5702, diff, root);
  EXPECT_NE(reply.find("\"id\":\"dev\""), std::string::npos) << reply;
  EXPECT_EQ(reply.find("error"), std::string::npos) << reply;

  EXPECT_EQ(tv_registry_store_set_v1(nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(root));
  const int loads = mem.loads;
  run(0x5703, "9;dev.U.AYvP5WgA|t1>ok.C:yC|", root);  // the files again
  EXPECT_EQ(mem.loads, loads);
  std::filesystem::remove_all(root);
}

// A host whose store another process changes makes the context forget the
// source; its next packet then reads the store's document again.
TEST(RegistryStore, AForgottenSourceLoadsFromTheStoreAgain) {
  MemoryStore mem;
  const tv_registry_store_v1 store{&mem, &MemoryStore::load, &MemoryStore::save};
  ASSERT_EQ(tv_registry_store_set_v1(&store), 1);
  const std::string root = "tv-registry-store-forget";
  const uint64_t rx = 0x5712;
  ASSERT_FALSE(run(0x5711, "9;dev.U.AYvP5WgA|t1>ok.C:yC|", root).empty());
  const std::string diff = run(0x5711, "9;dev.U.AYvP5WgA|t1>ok.C:yD|", root);
  ASSERT_EQ(decompress(rx, diff, root).find("error"), std::string::npos);

  // Gone from the store but still held: the context does not ask the store.
  std::string doc;
  const auto take_doc = [&] {
    std::lock_guard<std::mutex> lock(mem.mu);
    doc = mem.docs.at({root, 9u});
    mem.docs.erase({root, 9u});
  };
  take_doc();
  EXPECT_EQ(decompress(rx, diff, root).find("error"), std::string::npos);
  take_doc();  // that packet saved it again
  EXPECT_EQ(tv_context_forget_source_v1(rx, 9), 1);
  EXPECT_EQ(tv_context_forget_source_v1(rx, 9), 0);
  EXPECT_EQ(tv_context_forget_source_v1(0x57FF'0000'0000, 9), 0);  // no such context
  EXPECT_NE(decompress(rx, diff, root).find("\"error\""), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(mem.mu);
    mem.docs[{root, 9u}] = doc;
  }
  const std::string reply = decompress(rx, diff, root);
  EXPECT_NE(reply.find("\"id\":\"dev\""), std::string::npos) << reply;
  EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
  EXPECT_EQ(tv_registry_store_set_v1(nullptr), 1);
}

}  // namespace
