// The template bucket as the library's registry store: tvz serve keeps each
// source's registry document in the JetStream key-value bucket tv_registry,
// key "<ctx>.<aid>", and the library loads and saves it through
// tv_registry_store_v1 (root: the context's decimal id).
//
// The bucket's document is the library's registry document with the fleet's
// members first:
//   {"applied_seq":N,"replay_ts":T,"aid":"7","templates":{...}}
// "applied_seq" is the stream sequence of the last packet the document
// reflects; "replay_ts" (only for a keyed source that has accepted a packet)
// is the timestamp of the last packet accepted from it, the source's replay
// window. The library skips members it does not know.
//
// Loading reads this process's copy, which fetch() fills from the bucket
// and which records the revision it read. A save puts the library's
// document in the copy; commit() then writes the copy to the bucket with
// compare-and-set against that revision. The commit comes after the
// packet's reading is out: a document that says a packet is applied while
// its reading is not out would lose the reading when the receiver stops in
// between.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tvz::fleet {

// What this process holds of one source's document.
struct SourceCopy {
  uint64_t revision = 0;  // the bucket revision it came from; 0: no entry
  uint64_t applied = 0;   // "applied_seq"
  std::optional<uint64_t> window;  // "replay_ts"
  // The document the library loads (the bucket value, whose fleet members
  // it skips, or what it saved since); empty: none.
  std::string registry;
  // Read from the bucket, and nothing since suggests the bucket moved on.
  bool current = false;
};

// A bucket value (or a library document) read: the fleet's members and
// the rest, the library's members with the closing brace.
struct BucketDocument {
  uint64_t applied = 0;
  std::optional<uint64_t> window;
  std::string_view members;
};
BucketDocument parse_bucket_document(std::string_view doc);
// The bucket value of these members and the library's (members without a
// template: the source without templates).
std::string compose_bucket_document(uint64_t applied, std::optional<uint64_t> window,
                                    std::string_view members);

class BucketStore {
 public:
  // Sets this store as the process's registry store, until destroyed.
  explicit BucketStore(kvStore* kv);
  ~BucketStore();
  BucketStore(const BucketStore&) = delete;
  BucketStore& operator=(const BucketStore&) = delete;

  // The copy of source aid of context ctx (created empty, not fetched).
  SourceCopy& copy(uint64_t ctx, uint32_t aid);

  // Reads the bucket's document into c. False with a message when the
  // bucket cannot be read.
  bool fetch(uint64_t ctx, uint32_t aid, SourceCopy& c, std::string& error);

  enum class Commit { kStored, kRaced, kFailed };
  // Writes c as of packet applied with window, if the bucket still holds
  // c's revision; kRaced when it does not (another receiver wrote first),
  // kFailed with a message when the bucket cannot be reached now. empty
  // writes the source without templates.
  Commit commit(uint64_t ctx, uint32_t aid, SourceCopy& c, uint64_t applied,
                std::optional<uint64_t> window, bool empty, std::string& error);

 private:
  static int64_t load(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                      size_t cap);
  static int32_t save(void* user, const char* root, size_t root_len, uint32_t aid,
                      const char* doc, size_t len);
  SourceCopy* find(std::string_view root, uint32_t aid);

  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const noexcept {
      return std::hash<uint64_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  kvStore* kv_;
  // Only serve's own thread calls the library, and so the callbacks.
  std::unordered_map<std::pair<uint64_t, uint32_t>, SourceCopy, KeyHash> copies_;
  std::string value_;  // the document being written
};

}  // namespace tvz::fleet
