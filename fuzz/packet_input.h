// The packets of a fuzz input, as the receiving targets read them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/crc.h"

namespace fuzz {

// rest as packets, each a length byte and that many bytes (the last one cut
// to what is left). With fix_checksums each packet's CRC-16 is made right,
// so that bodies get past the frame check (the reader ignores the CRC-8).
inline std::vector<std::string> read_packets(std::string_view rest, bool fix_checksums) {
  std::vector<std::string> packets;
  while (!rest.empty()) {
    const size_t len = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    std::string p(rest.substr(1, len));
    rest.remove_prefix(1 + len);
    if (fix_checksums && p.size() >= 2) {
      const uint16_t crc = tv::frame_crc16(p.data(), p.size() - 2);
      p[p.size() - 2] = static_cast<char>(crc >> 8);
      p[p.size() - 1] = static_cast<char>(crc);
    }
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace fuzz
