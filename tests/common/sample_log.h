// The checked-in sample log (examples/data/readings.jsonl, one JSON reading a
// line) as binary fact records, each with a source id per device in order
// of first appearance.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/reading_gen.h"

namespace tv_test {

// Turns a log of JSON lines into records by filling a GenReading from each line and storing its
// encoded bytes beside the number of its device. Lines keep their file order, and a device that
// returns gets the number it had before.
struct SampleReading {
  uint32_t aid = 0;
  std::string record;
};

// One JSON reading of the log's form as the generator's reading.
inline GenReading reading_from_json(simdjson::dom::element e) {
  GenReading r;
  r.device_id = std::string_view(e["device"]);
  r.device_state = std::string_view(e["state"]);
  r.timestamp = static_cast<double>(e["ts"]);
  for (const simdjson::dom::element s : e["sensors"].get_array()) {
    r.sensors.push_back({std::string(std::string_view(s["id"])),
                         std::string(std::string_view(s["state"])), static_cast<double>(s["value"]),
                         std::string(std::string_view(s["unit"]))});
  }
  for (auto [key, field] : {std::pair{"geohash", &r.geohash}, {"url", &r.url}, {"msg", &r.msg}}) {
    std::string_view v;
    if (e[key].get(v) == simdjson::SUCCESS) *field = std::string(v);
  }
  return r;
}

// The log's readings and their sources, one a line.
struct SourcedReading {
  uint32_t aid = 0;
  GenReading reading;
};

inline std::vector<SourcedReading> load_sample_readings(const std::string& path) {
  std::vector<SourcedReading> out;
  std::map<std::string, uint32_t, std::less<>> aids;
  simdjson::dom::parser parser;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    GenReading r = reading_from_json(parser.parse(line));
    const auto [it, added] = aids.try_emplace(r.device_id, static_cast<uint32_t>(aids.size() + 1));
    out.push_back({it->second, std::move(r)});
  }
  return out;
}

inline std::vector<SampleReading> load_sample_log(const std::string& path) {
  std::vector<SampleReading> out;
  for (const SourcedReading& s : load_sample_readings(path)) {
    out.push_back({s.aid, s.reading.record()});
  }
  return out;
}

}  // namespace tv_test
