// The receiving side's one call: a JSON request naming a context and holding
// one packet in base64 is answered with the packet's reading as JSON, the
// context's fusion state brought up to date on the way.
//
//   request: {"ctx_id": u64, "packet_b64": "<base64>", "registry_root": "dir" | null,
//             "precision": 0..18 (decimals the values are read with; absent or null: 4)}
//            or [ctx_id, packet_b64] / [ctx_id, packet_b64, registry_root]
//   reply:   {"__packet_meta__":{...header...},"geohash":...,"id":...,...}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compress/decompose.h"
#include "compress/fact_reader.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "handles/context_registry.h"
#include "ops/packet_auth.h"
#include "ops/reading_reply.h"
#include "ops/replies.h"
#include "wire/base64.h"
#include "wire/frame.h"

namespace tv {

// Runs one request and leaves its reply in reply (previous content replaced,
// capacity kept, so a caller reusing one string allocates only while it
// grows). Every request gets a reply: the reading, the CRC mismatch object
// or one of the fixed texts of ops/replies.h.
//
// A packet with a bad CRC-16 touches no context. From the context lookup on,
// a full packet teaches its template (when its body decomposes), an
// unchanged or differential one is rebuilt from the stored template; with a
// registry root the source's file is loaded first and written after a full
// or differential packet. Contexts come from the process-wide registry
// unless the caller names another.
//
// room is what the caller can take of the reply: a reply longer than that
// does not reach it, and the same packet of a keyed source may then come
// again for its reply instead of counting as a replay.
void fusion_decompress(std::string_view request, std::string& reply, ContextRegistry& contexts,
                       size_t room = SIZE_MAX);
void fusion_decompress(std::string_view request, std::string& reply, size_t room = SIZE_MAX);
std::string fusion_decompress(std::string_view request);
// The same reply as a view into the calling thread's buffers (or a fixed
// text), valid until the thread's next request, for a caller that copies it
// out at once and then calls fusion_decompress_trim.
std::string_view fusion_decompress_view(std::string_view request, ContextRegistry& contexts,
                                        size_t room = SIZE_MAX);
std::string_view fusion_decompress_view(std::string_view request, size_t room = SIZE_MAX);
// Lets go of the thread's buffers that an unusually large request grew.
void fusion_decompress_trim();

// The reply for a packet whose reading has the compact fact text text (UTF-8):
// the header object, then the reading's fields in key order, values read
// with precision decimals.
void write_reading_reply(std::string& reply, const PacketHeader& h, std::string_view text,
                         uint32_t precision = kDefaultValuePrecision);
// The same reply as a view into the calling thread's buffer, valid until the
// thread's next reply or request, for a caller that copies it out at once.
std::string_view reading_reply(const PacketHeader& h, std::string_view text,
                               uint32_t precision = kDefaultValuePrecision);

// The reply for a packet of source aid and template tid (from h) whose
// reading is template t (held by the state for them) filled with ts and
// values, as the reply for the text they rebuild, but written from the
// template's form when it has one and the values read through it. The form
// is compiled into the template when it holds none, its bytes counted to the
// source. t's signature must hold the time mark and a slot per value. A view
// into the calling thread's buffer, as reading_reply's.
std::string_view template_reading_reply(FusionState& state, const PacketHeader& h, Template& t,
                                        const PacketTime& ts,
                                        std::span<const std::string_view> values,
                                        uint32_t precision = kDefaultValuePrecision)
    TV_REQUIRES(state.mu);
// The same reply read back from the rebuilt text, always.
std::string_view rebuilt_reading_reply(const PacketHeader& h, std::string_view sig,
                                       std::string_view ts_text,
                                       std::span<const std::string_view> values,
                                       uint32_t precision = kDefaultValuePrecision);

// One packet given as frame bytes, in three steps shared by the JSON
// operation and the receive batch: read the frame, stage the packet against
// the state (nothing changes), then apply it. A caller can so build the reply
// between staging and applying, and decide not to apply.

// The frame's parts, as views into the packet bytes.
struct ReceivedPacket {
  std::string_view frame;  // the whole packet
  PacketHeader h{};
  uint32_t aid = 0;
  uint32_t tid = 0;
  std::string_view body;
  std::optional<uint32_t> check;  // the rebuild check's hash, when the sender put one
  // The 6 timestamp bytes, which h read as its integer.
  void set_time_bytes(const char* bytes) {
    ts_bytes = bytes;
    ts_made = false;
  }
  // Those bytes in base64url, made on first use: most replies need only the
  // integer.
  std::string_view ts_text() const {
    if (!ts_made) {
      b64url_encode_to(std::string_view(ts_bytes, kFrameTimestampBytes), ts);
      ts_made = true;
    }
    return {ts, sizeof ts};
  }
  // The time with its integer, which the header read from the same bytes.
  PacketTime time() const { return PacketTime::of_frame(ts_bytes, h.timestamp_raw); }

 private:
  const char* ts_bytes = nullptr;
  mutable char ts[8] = {};
  mutable bool ts_made = false;
};

// Reads the frame. False when the packet is answered without a context: a
// packet too short, an incomplete header, a CRC-16 mismatch, or a full body
// that does not match its rebuild check; reply then holds the answer.
bool read_packet(std::string_view packet, ReceivedPacket& p, std::string& reply);

// What staging prepared for applying; reused from packet to packet.
struct StagedPacket {
  DecomposedFact fact;    // a full packet's body, decomposed
  bool learnable = false;
  std::string_view full_text;  // a full packet's reading (the empty text when not UTF-8)
  StagedValues values;         // an unchanged or differential packet's template and values
  AuthResult auth;        // what the source's key said

  // Frees what an unusually large packet left, by the rule of
  // wire/thread_buffers.h.
  void release_large();
};

// Checks the packet against the source's key (when it has one or the
// context requires keys), loads the source's registry file when needed (a
// full body that does not decompose loads nothing), and finds what the
// reading is read from: the full body without its "aid;", or the template
// and values of an unchanged or differential packet. Changes nothing else.
// False when the packet is refused: reply then holds the answer
// (unauthenticated or replay, an unknown command, a failed rebuild, or
// stale_base when the rebuild check does not match).
bool stage_packet(FusionState& state, const ReceivedPacket& p, std::string_view root,
                  StagedPacket& staged, std::string& reply) TV_REQUIRES(state.mu);
// The reply of a staged packet, written before it is applied (the staged
// values point into the state): a view as reading_reply's.
std::string_view staged_reading_reply(FusionState& state, const ReceivedPacket& p,
                                      const StagedPacket& staged, uint32_t precision)
    TV_REQUIRES(state.mu);
// Applies a packet staged without a refusal: a keyed source's replay window
// moves up to its timestamp, a full packet teaches its template, a
// differential one stores its values. The source's registry when its
// registry file should now be saved (a template learned, values changed),
// else null.
SourceRegistry* apply_packet(FusionState& state, const ReceivedPacket& p, StagedPacket& staged)
    TV_REQUIRES(state.mu);

// Packets applied, by kind, added to the process's counters by flush: a
// caller applying many packets so adds to the shared counters once, not once
// a packet.
struct AppliedTally {
  uint64_t full = 0;
  uint64_t unchanged = 0;
  uint64_t diff = 0;
  void flush();
};
// apply_packet, the packet counted into tally.
SourceRegistry* apply_packet(FusionState& state, const ReceivedPacket& p, StagedPacket& staged,
                             AppliedTally& tally) TV_REQUIRES(state.mu);

}  // namespace tv
