// Packets for a keyed source through tv_fusion_decompress_json_v1. The first
// input byte picks the road, the rest is a frame:
//  - bit 0 clear: the frame as it is, to a context where source 17 has a
//    key (bit 1 clear) or where every source needs one (bit 1 set). A reply
//    that reads the packet is allowed only when its code is valid.
//  - bit 0 set: the frame with source 17 written into its last route and
//    sealed under the key, after the source's window was reset. It is never
//    refused as unauthenticated, its reply survives the size query of the
//    buffer convention, and the same packet again is a replay.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/frame.h"
#include "wire/frame_mac.h"

namespace {

constexpr uint32_t kAid = 17;
constexpr uint64_t kKeyed = 0xF0A70001;
constexpr uint64_t kRequired = 0xF0A70002;

// 00 01 .. 1F.
const std::array<uint8_t, 32>& key_bytes() {
  static const std::array<uint8_t, 32> k = [] {
    std::array<uint8_t, 32> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }();
  return k;
}

tv::PacketMacKey& key() {
  static tv::PacketMacKey k = [] {
    tv::PacketMacKey prepared;
    FUZZ_CHECK(prepared.set(key_bytes()).ok());
    return prepared;
  }();
  return k;
}

void set_up() {
  static const bool done = [] {
    FUZZ_CHECK(tv_source_key_set_v1(kKeyed, kAid, key_bytes().data(), key_bytes().size()) == 1);
    FUZZ_CHECK(tv_source_key_set_v1(kRequired, kAid, key_bytes().data(), key_bytes().size()) == 1);
    FUZZ_CHECK(tv_context_require_keys_v1(kRequired, 1) == 1);
    return true;
  }();
  (void)done;
}

std::string request(uint64_t ctx, std::string_view packet) {
  std::string r = "[";
  r.append(std::to_string(ctx)).append(",\"").append(tv::b64_encode(packet)).append("\"]");
  return r;
}

std::string decompress(const std::string& req) {
  const std::string reply = fuzz::probe_buffer_result([&](void* out, size_t cap) {
    return tv_fusion_decompress_json_v1(req.data(), req.size(), out, cap);
  });
  FUZZ_CHECK(!reply.empty());
  return reply;
}

bool refused_as(std::string_view reply, std::string_view error) {
  std::string tail = ",\"error\":\"";
  tail.append(error).append("\"}");
  return reply.starts_with("{\"__packet_meta__\":") && reply.ends_with(tail);
}

// An error reply is {"error":...} or the packet meta (an object without
// nested braces) followed by "error"; a reading's own texts may hold the
// word anywhere else.
bool is_read(std::string_view reply) {
  if (reply.starts_with("{\"error\":")) return false;
  if (!reply.starts_with("{\"__packet_meta__\":")) return true;
  const size_t meta_end = reply.find('}');
  return meta_end == std::string_view::npos ||
         !reply.substr(meta_end + 1).starts_with(",\"error\":");
}

void as_it_is(uint64_t ctx, std::string_view frame) {
  const std::string reply = decompress(request(ctx, frame));
  if (!is_read(reply)) return;
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  const tv::Result<tv::PacketHeader> h = tv::parse_header(p, frame.size());
  FUZZ_CHECK(h.ok() && h->crc16_ok);
  if (h->source_aid == kAid || ctx == kRequired) {
    FUZZ_CHECK(h->source_aid == kAid && tv::frame_mac_matches(key(), frame, *h));
  }
}

void sealed(std::string_view input) {
  std::string frame(input);
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  const tv::Result<tv::PacketHeader> h = tv::parse_header(p, frame.size());
  if (!h.ok() || h->route_count == 0) return;
  tv::store_u32be(reinterpret_cast<uint8_t*>(frame.data()) + 4 * h->route_count - 2, kAid);
  if (!tv::seal_frame(frame, 0, key()).ok()) return;

  FUZZ_CHECK(tv_source_replay_reset_v1(kKeyed, kAid) == 1);
  const std::string req = request(kKeyed, frame);
  const std::string first = decompress(req);
  FUZZ_CHECK(!refused_as(first, "unauthenticated") && !refused_as(first, "replay"));
  // A packet read spends its timestamp; one refused for another reason
  // (unknown template, stale, a limit) changed nothing and gets that again.
  const std::string second = decompress(req);
  FUZZ_CHECK(is_read(first) ? refused_as(second, "replay") : second == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  set_up();
  const std::string_view frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    sealed(frame);
  } else {
    as_it_is((data[0] & 2) != 0 ? kRequired : kKeyed, frame);
  }
  return 0;
}
