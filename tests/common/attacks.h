// Request shapes a hostile peer uses to grow a context or make small
// requests expensive, shared by the attack table test, the fuzz target of
// the learned state and the memory benchmark. Each shape gives its k-th
// request; receiving shapes are fusion decompress requests, sending shapes
// fusion run requests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "wire/base64.h"
#include "wire/command.h"
#include "wire/compact_frame.h"
#include "wire/counters.h"
#include "wire/crc32c.h"
#include "wire/frame.h"

namespace tv_test {

// Every error reply the process has counted.
inline uint64_t error_replies() {
  uint64_t n = 0;
  for (auto c = static_cast<unsigned>(tv::Counter::kErrorInvalidJson);
       c <= static_cast<unsigned>(tv::Counter::kErrorSourceUnnamed); ++c) {
    n += tv::counter_value(static_cast<tv::Counter>(c));
  }
  return n;
}

enum class Attack {
  kNewSignatureOneTid,  // full packets, one source and tid, a new signature each
  kNewSourcePerPacket,  // full packets, a new source id each
  kEmptySegments,       // full packets of 511 minimal empty segments (1022 values), new source each
  kHugeThenUnchanged,   // one full packet of 800,000 empty segments, then unchanged packets
  kHugeUndecomposable,  // full packets of 800,000 empty segments and a "{TS}" (no template)
  kSendNewSignature,    // readings sent, one source, a new signature each
  kSendNewSource,       // readings sent, a new source id each
  kSendHuge,            // readings sent of 800,000 empty segments
  // Compact frames (wire/compact_frame.h). The differential ones go to one
  // source, whose full packet is the attack's first request.
  kCompactNewSource,        // full packets, a new source id each
  kCompactNewSignature,     // full packets, one source and tid, a new signature each
  kCompactHugeFull,         // full packets of 800,000 empty segments, new source each
  kCompactHugeMask,         // differential packets whose mask runs on for up to 200 bytes
  kCompactHugeVarints,      // differential packets whose change is a 10- or 11-byte varint
  kCompactPastValueRange,   // differential packets whose numbers leave 64 bits
  kCompactTruncatedVarint,  // packets cut inside their time or mask varint
};

struct AttackShape {
  Attack attack;
  const char* name;
  bool sending;
};

inline constexpr AttackShape kAttacks[] = {
    {Attack::kNewSignatureOneTid, "new signature per packet, one source and tid", false},
    {Attack::kNewSourcePerPacket, "new source per packet", false},
    {Attack::kEmptySegments, "bodies of minimal empty segments", false},
    {Attack::kHugeThenUnchanged, "800,000 segments, then unchanged packets", false},
    {Attack::kHugeUndecomposable, "800,000 segments that do not decompose", false},
    {Attack::kSendNewSignature, "sending a new signature per reading", true},
    {Attack::kSendNewSource, "sending a new source per reading", true},
    {Attack::kSendHuge, "sending readings of 800,000 segments", true},
    {Attack::kCompactNewSource, "compact: new source per full packet", false},
    {Attack::kCompactNewSignature, "compact: new signature per full packet, one source", false},
    {Attack::kCompactHugeFull, "compact: full packets of 800,000 segments", false},
    {Attack::kCompactHugeMask, "compact: differential packets with a mask of 200 bytes", false},
    {Attack::kCompactHugeVarints, "compact: differential packets with huge varints", false},
    {Attack::kCompactPastValueRange, "compact: differential numbers past 64 bits", false},
    {Attack::kCompactTruncatedVarint, "compact: packets cut inside a varint", false},
};

// Whether an attack's requests past its first are refused, each with an
// error reply.
constexpr bool attack_refused_after_first(Attack a) {
  return a == Attack::kCompactHugeMask || a == Attack::kCompactHugeVarints ||
         a == Attack::kCompactPastValueRange || a == Attack::kCompactTruncatedVarint;
}

inline constexpr std::string_view kAttackTime = "AYvP5WgA";
// Source ids at or above this one are the attacker's.
inline constexpr uint32_t kFirstAttackAid = 1000;

inline std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// The pieces one after another (appended, not added: g++ 12 warns of the
// additions' copies, GCC bug 105651).
inline std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

inline std::string decompress_json(uint64_t ctx, std::string_view packet) {
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + tv::b64_encode(packet) +
         "\"}";
}

inline std::string run_json(uint64_t ctx, std::string_view line) {
  // Lines here need no JSON escapes.
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + std::string(line) + "\"}";
}

// A full packet of source aid whose body is "aid;" and text.
inline std::string full_packet(uint32_t aid, uint32_t tid, std::string_view text) {
  const std::string body = std::to_string(aid) + ";" + std::string(text);
  return tv::encode_frame(tv::kCmdFull, aid, tid, kAttackTime, body).value();
}

// A compact frame of header h and body whose check covers text (the
// reading's text; nothing for a full frame).
inline std::string compact_packet(const tv::CompactHeader& h, std::string_view body,
                                  std::string_view text = {}) {
  std::string out;
  if (!tv::append_compact_header(out, h).ok()) return {};
  out.append(body);
  const uint32_t crc = tv::crc32c_extend(tv::compact_check_seed(out, h), text.data(), text.size());
  tv::put_compact_check(out, tv::compact_check_of(crc));
  return out;
}

inline std::string compact_full_packet(uint32_t aid, std::string_view text) {
  tv::CompactHeader h;
  h.aid = aid;
  return compact_packet(h, text);
}

// The reading the compact differential attacks start from: one number, 10^18
// in base62, whose steps are then 10^18.
inline constexpr std::string_view kCompactAttackText = "d.s.AYvP5WgA|t>ok.C:1bS0EMtBbK8|";
inline constexpr uint64_t kAttackTimeCount = 1700000000000;  // kAttackTime's count

// A differential frame of the attacker's source with body, its time whole.
inline std::string compact_diff_packet(std::string_view body) {
  tv::CompactHeader h;
  h.kind = tv::CompactKind::kDiff;
  h.aid = kFirstAttackAid;
  h.absolute_time = true;
  h.time = kAttackTimeCount;
  return compact_packet(h, body, kCompactAttackText);
}

// The k-th request of an attack on context ctx.
inline std::string attack_request(Attack a, uint64_t ctx, uint64_t k) {
  const std::string n = std::to_string(k);
  const auto aid = static_cast<uint32_t>(kFirstAttackAid + k);
  const bool compact_diff = a == Attack::kCompactHugeMask || a == Attack::kCompactHugeVarints ||
                            a == Attack::kCompactPastValueRange ||
                            a == Attack::kCompactTruncatedVarint;
  if (compact_diff && k == 0) {
    return decompress_json(ctx, compact_full_packet(kFirstAttackAid, kCompactAttackText));
  }
  switch (a) {
    case Attack::kNewSignatureOneTid:
      return decompress_json(ctx,
                             full_packet(kFirstAttackAid, 24, "d" + n + ".s.AYvP5WgA|t>ok.C:1|"));
    case Attack::kNewSourcePerPacket:
      return decompress_json(ctx, full_packet(aid, 24, "d.s.AYvP5WgA|t>ok.C:" + n + "|"));
    case Attack::kEmptySegments:
      return decompress_json(ctx, full_packet(aid, 24, "d.s.AYvP5WgA|" + repeated(">:|", 511)));
    case Attack::kHugeThenUnchanged:
      if (k == 0) {
        return decompress_json(
            ctx, full_packet(kFirstAttackAid, 24, "d.s.AYvP5WgA|" + repeated(">:|", 800000)));
      }
      return decompress_json(
          ctx, tv::encode_frame(tv::kCmdUnchanged, kFirstAttackAid, 24, kAttackTime, "").value());
    case Attack::kHugeUndecomposable:
      return decompress_json(
          ctx, full_packet(aid, 24, "d.s.AYvP5WgA|" + repeated(">:|", 800000) + "{TS}"));
    case Attack::kSendNewSignature:
      return run_json(ctx, std::to_string(kFirstAttackAid) + ";d" + n + ".s.AYvP5WgA|t>ok.C:1|");
    case Attack::kSendNewSource:
      return run_json(ctx, std::to_string(aid) + ";d.s.AYvP5WgA|t>ok.C:" + n + "|");
    case Attack::kSendHuge:
      return run_json(ctx, std::to_string(aid) + ";d.s.AYvP5WgA|" + repeated(">:|", 800000));
    case Attack::kCompactNewSource:
      return decompress_json(ctx, compact_full_packet(aid, "d.s.AYvP5WgA|t>ok.C:" + n + "|"));
    case Attack::kCompactNewSignature:
      return decompress_json(
          ctx, compact_full_packet(kFirstAttackAid, "d" + n + ".s.AYvP5WgA|t>ok.C:1|"));
    case Attack::kCompactHugeFull:
      return decompress_json(ctx,
                             compact_full_packet(aid, "d.s.AYvP5WgA|" + repeated(">:|", 800000)));
    case Attack::kCompactHugeMask:
      // Every bit set, on and on: past the one value the template has.
      return decompress_json(ctx, compact_diff_packet(joined({repeated("\xFF", 1 + k % 200), "\x01",
                                                              repeated("\x03", 8)})));
    case Attack::kCompactHugeVarints:
      // A text change of about 2^62 bytes, or a varint past 64 bits.
      return decompress_json(
          ctx,
          compact_diff_packet(joined({"\x01", repeated("\xFF", k % 2 == 0 ? 9 : 10), "\x01xyz"})));
    case Attack::kCompactPastValueRange: {
      // A 9-byte number change half a window (2^60 steps of 10^18) away.
      std::string body = "\x01";
      tv::put_varint_bytes(body, (uint64_t{1} << 60 | (k % 1000)) << 2, 9);
      return decompress_json(ctx, compact_diff_packet(body));
    }
    case Attack::kCompactTruncatedVarint: {
      // A change whose varint's bytes all say more follows, to the body's end.
      if (k % 2 == 0) {
        return decompress_json(ctx,
                               compact_diff_packet(joined({"\x01", repeated("\x81", 1 + k % 9)})));
      }
      // An unchanged frame whose time varint's bytes all say more follows,
      // into the check.
      const size_t source_bytes = tv::compact_source_bytes(kFirstAttackAid);
      std::string out(1, static_cast<char>(0xD0 | (source_bytes - 1)));
      for (size_t i = source_bytes; i-- > 0;) {
        out.push_back(static_cast<char>(kFirstAttackAid >> (8 * i)));
      }
      out += repeated("\x80", 1 + k % 4);
      tv::put_compact_check(out, 0);
      return decompress_json(ctx, out);
    }
  }
  return {};
}

}  // namespace tv_test
