// A host's registry store held in memory, keyed by root and source: the
// callbacks both the exported and the internal store setting take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tv_test {

struct MemoryStore {
  std::mutex mu;  // guards docs and loads while the store is set
  std::map<std::pair<std::string, uint32_t>, std::string> docs;
  int loads = 0;
  bool fail_saves = false;

  std::string& doc(const std::string& root, uint32_t aid) { return docs[{root, aid}]; }

  static int64_t load(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                      size_t cap) {
    auto& self = *static_cast<MemoryStore*>(user);
    std::lock_guard<std::mutex> lock(self.mu);
    ++self.loads;
    auto it = self.docs.find({std::string(root, root_len), aid});
    if (it == self.docs.end()) return -1;
    if (it->second.size() <= cap) std::memcpy(buf, it->second.data(), it->second.size());
    return static_cast<int64_t>(it->second.size());
  }
  static int32_t save(void* user, const char* root, size_t root_len, uint32_t aid, const char* doc,
                      size_t len) {
    auto& self = *static_cast<MemoryStore*>(user);
    std::lock_guard<std::mutex> lock(self.mu);
    if (self.fail_saves) return 0;
    self.docs[{std::string(root, root_len), aid}] = std::string(doc, len);
    return 1;
  }
};

}  // namespace tv_test
