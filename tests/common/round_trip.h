// What the round-trip test and the round-trip fuzz target share: the
// compressor of the generated readings, their compact text, the requests of
// the sending and receiving sides, and the checks of one reading's packet
// and of the reply it must give back.
//
// The checks return a description of what is wrong, or "" when nothing is,
// so the test can report it and the fuzz target can abort on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/reading_gen.h"
#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "compress/fact_reader.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/command.h"
#include "wire/frame.h"
#include "wire/json_writer.h"

namespace tv_test {

// The compressor of the generated readings (precision 4), as a handle for
// the exports and as an object for the expected states.
struct GenCompressor {
  uint64_t handle = 0;
  std::shared_ptr<const tv::Compressor> object;
};
inline const GenCompressor& gen_compressor() {
  static const GenCompressor c = [] {
    const std::string blob = gen_compressor_blob();
    GenCompressor made;
    made.handle = tv_compressor_create_v1(blob.data(), blob.size());
    made.object = tv::make_compressor(blob).value();
    return made;
  }();
  return c;
}
inline constexpr uint64_t kGenLongest = 3;  // "Cel"

// The record's compact text from tv_compress_fact_v1, or "" when it fails
// (a compact text always holds at least its time).
inline std::string compact_text(std::string_view record) {
  std::string out(16 * record.size() + 64, '\0');
  const int32_t n = tv_compress_fact_v1(gen_compressor().handle, record.data(), record.size(),
                                        out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A fusion run request sending "aid;compact"; an empty root names none.
inline std::string run_request(uint64_t ctx, uint32_t aid, std::string_view compact,
                               std::string_view root, bool force) {
  std::string request = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":";
  tv::append_json_string(request, std::to_string(aid) + ";" + std::string(compact));
  if (!root.empty()) {
    request += ",\"registry_root\":";
    tv::append_json_string(request, root);
  }
  request += force ? ",\"strategy\":\"FULL_packet\"}" : "}";
  return request;
}

// A fusion decompress request for one packet; an empty root names none.
inline std::string decompress_request(uint64_t ctx, std::string_view packet,
                                      std::string_view root) {
  std::string request =
      "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + tv::b64_encode(packet) + "\"";
  if (!root.empty()) {
    request += ",\"registry_root\":";
    tv::append_json_string(request, root);
  }
  request += "}";
  return request;
}

// Reads the header of the packet the sending side made for "aid;compact"
// into h and checks it: a whole frame with a good CRC-16, from aid, a full
// packet when forced, and a full packet's body the line itself.
inline std::string packet_mismatch(std::string_view packet, uint32_t aid, bool force,
                                   std::string_view compact, tv::PacketHeader& h) {
  const auto parsed =
      tv::parse_header(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  if (!parsed.ok()) return "header does not parse";
  h = *parsed;
  if (packet.size() < tv::kFrameOverhead) return "packet shorter than a frame";
  if (h.crc16_ok != 1) return "CRC-16 mismatch";
  if (h.source_aid != aid) return "source aid " + std::to_string(h.source_aid);
  if (force && h.cmd != tv::kCmdFull) return "forced, but cmd " + std::to_string(h.cmd);
  if (h.cmd == tv::kCmdFull && packet.substr(13, packet.size() - tv::kFrameOverhead) !=
                                   std::to_string(aid) + ";" + std::string(compact)) {
    return "full packet body is not the line";
  }
  return "";
}

// The reply the receiving side must give for a packet of a reading whose
// compact text is `compact`: the header object, then the fields the fact
// text reader finds in that text. "" when the writer fails.
inline std::string expected_reply(const tv::PacketHeader& h, std::string_view compact) {
  std::string out;
  tv::JsonWriter w(out);
  w.begin_object();
  w.key("__packet_meta__");
  w.begin_object();
  w.key("base_cmd");
  w.u64(h.base_cmd);
  w.key("cmd");
  w.u64(h.cmd);
  w.key("crc16_ok");
  w.boolean(true);
  w.key("secure");
  w.boolean(false);
  w.key("source_aid");
  w.u64(h.source_aid);
  w.key("tid");
  w.u64(h.tid);
  w.key("timestamp_raw");
  w.u64(h.timestamp_raw);
  w.end_object();
  for (const tv::ReadingField& f : tv::read_fact_text(compact)) {
    w.key(f.key);
    switch (f.kind) {
      case tv::ReadingField::Kind::kString:
        w.string(f.text);
        break;
      case tv::ReadingField::Kind::kUnsigned:
        w.u64(f.u);
        break;
      case tv::ReadingField::Kind::kNumber:
        w.number(f.d);
        break;
    }
  }
  w.end_object();
  return w.ok() ? out : std::string();
}

// What the reader finds in the compact text is the record itself, field by
// field (values rounded to four places, states and units as the compressor
// writes them): so a reply equal to expected_reply gives back the record.
inline std::string reading_mismatch(std::string_view compact, const GenReading& r) {
  const tv::Reading reading = tv::read_fact_text(compact);
  std::map<std::string_view, const tv::ReadingField*> got;
  for (const tv::ReadingField& f : reading) got[f.key] = &f;
  std::string wrong;
  const auto expect_text = [&](const std::string& key, std::string_view want) {
    auto it = got.find(key);
    if (it == got.end()) {
      wrong += key + ": absent; ";
    } else if (it->second->text != want) {
      wrong += key + ": \"" + it->second->text + "\", want \"" + std::string(want) + "\"; ";
    }
  };
  const tv::TextTable& states = gen_compressor().object->state_table();

  const size_t keys =
      3 + 4 * r.sensors.size() + (r.geohash ? 1 : 0) + (r.url ? 1 : 0) + (r.msg ? 1 : 0);
  if (reading.size() != keys) {
    wrong += std::to_string(reading.size()) + " fields, want " + std::to_string(keys) + "; ";
  }
  expect_text("id", r.device_id);
  expect_text("s", tv::table_lookup(states, r.device_state));
  auto t = got.find("t_raw");
  if (t == got.end() || t->second->u != tv::time_millis(r.timestamp, true)) wrong += "t_raw; ";
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    const std::string n = "s" + std::to_string(i + 1);
    const GenSensor& s = r.sensors[i];
    expect_text(n + "_id", s.id);
    expect_text(n + "_s", tv::table_lookup(states, s.state));
    if (!got.count(n + "_u")) wrong += n + "_u: absent; ";
    auto v = got.find(n + "_v");
    const double want = static_cast<double>(tv::scaled_integer(s.value, 10000)) / 10000.0;
    if (v == got.end() || v->second->d != want) {
      wrong += n + "_v: value " + std::to_string(s.value) + " does not come back as " +
               std::to_string(want) + "; ";
    }
  }
  if (r.geohash) expect_text("geohash", *r.geohash);
  if (r.url) {
    const std::string_view url = *r.url;
    expect_text("url",
                "https://" + std::string(url.substr(url.substr(0, 8) == "https://" ? 8 : 0)));
  }
  if (r.msg) expect_text("msg", *r.msg);
  return wrong;
}

}  // namespace tv_test
