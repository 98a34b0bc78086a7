/*
 * Reads the optional integrity code and rebuild check from the routes ahead of a packet's source.
 */
#include "wire/routes.h"

#include "wire/bytes.h"
#include "wire/command.h"

namespace tv {

PacketRoutes parse_routes(const uint8_t* packet) {
  PacketRoutes r;
  const size_t count = packet[1];
  if (count < 2) return r;
  const uint8_t cmd = packet[0];
  r.has_mac = cmd_normalize(cmd) != cmd;
  if (r.has_mac) r.mac = load_u32be(packet + 2);
  const size_t check_at = count - 2;
  // With two routes, the only front one is the code, whatever its top byte.
  if (r.has_mac && check_at == 0) return r;
  const uint32_t check = load_u32be(packet + 2 + 4 * check_at);
  if ((check >> 24) == kCheckMarker) {
    r.has_check = true;
    r.check_hash = check & 0xFFFFFFu;
  }
  return r;
}

}  // namespace tv
