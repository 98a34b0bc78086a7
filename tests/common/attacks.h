// Request shapes a hostile peer uses to grow a context or make small
// requests expensive, shared by the attack table test, the fuzz target of
// the learned state and the memory benchmark. Each shape gives its k-th
// request; receiving shapes are fusion decompress requests, sending shapes
// fusion run requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/base64.h"
#include "wire/command.h"
#include "wire/frame.h"

namespace tv_test {

enum class Attack {
  kNewSignatureOneTid,  // full packets, one source and tid, a new signature each
  kNewSourcePerPacket,  // full packets, a new source id each
  kEmptySegments,       // full packets of 511 minimal empty segments (1022 values), new source each
  kHugeThenUnchanged,   // one full packet of 800,000 empty segments, then unchanged packets
  kHugeUndecomposable,  // full packets of 800,000 empty segments and a "{TS}" (no template)
  kSendNewSignature,    // readings sent, one source, a new signature each
  kSendNewSource,       // readings sent, a new source id each
  kSendHuge,            // readings sent of 800,000 empty segments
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
};

inline constexpr std::string_view kAttackTime = "AYvP5WgA";
// Source ids at or above this one are the attacker's.
inline constexpr uint32_t kFirstAttackAid = 1000;

inline std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(piece);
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

// The k-th request of an attack on context ctx.
inline std::string attack_request(Attack a, uint64_t ctx, uint64_t k) {
  const std::string n = std::to_string(k);
  const auto aid = static_cast<uint32_t>(kFirstAttackAid + k);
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
  }
  return {};
}

}  // namespace tv_test
