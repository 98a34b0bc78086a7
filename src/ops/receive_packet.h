// The receiving side of one packet, shared by the JSON decompress operation
// and the receive batch: read the frame, check it, stage it against the
// state (its reply written, nothing changed) and commit it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/decompose.h"
#include "compress/reading_form.h"
#include "fusion/compact_codec.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "ops/packet_auth.h"
#include "store/pending_saves.h"
#include "wire/base64.h"
#include "wire/compact_frame.h"
#include "wire/frame.h"

namespace tv {

// Why a packet was answered without a reading.
enum class PacketRefusal : uint8_t {
  kNone,
  kTooShort,
  kIncompleteHeader,
  kCrc16Mismatch,
  kStaleBase,  // the rebuild check or the differential base does not match
  kUnauthenticated,
  kReplay,
  kUnknownCommand,
  kReceiveFailed,  // no such template, or a body that does not apply
  kLimit,          // the learned state would pass a limit
  kSourceLetGo,    // the context let the source go: its sender must send it in full
  kSourceUnnamed,  // a compact frame leaves its source to the link, and none was given
};

// The frame's parts, as views into the packet bytes.
struct ReceivedPacket {
  std::string_view frame;  // the whole packet
  PacketHeader h{};
  uint32_t aid = 0;
  uint32_t tid = 0;
  std::string_view body;
  std::optional<uint32_t> check;  // the rebuild check's hash, when the sender put one
  PacketRefusal refusal = PacketRefusal::kNone;  // why read_packet said false
  // The 6 timestamp bytes, which h read as its integer.
  void set_time_bytes(const char* bytes) {
    ts_bytes = bytes;
    ts_made = false;
  }
  // Those bytes in base64url, made on first use: most replies need only the
  // integer.
  std::string_view ts_text() const {
    if (!ts_made) {
      b64url_encode_to(std::string_view(time_bytes(), kFrameTimestampBytes), ts);
      ts_made = true;
    }
    return {ts, sizeof ts};
  }
  // The time with its integer, which the header read from the same bytes.
  PacketTime time() const { return PacketTime::of_frame(time_bytes(), h.timestamp_raw); }

  // A compact frame (wire/compact_frame.h): its parts. h holds what a plain
  // frame's header would (no routes, crc16_ok for a check that holds), its
  // time once it is known: at once for a full frame, from the template's
  // base when the packet is staged otherwise.
  bool compact = false;
  CompactFrame compact_frame;
  void set_compact_time(uint64_t time) {
    h.timestamp_raw = time;
    for (size_t i = 0; i < kFrameTimestampBytes; ++i) {
      compact_ts[i] = static_cast<char>(time >> (8 * (kFrameTimestampBytes - 1 - i)));
    }
    ts_made = false;
  }

 private:
  const char* time_bytes() const { return compact ? compact_ts : ts_bytes; }
  char compact_ts[kFrameTimestampBytes] = {};
  const char* ts_bytes = nullptr;
  mutable char ts[8] = {};
  mutable bool ts_made = false;
};

// Reads the frame. False when the packet is answered without a context: a
// packet too short, an incomplete header, a CRC-16 mismatch, a full body
// that does not match its rebuild check, or a compact frame that leaves its
// source to the link when link_aid (the source the link names) is not
// given; reply then holds the answer. link_aid is read for no other frame.
bool read_packet(std::string_view packet, ReceivedPacket& p, std::string& reply,
                 std::optional<uint32_t> link_aid = std::nullopt);
// The same without a reply and without counting a refusal: a caller reads
// packets so before it takes a state's lock, and answers one that does not
// read by reading it again with read_packet.
bool read_packet_quietly(std::string_view packet, ReceivedPacket& p,
                         std::optional<uint32_t> link_aid = std::nullopt);

// What staging prepared for committing; reused from packet to packet.
struct StagedPacket {
  DecomposedFact fact;  // a full packet's body, decomposed
  bool learnable = false;
  std::string_view full_text;  // a full packet's reading (the empty text when not UTF-8)
  StagedValues values;         // an unchanged or differential packet's template and values
  AuthResult auth;             // what the source's key said
  // A compact frame's: its full body behind a ";" (so that decomposing it
  // cuts nothing off), its staged values and text.
  std::string compact_line;
  CompactStaged compact;
  PacketRefusal refusal = PacketRefusal::kNone;  // why staging refused the packet

  // Frees what an unusually large packet left, by the rule of
  // wire/thread_buffers.h.
  void release_large();
};

// Packets committed, by kind, added to the process's counters by flush: a
// caller committing many packets so adds to the shared counters once, not
// once a packet.
struct ReceivedTally {
  uint64_t full = 0;
  uint64_t unchanged = 0;
  uint64_t diff = 0;
  void flush();
};

// Buffers one receiver reuses from packet to packet.
struct ReceiveScratch {
  std::string reply;    // refusals; a reading is written in the reply writer's buffer
  std::string rebuilt;  // the text of a reading taken by a ReadingTaker
  StagedPacket staged;
  ReceivedTally tally;  // flushed by the caller
  // When set, a registry save is noted here for the caller to write at the
  // end of its call, instead of being written at once.
  PendingSaves* deferred_saves = nullptr;

  // By the rule of wire/thread_buffers.h.
  void release_large();
};

// What receive_packet made of one packet.
struct Receipt {
  // The packet's reply: a view into the scratch's reply or the thread's
  // reply buffer, valid until the thread's next packet.
  std::string_view reply;
  // Whether the reply is a reading: the packet passed its checks and was
  // staged (scratch.staged.auth says what the source's key said).
  bool staged = false;
  // Why the packet was refused, when it was not staged.
  PacketRefusal refusal = PacketRefusal::kNone;
};

// Receives one packet, read by read_packet, into state: checks and stages
// it, writes its reply (values read with precision decimals) and, when the
// packet was staged and its reply is at most room bytes, commits it and
// saves the source's registry file under root (or notes the save) when it
// changed. A packet whose reply passes room changes nothing, so that it can
// come again. Reads compact frames too; their time goes into p.h once it is
// known.
Receipt receive_packet(FusionState& state, ReceivedPacket& p, std::string_view root,
                       uint32_t precision, size_t room, ReceiveScratch& scratch)
    TV_REQUIRES(state.mu);
// The same for a packet given as frame bytes, read first.
Receipt receive_packet(FusionState& state, std::string_view packet, std::string_view root,
                       uint32_t precision, size_t room, ReceiveScratch& scratch,
                       std::optional<uint32_t> link_aid = std::nullopt) TV_REQUIRES(state.mu);

// What a receiver takes of a staged packet instead of its reply.
class ReadingTaker {
 public:
  // The reading of p, as its compact fact text (UTF-8; the empty text for a
  // full body that is not), valid during the call. False when the caller
  // cannot take it: the packet then changes nothing, so that it can come
  // again.
  virtual bool take(const ReceivedPacket& p, std::string_view text) = 0;

 protected:
  ~ReadingTaker() = default;
};

// receive_packet with the reading handed to taker: the packet is committed
// when taker takes it. A refused packet's receipt holds its reply, as
// receive_packet's; a staged one's holds no reply.
Receipt receive_packet_reading(FusionState& state, std::string_view packet, std::string_view root,
                               ReadingTaker& taker, ReceiveScratch& scratch,
                               std::optional<uint32_t> link_aid = std::nullopt)
    TV_REQUIRES(state.mu);

}  // namespace tv
