// Serve's sources in memory, and their snapshots in the JetStream key-value
// bucket tv_registry.
//
// The owner of a partition keeps the templates of its sources in its
// library context; the library loads and saves each source's registry
// document through tv_registry_store_v1 (root: the context's decimal id),
// and the store keeps those documents here, in memory. A snapshot writes the
// documents of the sources that changed since the last one to the bucket,
// key "<ctx>.<aid>", with the fleet's members first:
//   {"applied_seq":N,"replay_ts":T,"aid":"7","templates":{...}}
// "applied_seq" is the stream sequence of the last packet of the source that
// was read; "replay_ts" (only for a keyed source that has accepted a packet)
// is the timestamp of the last packet accepted from it, its replay window.
// The library skips members it does not know. After the documents the
// snapshot writes the partition's marker, key "p<n>": {"seq":S}, the stream
// sequence up to which the partition's readings are out and its documents
// written. Every write is a compare-and-set against the revision this serve
// read or wrote last; when another process wrote in between (an owner that
// has been deposed), the owner, having just renewed its lease, writes over it.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tvz::fleet {

// What this process holds of one source.
struct Source {
  uint64_t ctx = 0;
  uint32_t aid = 0;
  uint32_t partition = 0;
  uint64_t applied = 0;            // stream sequence of its last packet read
  uint64_t revision = 0;           // bucket revision of its document; 0: none
  std::optional<uint64_t> window;  // replay window as of applied
  // The document the library loads and saves (fleet members included).
  std::string registry;
  bool dirty = false;                              // read packets since its last snapshot
  std::chrono::steady_clock::time_point resync{};  // its last resync request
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
// Reads a bucket value of source aid as a snapshot into d (its members
// left empty); why it cannot be one (not JSON, no "applied_seq",
// "templates" that are not an object, another source's), empty when it can.
std::string check_bucket_document(std::string_view doc, uint32_t aid, BucketDocument& d);

class SourceStore {
 public:
  // Sets this store as the process's registry store, until destroyed.
  explicit SourceStore(kvStore* kv);
  ~SourceStore();
  SourceStore(const SourceStore&) = delete;
  SourceStore& operator=(const SourceStore&) = delete;

  Source* find(uint64_t ctx, uint32_t aid);
  // A new empty source (or the one held).
  Source& add(uint64_t ctx, uint32_t aid, uint32_t partition);
  void erase(uint64_t ctx, uint32_t aid);

  enum class Load { kFound, kNone, kRefused, kFailed };
  // Reads s's document from the bucket. kRefused, with why, for a document
  // that cannot be a snapshot or whose sequence lies beyond stream_last (s
  // stays empty, its revision kept for the next write); kFailed with why
  // when the bucket cannot be read.
  Load load(Source& s, uint64_t stream_last, std::string& why);
  // Writes s's document as of its applied packet; false with a message.
  bool write(Source& s, std::string& error);

  // The marker of partition p: the sequence its snapshot covers (0: none)
  // and its revision. A marker that does not read is refused (refused says
  // why; the partition is read from its start then).
  bool read_marker(uint32_t p, uint64_t& seq, uint64_t& revision, std::string& refused,
                   std::string& error);
  bool write_marker(uint32_t p, uint64_t seq, uint64_t& revision, std::string& error);

 private:
  static int64_t load_doc(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                          size_t cap);
  static int32_t save_doc(void* user, const char* root, size_t root_len, uint32_t aid,
                          const char* doc, size_t len);
  Source* find(std::string_view root, uint32_t aid);
  // Puts value under key with compare-and-set against revision, writing
  // over another's revision when it meets one.
  bool put(const std::string& key, const std::string& value, uint64_t& revision,
           std::string& error);

  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const noexcept {
      return std::hash<uint64_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  kvStore* kv_;
  // Only serve's own thread calls the library, and so the callbacks.
  std::unordered_map<std::pair<uint64_t, uint32_t>, Source, KeyHash> sources_;
  std::string value_;  // the document being written
};

}  // namespace tvz::fleet
