// What `tvz stats` checks: a sent reading against the one that came back,
// in the terms the wire carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tvz_reading.h"
#include "tvz_wire.h"

namespace tvz {

// The whole milliseconds the frame carries for a timestamp (low 48 bits).
uint64_t wire_milliseconds(double ts, bool ms_normalize);

// The unit text the compressor writes for a unit (its factor and prefix
// folding and the unit table), asked of the library itself and remembered.
class WireUnits {
 public:
  explicit WireUnits(uint64_t compressor);
  // Empty optional when the library refused (unknown handle).
  std::optional<std::string_view> text(std::string_view unit);

 private:
  std::optional<std::string> compact_text(std::string_view unit);
  uint64_t compressor_;
  std::optional<std::string> prefix_;
  std::unordered_map<std::string, std::string> cache_;
  Reading probe_;  // one sensor with the unit asked about, everything else empty
  std::string record_;
};

struct Mismatch {
  std::string field;
  std::string sent;
  std::string received;
};

// Compares a sent reading with the one that came back, in wire terms: the
// source id, ids and geohash exactly, states and units as the compressor
// writes them, the time in whole milliseconds, values to within half a unit
// of the compressor's last decimal, the url as "https://" plus what follows a
// leading "https://", the message exactly. Appends one entry per difference.
void compare_readings(const Reading& sent, const Reading& received, const CodecOptions& options,
                      WireUnits& units, std::vector<Mismatch>& out);

}  // namespace tvz
