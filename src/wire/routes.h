// Route AIDs a sender may put in front of a packet's source. The source is
// always the last route, so a receiver that reads only the last one decodes
// every packet; the routes before it carry what such a receiver may ignore.
// In frame order:  [integrity code] [rebuild check] source.
//
// Integrity code: route 0, present exactly when the command is a secure data
//   code (64, 128, 171) and there are at least two routes.
// Rebuild check: the route just before the source when it is not the
//   integrity code and its most significant byte is kCheckMarker. Its other
//   three bytes are fact_check_hash of the fact text the receiver must
//   rebuild (the body after its "aid;" prefix for a full packet, the text
//   rebuilt from the stored template otherwise).
// Any other route in front of the source is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tv {

inline constexpr uint8_t kCheckMarker = 0xC4;

// FNV-1a, 32 bits (offset basis 2166136261, prime 16777619), fed piece by
// piece, folded to 24 bits as (h >> 24) ^ (h & 0xFFFFFF).
class FactHash {
 public:
  void append(std::string_view bytes) {
    for (const char c : bytes) h_ = (h_ ^ static_cast<uint8_t>(c)) * 16777619u;
  }
  uint32_t value() const { return (h_ >> 24) ^ (h_ & 0xFFFFFFu); }

 private:
  uint32_t h_ = 2166136261u;
};

inline uint32_t fact_check_hash(std::string_view text) {
  FactHash h;
  h.append(text);
  return h.value();
}

constexpr uint32_t check_route(uint32_t hash24) {
  return (uint32_t{kCheckMarker} << 24) | (hash24 & 0xFFFFFFu);
}

// The routes a sender puts in front of the source, in frame order.
class FrontRoutes {
 public:
  static constexpr size_t kMax = 2;
  void push(uint32_t aid) {
    if (count_ < kMax) aids_[count_++] = aid;
  }
  std::span<const uint32_t> view() const { return {aids_, count_}; }

 private:
  uint32_t aids_[kMax] = {};
  size_t count_ = 0;
};

// What the routes in front of the source hold.
struct PacketRoutes {
  bool has_mac = false;
  uint32_t mac = 0;
  bool has_check = false;
  uint32_t check_hash = 0;  // 24 bits
};

// Reads the routes of a frame whose header has already been length-checked
// (at least 4R + 12 bytes, R = packet[1]).
PacketRoutes parse_routes(const uint8_t* packet);

}  // namespace tv
