// A reading as tvz sees it, and its way in: one JSON line read and checked,
// then written as the binary fact record the library compresses.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Empties r for the next reading, keeping the storage it has grown.
void clear(Reading& r);

// "sensors[i]", how messages name a sensor.
std::string sensor_name(size_t i);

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

// The time the compressor writes for a timestamp, in whole milliseconds
// before it keeps the low 48 bits: values below 1e11 taken for seconds with
// ms_normalize, truncated towards zero.
double wire_time(double ts, bool ms_normalize);

// The largest time a packet carries: 48 bits of milliseconds.
constexpr double kMaxWireTime = 281474976710655.0;

// Refuses a timestamp that the packet cannot carry as it is (negative, or
// at 2^48 milliseconds and above, which microseconds are): the compressor
// would write it wrapped or as 0.
bool check_time(const Reading& r, const CodecOptions& options, std::string& error);

// Appends r as a binary fact record.
void append_fact_record(std::string& out, const Reading& r);

}  // namespace tvz
