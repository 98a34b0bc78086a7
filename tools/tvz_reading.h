// A reading as tvz sees it: one JSON line in, a binary fact record for the
// library, a fusion decompress reply back, one JSON line out, and the
// comparison of what was sent with what came back.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tvz_wire.h"

namespace tvz {

struct Sensor {
  std::string id;
  std::string state;
  std::string unit;
  double value = 0;
};

// The JSON line form, also what `tvz recv` prints:
//   {"aid":7,"device":"th-0007","state":"online","ts":1718236800000,
//    "sensors":[{"id":"t","state":"ok","unit":"celsius","value":21.4}],
//    "geohash":"u4pruyd","url":"https://...","msg":"door opened"}
// "device", "ts" and every sensor's "id" and "value" are required; "aid"
// (the source id, 0..4294967295) defaults to a hash of the device id.
struct Reading {
  std::optional<uint32_t> aid;
  std::string device;
  std::string state;
  double ts = 0;  // seconds or milliseconds; received readings: milliseconds
  std::vector<Sensor> sensors;
  std::optional<std::string> geohash;
  std::optional<std::string> url;
  std::optional<std::string> msg;
};

// The source id of a reading without "aid": FNV-1a of the device id, stable
// across runs so that registry files stay valid.
uint32_t source_id(const Reading& r);

class ReadingParser {
 public:
  // Reads one JSON line into r. On failure returns false and says why in
  // error (without the line number, which the caller knows).
  bool parse(std::string_view line, Reading& r, std::string& error);

 private:
  simdjson::dom::parser parser_;
  std::string padded_;
};

// Refuses texts that the compact form cannot carry back unchanged: its
// separators inside ids, states, units and the geohash. States are checked
// as the compressor will write them (after the state table).
bool check_texts(const Reading& r, const CodecOptions& options, std::string& error);

// Appends r as a binary fact record.
void append_fact_record(std::string& out, const Reading& r);

// Appends r as one JSON line (with "\n"). With options, states and units that
// are replacement texts are printed as their (folded) table keys.
void append_reading_json(std::string& out, const Reading& r, const CodecOptions* options);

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

// The library reads every value with four decimals; a sender that used
// another precision meant n / 10^precision.
double rescale_value(double received, uint32_t precision);

// The whole milliseconds the frame carries for a timestamp (low 48 bits).
uint64_t wire_milliseconds(double ts, bool ms_normalize);

// The unit text the compressor writes for a unit (its factor and prefix
// folding and the unit table), asked of the library itself and remembered.
class WireUnits {
 public:
  explicit WireUnits(uint64_t compressor) : compressor_(compressor) {}
  // Empty optional when the library refused (unknown handle).
  std::optional<std::string_view> text(std::string_view unit);

 private:
  std::optional<std::string> compact_text(std::string_view unit);
  uint64_t compressor_;
  std::optional<std::string> prefix_;
  std::unordered_map<std::string, std::string> cache_;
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
