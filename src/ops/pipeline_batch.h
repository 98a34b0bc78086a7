// The sending side in one call: a batch of binary fact records of one
// context compressed, decomposed, fusion-encoded and framed under one lock.
//
// Request (big-endian):
//   u64 compressor handle, u64 context id (0 means 1), u32 item count N,
//   u32 root length R, R bytes of registry root, then N items:
//   u32 aid, u8 force flag, u32 record length L, L bytes of fact record.
// Result:
//   u32 N, then one entry per processed item: u32 length and that many bytes
//   of packet frame, length 0 (no bytes) when the item produced no packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handles/context_table.h"
#include "wire/result.h"

namespace tv {

inline constexpr size_t kBatchItemHeaderSize = 9;

// Result bytes per request byte, beyond the longest table replacement
// (see pipeline_batch_bound).
inline constexpr uint64_t kBatchExpansion = 6;

// A result size the batch never exceeds, for items_len bytes after the root
// and a compressor whose longest unit or state replacement text is
// max_replacement bytes:  8 + (6 + max_replacement) * items_len.
//
// Why: a record of L bytes gives a compact text of at most (6 + V) * L
// bytes. Every table lookup (the device state, each sensor state, each part
// of a unit) yields at most the looked-up text plus V bytes, and a record
// holds more bytes than lookups. Beyond those, each record byte yields
// fewer than 6 bytes: a unit part with a factor takes at least two bytes (three per part with
// its "/") and comes out at most 13 bytes longer (a 12-character factor, ","
// and a two-letter prefix, less the factor's own bytes); a value's 8 bytes
// become at most 12 base62 characters; separators and the time text are
// charged to the 20 bytes of every sensor entry and the 20 of the header
// fields; base64url adds a third to url and msg. An item's entry (length,
// frame header and trailer, and a body that is "aid;" and the text, or a
// differential payload no longer than the text plus 5, and 4 bytes of a
// sealed frame's code route) stays within the text plus 35 bytes, less than
// (6 + V) * (9 + L). The 8 bytes are the count and
// the empty entry of a cut-off item, which may take no input byte.
constexpr uint64_t pipeline_batch_bound(uint64_t items_len, uint64_t max_replacement) {
  return 8 + (kBatchExpansion + max_replacement) * items_len;
}

// The second form (tv_pipeline_batch_v2) differs only in these points.
// Request: u64 compressor handle, u64 context id, u32 flags, u32 full_every,
//   u32 N, u32 R, R bytes of registry root, then the items of the first form.
//   Flags: kBatchCheck, kBatchStrict, kBatchCompact, kBatchLinkSource and
//   kBatchReachBack (both only with kBatchCompact); any other bit, or either
//   of those two without kBatchCompact, makes the request invalid.
//   full_every: keyframes (ops/send_reading.h), 0 for none.
// Result: u32 N, then per processed item a u8 status (BatchStatus), a u32
//   length and that many bytes of packet frame (length 0 unless the status
//   is kPacket).
inline constexpr uint32_t kBatchCheck = 1u << 0;
inline constexpr uint32_t kBatchStrict = 1u << 1;
// Compact frames (wire/compact_frame.h) instead of plain ones.
inline constexpr uint32_t kBatchCompact = 1u << 2;
// Compact frames without the source id, which the link names.
inline constexpr uint32_t kBatchLinkSource = 1u << 3;
// Compact changes written to be read right from any value since the
// template's last full packet (SendOptions::compact_reach_back).
inline constexpr uint32_t kBatchReachBack = 1u << 4;
// Whether flags are a sending form the second form knows.
constexpr bool batch_flags_valid(uint32_t flags) {
  constexpr uint32_t kKnown =
      kBatchCheck | kBatchStrict | kBatchCompact | kBatchLinkSource | kBatchReachBack;
  constexpr uint32_t kCompactOnly = kBatchLinkSource | kBatchReachBack;
  return (flags & ~kKnown) == 0 && ((flags & kCompactOnly) == 0 || (flags & kBatchCompact) != 0);
}

enum class BatchStatus : uint8_t {
  kPacket = 0,
  kBadRecord = 1,        // not a valid fact record
  kCutOff = 2,           // the input ends inside the item; the batch stops
  kNotDecomposable = 3,  // the compact text holds a value slot byte or "{TS}"
  kNoFrame = 4,          // no frame can carry it (template id past 255, size)
  kStrictSeparator = 5,  // strict mode refusals, see compress/strict_check.h
  kStrictNonFinite = 6,
  kStrictValueRange = 7,
  kStrictTimestamp = 8,
  kStrictUrl = 9,
  kLimit = 10,       // the learned state would pass one of its limits
  kStrictUnit = 11,  // strict mode: a unit or a state that would come back otherwise
  kStrictState = 12,
};

// The first form's bound holds for the second too: an entry there takes at
// most 5 bytes more (status and check route), and 9 input bytes of every
// item already leave that room; the cut-off entry takes 5 bytes and the
// header's 8 extra bytes cover its one more byte.
constexpr uint64_t pipeline_batch_v2_bound(uint64_t items_len, uint64_t max_replacement) {
  return 9 + (kBatchExpansion + max_replacement) * items_len;
}

// Runs the batch. Fails with kInvalid for a request shorter than its header
// or its root, and kNotFound for an unknown compressor handle (the context is
// then not touched); kTooLong when the result would pass 2147483647 bytes.
// Otherwise every item is answered, failures with an empty entry, and the
// state changes stay whatever the caller then does with the result. Each
// source whose registry file changed is saved once, at the end of the call.
// Contexts come from the process-wide context table unless the caller names
// another.
Result<std::string> pipeline_batch(std::string_view request, ContextTable& contexts);
Result<std::string> pipeline_batch(std::string_view request);
// The second form; also kInvalid for unknown flag bits.
Result<std::string> pipeline_batch_v2(std::string_view request, ContextTable& contexts);
Result<std::string> pipeline_batch_v2(std::string_view request);

// One item of a batch: the reading of source aid as a binary fact record.
struct BatchItem {
  uint32_t aid = 0;
  bool force_full = false;
  std::string_view record;
};

// A batch whose caller brings its items one at a time and takes each answer
// at once, instead of a request and a result.
class BatchFeed {
 public:
  // The next item, its record valid until the next call; false ends the
  // batch before it. A frame answering an item of L record bytes is at most
  // (kBatchExpansion + max_replacement) * (kBatchItemHeaderSize + L) bytes,
  // so a caller short of room can stop before an item changes anything.
  virtual bool next(BatchItem& item, uint64_t max_replacement) = 0;
  // The item's answer; frame holds the packet when status is kPacket and
  // is valid until the next call.
  virtual void answer(BatchStatus status, std::string_view frame) = 0;

 protected:
  ~BatchFeed() = default;
};

// Runs the items of feed as the second form runs its items (flags and
// full_every as there), under one lock of context ctx_id (0 means 1), the
// changed sources saved once at the end. Fails with kInvalid for unknown
// flag bits and kNotFound for an unknown compressor handle, asking feed for
// nothing.
Status pipeline_batch_feed(uint64_t handle, uint64_t ctx_id, uint32_t flags, uint32_t full_every,
                           std::string_view root, BatchFeed& feed, ContextTable& contexts);

}  // namespace tv
