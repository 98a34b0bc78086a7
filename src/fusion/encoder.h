// The fusion encoder: answers one reading of a source with a full, unchanged
// or differential record and updates the sender's state to match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "wire/result.h"

namespace tv {

// FusionRecord bytes: cmd u8, tid u32, flags u8, payload length u32, payload.
inline constexpr size_t kRecordHeaderSize = 10;

inline constexpr uint8_t kFlagNewTemplate = 0x01;   // this call gave the signature its tid
inline constexpr uint8_t kFlagValuesStored = 0x02;  // this call changed the stored values
inline constexpr uint8_t kFlagFullBody = 0x04;      // the packet carries the whole text (cmd 63)

// A differential record addresses values 0..127 and carries each changed
// value behind a one-byte length.
inline constexpr size_t kMaxDiffValues = 128;
inline constexpr size_t kMaxDiffValueSize = 255;

struct FusionRecord {
  uint8_t cmd = 0;
  uint32_t tid = 0;
  uint8_t flags = 0;
  std::string payload;
};

// What one reading became: the command, the template id, the flags above,
// and the payload of a differential record (empty for cmd 63 and 127). The
// payload views the buffer the caller handed to encode_reading.
struct EncodedReading {
  uint8_t cmd = 0;
  uint32_t tid = 0;
  uint8_t flags = 0;
  std::string_view payload;
};

// Encodes one reading (the template and values of its decomposition) against
// the state. payload is the caller's buffer for a differential payload, so
// steady traffic reuses it instead of allocating.
//
// - A signature new to the source, or one whose tid now belongs to another
//   signature, is (re)announced under its tid with a full record: no receiver
//   could rebuild it from anything less.
// - Template ids never run out: once a source has given out id 255, or holds
//   as many templates as its limit allows, a new signature takes over the id
//   of the source's least recently used template among 0..255, whose
//   signature is forgotten. A source seeded with ids past 255 counts on as
//   before, up to its template limit.
// - A reading that would pass one of the state's limits (a new signature or
//   value count past them, or stored bytes the context cannot hold even
//   alone) is refused with its kLimit* error and changes nothing.
// - Unchanged values give cmd 127, a different count or force_full cmd 63.
// - Changed values give cmd 170, unless a differential record cannot express
//   them (more than 128 values, a changed value longer than 255 bytes); the
//   reading then goes out as a full record. Nothing is changed before that
//   decision, so stored values are never left half-replaced.
//
// Steady state (known signature, short values) allocates nothing.
Result<EncodedReading> encode_reading(FusionState& state, uint32_t aid, bool force_full,
                                      std::string_view sig,
                                      std::span<const std::string_view> values,
                                      std::string& payload) TV_REQUIRES(state.mu);

// The same for a caller that has just looked the source up: found is what
// state.find_source(aid) gave. A null payload is for a caller that frames
// the changes itself: a differential answer then carries none.
Result<EncodedReading> encode_reading(FusionState& state, uint32_t aid, SourceTemplates* found,
                                      bool force_full, std::string_view sig,
                                      std::span<const std::string_view> values,
                                      std::string* payload) TV_REQUIRES(state.mu);

// The same for a reading whose signature the caller knows to be the one
// template tid of reg (aid's template table) holds, and to be mapped to tid; t is
// that template. The record is the one encode_reading gives for that
// signature, without looking it up. A caller that has compared the values
// with the stored ones (as many) passes differs, nonzero for each value that
// changed, and they are not compared again.
Result<EncodedReading> encode_known_reading(FusionState& state, uint32_t aid, SourceTemplates& reg,
                                            uint32_t tid, Template& t, bool force_full,
                                            std::span<const std::string_view> values,
                                            std::string* payload,
                                            std::span<const uint8_t> differs = {})
    TV_REQUIRES(state.mu);

// The same as FusionRecord bytes (cmd u8, tid u32, flags u8, payload length
// u32, payload), the form the state functions hand to their callers.
Result<std::string> fusion_encode(FusionState& state, uint32_t aid, bool force_full,
                                  std::string_view sig, std::span<const std::string_view> values)
    TV_REQUIRES(state.mu);

// Reads a record; bytes after the payload are ignored. kInvalid when the
// header or the declared payload runs past the end.
Result<FusionRecord> read_fusion_record(std::string_view bytes);

}  // namespace tv
