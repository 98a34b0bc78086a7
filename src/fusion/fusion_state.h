// Per-context memory of the fusion codec: for every source id, the learned
// templates (signature, template id, last values).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fusion/source_keys.h"
#include "wire/mutex.h"

namespace tv {

// Transparent hash so signatures can be looked up by string_view without
// building a temporary std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using ValueList = std::vector<std::string>;

inline constexpr uint32_t kFirstTemplateId = 24;
inline constexpr uint32_t kMaxTemplateId = 4294967295u;

struct SourceRegistry {
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> tid_by_sig;
  std::unordered_map<uint32_t, std::string> sig_by_tid;
  std::unordered_map<uint32_t, ValueList> vals_by_tid;
  uint32_t next_tid = kFirstTemplateId;
  // Packets sent for this source since its last full one (saturating); the
  // keyframe rule of the sending side reads it. Not kept in registry files.
  uint32_t sent_since_full = 0;
  // Templates whose signature or values changed since the registry file was
  // last read or written: a save writes these over the file's entries and
  // keeps what the file holds for the others.
  std::unordered_set<uint32_t> unsaved;
  // Stamp of the registry file's text while this registry holds all of it
  // (it read that text, or wrote it from nothing but its own templates), so
  // a save need not parse the file again; 0 when unknown. Whatever drops
  // templates from a registry sets it to 0.
  uint64_t file_stamp = 0;

  // tid_by_sig[sig] = tid; sig_by_tid[tid] = sig; vals_by_tid[tid] = values;
  // the template counts as changed. The caller adjusts next_tid by its own
  // rule.
  void install_template(uint32_t tid, std::string sig, ValueList values);
  void note_changed(uint32_t tid) { unsaved.insert(tid); }

  // next_tid after a full packet installed tid: at least tid + 1, where the
  // largest id wraps to 0 and so changes nothing.
  void note_full_packet_tid(uint32_t tid) {
    const uint32_t after = tid + 1;  // wraps on purpose
    if (after > next_tid) next_tid = after;
  }
  // next_tid after tid was loaded from a file or seeded: at least tid + 1,
  // stopping at the largest id.
  void note_loaded_tid(uint32_t tid) {
    const uint32_t after = tid == kMaxTemplateId ? tid : tid + 1;
    if (after > next_tid) next_tid = after;
  }
};

class FusionState {
 public:
  // Held by every operation for the whole state-changing part of its work.
  Mutex mu;

  // Registry of aid, created empty (next_tid 24) when missing.
  SourceRegistry& source(uint32_t aid) TV_REQUIRES(mu) { return sources_[aid]; }
  // Registry of aid, or null; never creates one.
  SourceRegistry* find_source(uint32_t aid) TV_REQUIRES(mu) {
    auto it = sources_.find(aid);
    return it == sources_.end() ? nullptr : &it->second;
  }
  // Replaces the whole registry of aid (seed, registry file load).
  void replace_source(uint32_t aid, SourceRegistry registry) TV_REQUIRES(mu) {
    sources_[aid] = std::move(registry);
  }

  // Keys of the sources whose packets carry an integrity code.
  SourceKeys keys TV_GUARDED_BY(mu);

 private:
  std::unordered_map<uint32_t, SourceRegistry> sources_ TV_GUARDED_BY(mu);
};

}  // namespace tv
