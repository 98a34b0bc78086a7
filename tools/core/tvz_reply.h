// A reading's way back: the library's decompress reply read into a Reading,
// and a Reading written as the JSON line `tvz recv` prints.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tvz_reading.h"
#include "tvz_wire.h"

namespace tvz {

// The header fields of a decompressed packet.
struct PacketMeta {
  uint64_t cmd = 0;
  uint64_t source_aid = 0;
  uint64_t tid = 0;
  uint64_t timestamp_raw = 0;
};

class ReplyParser {
 public:
  // Reads a tv_fusion_decompress_json_v1 reply into r in the terms the wire
  // carries (states and units as written, values as the library read them:
  // with four decimals). A reply with an "error" key gives false and its text.
  // reply must be followed by SIMDJSON_PADDING readable bytes.
  bool parse(const char* reply, size_t len, Reading& r, PacketMeta& meta, std::string& error);

 private:
  simdjson::dom::parser parser_;
};

// Whether a message of ReplyParser::parse is a refusal by the source's key
// (unauthenticated, or a replay).
bool is_auth_refusal(std::string_view message);

// The library reads every value with four decimals; a sender that used
// another precision meant n / 10^precision.
double rescale_value(double received, uint32_t precision);

// Appends r as one JSON line (with "\n"). With options, states and units that
// are replacement texts are printed as their table keys as spelled; the unit
// text of no unit ("Z") is printed "".
void append_reading_json(std::string& out, const Reading& r, const CodecOptions* options);

}  // namespace tvz
