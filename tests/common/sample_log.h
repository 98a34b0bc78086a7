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
#include <vector>

#include "common/reading_gen.h"

namespace tv_test {

struct SampleReading {
  uint32_t aid = 0;
  std::string record;
};

inline std::vector<SampleReading> load_sample_log(const std::string& path) {
  std::vector<SampleReading> out;
  std::map<std::string, uint32_t, std::less<>> aids;
  simdjson::dom::parser parser;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const simdjson::dom::element e = parser.parse(line);
    GenReading r;
    r.device_id = std::string_view(e["device"]);
    r.device_state = std::string_view(e["state"]);
    r.timestamp = static_cast<double>(e["ts"]);
    for (const simdjson::dom::element s : e["sensors"].get_array()) {
      r.sensors.push_back(
          {std::string(std::string_view(s["id"])), std::string(std::string_view(s["state"])),
           static_cast<double>(s["value"]), std::string(std::string_view(s["unit"]))});
    }
    for (auto [key, field] : {std::pair{"geohash", &r.geohash}, {"url", &r.url}, {"msg", &r.msg}}) {
      std::string_view v;
      if (e[key].get(v) == simdjson::SUCCESS) *field = std::string(v);
    }
    const auto [it, added] = aids.try_emplace(r.device_id, static_cast<uint32_t>(aids.size() + 1));
    out.push_back({it->second, r.record()});
  }
  return out;
}

}  // namespace tv_test
