// The sending side's memo of a source's last record, kept with its template table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

// What the allocator takes for a block of n bytes: its header, rounded up to
// 16 bytes, 32 at least.
inline constexpr size_t malloc_block(size_t n) {
  return n == 0 ? 0 : n + 8 <= 32 ? 32 : (n + 8 + 15) & ~size_t{15};
}
// Heap bytes a string of this capacity needs beyond its object (short
// strings live inside it).
inline constexpr size_t heap_bytes_for(size_t size) {
  return size > 15 ? malloc_block(size + 1) : 0;
}
inline size_t heap_bytes(const std::string& s) { return heap_bytes_for(s.capacity()); }

// Longest record memo a source keeps.
inline constexpr size_t kMaxRecordMemoBytes = 4096;

// The sending side's memory of a source's last reading: bytes the fusion
// state does not read (the sender's record memo, which tells whether a record
// gives the same signature as the one it was made from, and which the
// sender may rewrite in place without changing its size) and the template
// id that signature had. It holds only while no signature of the source has
// been assigned since (SourceTemplates::sig_epoch), which covers every way a
// template can change hands; a template table that is replaced or let go takes it
// along.
struct RecordMemo {
  std::string text;  // empty: none kept
  uint64_t epoch = 0;
  uint32_t tid = 0;
  bool listed = false;  // the state's list of kept memos holds this source

  size_t bytes() const { return heap_bytes(text); }
};

}  // namespace tv
