// What the registry store keeps in a source registry's store slot: the stamp
// of the file's text it holds, where the journal already holds its
// signatures, and whether a save of it is due at the end of the call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fusion/fusion_state.h"
#include "store/registry_disk.h"

namespace tv {

// Where a registry journal already holds templates' signatures as they are
// now, so that a save of their new values need not write them again: for
// one journal (an identity its writer derives from the file and the
// journal's nonce; 0 for none), per template the file offset, length and
// CRC-32C of the signature's bytes in a record known to be on disk. A
// signature assigned anew drops its template's place.
class JournalSigs {
 public:
  struct At {
    uint64_t offset;
    uint32_t size;
    uint32_t crc;
  };
  const At* find(uint64_t journal, uint32_t tid) const;
  // Places in another journal than the one held replace them all.
  void set(uint64_t journal, uint32_t tid, const At& at);
  void drop(uint32_t tid);

 private:
  uint64_t journal_ = 0;
  std::vector<std::pair<uint32_t, At>> by_tid_;  // sorted by tid
};

// The store's memo of a source's file and journal.
struct FileMemo final : StoreMemo {
  // Stamp of the registry file's text while the template table holds all of it
  // (it read that text, or wrote it from nothing but its own templates), so
  // a save need not parse the file again; 0 when unknown. Whatever drops
  // templates from a template table sets it to 0.
  uint64_t file_stamp = 0;
  JournalSigs journal_sigs;
  // What this table's last save left beside a large file
  // (store/registry_delta.h), so that the next one reads neither the delta
  // nor the file while nobody else wrote them: the delta as it was (where
  // its records end, in its own offsets, and their nonce) and the file it
  // is bound to.
  struct DeltaSeen {
    FileId delta;
    uint64_t delta_size = 0;
    uint64_t end = 0;
    std::array<uint8_t, 16> nonce{};
    FileId file;
    uint64_t file_size = 0;
    int64_t file_mtime_ns = 0;
  };
  std::optional<DeltaSeen> delta_seen;

  std::unique_ptr<StoreMemo> copy() const override { return std::make_unique<FileMemo>(*this); }
  void signature_changed(uint32_t tid) override { journal_sigs.drop(tid); }
};

// reg's memo, made when it has none yet.
FileMemo& file_memo(SourceTemplates& reg);
// reg's memo, or null.
inline const FileMemo* find_file_memo(const SourceTemplates& reg) {
  return static_cast<const FileMemo*>(reg.store.get());
}

inline uint64_t file_stamp(const SourceTemplates& reg) {
  const FileMemo* m = find_file_memo(reg);
  return m != nullptr ? m->file_stamp : 0;
}
void set_file_stamp(SourceTemplates& reg, uint64_t stamp);

// Whether a source is noted for a save at the end of the running call
// (PendingSaves), so that a call notes it once. It belongs to the
// template table's place in the state, not to its content.
inline bool& save_due(SourceTemplates& reg) { return reg.store.mark; }

}  // namespace tv
